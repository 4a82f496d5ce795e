// This Linux computer as the program's machine.
#include "platform/host/host_machine.h"

#include <cstdlib>

namespace platform::host {
namespace {

std::string RegistryDir(const HostOptions& options, Hive hive) {
  if (!options.registryDir.empty()) return options.registryDir;
  const char* dir = std::getenv("ZEPHYR_REGISTRY_DIR");
  if (dir != nullptr && dir[0] != '\0') return dir;
  return hive == Hive::kLocalMachine ? MachineStateDirectory() : UserStateDirectory();
}

// The run-once entry for the local machine's registry, with the options' overrides.
RunOnceAutostart RunOnceFor(const HostOptions& options) {
  RunOnceAutostart place = RunOnceAutostartFor(RegistryDir(options, Hive::kLocalMachine));
  if (!options.autostartDir.empty()) place.autostartDir = options.autostartDir;
  if (!options.runOnceRunner.empty()) place.runner = options.runOnceRunner;
  return place;
}

}  // namespace

HostMachine::HostMachine(const HostOptions& options)
    : stateDir_(options.stateDir.empty() ? MachineStateDirectory() : options.stateDir),
      mtk_(options, stateDir_),
      devices_(options, &mtk_),
      drives_(options.sysRoot),
      modules_(options.moduleSearchPath, options.sysRoot),
      security_(options.systemctl),
      registry_(RegistryDir(options, Hive::kLocalMachine), RegistryDir(options, Hive::kCurrentUser),
                RunOnceFor(options)),
      files_(stateDir_),
      services_(stateDir_, &mtk_),
      power_(options.sysRoot),
      guard_(options.sysRoot, options.devRoot, options.procRoot, stateDir_) {
  // A program that ended during a flash left the kernel's media polling of its drive paused.
  guard_.RestoreAbandonedPolling();
}

HostMachine::~HostMachine() = default;

}  // namespace platform::host
