// The autostart entry of the run-once runner.
#include "platform/host/autostart.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/host/host_services.h"

#ifndef ZEPHYR_RUNONCE_RUNNER
#define ZEPHYR_RUNONCE_RUNNER "/usr/local/libexec/zephyr/zephyr-runonce"
#endif

namespace platform::host {
namespace {

bool SameText(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

std::string Folder(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// A file and its folder that belong to root and that no one else may change.
bool HeldByRoot(const std::string& path) {
  struct stat file {};
  struct stat folder {};
  if (::stat(path.c_str(), &file) != 0 || ::stat(Folder(path).c_str(), &folder) != 0) return false;
  const mode_t othersWrite = S_IWGRP | S_IWOTH;
  return S_ISREG(file.st_mode) && file.st_uid == 0 && (file.st_mode & othersWrite) == 0 &&
         folder.st_uid == 0 && (folder.st_mode & othersWrite) == 0;
}

bool Executable(const std::string& path) {
  struct stat file {};
  return ::stat(path.c_str(), &file) == 0 && S_ISREG(file.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

// The folder of the running program.
std::string ProgramFolder() {
  char buffer[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
  if (n <= 0) return {};
  return Folder(std::string(buffer, static_cast<std::size_t>(n)));
}

// A desktop entry string value: backslash, line feed, tab and carriage return escaped.
std::string EntryString(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

std::string InstalledRunOnceRunner() {
  return ZEPHYR_RUNONCE_RUNNER;
}

std::string UserAutostartDirectory() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  if (config != nullptr && config[0] == '/') return std::string(config) + "/autostart";
  const char* home = std::getenv("HOME");
  std::string base = home != nullptr && home[0] == '/' ? home : "";
  if (base.empty()) {
    if (const passwd* user = ::getpwuid(::geteuid())) base = user->pw_dir;
  }
  if (base.empty()) base = "/tmp";
  return base + "/.config/autostart";
}

bool IsRunOnceKey(const std::string& key) {
  return SameText(key, kRunOnceKeyPath);
}

RunOnceAutostart RunOnceAutostartFor(const std::string& registryDir) {
  RunOnceAutostart place;
  place.registryDir = registryDir;
  const std::string installed = InstalledRunOnceRunner();
  if (registryDir == kMachineRegistryDir) {
    // Every user's session starts it: only the runner root installed will do.
    place.autostartDir = kSystemAutostartDir;
    if (HeldByRoot(installed)) place.runner = installed;
    return place;
  }
  place.autostartDir = UserAutostartDirectory();
  if (Executable(installed)) {
    place.runner = installed;
  } else if (const std::string beside = ProgramFolder() + "/zephyr-runonce"; Executable(beside)) {
    place.runner = beside;
  }
  return place;
}

std::string ExecArgument(const std::string& arg) {
  static const char kReserved[] = " \t\n\"'\\><~|&;$*?#()`";
  std::string out;
  if (arg.empty() || arg.find_first_of(kReserved) != std::string::npos) {
    out += '"';
    for (char c : arg) {
      if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  } else {
    out = arg;
  }
  // "%" starts a field code; a literal one is doubled.
  std::string doubled;
  for (char c : out) {
    doubled += c;
    if (c == '%') doubled += '%';
  }
  return doubled;
}

std::string RunOnceEntryText(const RunOnceAutostart& place) {
  std::string exec = ExecArgument(place.runner);
  if (place.registryDir != kMachineRegistryDir)
    exec += " --registry-dir " + ExecArgument(place.registryDir);
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Zephyr firmware check\n"
         "Comment=Runs the firmware updater's check once, after the restart\n"
         "Exec=" +
         EntryString(exec) +
         "\n"
         "Terminal=false\n"
         "NoDisplay=true\n"
         "X-GNOME-Autostart-enabled=true\n";
}

bool InstallRunOnceEntry(const RunOnceAutostart& place) {
  if (place.runner.empty() || place.autostartDir.empty()) {
    errno = ENOENT;
    return false;
  }
  if (!MakeDirectories(place.autostartDir)) return false;
  const std::string text = RunOnceEntryText(place);
  std::string pattern = place.autostartDir + "/." + kRunOnceEntryName + ".XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return false;
  int error = ::fchmod(fd, 0644) == 0 ? 0 : errno;
  std::size_t done = 0;
  while (error == 0 && done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = n < 0 ? errno : EIO;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && error == 0) error = errno;
  const std::string entry = place.autostartDir + "/" + kRunOnceEntryName;
  if (error == 0 && ::rename(name.data(), entry.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlink(name.data());
    errno = error;
    return false;
  }
  return true;
}

bool RemoveRunOnceEntry(const std::string& autostartDir) {
  const std::string entry = autostartDir + "/" + kRunOnceEntryName;
  return ::unlink(entry.c_str()) == 0 || errno == ENOENT;
}

}  // namespace platform::host
