// Owner and permission checks of files and programs.
#include "platform/host/file_trust.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "platform/file_safety.h"

namespace platform::host {

bool TrustedEntry(const std::string& path, uid_t owner, bool folder, std::string* why) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    *why = path + ": " + std::strerror(errno);
    return false;
  }
  if (S_ISLNK(info.st_mode)) {
    *why = path + " is a symbolic link";
    return false;
  }
  if (folder ? !S_ISDIR(info.st_mode) : !S_ISREG(info.st_mode)) {
    *why = path + (folder ? " is no folder" : " is no plain file");
    return false;
  }
  // A folder others may write but with the sticky bit (/tmp): only an entry's owner may rename
  // or remove it there, and every entry below is itself held to this rule, so what the walk
  // reaches next still belongs to root or to `owner`.
  mode_t mode = info.st_mode;
  if (folder && (mode & S_ISVTX) != 0) mode &= ~static_cast<mode_t>(S_IWGRP | S_IWOTH);
  if (const char* problem = OwnershipProblem(info.st_uid, mode, owner)) {
    *why = path + " " + problem;
    return false;
  }
  return true;
}

bool StickyForOthers(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
         (info.st_mode & S_ISVTX) != 0 && (info.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

bool TrustedProgram(const std::string& path, uid_t owner, std::string* resolved, std::string* why) {
  if (path.empty() || path[0] != '/') {
    *why = (path.empty() ? std::string("(empty)") : path) + " is no full path";
    return false;
  }
  // Walks the path one name at a time from "/": each folder must be trusted before anything in
  // it is believed, a link is followed only from a trusted folder (no one else can change it
  // there), and what it names is checked the same way.
  std::string pending = path;  // names still to walk
  std::string folder = "/";    // the real, trusted folder reached so far
  if (!TrustedEntry(folder, owner, true, why)) return false;
  int links = 0;
  while (true) {
    const std::size_t start = pending.find_first_not_of('/');
    if (start == std::string::npos) {
      *why = path + " names a folder";
      return false;
    }
    const std::size_t end = pending.find('/', start);
    const std::string name = pending.substr(start, end == std::string::npos ? end : end - start);
    pending = end == std::string::npos ? std::string() : pending.substr(end);
    const bool last = pending.find_first_not_of('/') == std::string::npos;
    if (name == ".") continue;
    if (name == "..") {
      const std::size_t slash = folder.rfind('/');
      folder = slash == 0 ? "/" : folder.substr(0, slash);
      continue;
    }
    const std::string next = (folder == "/" ? "" : folder) + "/" + name;
    struct stat info {};
    if (::lstat(next.c_str(), &info) != 0) {
      *why = next + ": " + std::strerror(errno);
      return false;
    }
    if (S_ISLNK(info.st_mode)) {
      // In a sticky folder others may write, anyone may have put a link: only one of root's or
      // the owner's is followed.
      if (info.st_uid != 0 && info.st_uid != owner && StickyForOthers(folder)) {
        *why = next + " is a symbolic link of another user";
        return false;
      }
      char target[PATH_MAX];
      const ssize_t n = ::readlink(next.c_str(), target, sizeof(target) - 1);
      if (n <= 0 || ++links > 40) {
        *why = next + ": " + std::strerror(n <= 0 ? errno : ELOOP);
        return false;
      }
      const std::string to(target, static_cast<std::size_t>(n));
      if (to[0] == '/') folder = "/";
      pending = to + (pending.empty() ? "" : pending);
      continue;
    }
    if (!last) {
      if (!TrustedEntry(next, owner, true, why)) return false;
      folder = next;
      continue;
    }
    if (!TrustedEntry(next, owner, false, why)) return false;
    if (::access(next.c_str(), X_OK) != 0) {
      *why = next + " is not executable";
      return false;
    }
    *resolved = next;
    return true;
  }
}

bool TrustedFile(const std::string& path, uid_t owner, std::string* why) {
  if (path.empty() || path[0] != '/') {
    *why = "\"" + path + "\" is not an absolute path";
    return false;
  }
  if (path.back() == '/') {
    *why = "\"" + path + "\" names a folder";
    return false;
  }
  // Each folder from "/" down, then the file itself; TrustedEntry refuses a link at any of them.
  std::string place = "/";
  if (!TrustedEntry(place, owner, true, why)) return false;
  std::size_t start = 1;
  while (true) {
    const std::size_t end = path.find('/', start);
    const std::string name = path.substr(start, end == std::string::npos ? end : end - start);
    if (name.empty() || name == "." || name == "..") {
      *why = "\"" + path + "\" is not a plain absolute path";
      return false;
    }
    place += (place.size() > 1 ? "/" : "") + name;
    if (end == std::string::npos) return TrustedEntry(place, owner, false, why);
    if (!TrustedEntry(place, owner, true, why)) return false;
    start = end + 1;
  }
}

}  // namespace platform::host
