// The Linux hold on the system during a flash: the update run on a simulated machine whose power
// service is this computer's (a logind inhibitor lock over the system bus), against a mock
// logind (python3-dbusmock's template) on a private bus named by DBUS_SYSTEM_BUS_ADDRESS.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/host/host_power.h"
#include "platform/power.h"
#include "platform/trace.h"
#include "tests/integration/run_fixture.h"
#include "ui/termination.h"

namespace {

using runtest::Drive;

// A private bus and a mock logind on it, for the whole program; DBUS_SYSTEM_BUS_ADDRESS names
// the bus while they run.
class MockLogind {
 public:
  // The steps depend on each other: the bus has to print its address before the variable can be
  // set, and the mock needs the variable to find the bus. An early return leaves ready_ false,
  // which the logind test turns into a skip.
  MockLogind() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    // pipe() sets no close-on-exec flag, so the write end stays open in the daemon under the same
    // number that --print-address names.
    bus_ =
        Spawn({"dbus-daemon", "--session", "--nofork", "--print-address=" + std::to_string(fds[1])},
              fds[1]);
    ::close(fds[1]);
    // The parent has closed its own write end by now, so a daemon that fails to start ends this
    // loop with end-of-file instead of blocking it.
    char c;
    while (bus_ > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') address_ += c;
    ::close(fds[0]);
    if (address_.empty()) return;
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
    // Spawned after setenv because the child inherits the environment as it stands at the fork.
    logind_ = Spawn({"/usr/bin/python3", "-m", "dbusmock", "--system", "--template", "logind"}, -1);
    // Ready once it answers.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      // Each try opens a new connection, so a try made before the mock has taken its name on the
      // bus simply fails and is repeated after 50 ms.
      if (List(&inhibitors_)) {
        ready_ = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~MockLogind() {
    // The mock goes first, while its bus still runs. The test for a positive pid matters: kill
    // with -1, the value of a process that was not started, would signal every process this user
    // may signal.
    for (pid_t pid : {logind_, bus_}) {
      if (pid > 0) {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
      }
    }
  }

  bool ready() const { return ready_; }
  const std::string& address() const { return address_; }

  struct Inhibitor {
    std::string what, who, why, mode;
  };
  // ListInhibitors of logind's manager; false when the call fails.
  static bool List(std::vector<Inhibitor>* out) {
    // Cleared first, so a failed connection does not leave the entries of an earlier call in the
    // caller's list.
    out->clear();
    sd_bus* bus = nullptr;
    // Opens a connection of its own, which looks up DBUS_SYSTEM_BUS_ADDRESS at this moment.
    if (sd_bus_open_system(&bus) < 0) return false;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int r =
        sd_bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1",
                           "org.freedesktop.login1.Manager", "ListInhibitors", &error, &reply, "");
    if (r >= 0) r = sd_bus_message_enter_container(reply, 'a', "(ssssuu)");
    // sd-bus returns a positive value for an entry read, 0 at the end of the array and a negative
    // value on error. With no locks held the first read gives 0, so the result is true with an
    // empty list.
    while (r > 0) {
      const char *what, *who, *why, *mode;
      std::uint32_t uid, pid;
      r = sd_bus_message_read(reply, "(ssssuu)", &what, &who, &why, &mode, &uid, &pid);
      // The four pointers refer to memory inside the reply, so the strings are copied before the
      // reply is released below.
      if (r > 0) out->push_back({what, who, why, mode});
    }
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    sd_bus_flush_close_unref(bus);
    return r >= 0;
  }
  // The inhibitors once the list has settled to `count` entries (the mock drops a released lock
  // when it notices the closed descriptor), or the last list read.
  static std::vector<Inhibitor> Settled(std::size_t count) {
    std::vector<Inhibitor> list;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // A failed call also ends the wait, and running out of time is not reported, so callers check
    // the returned list themselves.
    while (List(&list) && list.size() != count && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return list;
  }

 private:
  // Returns the child's pid, or -1 when the fork fails. The child never returns from here: it
  // becomes the new program or leaves through _exit, which skips the atexit handlers and buffered
  // output copied from the test process.
  static pid_t Spawn(const std::vector<std::string>& argv, int keepFd) {
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    const int devnull = ::open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      ::dup2(devnull, STDIN_FILENO);
      ::dup2(devnull, STDOUT_FILENO);
      ::dup2(devnull, STDERR_FILENO);
    }
    (void)keepFd;
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }

  pid_t bus_ = -1, logind_ = -1;
  std::string address_;
  std::vector<Inhibitor> inhibitors_;
  bool ready_ = false;
};

// Built at the first call, so a run filtered to other tests starts no processes.
MockLogind& Logind() {
  static MockLogind* logind = new MockLogind;  // stopped by the atexit below
  static const bool registered = [] {
    std::atexit([] { delete logind; });
    return true;
  }();
  (void)registered;
  return *logind;
}

// The simulated machine with this computer's power service.
class WithHostPower : public platform::Machine {
 public:
  explicit WithHostPower(platform::Machine& inner) : inner_(inner), power_("/sys") {}
  platform::Devices& devices() override { return inner_.devices(); }
  platform::LogicalDrives& logicalDrives() override { return inner_.logicalDrives(); }
  platform::Modules& modules() override { return inner_.modules(); }
  platform::Clock& clock() override { return inner_.clock(); }
  platform::Security& security() override { return inner_.security(); }
  platform::Locale& locale() override { return inner_.locale(); }
  platform::Registry& registry() override { return inner_.registry(); }
  platform::Files& files() override { return inner_.files(); }
  platform::DosDevices& dosDevices() override { return inner_.dosDevices(); }
  platform::ServiceManager& services() override { return inner_.services(); }
  platform::Random& random() override { return inner_.random(); }
  platform::Console& console() override { return inner_.console(); }
  // The one service not forwarded to the simulated machine: requests to hold the system up reach
  // the real implementation, while drives and clock stay simulated.
  platform::Power& power() override { return power_; }

 private:
  platform::Machine& inner_;
  platform::host::HostPower power_;
};

// Installs `machine` for a scope, over the run's simulated one.
class Installed {
 public:
  // Install hands back the machine it replaces, and the destructor puts that one back, so scopes
  // must end in the reverse order of their start.
  explicit Installed(platform::Machine* machine) : previous_(platform::Install(machine)) {}
  ~Installed() { platform::Install(previous_); }

 private:
  platform::Machine* previous_;
};

struct KeepUpCase {
  const char* name;
  std::string drive;
  const char* report;
  const char* revision;
};

// Found by GoogleTest through the argument's type, so a failure shows the case name instead of the
// raw bytes of the struct.
void PrintTo(const KeepUpCase& c, std::ostream* out) {
  *out << c.name;
}

const KeepUpCase kCases[] = {
    {"Success", Drive('D', 0), "Firmware has been updated successfully !", "KM0M"},
    {"FailedFlash",
     Drive('D', 0, "KM01",
           R"("faults": [{"kind": "sense", "opcode": "0x3B", "count": 0, "sense": "03/0C/00"}])"),
     "Unable to flash firmware. Please contact with your vendor !", "KM01"},
};

class LogindKeepUp : public ::testing::TestWithParam<KeepUpCase> {};

TEST_P(LogindKeepUp, LockHeldDuringTheFlashOnlyAndReleasedAfterIt) {
  const KeepUpCase& c = GetParam();
  if (!Logind().ready()) GTEST_SKIP() << "no dbus-daemon or python3-dbusmock";
  // Starting from no locks ensures that the single entry expected below belongs to this run.
  ASSERT_TRUE(MockLogind::Settled(0).empty());

  runtest::Run run(R"("CHKDISC": 1)", {c.drive}, "Update\nOK\nOK\n");
  ASSERT_TRUE(run.ok());
  run.machine().SetSpeed(200);  // a flash of a few real seconds' tenths
  WithHostPower machine(run.machine());
  // Declared after `machine`, hence destroyed before it: the simulated machine is installed again
  // before the wrapper goes away.
  Installed installed(&machine);

  std::vector<MockLogind::Inhibitor> during;
  std::string title;
  bool seen = false;
  // The predicate serves as an observer. It returns false throughout, so the loop goes on to the
  // application's end, and `seen` limits the sampling to the first call that finds a flash in
  // progress. The caption is taken together with the list, for the comparison with `who`.
  run.RunUntil([&] {
    if (!seen && ui::Flashing()) {
      seen = true;
      title = ZephyrMain->Caption();
      MockLogind::List(&during);
    }
    return false;
  });
  run.Finish();
  SCOPED_TRACE(run.Transcript());
  EXPECT_NE(run.Transcript().find(c.report), std::string::npos);
  EXPECT_EQ(run.drive('D').Revision(), c.revision);

  // Without this a run in which no flash was observed would fail on the empty list, hiding the
  // real reason.
  ASSERT_TRUE(seen);
  ASSERT_EQ(during.size(), 1u);
  EXPECT_EQ(during[0].what,
            "sleep:shutdown:idle:handle-lid-switch:handle-suspend-key:handle-hibernate-key:"
            "handle-power-key");
  EXPECT_EQ(during[0].who, title);
  EXPECT_EQ(during[0].why, "Firmware update in progress");
  EXPECT_EQ(during[0].mode, "block");
  // Checked while `machine` is still alive, so the release has to come from the run and not from
  // the destructor of the power service.
  EXPECT_TRUE(MockLogind::Settled(0).empty()) << "the lock outlived the run";
}

INSTANTIATE_TEST_SUITE_P(Runs, LogindKeepUp, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Without a system bus the flash goes on, and the trace says why the system was not held.
TEST(LogindKeepUpWithoutBus, FlashRunsAndTheTraceSaysSo) {
  // The process id keeps test processes running at the same time from sharing a trace file.
  const std::string trace =
      (std::filesystem::temp_directory_path() /
       ("zephyr-keep-up-" + std::to_string(static_cast<long>(::getpid())) + ".txt"))
          .string();
  std::filesystem::remove(trace);
  const char* previous = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  // Copied because the setenv below may invalidate the pointer getenv returned; afterwards
  // `previous` only tells whether the variable was set.
  const std::string kept = previous != nullptr ? previous : "";
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/zephyr-no-bus", 1);
  {
    runtest::Run run("", {Drive('D', 0)}, "Update\nOK\n");
    ASSERT_TRUE(run.ok());
    WithHostPower machine(run.machine());
    // The trace wraps the host-power wrapper, so a call passes through the trace first and then
    // reaches HostPower, whose failure is recorded.
    std::unique_ptr<platform::Machine> traced = platform::WrapWithTrace(&machine, trace.c_str());
    ASSERT_NE(traced, nullptr);
    Installed installed(traced.get());
    run.Finish();
    SCOPED_TRACE(run.Transcript());
    EXPECT_NE(run.Transcript().find("Firmware has been updated successfully !"), std::string::npos);
    EXPECT_EQ(run.drive('D').Revision(), "KM0M");
  }
  if (previous != nullptr) {
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", kept.c_str(), 1);
  } else {
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }
  // Read after the block above has destroyed the tracing machine and the run.
  std::ifstream in(trace);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::filesystem::remove(trace);
  EXPECT_NE(text.find("OS KEEP-UP flags=0x80000001 -> failed"), std::string::npos) << text;
  EXPECT_NE(text.find("no system bus"), std::string::npos) << text;
  EXPECT_NE(text.find("the system is not held up"), std::string::npos) << text;
}

}  // namespace
