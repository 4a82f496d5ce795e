// The drive kept to a flash alone on Linux: mounts, the exclusive hold and the media polling.
#include "platform/host/drive_guard.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "platform/host/errors.h"
#include "platform/host/host_services.h"
#include "platform/host/optical_drives.h"
#include "platform/trace.h"

namespace platform::host {
namespace {

// The optical drive of "\\.\X:"; false when the path names none.
bool DriveOf(const std::string& sysRoot, const char* path, OpticalDrive* drive) {
  // The tests run left to right and stop at the first mismatch, so a path that ends early is never
  // read past its terminator. "\\.\E:" passes; "\\.\E:\" and "\\.\EF:" do not.
  if (path == nullptr || std::strncmp(path, "\\\\.\\", 4) != 0) return false;
  const char* rest = path + 4;
  if (!std::isalpha(static_cast<unsigned char>(rest[0])) || rest[1] != ':' || rest[2] != '\0') {
    return false;
  }
  const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(rest[0])));
  for (const OpticalDrive& d : ListOpticalDrives(sysRoot)) {
    if (d.letter == letter) {
      *drive = d;
      return true;
    }
  }
  return false;
}

// The whole of a small file; false when it cannot be read.
bool ReadWhole(const std::string& path, std::string* text) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  text->clear();
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text->append(buffer, static_cast<size_t>(n));
  // The errno of a failed read is saved here because close may overwrite it, and MountedAt reports
  // it.
  const int error = errno;
  ::close(fd);
  errno = error;
  // The last read gives 0 at the end of the file and -1 on an error; after an error `text` may
  // hold the part read so far.
  return n == 0;
}

// Only trailing white space goes. Kernel attributes end in a newline, which would otherwise spoil
// the comparison with a record's fields and the record's own line layout.
std::string Trimmed(std::string text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  return text;
}

// Writes a sysfs attribute in one write, as the kernel takes it; errno on failure.
bool WriteAttribute(const std::string& path, const std::string& value) {
  int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return false;
  const std::string line = value + "\n";
  const ssize_t n = ::write(fd, line.data(), line.size());
  // A short write sets no errno, so it is reported as EIO; the value is taken before close can
  // change it.
  const int error = n < 0 ? errno : EIO;
  ::close(fd);
  if (n == static_cast<ssize_t>(line.size())) return true;
  errno = error;
  return false;
}

// Replaces the content of the open record with `text`, on the disk before the polling changes.
bool WriteRecord(int fd, const std::string& text) {
  // Emptied first, so that a shorter text leaves no tail of a longer old one. The write names
  // offset 0 and so does not depend on the descriptor's position.
  if (::ftruncate(fd, 0) != 0) return false;
  const ssize_t n = ::pwrite(fd, text.data(), text.size(), 0);
  if (n != static_cast<ssize_t>(text.size())) {
    if (n >= 0) errno = EIO;
    return false;
  }
  return ::fsync(fd) == 0;
}

// The record's fields ("key=value" lines).
std::map<std::string, std::string> RecordFields(int fd) {
  std::map<std::string, std::string> fields;
  std::string text;
  char buffer[512];
  ssize_t n;
  off_t at = 0;
  while ((n = ::pread(fd, buffer, sizeof buffer, at)) > 0) {
    text.append(buffer, static_cast<size_t>(n));
    at += n;
    // Bounds what is read from a file that should hold three short lines. Eight full buffers make
    // 4096 bytes, which is not yet over the limit, so reading stops at 4608 at the latest.
    if (text.size() > 4096) break;
  }
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    // The split is at the first '=', lines without one are skipped, and a repeated key keeps its
    // last value.
    const std::size_t equals = line.find('=');
    if (equals != std::string::npos) fields[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return fields;
}

// A polling value as the kernel writes it: -1 (the system's default) or milliseconds.
bool IsPollingValue(const std::string& value) {
  // Eleven characters are enough for "-2147483648". The empty string is refused too, which is what
  // a missing field of a record reads as.
  if (value.empty() || value.size() > 11) return false;
  std::size_t i = value[0] == '-' ? 1 : 0;
  if (i == value.size()) return false;
  for (; i < value.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(value[i]))) return false;
  }
  return true;
}

// Opens and locks the record at `path` without waiting: the descriptor, -1 with errno
// EWOULDBLOCK when a running program holds it. The lock is taken on the file the path still
// names afterwards, so that a record removed meanwhile by its holder is not taken for a live one.
int LockRecord(const std::string& path, bool create) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    // O_NOFOLLOW makes the open fail when the record's name is a symbolic link. Mode 0600 applies
    // only when the file is created here.
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0), 0600);
    if (fd < 0) return -1;
    // The kernel drops a flock when its last descriptor closes, also when the program crashes. A
    // record that can be locked therefore has no live holder.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int error = errno;
      ::close(fd);
      errno = error;
      return -1;
    }
    struct stat open {
    }, named{};
    // Between the open and the lock, the former holder may have unlinked the file. The lock would
    // then sit on a nameless file while another program creates and locks a new one under the same
    // name, so device and inode must still match.
    if (::fstat(fd, &open) == 0 && ::stat(path.c_str(), &named) == 0 &&
        open.st_dev == named.st_dev && open.st_ino == named.st_ino) {
      return fd;
    }
    ::close(fd);
    // A caller that only looks for old records is done when the name is gone; one that creates
    // goes round again and opens the new file. After three lost races the record counts as held.
    if (!create) {
      errno = ENOENT;
      return -1;
    }
  }
  errno = EWOULDBLOCK;
  return -1;
}

// Accepts "sr" followed by digits only, as in "sr0" or "sr12", which keeps "." and ".." and other
// files of the folder out of the restore.
bool IsOpticalName(const char* name) {
  if (std::strncmp(name, "sr", 2) != 0 || name[2] == '\0') return false;
  for (const char* p = name + 2; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
  }
  return true;
}

// Decodes the kernel's octal escapes of a mountinfo path (space, tab, newline, backslash).
std::string Unescaped(const std::string& field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    // The first digit may be at most 3 so that the value fits a byte: \040 is 0*64 + 4*8 + 0 = 32,
    // a space, and \377 is 255. A backslash without three such digits after it is copied as it
    // stands.
    if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '3' &&
        field[i + 2] >= '0' && field[i + 2] <= '7' && field[i + 3] >= '0' && field[i + 3] <= '7') {
      out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                               (field[i + 3] - '0'));
      // With the loop's own step this passes all four characters of the escape.
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

}  // namespace

std::vector<std::string> MountPointsOf(const std::string& mountInfo, unsigned major,
                                       unsigned minor) {
  std::vector<std::string> points;
  std::istringstream lines(mountInfo);
  std::string line;
  while (std::getline(lines, line)) {
    // "36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 - ext3 /dev/root rw": mount id, parent id,
    // major:minor, root of the mount within its file system, mount point, ...
    std::istringstream fields(line);
    std::string id, parent, number, root, point;
    // Splitting at blanks works because the kernel escapes blanks inside paths; they are decoded
    // only after the split.
    if (!(fields >> id >> parent >> number >> root >> point)) continue;
    unsigned ma = 0, mi = 0;
    char rest = 0;
    // The extra %c catches trailing characters: "11:0" converts two fields and is accepted,
    // "11:0x" converts three and is skipped.
    if (std::sscanf(number.c_str(), "%u:%u%c", &ma, &mi, &rest) != 2) continue;
    if (ma == major && mi == minor) points.push_back(Unescaped(point));
  }
  return points;
}

HostDriveGuard::HostDriveGuard(std::string sysRoot, std::string devRoot, std::string procRoot,
                               std::string stateDir)
    : sysRoot_(std::move(sysRoot)),
      devRoot_(std::move(devRoot)),
      procRoot_(std::move(procRoot)),
      stateDir_(std::move(stateDir)) {}

HostDriveGuard::~HostDriveGuard() {
  // Holds still open when the machine goes: their polling goes back as after a flash.
  std::vector<Handle> open;
  {
    // The handles are copied out under the lock and released after it, because Release takes the
    // same non-recursive mutex and would deadlock.
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [handle, held] : held_) open.push_back(handle);
  }
  for (Handle handle : open) Release(handle);
}

// The id changes with each boot, so comparing it tells whether a record was written under the
// running kernel. Empty when it cannot be read.
std::string HostDriveGuard::BootId() const {
  std::string id;
  if (!ReadWhole(procRoot_ + "/sys/kernel/random/boot_id", &id)) return "";
  return Trimmed(id);
}

std::string HostDriveGuard::DeviceNumber(const std::string& name) const {
  std::string number;
  if (!ReadAttribute(sysRoot_ + "/class/block/" + name + "/dev", &number)) return "";
  return Trimmed(number);
}

std::string HostDriveGuard::PollingAttribute(const std::string& name) const {
  return sysRoot_ + "/block/" + name + "/events_poll_msecs";
}

// False has two meanings that only the last error tells apart: kErrorSuccess means the disc is not
// mounted, any other code means that it could not be found out.
bool HostDriveGuard::MountedAt(const char* devicePath, std::string* mountPoint) {
  OpticalDrive drive;
  if (!DriveOf(sysRoot_, devicePath, &drive)) {
    SetLastError(kErrorFileNotFound);
    return false;
  }
  const std::string number = DeviceNumber(drive.name);
  unsigned major = 0, minor = 0;
  if (std::sscanf(number.c_str(), "%u:%u", &major, &minor) != 2) {
    AddTraceNote(drive.name + ": no device number");
    SetLastError(kErrorFileNotFound);
    return false;
  }
  std::string mountInfo;
  if (!ReadWhole(procRoot_ + "/self/mountinfo", &mountInfo)) {
    AddTraceNote(drive.name + " " + number + ": mountinfo unreadable");
    SetLastError(ErrorFromErrno(errno));
    return false;
  }
  const std::vector<std::string> points = MountPointsOf(mountInfo, major, minor);
  std::string listed;
  for (const std::string& point : points) listed += " " + point;
  AddTraceNote(drive.name + " " + number +
               (points.empty() ? ": not mounted" : ": mounted at" + listed));
  SetLastError(kErrorSuccess);
  if (points.empty()) return false;
  // With several mounts the caller gets the first in mountinfo order; the trace note lists them
  // all.
  if (mountPoint != nullptr) *mountPoint = points.front();
  return true;
}

Handle HostDriveGuard::Hold(const char* devicePath) {
  OpticalDrive drive;
  if (!DriveOf(sysRoot_, devicePath, &drive)) {
    Fail(kErrorFileNotFound);
    return kInvalidHandle;
  }
  Held held;
  held.name = drive.name;
  if (!MakeDirectories(RecordDir())) {
    AddTraceNote(drive.name + ": no record folder " + RecordDir() + ": " + std::strerror(errno));
    FailWithErrno(errno);
    return kInvalidHandle;
  }
  const std::string record = RecordDir() + "/" + drive.name;
  held.lockFd = LockRecord(record, true);
  if (held.lockFd < 0) {
    if (errno == EWOULDBLOCK) {
      AddTraceNote(drive.name + ": held for a flash by another program");
      Fail(kErrorSharingViolation);
    } else {
      AddTraceNote(drive.name + ": record " + record + ": " + std::strerror(errno));
      FailWithErrno(errno);
    }
    return kInvalidHandle;
  }
  // A record that no one holds is one left by a program that ended during a flash: the value
  // it kept is the drive's own, not the 0 that program wrote.
  std::map<std::string, std::string> left = RecordFields(held.lockFd);
  const std::string number = DeviceNumber(drive.name);
  // A value is taken over only from the same boot and the same device number, since a name such as
  // sr0 can pass to another drive. Missing fields read as empty, and an empty polling value fails
  // the first test.
  const bool leftThisBoot = IsPollingValue(left["events_poll_msecs"]) &&
                            left["boot_id"] == BootId() && left["dev"] == number;

  // On a block device O_EXCL without O_CREAT asks for an exclusive claim, and O_NONBLOCK lets the
  // open succeed with no disc in the drive.
  held.exclusiveFd =
      ::open((devRoot_ + "/" + drive.name).c_str(), O_RDONLY | O_NONBLOCK | O_EXCL | O_CLOEXEC);
  if (held.exclusiveFd < 0) {
    const int error = errno;
    // A record still holding an earlier program's value must survive this failure, or that value
    // would be lost; any other is removed, while the lock is still held.
    if (!leftThisBoot) ::unlink(record.c_str());
    ::close(held.lockFd);
    if (error == EBUSY) {
      AddTraceNote(drive.name + ": in use (mounted or claimed by another program)");
      Fail(kErrorSharingViolation);
    } else {
      AddTraceNote(drive.name + ": exclusive open refused: " + std::strerror(error));
      FailWithErrno(error);
    }
    return kInvalidHandle;
  }

  std::string note = drive.name + ": opened exclusively";
  const std::string attribute = PollingAttribute(drive.name);
  std::string current;
  if (!ReadAttribute(attribute, &current)) {
    note += "; no media polling attribute";
    ::unlink(record.c_str());
  } else {
    // If a crashed flash recorded 2000 and the attribute now reads 0, 2000 is kept; taking the
    // current 0 would leave polling off for good after Release.
    held.oldValue = leftThisBoot ? left["events_poll_msecs"] : Trimmed(current);
    const std::string text =
        "boot_id=" + BootId() + "\ndev=" + number + "\nevents_poll_msecs=" + held.oldValue + "\n";
    // The record has to be written before the attribute is set to 0, so that a crash right after
    // the change still finds the old value.
    if (!IsPollingValue(held.oldValue) || !WriteRecord(held.lockFd, text)) {
      note += "; events_poll_msecs " + Trimmed(current) + " left: no record kept";
      ::unlink(record.c_str());
    } else if (!WriteAttribute(attribute, "0")) {
      note += "; events_poll_msecs " + Trimmed(current) + " left: " + std::strerror(errno);
      ::unlink(record.c_str());
    } else {
      // Set only once the pause has succeeded; Release takes an empty attribute to mean that there
      // is nothing to put back.
      held.attribute = attribute;
      std::string now;
      ReadAttribute(attribute, &now);
      note += "; events_poll_msecs " + held.oldValue + " -> 0 (reads " + Trimmed(now) + ")";
    }
  }
  AddTraceNote(note);
  // The mutex guards only the table and the handle counter; the file work above runs without it.
  std::lock_guard<std::mutex> lock(mutex_);
  const Handle handle = next_++;
  held_[handle] = std::move(held);
  SetLastError(kErrorSuccess);
  return handle;
}

bool HostDriveGuard::Release(Handle handle) {
  Held held;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = held_.find(handle);
    if (it == held_.end()) return Fail(kErrorInvalidHandle);
    // Taking the entry out under the lock lets one caller alone close its descriptors. A second
    // Release of the handle gets kErrorInvalidHandle, even when the first one failed to restore
    // the polling.
    held = std::move(it->second);
    held_.erase(it);
  }
  bool ok = true;
  int error = 0;
  std::string note = held.name + ": released";
  if (!held.attribute.empty()) {
    if (WriteAttribute(held.attribute, held.oldValue)) {
      std::string now;
      ReadAttribute(held.attribute, &now);
      note += "; events_poll_msecs 0 -> " + held.oldValue + " (reads " + Trimmed(now) + ")";
      ::unlink((RecordDir() + "/" + held.name).c_str());
    } else {
      error = errno;
      ok = false;
      note += "; events_poll_msecs not put back: " + std::string(std::strerror(error)) +
              " (kept for the next start)";
    }
  }
  AddTraceNote(note);
  // The descriptors close only after the polling and the record are dealt with, the record's lock
  // last. Until then another program's Hold is turned away at the lock and cannot read a
  // half-restored state.
  if (held.exclusiveFd >= 0) ::close(held.exclusiveFd);
  if (held.lockFd >= 0) ::close(held.lockFd);
  if (!ok) return FailWithErrno(error);
  SetLastError(kErrorSuccess);
  return true;
}

bool HostDriveGuard::PortFlashAvailable() {
  AddTraceNote("the flash-access codes of the Linux port-I/O driver answer failure");
  // "Not available" is an answer and not a failed call, hence the success code beside false.
  SetLastError(kErrorSuccess);
  return false;
}

int HostDriveGuard::RestoreAbandonedPolling() {
  DIR* dir = ::opendir(RecordDir().c_str());
  // No folder to open means no records to restore.
  if (dir == nullptr) return 0;
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(dir)) {
    // Names are gathered before any record is unlinked, so the folder does not change while it is
    // being read.
    if (IsOpticalName(entry->d_name)) names.push_back(entry->d_name);
  }
  ::closedir(dir);
  const std::string boot = BootId();
  int restored = 0;
  for (const std::string& name : names) {
    const std::string record = RecordDir() + "/" + name;
    const int fd = LockRecord(record, false);
    if (fd < 0) continue;  // a running program's flash, or gone meanwhile
    std::map<std::string, std::string> fields = RecordFields(fd);
    // The reference stays valid although the lookups below may insert missing keys, because a
    // std::map does not move its elements.
    const std::string& value = fields["events_poll_msecs"];
    bool done = true;
    if (IsPollingValue(value) && fields["boot_id"] == boot && fields["dev"] == DeviceNumber(name)) {
      done = WriteAttribute(PollingAttribute(name), value);
      if (done) ++restored;
    }
    // `done` is still true for a record that is malformed, from another boot or for another
    // device, so these go without a write; only a failed write keeps the record for a later try.
    if (done) ::unlink(record.c_str());
    ::close(fd);
  }
  return restored;
}

}  // namespace platform::host
