// Appending to the trace and replacing files without following another user's link.
#include "platform/file_safety.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace platform {
namespace {

// The user a root process acts for when sudo or pkexec started it; -1 otherwise.
long InvokingUser() {
  if (::getuid() != 0) return -1;
  for (const char* name : {"SUDO_UID", "PKEXEC_UID"}) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') continue;
    char* end = nullptr;
    const long uid = std::strtol(text, &end, 10);
    if (*end == '\0' && uid > 0) return uid;
  }
  return -1;
}

bool WriteAll(int fd, const void* data, std::size_t size) {
  const char* bytes = static_cast<const char*>(data);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, bytes + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

bool ReplaceFile(const std::string& path, const void* data, std::size_t size, unsigned mode) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
    errno = ELOOP;
    return false;
  }
  const std::size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const std::string pattern =
      (slash == std::string::npos ? std::string() : folder) + "." + name + ".XXXXXX";
  std::vector<char> temporary(pattern.begin(), pattern.end());
  temporary.push_back('\0');
  // mkostemp creates the name with O_EXCL: never a file, or a link, that is already there.
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return false;
  int error = WriteAll(fd, data, size) ? 0 : errno;
  if (error == 0 && ::fchmod(fd, static_cast<mode_t>(mode & 07777)) != 0) error = errno;
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && error == 0) error = errno;
  // rename replaces the name itself: a link planted meanwhile is replaced, never followed.
  if (error == 0 && ::rename(temporary.data(), path.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlink(temporary.data());
    errno = error;
    return false;
  }
  return true;
}

const char* OwnershipProblem(std::uint32_t owner, std::uint32_t mode, std::uint32_t allowedOwner) {
  if (owner != 0 && owner != allowedOwner) return "belongs to another user";
  if ((mode & (S_IWGRP | S_IWOTH)) != 0) return "may be changed by others";
  return nullptr;
}

int OpenTraceFile(const std::string& path, std::string* why) {
  // O_NOFOLLOW: a link at the path is refused, not followed; O_NONBLOCK: a planted pipe with no
  // reader does not hold the program up.
  const int fd =
      ::open(path.c_str(),
             O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int error = errno;
    struct stat info {};
    if (error == ELOOP) {
      *why = "is a symbolic link";
    } else if (::lstat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
      *why = "is no plain file";  // a folder, or a pipe no one reads
    } else {
      *why = std::strerror(error);
    }
    return -1;
  }
  struct stat info {};
  const char* problem = nullptr;
  if (::fstat(fd, &info) != 0) {
    problem = std::strerror(errno);
  } else if (!S_ISREG(info.st_mode)) {
    problem = "is no plain file";
  } else if (info.st_nlink != 1) {
    // Another name of the same file may be anything, such as a system file.
    problem = "has other names (hard links)";
  } else {
    problem = OwnershipProblem(info.st_uid, info.st_mode, ::getuid());
    const long invoking = InvokingUser();
    if (problem != nullptr && invoking > 0 &&
        OwnershipProblem(info.st_uid, info.st_mode, static_cast<std::uint32_t>(invoking)) ==
            nullptr) {
      problem = nullptr;
    }
  }
  if (problem == nullptr && ::fcntl(fd, F_SETFL, O_APPEND) != 0) problem = std::strerror(errno);
  if (problem != nullptr) {
    *why = problem;
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace platform
