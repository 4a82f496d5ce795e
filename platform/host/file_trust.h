// Whether a file or a program may be trusted by a process that acts for one user, often root:
// what it would run or read must not be changeable by anyone else. One rule, used by the
// run-once registration, the runner and the choice of the runner, the re-run with rights and
// its helper.
#pragma once

#include <sys/types.h>

#include <string>

namespace platform::host {

// A file (or, with `folder`, a folder) at `path` itself, not followed if it is a link: it is
// a plain file (a folder), belongs to root or to `owner`, and no one else (group or others)
// may write it; a folder others may write passes when it has the sticky bit, since there only
// an entry's owner can rename or remove it (and each entry is checked in turn). False with the
// reason in `why` ("PATH is a symbolic link", "PATH belongs to another user", "PATH may be changed
// by others", ...).
bool TrustedEntry(const std::string& path, uid_t owner, bool folder, std::string* why);

// Whether `path` is a folder with the sticky bit that others may write (/tmp).
bool StickyForOthers(const std::string& path);

// Whether a process acting for `owner` may run the program at `path`: a full path, walked one
// name at a time from "/", in which every folder is trusted (TrustedEntry) before anything in it
// is, a link is followed only from a trusted folder and what it names is checked the same way,
// and which ends at a plain executable file that is trusted too. The real path reached, which
// is what must then be run, in `resolved`; false with the reason in `why`.
bool TrustedProgram(const std::string& path, uid_t owner, std::string* resolved, std::string* why);

// Stricter: `path` is a plain absolute path with no link anywhere on it (no component is a
// symbolic link, none is "." or ".."), and every folder on it and the plain file it names are
// trusted (TrustedEntry). What the helper that runs a program for pkexec demands: the path it
// was given is the file it runs. False with the reason in `why`.
bool TrustedFile(const std::string& path, uid_t owner, std::string* why);

}  // namespace platform::host
