// zephyr-elevate PROGRAM [ARGS...]: started as root by pkexec (action org.zephyr.elevate) when
// an updater started on the desktop without the right to flash asks for it; runs PROGRAM with
// ARGS as root, keeping only the display and the language of the caller's environment. It runs
// only an updater of this project (a well-formed package block), checked on the bytes that run,
// and refuses one that anyone but root and the calling user could have put there or changed
// (platform/host/file_trust.h): the authentication was given for that updater as it is.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/host/rerun.h"
#include "platform/version.h"
#include "tools/elevate/checked_updater.h"

extern char** environ;

namespace {

// pkexec's own status for "not authorised": the caller then shows its access-denied message.
constexpr int kRefused = platform::host::kPkexecNotAuthorized;

void Say(const std::string& text) {
  std::fprintf(stderr, "zephyr-elevate: %s\n", text.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("zephyr-elevate %s\n", platform::EngineVersion());
    return 0;
  }
  if (argc < 2) {
    std::fputs("usage: zephyr-elevate PROGRAM [ARGS...] (run by pkexec, not by hand)\n", stderr);
    return kRefused;
  }
  if (::geteuid() != 0) {
    Say("runs programs as root only; it is started through pkexec");
    return kRefused;
  }
  uid_t caller = 0;
  if (!platform::host::PkexecCallingUser(&caller)) {
    Say("PKEXEC_UID is not a user id");
    return kRefused;
  }
  const std::string program = argv[1];
  std::string why;
  // Opened and checked once; what runs is the descriptor checked (elevate/checked_updater.h).
  const int file = elevate::OpenCheckedUpdater(program, caller, &why);
  if (file < 0) {
    Say("refusing to run " + program + ": " + why);
    return kRefused;
  }

  std::vector<std::string> kept = platform::host::HelperEnvironment(environ);
  // Root reads the display cookie for the caller only from a file of the caller's own.
  platform::host::CheckXauthority(&kept, caller, &why);
  if (!why.empty()) Say("XAUTHORITY is not passed on: " + why);
  std::vector<char*> env;
  for (std::string& entry : kept) env.push_back(entry.data());
  env.push_back(nullptr);
  ::fexecve(file, argv + 1, env.data());
  Say("cannot start " + program + ": " + std::strerror(errno));
  return kRefused;
}
