// The helper's check of the program it runs.
#include "tools/elevate/checked_updater.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/host/file_trust.h"
#include "tools/locate.h"

namespace elevate {
namespace {

// The mark of app/main.cpp, with its terminating zero.
constexpr char kUpdaterMark[] = "zephyr:updater-entry:1";

// The whole file behind `fd`, or false with errno set.
bool ReadAll(int fd, std::vector<std::uint8_t>* bytes) {
  bytes->clear();
  std::uint8_t buffer[1 << 16];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    bytes->insert(bytes->end(), buffer, buffer + n);
  }
}

bool WriteAll(int fd, const std::vector<std::uint8_t>& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

int Refuse(std::string* why, const std::string& text) {
  *why = text;
  return -1;
}

}  // namespace

std::string UpdaterProblem(std::span<const std::uint8_t> bytes) {
  static const std::uint8_t kElf[] = {0x7F, 'E', 'L', 'F'};
  if (bytes.size() < sizeof(kElf) || std::memcmp(bytes.data(), kElf, sizeof(kElf)) != 0)
    return "it is no executable program (no ELF header)";
  std::string error;
  if (!pack::LocateBlock(bytes, &error)) return "it is no Zephyr updater: " + error;
  // The updater's entry marks itself (app/main.cpp); the package tool holds a block as well.
  const std::string mark(kUpdaterMark, sizeof(kUpdaterMark));
  if (std::search(bytes.begin(), bytes.end(), mark.begin(), mark.end()) == bytes.end())
    return "it is no Zephyr updater: it holds a package block but is not an updater's program";
  return {};
}

int OpenCheckedUpdater(const std::string& path, uid_t caller, std::string* why) {
  if (!platform::host::TrustedFile(path, caller, why)) return -1;
  const int file = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (file < 0) return Refuse(why, std::strerror(errno));
  struct stat opened {};
  std::vector<std::uint8_t> bytes;
  std::string problem;
  if (::fstat(file, &opened) != 0) {
    problem = std::strerror(errno);
  } else if (!S_ISREG(opened.st_mode) || (opened.st_uid != 0 && opened.st_uid != caller) ||
             (opened.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    problem = "it changed while it was checked";
  } else if ((opened.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0) {
    problem = "it is not executable";
  } else if (!ReadAll(file, &bytes)) {
    problem = std::strerror(errno);
  } else {
    problem = UpdaterProblem(bytes);
  }
  if (!problem.empty()) {
    ::close(file);
    return Refuse(why, problem);
  }
  // Root's file, which only root may write: the bytes read are the bytes that run, and the
  // program keeps its own path (/proc/self/exe), which the check after the restart names.
  if (opened.st_uid == 0) return file;
  ::close(file);
  // The caller's own file, which the caller could rewrite once checked: what runs is a copy of
  // the checked bytes, sealed against every change.
  const int copy = ::memfd_create("zephyr-updater", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (copy < 0) return Refuse(why, std::string("cannot copy it: ") + std::strerror(errno));
  if (!WriteAll(copy, bytes) || ::fchmod(copy, 0500) != 0 ||
      ::fcntl(copy, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
    const int error = errno;
    ::close(copy);
    return Refuse(why, std::string("cannot seal a copy of it: ") + std::strerror(error));
  }
  return copy;
}

}  // namespace elevate
