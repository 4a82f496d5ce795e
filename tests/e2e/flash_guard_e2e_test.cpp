// A flash runs to its end, whatever the computer around it does: the built program on the demo
// machine (sped up) gets a termination signal at each moment of a run, its display is taken
// away in the middle of a flash, and the machine's battery is low. The flash ends as it would
// have, then the program ends as the request asked, and the machine's final state is written.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "sim/machine_config.h"
#include "tests/e2e/e2e_support.h"

namespace {

namespace fs = std::filesystem;
using e2e::ExecWith;
using e2e::Json;
using e2e::MachineRunEnv;
using e2e::ModelDescription;
using e2e::ReadText;
using e2e::Scratch;
using e2e::WriteProgram;
using e2e::WriteText;

constexpr int kImageSize = 262144;  // 128 WRITE BUFFER chunks of 2048 bytes
constexpr int kChunks = kImageSize / 2048;
constexpr auto kPatience = std::chrono::seconds(60);

// The demo machine, sped up (the download's commands take longer than their machine time), its
// drive D with a disc that the tray procedure takes out.
Json DemoMachine(const std::string& name, const Json& power = nullptr, double commitBusy = 8.0) {
  Json machine = Json::parse(sim::DemoMachineJson());
  machine["name"] = name;
  machine["speed"] = 50;
  Json& d = machine["drives"][0];
  d["disc"] = true;
  d["removeDiscOnEject"] = true;
  d["timings"]["commitBusy"] = commitBusy;
  if (!power.is_null()) machine["power"] = power;
  return machine;
}

std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The lines of a trace that are WRITE BUFFER commands: with image data (2048 bytes), or the
// activation (no data).
std::size_t WriteBuffers(const std::string& trace, const char* kind) {
  std::size_t n = 0;
  std::size_t start = 0;
  while (start < trace.size()) {
    std::size_t end = trace.find('\n', start);
    if (end == std::string::npos) end = trace.size();
    const std::string line = trace.substr(start, end - start);
    if (line.find("cdb=3b") != std::string::npos && line.find(kind) != std::string::npos) ++n;
    start = end + 1;
  }
  return n;
}

std::size_t DataWrites(const std::string& trace) {
  return WriteBuffers(trace, "dir=out length=2048");
}

bool Activated(const std::string& trace) {
  return WriteBuffers(trace, "dir=none") > 0;
}

// Where the program's standard output or error goes: a file the test reads, a pipe the test
// drains and may close while the program runs, closed from the start, or /dev/full.
enum class Stream { kFile, kPipe, kClosed, kFull };

struct Streams {
  Stream out = Stream::kFile;
  Stream err = Stream::kFile;
  rlim_t fileSizeLimit = RLIM_INFINITY;  // RLIMIT_FSIZE of the program
};

// The program as a process the test talks to while it runs: answers written on a pipe, the
// transcript and errors in files (or pipes), signals sent at chosen moments.
class Program {
 public:
  Program(const fs::path& dir, const std::vector<std::string>& argv,
          const std::map<std::string, std::string>& env, const Streams& streams = {})
      : out_(dir / "stdout"), err_(dir / "stderr") {
    int fds[2];
    if (::pipe(fds) != 0) return;
    int outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1};
    if (streams.out == Stream::kPipe && ::pipe(outPipe) != 0) return;
    if (streams.err == Stream::kPipe && ::pipe(errPipe) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[1]);
      ::dup2(fds[0], STDIN_FILENO);
      Redirect(streams.out, out_, outPipe, STDOUT_FILENO);
      Redirect(streams.err, err_, errPipe, STDERR_FILENO);
      if (streams.fileSizeLimit != RLIM_INFINITY) {
        const rlimit limit{streams.fileSizeLimit, streams.fileSizeLimit};
        ::setrlimit(RLIMIT_FSIZE, &limit);
      }
      ::setpgid(0, 0);  // a terminal's Ctrl+C would reach the test, not the program
      ExecWith(argv, env);
    }
    ::close(fds[0]);
    input_ = fds[1];
    Drain(outPipe, &out_);
    Drain(errPipe, &err_);
  }
  ~Program() {
    if (input_ >= 0) ::close(input_);
    if (pid_ > 0 && !ended_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    for (Drained& d : drained_) d.Close();
  }

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  void Answer(const std::string& line) {
    const std::string text = line + "\n";
    EXPECT_EQ(::write(input_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  void Signal(int signal) { ::kill(pid_, signal); }
  std::string Out() const { return Text(out_); }
  std::string Err() const { return Text(err_); }
  // Closes the test's end of a pipe standard output (or error) goes to: the program's next
  // write there fails with EPIPE.
  void CloseOut() { Close(out_); }
  void CloseErr() { Close(err_); }

  // Polls `condition` until it holds; false when the program ended first or time ran out.
  bool WaitUntil(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
      if (condition()) return true;
      if (Ended(false)) return condition();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }

  // Waits for the end (or a stop, with `stops`); false when it did not come in time.
  bool Ended(bool wait, bool stops = false) {
    if (ended_) return true;
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    do {
      const pid_t done = ::waitpid(pid_, &status_, WNOHANG | (stops ? WUNTRACED : 0));
      if (done == pid_) {
        if (!WIFSTOPPED(status_)) ended_ = true;
        return true;
      }
      if (wait) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } while (wait && std::chrono::steady_clock::now() < deadline);
    return false;
  }
  int status() const { return status_; }

 private:
  // A pipe's reading end, drained by a thread of its own into `text` until it is told to stop.
  struct Drained {
    fs::path file;
    int fd = -1;
    std::shared_ptr<std::string> text = std::make_shared<std::string>();
    std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
    std::thread reader;
    // Stops the reader, then closes the reading end: the pipe then has no reader left.
    void Close() {
      stop->store(true);
      if (reader.joinable()) reader.join();
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
  };

  static void Redirect(Stream stream, const fs::path& file, int pipe[2], int target) {
    int fd = -1;
    switch (stream) {
      case Stream::kFile:
        fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        break;
      case Stream::kPipe:
        ::close(pipe[0]);
        fd = pipe[1];
        break;
      case Stream::kClosed:
        ::close(target);
        return;
      case Stream::kFull:
        fd = ::open("/dev/full", O_WRONLY);
        break;
    }
    if (fd < 0) ::_exit(126);
    ::dup2(fd, target);
    if (fd != target) ::close(fd);
  }

  void Drain(int pipe[2], const fs::path* file) {
    if (pipe[0] < 0) return;
    ::close(pipe[1]);
    Drained& d = drained_.emplace_back();
    d.file = *file;
    d.fd = pipe[0];
    d.reader = std::thread([fd = d.fd, text = d.text, mutex = d.mutex, stop = d.stop] {
      char buffer[4096];
      while (!stop->load()) {
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, 10) <= 0) continue;
        const ssize_t n = ::read(fd, buffer, sizeof(buffer));
        if (n <= 0) return;
        std::lock_guard<std::mutex> lock(*mutex);
        text->append(buffer, static_cast<std::size_t>(n));
      }
    });
  }

  std::string Text(const fs::path& file) const {
    for (const Drained& d : drained_) {
      if (d.file != file) continue;
      std::lock_guard<std::mutex> lock(*d.mutex);
      return *d.text;
    }
    return ReadText(file);
  }

  void Close(const fs::path& file) {
    for (Drained& d : drained_)
      if (d.file == file) d.Close();
  }

  fs::path out_, err_;
  pid_t pid_ = -1;
  int input_ = -1;
  int status_ = 0;
  bool ended_ = false;
  std::list<Drained> drained_;
};

std::string Describe(int status) {
  if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  if (WIFSTOPPED(status)) return "stopped by signal " + std::to_string(WSTOPSIG(status));
  return "status " + std::to_string(status);
}

// The package of these tests: the demo drive's rule, a 1 MiB image (WRITE BUFFER), the disc
// and tray procedure, ending after the report.
fs::path Package(const fs::path& dir, const Json& settings = Json::object()) {
  Json all = {{"CHKDISC", 1}};
  all.update(settings);
  return WriteProgram(dir, ModelDescription(all), kImageSize);
}

// The main window's title, as the transcript shows it.
std::string WindowTitle(const std::string& transcript) {
  const std::string head = "== form ZephyrMain: ";
  const std::size_t at = transcript.find(head);
  if (at == std::string::npos) return "";
  const std::size_t start = at + head.size();
  return transcript.substr(start, transcript.find('\n', start) - start);
}

enum class Moment { kBeforeUpdate, kDiscAndTray, kDownload, kActivation, kCompletion };

struct SignalCase {
  const char* name;
  int signal;
  Moment moment;
  int second = 0;  // another request right after the first: it changes nothing
};

void PrintTo(const SignalCase& c, std::ostream* out) {
  *out << c.name;
}

const SignalCase kSignalCases[] = {
    {"TermBeforeUpdate", SIGTERM, Moment::kBeforeUpdate},
    {"HupBeforeUpdate", SIGHUP, Moment::kBeforeUpdate},
    {"IntBeforeUpdate", SIGINT, Moment::kBeforeUpdate},
    {"TermInDiscAndTrayCheck", SIGTERM, Moment::kDiscAndTray},
    {"HupInDiscAndTrayCheck", SIGHUP, Moment::kDiscAndTray},
    {"IntInDiscAndTrayCheck", SIGINT, Moment::kDiscAndTray},
    {"TermInDownload", SIGTERM, Moment::kDownload, SIGINT},
    {"HupInDownload", SIGHUP, Moment::kDownload},
    {"IntInDownload", SIGINT, Moment::kDownload, SIGTERM},
    {"QuitInDownload", SIGQUIT, Moment::kDownload},
    {"TermInActivation", SIGTERM, Moment::kActivation},
    {"HupInActivation", SIGHUP, Moment::kActivation},
    {"IntInActivation", SIGINT, Moment::kActivation},
    {"TermInCompletion", SIGTERM, Moment::kCompletion},
    {"HupInCompletion", SIGHUP, Moment::kCompletion},
    {"IntInCompletion", SIGINT, Moment::kCompletion},
};

constexpr const char* kSuccess = "Firmware has been updated successfully !";
constexpr const char* kWaitLine = "received during a firmware flash";

class FlashGuardProgram : public ::testing::TestWithParam<SignalCase> {};

TEST_P(FlashGuardProgram, SignalWaitsForTheFlashThenEndsTheProgram) {
  const SignalCase& c = GetParam();
  Scratch scratch;
  const fs::path& dir = scratch.dir();
  const fs::path program = Package(dir);
  ASSERT_FALSE(program.empty());
  // The completion waits that much longer for the drive after its activation: the request
  // comes while it reads the drive again.
  const double busy = c.moment == Moment::kCompletion ? 25.0 : 8.0;
  WriteText(dir / "machine.json", DemoMachine(c.name, nullptr, busy).dump(2));
  const fs::path state = dir / "state.json", trace = dir / "trace.txt";
  Program run(dir, {program.string()}, MachineRunEnv(dir, state, trace));
  ASSERT_TRUE(run.started());
  SCOPED_TRACE("transcript:\n" + run.Out() + "\nerrors:\n" + run.Err());

  // The main window waits for the user.
  ASSERT_TRUE(run.WaitUntil([&] { return run.Out().find("[Update]") != std::string::npos; }));
  const auto send = [&] {
    run.Signal(c.signal);
    if (c.second != 0) {
      // The first request is read before the second is sent: the order is the test's own.
      run.WaitUntil([&] { return run.Err().find(kWaitLine) != std::string::npos; });
      run.Signal(c.second);
    }
  };

  if (c.moment == Moment::kBeforeUpdate) {
    run.Signal(c.signal);
    ASSERT_TRUE(run.Ended(true));
    // As the system ends a process on this signal, with the final state written.
    EXPECT_TRUE(WIFSIGNALED(run.status()) && WTERMSIG(run.status()) == c.signal)
        << Describe(run.status());
    const Json final = Json::parse(ReadText(state));
    EXPECT_EQ(final["drives"][0]["revision"], "KM01");
    EXPECT_FALSE(final["drives"][0]["commands"].contains("0x3B"));
    EXPECT_EQ(run.Err().find(kWaitLine), std::string::npos);
    return;
  }

  run.Answer("Update");
  ASSERT_TRUE(run.WaitUntil(
      [&] { return run.Out().find("Please remove the disc.") != std::string::npos; }));
  if (c.moment == Moment::kDiscAndTray) {
    send();
    // The request is read while the check waits for the user.
    ASSERT_TRUE(run.WaitUntil([&] { return run.Err().find(kWaitLine) != std::string::npos; }));
  }
  run.Answer("OK");
  if (c.moment == Moment::kDownload) {
    ASSERT_TRUE(run.WaitUntil([&] { return DataWrites(ReadText(trace)) >= 16; }));
    const std::size_t written = DataWrites(ReadText(trace));
    send();
    EXPECT_LT(written, static_cast<std::size_t>(kChunks)) << "the download had already ended";
  } else if (c.moment == Moment::kActivation) {
    ASSERT_TRUE(run.WaitUntil([&] { return Activated(ReadText(trace)); }));
    send();
  } else if (c.moment == Moment::kCompletion) {
    ASSERT_TRUE(run.WaitUntil([&] { return run.Out().find("Inquiry ...") != std::string::npos; }));
    send();
  }

  // Nobody answers the report: the program ends by itself once it is shown.
  ASSERT_TRUE(run.Ended(true)) << "the program did not end after the flash";
  EXPECT_TRUE(WIFEXITED(run.status()) && WEXITSTATUS(run.status()) == 128 + c.signal)
      << Describe(run.status());
  const std::string out = run.Out();
  EXPECT_NE(out.find(kSuccess), std::string::npos);
  EXPECT_EQ(Count(run.Err(), kWaitLine), 1u) << run.Err();
  const Json final = Json::parse(ReadText(state));
  const Json& drive = final["drives"][0];
  EXPECT_EQ(drive["revision"], "KM0M");
  EXPECT_EQ(drive["firmware"]["commits"], 1);
  EXPECT_EQ(drive["firmware"]["sha256"], e2e::Sha256Hex(dir / "image.bin"));
  // The system was held up from before the first drive command and let go at the report.
  const Json& holds = final["systemKeptUp"];
  ASSERT_EQ(holds.size(), 2u) << holds.dump();
  EXPECT_TRUE(holds[0]["held"].get<bool>());
  EXPECT_EQ(holds[0]["holder"], WindowTitle(out));
  EXPECT_FALSE(holds[1]["held"].get<bool>());
}

INSTANTIATE_TEST_SUITE_P(AtEachMoment, FlashGuardProgram, ::testing::ValuesIn(kSignalCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The same run without a signal: the report the signalled runs must show, and an answered
// report ends with status 0.
TEST(FlashGuardProgramReference, RunWithoutSignalEndsNormally) {
  Scratch scratch;
  const fs::path& dir = scratch.dir();
  const fs::path program = Package(dir);
  ASSERT_FALSE(program.empty());
  WriteText(dir / "machine.json", DemoMachine("reference").dump(2));
  const fs::path state = dir / "state.json";
  const e2e::Result run =
      e2e::RunProcess(dir, {program.string()}, MachineRunEnv(dir, state), "Update\nOK\nOK\n");
  SCOPED_TRACE("transcript:\n" + run.out + "\nerrors:\n" + run.err);
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_NE(run.out.find(kSuccess), std::string::npos);
  const Json final = Json::parse(ReadText(state));
  EXPECT_EQ(final["drives"][0]["revision"], "KM0M");
  EXPECT_EQ(final["systemKeptUp"].size(), 2u);
}

// Ctrl+Z during the flash stops the program only after it: the report is shown, the process
// stops; continued, it goes on as if nothing had happened.
TEST(FlashGuardProgramStop, StopRequestWaitsForTheFlash) {
  Scratch scratch;
  const fs::path& dir = scratch.dir();
  const fs::path program = Package(dir);
  ASSERT_FALSE(program.empty());
  WriteText(dir / "machine.json", DemoMachine("stop").dump(2));
  const fs::path state = dir / "state.json", trace = dir / "trace.txt";
  Program run(dir, {program.string()}, MachineRunEnv(dir, state, trace));
  ASSERT_TRUE(run.started());
  SCOPED_TRACE("transcript:\n" + run.Out() + "\nerrors:\n" + run.Err());
  ASSERT_TRUE(run.WaitUntil([&] { return run.Out().find("[Update]") != std::string::npos; }));
  run.Answer("Update");
  ASSERT_TRUE(run.WaitUntil(
      [&] { return run.Out().find("Please remove the disc.") != std::string::npos; }));
  run.Answer("OK");
  ASSERT_TRUE(run.WaitUntil([&] { return DataWrites(ReadText(trace)) >= 16; }));
  run.Signal(SIGTSTP);
  ASSERT_TRUE(run.Ended(true, true));
  ASSERT_TRUE(WIFSTOPPED(run.status())) << Describe(run.status());
  // Stopped only once the flash was done and its report shown.
  EXPECT_NE(run.Out().find(kSuccess), std::string::npos);
  EXPECT_EQ(DataWrites(ReadText(trace)), static_cast<std::size_t>(kChunks));
  run.Signal(SIGCONT);
  run.Answer("OK");
  ASSERT_TRUE(run.Ended(true));
  EXPECT_TRUE(WIFEXITED(run.status()) && WEXITSTATUS(run.status()) == 0) << Describe(run.status());
  EXPECT_EQ(Json::parse(ReadText(state))["drives"][0]["revision"], "KM0M");
}

// An Xvfb server of this test's own, to be killed in the middle of a flash.
class OwnXServer {
 public:
  OwnXServer() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      const int devnull = ::open("/dev/null", O_WRONLY);
      if (devnull >= 0) ::dup2(devnull, STDERR_FILENO);
      const std::string fd = std::to_string(fds[1]);
      ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1024x768x24", "-nolisten",
               "tcp", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    std::string number;
    char ch;
    while (pid_ > 0 && ::read(fds[0], &ch, 1) == 1 && ch != '\n') number += ch;
    ::close(fds[0]);
    if (!number.empty()) display_ = ":" + number;
  }
  ~OwnXServer() { Kill(); }
  const std::string& display() const { return display_; }
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

// ---- Every request, in every edition ----

// Every signal whose default action ends or stops the process and that a process can catch,
// but SIGPIPE (ignored) and the faults that mean the program is broken.
const int kEveryRequest[] = {SIGHUP,  SIGINT,  SIGQUIT,   SIGTERM, SIGUSR1,
                             SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU,
                             SIGXFSZ, SIGIO,   SIGTSTP,   SIGTTIN, SIGTTOU};

bool StopsTheProcess(int signal) {
  return signal == SIGTSTP || signal == SIGTTIN || signal == SIGTTOU;
}

enum class Edition { kTerminal, kUnattended, kWindow };

struct RequestCase {
  int signal;
  Moment moment;  // before the update, in the download, in the wait after the activation
  Edition edition;
};

std::string CaseName(const RequestCase& c) {
  const char* edition = c.edition == Edition::kTerminal     ? "Terminal"
                        : c.edition == Edition::kUnattended ? "Unattended"
                                                            : "Window";
  const char* moment = c.moment == Moment::kBeforeUpdate ? "BeforeTheFlash"
                       : c.moment == Moment::kDownload   ? "InTheDownload"
                                                         : "AfterTheActivation";
  return std::string(edition) + "_" + sigabbrev_np(c.signal) + "_" + moment;
}

void PrintTo(const RequestCase& c, std::ostream* out) {
  *out << CaseName(c);
}

std::vector<RequestCase> EveryRequestCase() {
  std::vector<RequestCase> cases;
  for (Edition edition : {Edition::kTerminal, Edition::kUnattended, Edition::kWindow})
    for (Moment moment : {Moment::kBeforeUpdate, Moment::kDownload, Moment::kActivation})
      for (int signal : kEveryRequest) cases.push_back({signal, moment, edition});
  return cases;
}

// The run of these cases: the demo drive without a disc, a package that starts its run as the
// main window is shown (AUTOMODE), so that no question comes before the flash in any edition.
struct RequestRun {
  fs::path program, state, trace;
  std::vector<std::string> argv;
  std::map<std::string, std::string> env;
};

RequestRun PrepareRequestRun(const fs::path& dir, const std::string& name, Edition edition,
                             const std::string& display) {
  RequestRun run;
  run.program = WriteProgram(dir, ModelDescription({{"AUTOMODE", 1}}), kImageSize);
  Json machine = DemoMachine(name);
  machine["drives"][0]["disc"] = false;
  WriteText(dir / "machine.json", machine.dump(2));
  run.state = dir / "state.json";
  run.trace = dir / "trace.txt";
  run.argv = {run.program.string()};
  if (edition == Edition::kUnattended) {
    run.argv.push_back("--update");
    run.argv.push_back("--yes");
  }
  run.env =
      MachineRunEnv(dir, run.state, run.trace, edition == Edition::kWindow ? "window" : "text");
  if (edition == Edition::kWindow) run.env["DISPLAY"] = display;
  return run;
}

// Waits until the run has reached `moment`: the trace begun (the machine chosen, the requests
// blocked and nothing sent yet), 16 blocks of the image written, or the activation sent.
bool Reach(Program& run, const fs::path& trace, Moment moment) {
  switch (moment) {
    case Moment::kBeforeUpdate:
      return run.WaitUntil([&] { return ReadText(trace).find(" TRACE ") != std::string::npos; });
    case Moment::kDownload:
      return run.WaitUntil([&] { return DataWrites(ReadText(trace)) >= 16; });
    default:
      return run.WaitUntil([&] { return Activated(ReadText(trace)); });
  }
}

void ExpectFlashed(const fs::path& dir, const fs::path& state) {
  const Json final = Json::parse(ReadText(state));
  const Json& drive = final["drives"][0];
  EXPECT_EQ(drive["revision"], "KM0M");
  EXPECT_EQ(drive["firmware"]["commits"], 1);
  EXPECT_EQ(drive["firmware"]["sha256"], e2e::Sha256Hex(dir / "image.bin"));
}

class EveryRequest : public ::testing::TestWithParam<RequestCase> {};

// A request that comes before the flash ends (or stops) the program before any command that
// changes the drive; one that comes during it waits for the flash's end, whatever the edition.
TEST_P(EveryRequest, WaitsForTheFlashOrPreventsIt) {
  const RequestCase& c = GetParam();
  std::unique_ptr<OwnXServer> server;
  if (c.edition == Edition::kWindow) {
    server = std::make_unique<OwnXServer>();
    if (server->display().empty()) GTEST_SKIP() << "no Xvfb";
  }
  Scratch scratch;
  const fs::path& dir = scratch.dir();
  const RequestRun prepared =
      PrepareRequestRun(dir, CaseName(c), c.edition, server ? server->display() : "");
  ASSERT_FALSE(prepared.program.empty());
  Program run(dir, prepared.argv, prepared.env);
  ASSERT_TRUE(run.started());
  SCOPED_TRACE("transcript:\n" + run.Out() + "\nerrors:\n" + run.Err());
  ASSERT_TRUE(Reach(run, prepared.trace, c.moment));
  const std::size_t before = DataWrites(ReadText(prepared.trace));
  run.Signal(c.signal);
  const bool stops = StopsTheProcess(c.signal);

  if (c.moment == Moment::kBeforeUpdate && !stops) {
    ASSERT_TRUE(run.Ended(true));
    // As the system ends a process on this signal, with the final state written.
    EXPECT_TRUE(WIFSIGNALED(run.status()) && WTERMSIG(run.status()) == c.signal)
        << Describe(run.status());
    const Json final = Json::parse(ReadText(prepared.state));
    EXPECT_EQ(final["drives"][0]["revision"], "KM01");
    EXPECT_FALSE(final["drives"][0]["commands"].contains("0x3B"));
    EXPECT_EQ(run.Err().find(kWaitLine), std::string::npos);
    return;
  }
  if (c.moment == Moment::kDownload) {
    EXPECT_LT(before, static_cast<std::size_t>(kChunks)) << "the download had already ended";
  }
  if (!stops) {
    // Nobody answers the report: the program ends by itself once the flash is done.
    ASSERT_TRUE(run.Ended(true)) << "the program did not end after the flash";
    EXPECT_TRUE(WIFEXITED(run.status()) && WEXITSTATUS(run.status()) == 128 + c.signal)
        << Describe(run.status()) << "\nerrors:\n"
        << run.Err();
    EXPECT_EQ(Count(run.Err(), kWaitLine), 1u) << run.Err();
    ExpectFlashed(dir, prepared.state);
    return;
  }
  // A stop: at once before the flash, after it during one.
  ASSERT_TRUE(run.Ended(true, true));
  ASSERT_TRUE(WIFSTOPPED(run.status()) && WSTOPSIG(run.status()) == c.signal)
      << Describe(run.status());
  EXPECT_EQ(DataWrites(ReadText(prepared.trace)),
            c.moment == Moment::kBeforeUpdate ? 0u : static_cast<std::size_t>(kChunks));
  // Continued, the run goes on to its end (the window's report waits for a click: not here).
  if (c.edition == Edition::kWindow) return;
  run.Signal(SIGCONT);
  if (c.edition == Edition::kTerminal) {
    ASSERT_TRUE(run.WaitUntil([&] { return run.Out().find(kSuccess) != std::string::npos; }));
    run.Answer("OK");
  }
  ASSERT_TRUE(run.Ended(true));
  EXPECT_TRUE(WIFEXITED(run.status()) && WEXITSTATUS(run.status()) == 0) << Describe(run.status());
  ExpectFlashed(dir, prepared.state);
}

INSTANTIATE_TEST_SUITE_P(AllSignals, EveryRequest, ::testing::ValuesIn(EveryRequestCase()),
                         [](const auto& info) { return CaseName(info.param); });

// ---- A closed or full output ----

enum class CloseAt { kNever, kDownload, kActivation };

struct OutputCase {
  const char* name;
  Edition edition;  // the terminal edition or the unattended update; kList: see `list`
  bool list;        // --list --json instead of an update
  Streams streams;
  CloseAt closeOut;  // when the test closes its end of a piped standard output...
  CloseAt closeErr;  // ... or error
  int status;        // the exit status
  const char* said;  // on standard error (when it is there), or ""
};

void PrintTo(const OutputCase& c, std::ostream* out) {
  *out << c.name;
}

constexpr const char* kNotWritten = "zephyr: standard output could not be written: ";

const OutputCase kOutputCases[] = {
    // Closed while the program runs (a pipe's reader gone, as `| tee` after Ctrl+C).
    {"TerminalOutputClosedInTheDownload",
     Edition::kTerminal,
     false,
     {Stream::kPipe, Stream::kFile},
     CloseAt::kDownload,
     CloseAt::kNever,
     74,
     "Broken pipe"},
    {"TerminalOutputClosedAfterTheActivation",
     Edition::kTerminal,
     false,
     {Stream::kPipe, Stream::kFile},
     CloseAt::kActivation,
     CloseAt::kNever,
     74,
     "Broken pipe"},
    {"TerminalErrorClosedInTheDownload",
     Edition::kTerminal,
     false,
     {Stream::kFile, Stream::kPipe},
     CloseAt::kNever,
     CloseAt::kDownload,
     0,
     ""},
    {"UnattendedOutputClosedInTheDownload",
     Edition::kUnattended,
     false,
     {Stream::kPipe, Stream::kFile},
     CloseAt::kDownload,
     CloseAt::kNever,
     74,
     "Broken pipe"},
    {"UnattendedErrorClosedInTheDownload",
     Edition::kUnattended,
     false,
     {Stream::kFile, Stream::kPipe},
     CloseAt::kNever,
     CloseAt::kDownload,
     0,
     ""},
    {"UnattendedErrorClosedAfterTheActivation",
     Edition::kUnattended,
     false,
     {Stream::kFile, Stream::kPipe},
     CloseAt::kNever,
     CloseAt::kActivation,
     0,
     ""},
    // Closed from the start (>&-, 2>&-): /dev/null takes the descriptor, not the trace.
    {"TerminalOutputClosedFromTheStart",
     Edition::kTerminal,
     false,
     {Stream::kClosed, Stream::kFile},
     CloseAt::kNever,
     CloseAt::kNever,
     0,
     ""},
    {"UnattendedOutputClosedFromTheStart",
     Edition::kUnattended,
     false,
     {Stream::kClosed, Stream::kFile},
     CloseAt::kNever,
     CloseAt::kNever,
     0,
     ""},
    {"UnattendedErrorClosedFromTheStart",
     Edition::kUnattended,
     false,
     {Stream::kFile, Stream::kClosed},
     CloseAt::kNever,
     CloseAt::kNever,
     0,
     ""},
    {"ListingOutputClosedFromTheStart",
     Edition::kUnattended,
     true,
     {Stream::kClosed, Stream::kFile},
     CloseAt::kNever,
     CloseAt::kNever,
     0,
     ""},
    // Full (/dev/full): nothing of the report or listing arrives; never a success.
    {"TerminalOutputFull",
     Edition::kTerminal,
     false,
     {Stream::kFull, Stream::kFile},
     CloseAt::kNever,
     CloseAt::kNever,
     74,
     "No space left on device"},
    {"UnattendedOutputFull",
     Edition::kUnattended,
     false,
     {Stream::kFull, Stream::kFile},
     CloseAt::kNever,
     CloseAt::kNever,
     74,
     "No space left on device"},
    {"UnattendedErrorFull",
     Edition::kUnattended,
     false,
     {Stream::kFile, Stream::kFull},
     CloseAt::kNever,
     CloseAt::kNever,
     0,
     ""},
    {"ListingOutputFull",
     Edition::kUnattended,
     true,
     {Stream::kFull, Stream::kFile},
     CloseAt::kNever,
     CloseAt::kNever,
     74,
     "No space left on device"},
};

class ClosedOutput : public ::testing::TestWithParam<OutputCase> {};

// The flash runs to its end whatever happens to the outputs; a report or listing that could
// not be written is said and is never a success; nothing meant for them reaches the trace.
TEST_P(ClosedOutput, CostsThatOutputOnly) {
  const OutputCase& c = GetParam();
  Scratch scratch;
  const fs::path& dir = scratch.dir();
  RequestRun prepared = PrepareRequestRun(dir, c.name, c.edition, "");
  ASSERT_FALSE(prepared.program.empty());
  if (c.list) prepared.argv = {prepared.program.string(), "--list", "--json"};
  Program run(dir, prepared.argv, prepared.env, c.streams);
  ASSERT_TRUE(run.started());
  // The terminal edition's report is answered when it comes.
  if (c.edition == Edition::kTerminal) run.Answer("OK");
  for (const CloseAt at : {CloseAt::kDownload, CloseAt::kActivation}) {
    if (c.closeOut != at && c.closeErr != at) continue;
    ASSERT_TRUE(Reach(run, prepared.trace,
                      at == CloseAt::kDownload ? Moment::kDownload : Moment::kActivation));
    if (c.closeOut == at) run.CloseOut();
    if (c.closeErr == at) run.CloseErr();
  }
  ASSERT_TRUE(run.Ended(true));
  const std::string err = c.streams.err == Stream::kFile ? run.Err() : "";
  SCOPED_TRACE("errors:\n" + err);
  EXPECT_TRUE(WIFEXITED(run.status()) && WEXITSTATUS(run.status()) == c.status)
      << Describe(run.status());
  if (c.said[0] != '\0') {
    EXPECT_NE(err.find(std::string(kNotWritten) + c.said), std::string::npos);
  } else {
    EXPECT_EQ(err.find(kNotWritten), std::string::npos);
  }
  const std::string trace = ReadText(prepared.trace);
  EXPECT_EQ(trace.find(kSuccess), std::string::npos) << "the report went into the trace";
  EXPECT_EQ(trace.find("\"drives\""), std::string::npos) << "the listing went into the trace";
  EXPECT_EQ(trace.find("KM01 -> KM0M"), std::string::npos) << "the progress went into the trace";
  if (c.list) return;
  ExpectFlashed(dir, prepared.state);
  EXPECT_EQ(DataWrites(trace), static_cast<std::size_t>(kChunks));
}

INSTANTIATE_TEST_SUITE_P(Outputs, ClosedOutput, ::testing::ValuesIn(kOutputCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A trace that reaches the file-size limit stops with one line; the flash, its outcome and the
// exit status are the run's own (the kernel's SIGXFSZ for that write is no request to end).
TEST(FlashGuardTrace, FileSizeLimitStopsTheTraceOnly) {
  Scratch scratch;
  const fs::path& dir = scratch.dir();
  const RequestRun prepared = PrepareRequestRun(dir, "file size", Edition::kUnattended, "");
  ASSERT_FALSE(prepared.program.empty());
  constexpr rlim_t kLimit = 24576;
  Program run(dir, prepared.argv, prepared.env, {Stream::kPipe, Stream::kPipe, kLimit});
  ASSERT_TRUE(run.started());
  ASSERT_TRUE(run.Ended(true));
  SCOPED_TRACE("errors:\n" + run.Err());
  EXPECT_TRUE(WIFEXITED(run.status()) && WEXITSTATUS(run.status()) == 0) << Describe(run.status());
  EXPECT_EQ(Count(run.Err(), "zephyr: the command trace stops here: File too large"), 1u);
  EXPECT_LE(fs::file_size(prepared.trace), kLimit);
  EXPECT_NE(run.Out().find(kSuccess), std::string::npos);
  ExpectFlashed(dir, prepared.state);
}

// As root, the out-of-memory killer's last choice while the flash runs, and as before after it.
// Whether this process may make a child the killer's last choice (root with CAP_SYS_RESOURCE in
// the machine's own user namespace; a container's root may not).
bool MayLowerOomScore() {
  const pid_t child = ::fork();
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  const std::string path = "/proc/" + std::to_string(child) + "/oom_score_adj";
  const int fd = ::open(path.c_str(), O_WRONLY);
  const bool lowered = fd >= 0 && ::write(fd, "-1000", 5) == 5;
  if (fd >= 0) ::close(fd);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  return lowered;
}

TEST(FlashGuardMemory, OomScoreDuringTheFlashOnly) {
  if (!MayLowerOomScore())
    GTEST_SKIP() << "this test may not lower oom_score_adj (no CAP_SYS_RESOURCE in the machine's "
                    "own user namespace, as in a container)";
  Scratch scratch;
  const fs::path& dir = scratch.dir();
  const RequestRun prepared = PrepareRequestRun(dir, "oom", Edition::kTerminal, "");
  ASSERT_FALSE(prepared.program.empty());
  Program run(dir, prepared.argv, prepared.env);
  ASSERT_TRUE(run.started());
  SCOPED_TRACE("transcript:\n" + run.Out() + "\nerrors:\n" + run.Err());
  const fs::path score = "/proc/" + std::to_string(run.pid()) + "/oom_score_adj";
  const auto value = [&] {
    std::string text = ReadText(score);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  };
  const std::string before = value();
  ASSERT_FALSE(before.empty());
  ASSERT_NE(before, "-1000");
  ASSERT_TRUE(Reach(run, prepared.trace, Moment::kDownload));
  EXPECT_EQ(value(), "-1000");
  // The report waits for its answer: the flash is over.
  ASSERT_TRUE(run.WaitUntil([&] { return run.Out().find(kSuccess) != std::string::npos; }));
  EXPECT_EQ(value(), before);
  run.Answer("OK");
  ASSERT_TRUE(run.Ended(true));
  EXPECT_TRUE(WIFEXITED(run.status()) && WEXITSTATUS(run.status()) == 0) << Describe(run.status());
}

// ---- Power ----

struct PowerCase {
  const char* name;
  Json power;
  bool runs;
};

void PrintTo(const PowerCase& c, std::ostream* out) {
  *out << c.name;
}

const PowerCase kPowerCases[] = {
    {"BatteryAt20", {{"adapterOnline", false}, {"batteryPercent", 20}}, false},
    {"BatteryAt24", {{"adapterOnline", false}, {"batteryPercent", 24}}, false},
    {"BatteryAt25", {{"adapterOnline", false}, {"batteryPercent", 25}}, true},
    {"BatteryAt30", {{"adapterOnline", false}, {"batteryPercent", 30}}, true},
    {"AdapterWithBatteryAt5", {{"adapterOnline", true}, {"batteryPercent", 5}}, true},
    {"NoBattery", {{"adapterOnline", true}}, true},
    {"BatteryChargeUnknown", {{"adapterOnline", false}, {"batteryPercent", nullptr}}, true},
    {"AdapterUnknownBatteryAt10", {{"adapterOnline", nullptr}, {"batteryPercent", 10}}, true},
};

// The refusal in each language, as the transcript shows it (UTF-8).
struct Language {
  int setting;
  const char* refusal;
};
const Language kLanguages[] = {
    {0, "The battery is low. Please connect the power adapter before updating the firmware."},
    {1, "電池電量不足 ! 請先接上電源變壓器再更新韌體 !"},
    {2,
     "バッテリーの残量が少なくなっています。ファームウェアをアップデートする前に、"
     "ACアダプターを接続してください。"},
};

class PowerProgram : public ::testing::TestWithParam<PowerCase> {};

TEST_P(PowerProgram, LowBatteryRefusesTheRunBeforeAnyDriveCommand) {
  const PowerCase& c = GetParam();
  for (const Language& language : kLanguages) {
    // A refusal is checked in every language; a run that goes on once.
    if (c.runs && language.setting != 0) continue;
    SCOPED_TRACE("LANGUAGE " + std::to_string(language.setting));
    Scratch scratch;
    const fs::path& dir = scratch.dir();
    const fs::path program = WriteProgram(
        dir, ModelDescription({{"LANGUAGE", language.setting}, {"CLOSEAP", 1}}), kImageSize);
    ASSERT_FALSE(program.empty());
    Json machine = DemoMachine(c.name, c.power);
    machine["drives"][0]["disc"] = false;
    machine["os"]["ansiCodePage"] = language.setting == 1   ? 950
                                    : language.setting == 2 ? 932
                                                            : 1252;
    WriteText(dir / "machine.json", machine.dump(2));
    const fs::path state = dir / "state.json";
    const e2e::Result run =
        e2e::RunProcess(dir, {program.string()}, MachineRunEnv(dir, state), "cmdUpdate\n\n");
    SCOPED_TRACE("transcript:\n" + run.out + "\nerrors:\n" + run.err);
    const Json final = Json::parse(ReadText(state));
    const Json& drive = final["drives"][0];
    if (!c.runs) {
      EXPECT_NE(run.out.find(language.refusal), std::string::npos);
      EXPECT_EQ(drive["revision"], "KM01");
      // Nothing for the flash reached the drive: no tray, no stop, no write, no hold.
      for (const char* opcode : {"0x1B", "0x3B", "0x3C", "0x4A", "0x51", "0x5B"})
        EXPECT_FALSE(drive["commands"].contains(opcode)) << opcode;
      EXPECT_TRUE(final["systemKeptUp"].empty());
    } else {
      EXPECT_EQ(run.out.find(kLanguages[0].refusal), std::string::npos);
      EXPECT_EQ(drive["revision"], "KM0M");
      EXPECT_EQ(run.exitCode, 0);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Supplies, PowerProgram, ::testing::ValuesIn(kPowerCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- A lost display ----

TEST(FlashGuardDisplay, LostDisplayLetsTheFlashFinish) {
  OwnXServer server;
  if (server.display().empty()) GTEST_SKIP() << "no Xvfb";
  Scratch scratch;
  const fs::path& dir = scratch.dir();
  // The run starts by itself when the window is first shown: nobody needs to press Update.
  const fs::path program = WriteProgram(dir, ModelDescription({{"AUTOMODE", 1}}), kImageSize);
  ASSERT_FALSE(program.empty());
  Json machine = DemoMachine("lost display");
  machine["drives"][0]["disc"] = false;
  WriteText(dir / "machine.json", machine.dump(2));
  const fs::path state = dir / "state.json", trace = dir / "trace.txt";
  std::map<std::string, std::string> env = MachineRunEnv(dir, state, trace, "window");
  env["DISPLAY"] = server.display();
  Program run(dir, {program.string()}, env);
  ASSERT_TRUE(run.started());
  SCOPED_TRACE("errors:\n" + run.Err());
  ASSERT_TRUE(run.WaitUntil([&] { return DataWrites(ReadText(trace)) >= 16; }));
  const std::size_t written = DataWrites(ReadText(trace));
  server.Kill();
  EXPECT_LT(written, static_cast<std::size_t>(kChunks)) << "the download had already ended";

  ASSERT_TRUE(run.Ended(true));
  // The flash succeeded, so the status says so, though no report could be shown.
  EXPECT_TRUE(WIFEXITED(run.status()) && WEXITSTATUS(run.status()) == 0) << Describe(run.status());
  EXPECT_NE(run.Err().find("the display went away during a firmware flash"), std::string::npos);
  const std::string t = ReadText(trace);
  EXPECT_EQ(DataWrites(t), static_cast<std::size_t>(kChunks));
  const Json final = Json::parse(ReadText(state));
  const Json& drive = final["drives"][0];
  EXPECT_EQ(drive["revision"], "KM0M");
  EXPECT_EQ(drive["firmware"]["commits"], 1);
  // The completion read the drive again after the activation: INQUIRY after the last WRITE
  // BUFFER.
  EXPECT_GT(t.rfind("cdb=12 "), t.rfind("cdb=3b")) << "no INQUIRY after the activation";
  const Json& holds = final["systemKeptUp"];
  ASSERT_EQ(holds.size(), 2u) << holds.dump();
  EXPECT_FALSE(holds[1]["held"].get<bool>());
}

}  // namespace
