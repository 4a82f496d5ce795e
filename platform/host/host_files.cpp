// Files and directories, DOS devices, the random generator and the console on Linux.
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "platform/file_safety.h"
#include "platform/host/errors.h"
#include "platform/host/host_services.h"

namespace platform::host {
namespace {

// Carries the program's DOS-style file calls over to Linux paths and permissions. Caller paths
// pass through NativePath, which turns backslashes and C: into a native path and matches names
// without regard to case, and an empty result means failure with the last error set. The program's
// temporary and system folders live under stateDir_ and are created when asked for. Replacing
// writes go through WriteWhole, and the read-only attribute is modelled by the write bits. The
// random generator keeps its state per thread.
constexpr std::uint32_t kFileAttributeDirectory = 0x10;

// Copies a path into a caller's buffer: its length, or the size needed when it does not fit.
std::uint32_t CopyPath(const std::string& text, char* buffer, std::uint32_t length) {
  // The two results differ by the NUL: "/tmp" returns 4 when copied, but 5 when the buffer is null
  // or shorter than 5 bytes.
  if (buffer == nullptr || length < text.size() + 1) {
    return static_cast<std::uint32_t>(text.size() + 1);
  }
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  return static_cast<std::uint32_t>(text.size());
}

bool SameIgnoringCase(const char* a, const std::string& b) {
  return ::strcasecmp(a, b.c_str()) == 0;
}

// The entry of `dir` named `name`, or one whose name differs only in case, or `name` itself.
std::string MatchEntry(const std::string& dir, const std::string& name) {
  std::string exact = dir + "/" + name;
  struct stat info;
  // An exact name wins over one that differs in case, and lstat lets a dangling link count as
  // present.
  if (::lstat(exact.c_str(), &info) == 0) return name;
  // The root is passed as an empty dir, so that joining with "/" gives "/name"; opendir needs it
  // spelled out.
  DIR* d = ::opendir(dir.empty() ? "/" : dir.c_str());
  if (d == nullptr) return name;
  std::string found = name;
  // If several names differ only in case, the first one readdir delivers is taken, and that order
  // is not fixed.
  while (const dirent* entry = ::readdir(d)) {
    if (SameIgnoringCase(entry->d_name, name)) {
      found = entry->d_name;
      break;
    }
  }
  ::closedir(d);
  return found;
}

bool ReadWhole(const std::string& path, std::string* content, mode_t* mode) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return FailWithErrno(errno);
  struct stat info;
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    int error = S_ISDIR(info.st_mode) ? EACCES : errno;
    ::close(fd);
    return FailWithErrno(error);
  }
  *mode = info.st_mode & 07777;
  content->clear();
  char buffer[65536];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof(buffer))) > 0) content->append(buffer, n);
  int error = n < 0 ? errno : 0;
  ::close(fd);
  return error == 0 ? true : FailWithErrno(error);
}

// Replaces `path` with `size` bytes: written beside it, flushed, then renamed over it.
bool WriteWhole(const std::string& path, const void* data, std::size_t size, mode_t mode) {
  if (!platform::ReplaceFile(path, data, size, mode)) return FailWithErrno(errno);
  SetLastError(kErrorSuccess);
  return true;
}

// Read-only means that nobody has a write bit: 0444 is, 0644 is not. It describes the file and not
// what the calling user may do.
bool ReadOnly(const struct stat& info) {
  return (info.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

// Takes the first usable base: XDG_STATE_HOME, then HOME, each only if it is an absolute path,
// then the home folder of the effective user's account, and /tmp at last. Nothing is created here.
std::string UserStateDirectory() {
  const char* state = std::getenv("XDG_STATE_HOME");
  if (state != nullptr && state[0] == '/') return std::string(state) + "/zephyr";
  const char* home = std::getenv("HOME");
  std::string base = home != nullptr && home[0] == '/' ? home : "";
  if (base.empty()) {
    if (const passwd* user = ::getpwuid(::geteuid())) base = user->pw_dir;
  }
  if (base.empty()) base = "/tmp";
  return base + "/.local/state/zephyr";
}

std::string MachineStateDirectory() {
  return ::geteuid() == 0 ? "/var/lib/zephyr" : UserStateDirectory();
}

// Works like mkdir -p and reports failure through errno, not the last error. The search starts
// past the first character, so "/a/b" makes "/a" and then "/a/b" without trying an empty name. New
// folders are open to the owner only.
bool MakeDirectories(const std::string& path) {
  if (path.empty()) {
    errno = ENOENT;
    return false;
  }
  std::size_t pos = 0;
  do {
    pos = path.find('/', pos + 1);
    std::string part = path.substr(0, pos);
    // EEXIST is accepted for each part, also when a plain file has the name, hence the check of
    // the final path after the loop.
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
  } while (pos != std::string::npos);
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) return false;
  if (!S_ISDIR(info.st_mode)) {
    errno = ENOTDIR;
    return false;
  }
  return true;
}

// ---- Files ----

HostFiles::HostFiles(std::string stateDir) : stateDir_(std::move(stateDir)) {}

std::string HostFiles::NativePath(const char* path) {
  if (path == nullptr || path[0] == '\0') {
    SetLastError(kErrorPathNotFound);
    return "";
  }
  std::string p(path);
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  // A drive root: C: is the root file system, no other drive holds files here.
  if (p.size() >= 2 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':') {
    if (std::toupper(static_cast<unsigned char>(p[0])) != 'C') {
      SetLastError(kErrorPathNotFound);
      return "";
    }
    // The two characters become one slash: "C:\Temp" is "C:/Temp" by now and turns into "//Temp",
    // whose empty first name the loop skips. "C:Temp" thus also starts at the root.
    p.replace(0, 2, 1, '/');
  }
  // There is no current directory to resolve against here, so relative paths are refused.
  if (p[0] != '/') {
    SetLastError(kErrorPathNotFound);
    return "";
  }
  std::string native;
  std::size_t start = 1;
  while (start <= p.size()) {
    std::size_t end = p.find('/', start);
    if (end == std::string::npos) end = p.size();
    std::string name = p.substr(start, end - start);
    if (!name.empty()) {
      native += '/';
      // Each name is looked up in the folder matched so far; the substr drops the slash just
      // added. A name that is not there is kept as written, which lets paths of new files through.
      native += MatchEntry(native.substr(0, native.size() - 1), name);
    }
    start = end + 1;
  }
  return native.empty() ? "/" : native;
}

std::uint32_t HostFiles::Directory(const std::string& path, char* buffer, std::uint32_t length) {
  if (!MakeDirectories(path)) {
    SetLastError(ErrorFromErrno(errno));
    return 0;
  }
  return CopyPath(path, buffer, length);
}

// A private directory: a shared one would let other users plant files under the names the
// program writes.
std::uint32_t HostFiles::GetTempPath(std::uint32_t length, char* buffer) {
  // A null buffer makes Directory create the folder and return the size needed, which is never 0,
  // so 0 can only mean failure. The path is then copied with its closing slash.
  if (Directory(stateDir_ + "/tmp", nullptr, 0) == 0) return 0;
  return CopyPath(stateDir_ + "/tmp/", buffer, length);
}

std::uint32_t HostFiles::GetWindowsDirectory(char* buffer, std::uint32_t length) {
  return Directory(stateDir_ + "/windows", buffer, length);
}

std::uint32_t HostFiles::GetSystemDirectory(char* buffer, std::uint32_t length) {
  // Its drivers folder exists, as on the system the program expects.
  if (Directory(stateDir_ + "/windows/system32/drivers", nullptr, 0) == 0) return 0;
  return Directory(stateDir_ + "/windows/system32", buffer, length);
}

bool HostFiles::WriteFile(const char* path, const void* data, std::uint32_t size) {
  std::string native = NativePath(path);
  if (native.empty()) return false;
  if (data == nullptr && size > 0) return Fail(kErrorInvalidParameter);
  struct stat info;
  // Checked here because a rename over a file does not look at that file's own write bits. A
  // missing target passes.
  if (::stat(native.c_str(), &info) == 0 && (S_ISDIR(info.st_mode) || ReadOnly(info))) {
    return Fail(kErrorAccessDenied);
  }
  return WriteWhole(native, data, size, 0644);
}

// Exclusive creation that never follows a link: whatever is at the name (a file, a directory,
// a link, dangling or not) makes it fail with "file exists".
bool HostFiles::WriteNewFile(const char* path, const void* data, std::uint32_t size) {
  std::string native = NativePath(path);
  if (native.empty()) return false;
  if (data == nullptr && size > 0) return Fail(kErrorInvalidParameter);
  // Since NativePath has already matched the case, creating "readme" beside an existing "README"
  // fails here too.
  int fd = ::open(native.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return errno == ELOOP ? Fail(kErrorFileExists) : FailWithErrno(errno);
  const char* bytes = static_cast<const char*>(data);
  std::size_t done = 0;
  int error = 0;
  // A write may take only part of the data, so the loop goes on from done; an interrupted one is
  // repeated, and one that takes nothing counts as an I/O error.
  while (done < size) {
    ssize_t n = ::write(fd, bytes + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = n < 0 ? errno : EIO;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  // Closing can report a late write error, but it must not replace the error that came first.
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error != 0) {
    ::unlink(native.c_str());  // ours: it did not exist before
    return FailWithErrno(error);
  }
  SetLastError(kErrorSuccess);
  return true;
}

bool HostFiles::CopyFile(const char* from, const char* to, bool failIfExists) {
  std::string source = NativePath(from);
  std::string target = NativePath(to);
  if (source.empty() || target.empty()) return false;
  std::string content;
  mode_t mode = 0644;
  // The source is read whole into memory before the target is looked at, so an unreadable source
  // leaves the target as it was.
  if (!ReadWhole(source, &content, &mode)) return false;
  struct stat info;
  if (::stat(target.c_str(), &info) == 0) {
    if (failIfExists) return Fail(kErrorFileExists);
    if (S_ISDIR(info.st_mode) || ReadOnly(info)) return Fail(kErrorAccessDenied);
  }
  return WriteWhole(target, content.data(), content.size(), mode);
}

bool HostFiles::FileExists(const char* path) {
  std::string native = NativePath(path);
  struct stat info;
  // Follows links: a dangling one does not exist, and a folder does.
  return !native.empty() && ::stat(native.c_str(), &info) == 0;
}

std::uint32_t HostFiles::GetFileAttributes(const char* path) {
  std::string native = NativePath(path);
  struct stat info;
  if (native.empty()) return kInvalidFileAttributes;
  if (::stat(native.c_str(), &info) != 0) {
    FailWithErrno(errno);
    return kInvalidFileAttributes;
  }
  std::uint32_t attributes = S_ISDIR(info.st_mode) ? kFileAttributeDirectory : 0;
  if (ReadOnly(info)) attributes |= kFileAttributeReadOnly;
  // The normal attribute is given only when no other applies, so it is not combined with the
  // directory or read-only bit.
  return attributes == 0 ? kFileAttributeNormal : attributes;
}

bool HostFiles::SetFileAttributes(const char* path, std::uint32_t attributes) {
  std::string native = NativePath(path);
  if (native.empty()) return false;
  struct stat info;
  if (::stat(native.c_str(), &info) != 0) return FailWithErrno(errno);
  mode_t mode = info.st_mode & 07777;
  // Setting the attribute clears all three write bits, while clearing it restores only the
  // owner's: 0664 becomes 0444 and then 0644.
  mode = (attributes & kFileAttributeReadOnly) != 0 ? mode & ~(S_IWUSR | S_IWGRP | S_IWOTH)
                                                    : mode | S_IWUSR;
  if (::chmod(native.c_str(), mode) != 0) return FailWithErrno(errno);
  return true;
}

// A read-only file is refused, as the program expects; it clears the attribute first.
bool HostFiles::DeleteFile(const char* path) {
  std::string native = NativePath(path);
  if (native.empty()) return false;
  struct stat info;
  // lstat looks at the name itself, so a link is removed and not what it points to, and the
  // read-only test covers plain files only.
  if (::lstat(native.c_str(), &info) != 0) return FailWithErrno(errno);
  if (S_ISDIR(info.st_mode) || (S_ISREG(info.st_mode) && ReadOnly(info))) {
    return Fail(kErrorAccessDenied);
  }
  if (::unlink(native.c_str()) != 0) return FailWithErrno(errno);
  return true;
}

// ---- DOS devices ----

std::uint32_t HostDosDevices::QueryDosDevice(const char*, char*, std::uint32_t) {
  SetLastError(kErrorFileNotFound);
  return 0;
}

// ---- Random numbers, console ----

namespace {
// Each thread has its own sequence, starting from 1, so a seed set in one thread has no effect in
// another.
thread_local std::uint32_t tRandomState = 1;
}  // namespace

std::uint32_t HostRandom::TimeSeconds() {
  return static_cast<std::uint32_t>(std::time(nullptr));
}

void HostRandom::Seed(std::uint32_t seed) {
  tRandomState = seed;
}

int HostRandom::Next() {
  // Unsigned arithmetic wraps at 32 bits, which the sequence relies on. From state 1 the new state
  // is 2745024, and its upper half gives 41 as the first number; results lie in 0 to 32767.
  tRandomState = tRandomState * 214013u + 2531011u;
  return static_cast<int>((tRandomState >> 16) & 0x7FFF);
}

void HostConsole::Write(const char* text) {
  if (text == nullptr) return;
  std::fputs(text, stdout);
  // Flushed each time, so that text without a line end shows at once.
  std::fflush(stdout);
}

}  // namespace platform::host
