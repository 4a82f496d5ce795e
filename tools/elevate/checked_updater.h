// What zephyr-elevate runs: one of the project's updaters, checked on the very bytes that then
// run. The caller's authentication was given for updating a drive, not for running anything.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <span>
#include <string>

namespace elevate {

// What is wrong with `bytes` as an updater: not an ELF executable, no well-formed package block
// (pack::LocateBlock), or not the updater's program (the mark its entry carries); empty when it
// is one.
std::string UpdaterProblem(std::span<const std::uint8_t> bytes);

// Opens the program at `path` to be run as root for `caller`: the path must pass TrustedFile
// (platform/host/file_trust.h); the file is read once through one descriptor and its bytes must
// be an updater (UpdaterProblem). The descriptor to run (fexecve): the file itself when only
// root may change it (it belongs to root and no one else may write it), otherwise a sealed
// in-memory copy of the bytes checked, which no one can change afterwards. -1 with the reason
// in `why`.
int OpenCheckedUpdater(const std::string& path, uid_t caller, std::string* why);

}  // namespace elevate
