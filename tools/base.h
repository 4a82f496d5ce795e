// Where `zephyr-pack write` finds the base program when the command line names none: beside the
// tool where the package installs it, or the build's own `zephyr` beside a tool in a build tree.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

namespace pack {

// The places looked at, in order, for a tool at `tool`: the installed base (its path relative to
// the tool's folder is fixed at build time), then `zephyr` in the tool's own folder.
std::vector<std::filesystem::path> BaseCandidates(const std::filesystem::path& tool);

// The first candidate that is a regular file, if any.
std::optional<std::filesystem::path> FindBase(const std::filesystem::path& tool);

// The running program's own file (through /proc/self/exe), empty when it cannot be read.
std::filesystem::path RunningProgram();

}  // namespace pack
