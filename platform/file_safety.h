// Files the program and its tools write where another user may have prepared the path: the
// trace it appends to, and every file it writes by replacing it (the machine's state, the
// registry, the autostart entry, a packed program). One rule for each, kept here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

// Replaces the file at `path` with `size` bytes of `data` and gives it `mode`: the bytes go to a
// temporary file created exclusively (never an existing name, never through a link) in the
// target's own folder, are flushed, and the temporary file is renamed over the target. A target
// that is a symbolic link is refused and left as it is (errno ELOOP). False with errno set; the
// temporary file is gone then.
bool ReplaceFile(const std::string& path, const void* data, std::size_t size, unsigned mode);
inline bool ReplaceFile(const std::string& path, const std::string& text, unsigned mode) {
  return ReplaceFile(path, text.data(), text.size(), mode);
}

// Why a file or folder with this owner and mode may not be trusted by a process acting for
// `allowedOwner`: null when it belongs to root or to `allowedOwner` and no one else (group or
// others) may write it; otherwise "belongs to another user" or "may be changed by others".
const char* OwnershipProblem(std::uint32_t owner, std::uint32_t mode, std::uint32_t allowedOwner);

// Opens `path` to append a trace, creating it (mode 0600) when missing: never through a link,
// and only a plain file with no other name, belonging to the real user (or root, or the user
// who ran sudo or pkexec), that no one else may write. The descriptor, or -1 with the reason in
// `why` ("is a symbolic link", "belongs to another user", ...).
int OpenTraceFile(const std::string& path, std::string* why);

}  // namespace platform
