// Run-once on Linux: a value written under the local machine's RunOnce key runs once at the next
// start of the desktop session. The registry write installs an autostart entry (the desktop's
// own mechanism, a .desktop file) that starts the runner, zephyr-runonce; the runner removes the
// entry, deletes each value and runs it. docs/linux-machine.md describes the whole path.
#pragma once

#include <sys/types.h>

#include <string>

namespace platform::host {

// The key whose values run once (under HKEY_LOCAL_MACHINE).
inline constexpr const char* kRunOnceKeyPath =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunOnce";
// The machine's registry when the program runs as root, and the entry's folder for it: the
// system-wide autostart folder, read by every user's session.
inline constexpr const char* kMachineRegistryDir = "/var/lib/zephyr";
inline constexpr const char* kSystemAutostartDir = "/etc/xdg/autostart";
// The entry's file name in its folder.
inline constexpr const char* kRunOnceEntryName = "zephyr-runonce.desktop";

// Where the entry goes and what it starts.
struct RunOnceAutostart {
  std::string autostartDir;  // the entry's folder
  std::string runner;        // the runner, an absolute path; empty when there is none to use
  std::string registryDir;   // handed to the runner, unless it is the machine's registry
};

// The runner's installed place (fixed when the program is built).
std::string InstalledRunOnceRunner();
// The user's autostart folder: $XDG_CONFIG_HOME/autostart or ~/.config/autostart.
std::string UserAutostartDirectory();
// True when `key` (a key path under HKEY_LOCAL_MACHINE) is the RunOnce key.
bool IsRunOnceKey(const std::string& key);

// The entry for a local-machine registry kept in `registryDir`. The machine's registry gets the
// system-wide folder and only the installed runner, when it and its folders belong to root and
// no one else may change them; any other registry gets the user's folder and the installed
// runner or, without one, the zephyr-runonce beside the running program, each only when it and
// its folders belong to root or to this user and no one else may change them
// (TrustedProgram, platform/host/file_trust.h).
RunOnceAutostart RunOnceAutostartFor(const std::string& registryDir);
// The same with the running program's folder named (where a runner beside it is looked for).
RunOnceAutostart RunOnceAutostartFor(const std::string& registryDir,
                                     const std::string& programFolder);

// The program a run-once value names: its command line's argument 0 by the rules the runner
// splits it with (tools/runonce/command_line.h): up to the first blank or tab outside double
// quotes, the quotes only switching quoting.
std::string RunOnceProgram(const std::string& commandLine);
// Whether the program a run-once value names may be run for `owner` (TrustedProgram); false
// with the reason in `why`.
bool TrustedRunOnceProgram(const std::string& commandLine, uid_t owner, std::string* why);

// One argument of a desktop entry's Exec key: quoted where it holds a reserved character, and
// "%" doubled. The entry text then escapes the whole Exec line as a desktop entry string.
std::string ExecArgument(const std::string& arg);
// The entry's text.
std::string RunOnceEntryText(const RunOnceAutostart& place);
// Writes the entry (mode 0644) through a temporary file beside it, unless it already holds
// the same text; false with errno set.
bool InstallRunOnceEntry(const RunOnceAutostart& place);
// Removes the entry from `autostartDir`; true when it is gone (also when it was never there).
bool RemoveRunOnceEntry(const std::string& autostartDir);

}  // namespace platform::host
