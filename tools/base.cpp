/*
 * Finds the base program from the tool's own path by trying two places in turn and taking the
 * first that is a regular file; RunningProgram can give that path.
 */
#include "tools/base.h"

#include <system_error>

#ifndef ZEPHYR_PACK_BASE_FROM_TOOL
#error "ZEPHYR_PACK_BASE_FROM_TOOL: the installed base's path relative to the tool's folder"
#endif

namespace pack {

std::vector<std::filesystem::path> BaseCandidates(const std::filesystem::path& tool) {
  const std::filesystem::path folder = tool.parent_path();
  return {(folder / ZEPHYR_PACK_BASE_FROM_TOOL).lexically_normal(), folder / "zephyr"};
}

std::optional<std::filesystem::path> FindBase(const std::filesystem::path& tool) {
  for (const auto& candidate : BaseCandidates(tool)) {
    // With the error_code overload a missing or unreadable candidate counts as no match instead of
    // throwing.
    std::error_code ec;
    if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

std::filesystem::path RunningProgram() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : path;
}

}  // namespace pack
