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

#include "platform/file_safety.h"
#include "platform/host/file_trust.h"
#include "platform/host/host_services.h"

#ifndef ZEPHYR_RUNONCE_RUNNER
// The build may define another path; this one applies only when it does not.
#define ZEPHYR_RUNONCE_RUNNER "/usr/local/libexec/zephyr/zephyr-runonce"
#endif

namespace platform::host {
namespace {

// The cast to unsigned char is needed because tolower is undefined for negative values, which a
// plain char above 7Fh can have.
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
  // "/usr/bin/x" gives "/usr/bin", "/x" gives "/" and a bare "x" gives ".".
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// The folder of the running program.
std::string ProgramFolder() {
  char buffer[4096];
  // readlink does not terminate the text, so the string is built from the returned length.
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
  if (n <= 0) return {};
  return Folder(std::string(buffer, static_cast<std::size_t>(n)));
}

// A desktop entry string value: backslash, line feed, tab and carriage return escaped.
std::string EntryString(const std::string& text) {
  // This is the outer of two layers of escaping: the Exec value has already been quoted by
  // ExecArgument. A "$" in an argument becomes "\$" there and "\\$" here, and the desktop undoes
  // the two in reverse order.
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

// Tries XDG_CONFIG_HOME, then HOME, then the home folder of the effective user. A relative value
// in either variable is passed over, since its meaning would depend on the current folder.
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
  return RunOnceAutostartFor(registryDir, ProgramFolder());
}

// The runner stays empty when no candidate passes the check, and InstallRunOnceEntry then refuses
// to write an entry. The reason in `why` is not handed on.
RunOnceAutostart RunOnceAutostartFor(const std::string& registryDir,
                                     const std::string& programFolder) {
  RunOnceAutostart place;
  place.registryDir = registryDir;
  const std::string installed = InstalledRunOnceRunner();
  std::string resolved;
  std::string why;
  if (registryDir == kMachineRegistryDir) {
    // Every user's session starts it: only the runner root installed, held by root, will do.
    place.autostartDir = kSystemAutostartDir;
    if (TrustedProgram(installed, 0, &resolved, &why)) place.runner = resolved;
    return place;
  }
  // The user's session: a runner that only root or this user may change.
  place.autostartDir = UserAutostartDirectory();
  // The entry names the real path that was checked, not a link that could be changed later.
  if (TrustedProgram(installed, ::geteuid(), &resolved, &why) ||
      TrustedProgram(programFolder + "/zephyr-runonce", ::geteuid(), &resolved, &why)) {
    // The copy beside the program is tried only if the installed one is refused, so `resolved`
    // belongs to the candidate that passed.
    place.runner = resolved;
  }
  return place;
}

// Takes the first word of the command line, with quotes removed: "/opt/my tool/run" -x in quotes
// as shown gives /opt/my tool/run. A quote may open in mid-word, an unclosed one runs to the end,
// and a blank line gives an empty string. Backslashes are ordinary characters.
std::string RunOnceProgram(const std::string& commandLine) {
  std::size_t i = commandLine.find_first_not_of(" \t");
  std::string program;
  bool quoted = false;
  for (; i != std::string::npos && i < commandLine.size(); ++i) {
    const char c = commandLine[i];
    if (!quoted && (c == ' ' || c == '\t')) break;
    if (c == '"') {
      quoted = !quoted;
    } else {
      program += c;
    }
  }
  return program;
}

// Only the program's path is checked; the arguments after it play no part.
bool TrustedRunOnceProgram(const std::string& commandLine, uid_t owner, std::string* why) {
  std::string resolved;
  return TrustedProgram(RunOnceProgram(commandLine), owner, &resolved, why);
}

std::string ExecArgument(const std::string& arg) {
  static const char kReserved[] = " \t\n\"'\\><~|&;$*?#()`";
  std::string out;
  // An empty argument is quoted as well, or it would vanish from the command line.
  if (arg.empty() || arg.find_first_of(kReserved) != std::string::npos) {
    out += '"';
    for (char c : arg) {
      // Within double quotes these four characters keep a special meaning, so each gets a
      // backslash; the other reserved ones need only the quotes.
      if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  } else {
    out = arg;
  }
  // "%" starts a field code; a literal one is doubled.
  std::string doubled;
  // A "%" alone does not cause quoting, so this pass covers both cases: 50% becomes 50%%.
  for (char c : out) {
    doubled += c;
    if (c == '%') doubled += '%';
  }
  return doubled;
}

std::string RunOnceEntryText(const RunOnceAutostart& place) {
  // The registry is always named: the runner starts in a user's session, where it would
  // otherwise read that user's own registry, not the machine's the entry was written for.
  const std::string exec =
      ExecArgument(place.runner) + " --registry-dir " + ExecArgument(place.registryDir);
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Zephyr firmware check\n"
         "Comment=Runs the firmware updater's check once, after the restart\n"
         "TryExec=" +
         EntryString(place.runner) +
         "\n"
         "Exec=" +
         EntryString(exec) +
         "\n"
         "Terminal=false\n"
         "NoDisplay=true\n"
         "X-GNOME-Autostart-enabled=true\n";
}

// Creates the folder, then writes the entry only if its text or mode differs. A missing runner or
// folder gives false with errno ENOENT.
bool InstallRunOnceEntry(const RunOnceAutostart& place) {
  if (place.runner.empty() || place.autostartDir.empty()) {
    errno = ENOENT;
    return false;
  }
  if (!MakeDirectories(place.autostartDir)) return false;
  const std::string entry = place.autostartDir + "/" + kRunOnceEntryName;
  const std::string text = RunOnceEntryText(place);
  // An entry that already says this is left alone: no rewrite and no flush to disk each time
  // the same value is registered again.
  const int fd = ::open(entry.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  // When the open fails, for a missing entry or a link, control goes on to ReplaceFile, which
  // creates the one and refuses the other.
  if (fd >= 0) {
    struct stat info {};
    std::string current;
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
        static_cast<std::size_t>(info.st_size) == text.size()) {
      current.resize(text.size());
      const ssize_t n = ::read(fd, current.data(), current.size());
      // A short read leaves nothing to compare; the entry text is never empty, so the file is then
      // rewritten.
      if (n != static_cast<ssize_t>(current.size())) current.clear();
    }
    ::close(fd);
    // The mode must match too, so an entry with the right text but other permissions is replaced.
    if (current == text && (info.st_mode & 07777) == 0644) return true;
  }
  return platform::ReplaceFile(entry, text, 0644);
}

// An entry that is already gone counts as removed, so the call can be repeated.
bool RemoveRunOnceEntry(const std::string& autostartDir) {
  const std::string entry = autostartDir + "/" + kRunOnceEntryName;
  return ::unlink(entry.c_str()) == 0 || errno == ENOENT;
}

}  // namespace platform::host
