// Machine selection at process start.
#include "sim/os/select.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "platform/machine.h"
#include "platform/process_end.h"
#include "platform/trace.h"
#include "sim/os/sim_machine.h"

#if ZEPHYR_HAVE_HOST_MACHINE
#include "platform/host/autostart.h"
#include "platform/host/host_machine.h"
#include "platform/host/host_services.h"
#include "platform/host/rerun.h"
#endif

namespace sim::os {

// The binding implements the platform's interfaces; their names are used unqualified here.
using namespace ::platform;
namespace {

// The machines of this process: built once, never destroyed (the exit handler and threads
// still running at exit may use them).
Machine* gChosen = nullptr;
sim::os::SimMachine* gSimulated = nullptr;
std::string* gStatePath = nullptr;

// A replayed trace ends with what it could not answer from the trace.
void ReportReplayAtExit() {
  if (gSimulated == nullptr) return;
  const std::string report = gSimulated->ReplayReportText();
  std::string line;
  for (char c : report) {
    if (c != '\n') {
      line += c;
      continue;
    }
    std::fprintf(stderr, "zephyr: %s\n", line.c_str());
    line.clear();
  }
}

#if ZEPHYR_HAVE_HOST_MACHINE
// A simulated machine whose registry is this computer's, kept as the Linux host keeps it
// (/var/lib/zephyr as root, with its run-once autostart entry): what a simulated update
// registers then runs at this computer's next login, as after an update of a real drive.
class HostRegistryMachine : public ForwardingMachine {
 public:
  explicit HostRegistryMachine(Machine& inner)
      : ForwardingMachine(inner),
        registry_(host::MachineStateDirectory(), host::UserStateDirectory(),
                  host::RunOnceAutostartFor(host::MachineStateDirectory())) {}
  Registry& registry() override { return registry_; }

 private:
  host::HostRegistry registry_;
};
#endif

void WriteStateAtExit() {
  if (gSimulated == nullptr || gStatePath == nullptr) return;
  if (!gSimulated->WriteState(*gStatePath)) {
    std::fprintf(stderr, "zephyr: cannot write the machine state to %s: %s\n", gStatePath->c_str(),
                 errno == ELOOP ? "it is a symbolic link" : std::strerror(errno));
  }
}

}  // namespace

bool RerunWithRightsIfNeeded(int argc, char** argv, int* status) {
#if ZEPHYR_HAVE_HOST_MACHINE
  const char* choice = std::getenv("ZEPHYR_MACHINE");
  if (choice != nullptr && choice[0] != '\0' && std::string(choice) != "host") return false;
  return host::RerunWithRights(argc, argv, status);
#else
  (void)argc;
  (void)argv;
  (void)status;
  return false;
#endif
}

bool InstallFromEnvironment() {
  if (gChosen != nullptr) return true;
  const char* choice = std::getenv("ZEPHYR_MACHINE");
  const std::string name = choice != nullptr ? choice : "";

  Machine* machine = nullptr;
  if (name.empty() || name == "host") {
#if ZEPHYR_HAVE_HOST_MACHINE
    machine = new host::HostMachine();
#else
    std::fputs("zephyr: this build has no Linux machine; set ZEPHYR_MACHINE=demo\n", stderr);
    return false;
#endif
  } else {
    std::string error;
    std::unique_ptr<sim::os::SimMachine> simulated =
        name == "demo" ? sim::os::SimMachine::Demo() : sim::os::SimMachine::FromFile(name, &error);
    if (simulated == nullptr) {
      std::fprintf(stderr, "zephyr: ZEPHYR_MACHINE: %s\n", error.c_str());
      return false;
    }
    gSimulated = simulated.release();
    machine = gSimulated;
    // Both also when a signal ends the process (platform::RunProcessEnd): the state first, as
    // the exit always wrote it before the replay report.
    const char* state = std::getenv("ZEPHYR_MACHINE_STATE");
    if (state != nullptr && state[0] != '\0') {
      gStatePath = new std::string(state);
      AtProcessEnd(WriteStateAtExit);
    }
    for (const auto& drive : gSimulated->config().drives) {
      if (drive.replayed) {
        AtProcessEnd(ReportReplayAtExit);
        break;
      }
    }
  }

  const char* registry = std::getenv("ZEPHYR_MACHINE_REGISTRY");
  if (gSimulated != nullptr && registry != nullptr && registry[0] != '\0') {
#if ZEPHYR_HAVE_HOST_MACHINE
    if (std::string(registry) != "host") {
      std::fprintf(stderr, "zephyr: ZEPHYR_MACHINE_REGISTRY=%s: only \"host\" is known\n",
                   registry);
      return false;
    }
    machine = new HostRegistryMachine(*gSimulated);
#else
    std::fputs("zephyr: ZEPHYR_MACHINE_REGISTRY: this build has no Linux machine\n", stderr);
    return false;
#endif
  }

  std::unique_ptr<Machine> traced = WrapWithTraceFromEnvironment(machine);
  gChosen = traced != nullptr ? traced.release() : machine;
  Install(gChosen);
  return true;
}

}  // namespace sim::os
