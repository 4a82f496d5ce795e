// Chooses the machine this process runs on, once, at start, before the main window is built.
#pragma once

namespace sim::os {

// ZEPHYR_MACHINE unset, empty or "host": this Linux computer; "demo": the built-in demo
// machine; any other value: the path of a machine file. With ZEPHYR_TRACE the machine is
// wrapped in the command trace. With ZEPHYR_MACHINE_STATE a simulated machine writes its final
// state as JSON to that file when the process exits (also when a termination signal ends it,
// through platform::RunProcessEnd). The chosen machine lives until the
// process ends. Returns false, with a message on standard error, when the machine cannot be
// built (a missing or invalid machine file); nothing is installed then. A second call does
// nothing and returns true.
bool InstallFromEnvironment();

// On this computer (ZEPHYR_MACHINE unset, empty or "host") without the right to flash, a start
// from the desktop runs the program again through pkexec (platform/host/rerun.h). True when it
// did: `status` is the re-run's exit status, which this process ends with. False: start as
// usual (also on a simulated machine, which carries its own rights).
bool RerunWithRightsIfNeeded(int argc, char** argv, int* status);

}  // namespace sim::os
