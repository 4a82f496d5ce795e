// Whether a root process may trust a file it is about to run: nobody but root and the user it
// acts for can have put it there or can change it.
#pragma once

#include <sys/types.h>

#include <string>

namespace platform::host {

// True when `path` is an absolute path without links (no component is a symbolic link, none is
// "." or ".."), every folder on it and the file itself belong to root or to `owner`, neither
// may be written by anyone else (group or others), and the file is a plain file. False with the
// reason in `why`.
bool TrustedFile(const std::string& path, uid_t owner, std::string* why);

}  // namespace platform::host
