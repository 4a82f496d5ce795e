// The ownership and write-permission walk from the root folder down to a file.
#include "platform/host/trusted_path.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace platform::host {
namespace {

// One place on the path: belongs to root or `owner`, writable by no one else.
bool TrustedPlace(const std::string& place, const struct stat& info, uid_t owner,
                  std::string* why) {
  if (info.st_uid != 0 && info.st_uid != owner) {
    *why = place + " belongs to another user";
    return false;
  }
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    *why = place + " may be changed by others";
    return false;
  }
  return true;
}

}  // namespace

bool TrustedFile(const std::string& path, uid_t owner, std::string* why) {
  if (path.empty() || path[0] != '/') {
    *why = "\"" + path + "\" is not an absolute path";
    return false;
  }
  std::string place = "/";
  std::size_t start = 1;
  while (true) {
    struct stat info {};
    if (::lstat(place.c_str(), &info) != 0) {
      *why = place + ": " + std::strerror(errno);
      return false;
    }
    if (S_ISLNK(info.st_mode)) {
      *why = place + " is a link";
      return false;
    }
    const bool last = start >= path.size();
    if (last ? !S_ISREG(info.st_mode) : !S_ISDIR(info.st_mode)) {
      *why = place + (last ? " is no plain file" : " is no folder");
      return false;
    }
    if (!TrustedPlace(place, info, owner, why)) return false;
    if (last) return true;

    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string name = path.substr(start, end - start);
    if (name.empty() || name == "." || name == "..") {
      *why = "\"" + path + "\" is not a plain absolute path";
      return false;
    }
    place += (place.size() > 1 ? "/" : "") + name;
    start = end + 1;
    // A path ending in "/" names a folder, never a file.
    if (end == path.size() - 1) {
      *why = "\"" + path + "\" names a folder";
      return false;
    }
  }
}

}  // namespace platform::host
