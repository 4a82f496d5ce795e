// zephyr-elevate PROGRAM [ARGS...]: started as root by pkexec (action org.zephyr.elevate) when
// an updater started on the desktop without the right to flash asks for it; runs PROGRAM with
// ARGS as root, keeping only the display and the language of the caller's environment. It
// refuses a program that anyone but root and the calling user could have put there or changed
// (platform/host/file_trust.h): the authentication was given for that program as it is.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/host/file_trust.h"
#include "platform/host/rerun.h"

extern char** environ;

namespace {

// pkexec's own status for "not authorised": the caller then shows its access-denied message.
constexpr int kRefused = platform::host::kPkexecNotAuthorized;

void Say(const std::string& text) {
  std::fprintf(stderr, "zephyr-elevate: %s\n", text.c_str());
}

// The user pkexec acts for: PKEXEC_UID, or the real user when started otherwise (sudo).
bool CallingUser(uid_t* user) {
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

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: zephyr-elevate PROGRAM [ARGS...] (run by pkexec, not by hand)\n", stderr);
    return kRefused;
  }
  if (::geteuid() != 0) {
    Say("runs programs as root only; it is started through pkexec");
    return kRefused;
  }
  uid_t caller = 0;
  if (!CallingUser(&caller)) {
    Say("PKEXEC_UID is not a user id");
    return kRefused;
  }
  const std::string program = argv[1];
  std::string why;
  if (!platform::host::TrustedFile(program, caller, &why)) {
    Say("refusing to run " + program + ": " + why);
    return kRefused;
  }
  // Opened once checked and started from the open file: a file put in its place in between is
  // checked again here, as the file that would run.
  const int file = ::open(program.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  struct stat opened {};
  if (file < 0 || ::fstat(file, &opened) != 0) {
    Say("refusing to run " + program + ": " + std::strerror(errno));
    return kRefused;
  }
  if (!S_ISREG(opened.st_mode) || (opened.st_uid != 0 && opened.st_uid != caller) ||
      (opened.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    Say("refusing to run " + program + ": it changed while it was checked");
    return kRefused;
  }

  std::vector<std::string> kept = platform::host::HelperEnvironment(environ);
  std::vector<char*> env;
  for (std::string& entry : kept) env.push_back(entry.data());
  env.push_back(nullptr);
  ::fexecve(file, argv + 1, env.data());
  Say("cannot start " + program + ": " + std::strerror(errno));
  return kRefused;
}
