// The re-run through pkexec at start-up.
#include "platform/host/rerun.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/host/file_trust.h"
#include "platform/host/host_services.h"

#ifndef ZEPHYR_ELEVATE_HELPER
#define ZEPHYR_ELEVATE_HELPER "/usr/libexec/zephyr/zephyr-elevate"
#endif

extern char** environ;

namespace platform::host {
namespace {

void Say(const std::string& text) {
  std::fprintf(stderr, "zephyr: %s\n", text.c_str());
}

void TellSudo() {
  Say("flashing needs the right to send firmware commands to the drives (CAP_SYS_RAWIO): run "
      "the program with sudo, or give it just that capability (zephyr(1), RIGHTS)");
}

// An empty variable counts as unset, so "DISPLAY=" means no display.
bool Set(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] != '\0';
}

// This program's file, as the kernel started it; empty when it cannot be named (a file
// removed or replaced since).
std::string OwnProgram() {
  char buffer[PATH_MAX];
  // readlink returns a length and no terminator, so the string is built from the count.
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
  if (n <= 0) return {};
  std::string path(buffer, static_cast<std::size_t>(n));
  const std::string deleted = " (deleted)";
  // The kernel appends this suffix once the file is gone, and the path may then name nothing or
  // another file. The size test keeps the subtraction from wrapping.
  if (path.size() > deleted.size() &&
      path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
    return {};
  return path;
}

}  // namespace

// The order matters: a process that holds the right or is already the re-run goes on before the
// session is looked at. With both a display and a terminal the answer is kTellSudo, since the
// terminal wins.
RerunStep DecideRerun(const RerunFacts& facts) {
  // The re-run never asks again, even when root still lacks the right (a container).
  if (facts.holdsRights || facts.alreadyRerun) return RerunStep::kGoOn;
  // From a terminal the user can use sudo; a window-less session has no dialog to show.
  if (facts.display && !facts.terminal) return RerunStep::kAskPkexec;
  return RerunStep::kTellSudo;
}

// Matches whole names, except for the LC_ prefix, which rfind at position 0 accepts only at the
// start: "LC_TIME=C" stays, "MY_LC_TIME=C" goes. An entry without '=' or with an empty name is
// dropped.
bool KeptForRerun(const std::string& entry) {
  const std::size_t equals = entry.find('=');
  if (equals == std::string::npos || equals == 0) return false;
  const std::string name = entry.substr(0, equals);
  return name == "DISPLAY" || name == "XAUTHORITY" || name == "LANG" || name == "LANGUAGE" ||
         name.rfind("LC_", 0) == 0;
}

// A null list gives an empty result.
std::vector<std::string> RerunEnvironment(char* const* environment) {
  std::vector<std::string> kept;
  for (char* const* entry = environment; entry != nullptr && *entry != nullptr; ++entry)
    if (KeptForRerun(*entry)) kept.emplace_back(*entry);
  return kept;
}

// An allow-list: a variable not named here or in KeptForRerun, such as LD_PRELOAD, does not reach
// the program run as root. Add a name only if root may take its value from the caller.
bool KeptByHelper(const std::string& entry) {
  if (KeptForRerun(entry)) return true;
  const std::size_t equals = entry.find('=');
  if (equals == std::string::npos) return false;
  const std::string name = entry.substr(0, equals);
  return name == "PKEXEC_UID" || name == "PATH" || name == "HOME" || name == "USER" ||
         name == "LOGNAME" || name == "SHELL";
}

std::vector<std::string> HelperEnvironment(char* const* environment) {
  std::vector<std::string> kept;
  for (char* const* entry = environment; entry != nullptr && *entry != nullptr; ++entry)
    if (KeptByHelper(*entry)) kept.emplace_back(*entry);
  return kept;
}

bool PkexecCallingUser(uid_t* user) {
  const char* text = std::getenv("PKEXEC_UID");
  if (text == nullptr) {
    *user = ::getuid();
    return true;
  }
  if (text[0] == '\0' || std::strlen(text) > 10) return false;
  unsigned long value = 0;
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return false;
    value = value * 10 + static_cast<unsigned long>(*c - '0');
  }
  if (value > 0xFFFFFFFEul) return false;
  *user = static_cast<uid_t>(value);
  return true;
}

int OpenCallersXauthority(const std::string& path, uid_t caller, std::string* why) {
  if (path.empty() || path[0] != '/') {
    *why = "\"" + path + "\" is not an absolute path";
    return -1;
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    *why = path + (errno == ELOOP ? std::string(" is a symbolic link")
                                  : ": " + std::string(std::strerror(errno)));
    return -1;
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    *why = path + ": " + std::strerror(errno);
  } else if (!S_ISREG(info.st_mode)) {
    *why = path + " is no plain file";
  } else if (info.st_uid != caller) {
    *why = path + " does not belong to the calling user";
  } else if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    *why = path + " may be changed by others";
  } else {
    return fd;
  }
  ::close(fd);
  return -1;
}

void CheckXauthority(std::vector<std::string>* environment, uid_t caller, std::string* why) {
  why->clear();
  const std::string prefix = "XAUTHORITY=";
  for (auto entry = environment->begin(); entry != environment->end(); ++entry) {
    if (entry->rfind(prefix, 0) != 0) continue;
    const int fd = OpenCallersXauthority(entry->substr(prefix.size()), caller, why);
    if (fd < 0) {
      environment->erase(entry);
    } else {
      *entry = prefix + "/proc/self/fd/" + std::to_string(fd);
    }
    return;
  }
}

std::string InstalledElevateHelper() {
  return ZEPHYR_ELEVATE_HELPER;
}

// The first element is both argv[0] and the file RunAndWait executes. No shell is involved, so
// spaces in paths or arguments need no quoting.
std::vector<std::string> PkexecArguments(const std::string& pkexec, const std::string& helper,
                                         const std::string& program,
                                         const std::vector<std::string>& args) {
  std::vector<std::string> argv = {pkexec, helper, program};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

int RunAndWait(const std::vector<std::string>& argv, const std::vector<std::string>& environment) {
  if (argv.empty()) return -1;
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  std::vector<char*> env;
  for (const std::string& entry : environment) env.push_back(const_cast<char*>(entry.c_str()));
  env.push_back(nullptr);

  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    // The child starts with no signal blocked, whatever this process blocks.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // And with SIGPIPE at its default, which this process ignores.
    ::signal(SIGPIPE, SIG_DFL);
    ::execve(args[0], args.data(), env.data());
    ::_exit(kPkexecNotAuthorized);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Writes `status` only when it returns true. Every other way out returns false, and the program
// then starts in this process without the right.
bool RerunWithRights(int argc, char** argv, int* status) {
  RerunFacts facts;
  facts.holdsRights = HoldsRawIo();
  facts.display = Set("DISPLAY");
  facts.terminal =
      ::isatty(STDIN_FILENO) == 1 || ::isatty(STDOUT_FILENO) == 1 || ::isatty(STDERR_FILENO) == 1;
  // Presence alone marks the re-run, even with an empty value, unlike the test for DISPLAY.
  facts.alreadyRerun = std::getenv("PKEXEC_UID") != nullptr;
  switch (DecideRerun(facts)) {
    case RerunStep::kGoOn:
      return false;
    case RerunStep::kTellSudo:
      TellSudo();
      return false;
    case RerunStep::kAskPkexec:
      break;
  }

  // The helper refuses a program that others could have changed; asking first would be in vain.
  const std::string program = OwnProgram();
  // Doubles as the verdict: still empty after both checks means the program may be offered to the
  // helper.
  std::string why;
  if (program.empty()) {
    why = "this program's file cannot be named";
  } else if (!TrustedFile(program, ::getuid(), &why)) {
    why = "the helper would refuse it: " + why;
  }
  if (!why.empty()) {
    Say("not asking for the right to flash: " + why);
    TellSudo();
    return false;
  }
  const char* chosen = std::getenv("ZEPHYR_PKEXEC");
  // execve searches no PATH, so the default is a full path.
  const std::string pkexec = chosen != nullptr && chosen[0] != '\0' ? chosen : "/usr/bin/pkexec";
  // Tested beforehand so that a missing pkexec gets its own message; from RunAndWait it would come
  // back as 127.
  if (::access(pkexec.c_str(), X_OK) != 0) {
    Say("cannot ask for the right to flash: " + pkexec + ": " + std::strerror(errno) +
        " (polkit's pkexec is not installed)");
    TellSudo();
    return false;
  }

  std::vector<std::string> args;
  // Starts at 1 because `program` takes the place of argv[0].
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i] != nullptr ? argv[i] : "");
  const int result = RunAndWait(PkexecArguments(pkexec, InstalledElevateHelper(), program, args),
                                RerunEnvironment(environ));
  // Only a failed fork or wait gives -1, and errno still tells why.
  if (result == -1) {
    Say("cannot start " + pkexec + ": " + std::strerror(errno));
  } else if (result == kPkexecDismissed) {
    Say("the request for the right to flash was dismissed");
  } else if (result == kPkexecNotAuthorized) {
    Say("the right to flash was not given (not authorised, no authentication agent, or the "
        "helper refused the program; its reason is above)");
  } else {
    *status = result;
    // Any status other than -1, 126 and 127 is taken as the re-run's own, so the program should
    // not use 126 or 127 for its own results.
    return true;
  }
  // Reached after each failed attempt, so the user still learns the other ways to give the right.
  TellSudo();
  return false;
}

}  // namespace platform::host
