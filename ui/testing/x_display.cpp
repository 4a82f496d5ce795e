#include "ui/testing/x_display.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

// The font libraries under the window toolkit keep their caches until the process ends; every
// window test links this file through EnsureXDisplay.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libXft.so\n";
}

namespace ui::testing {
namespace {

class XServer {
 public:
  XServer() {
    const char* display = std::getenv("DISPLAY");
    if (display != nullptr && *display != '\0') {
      available_ = true;
      return;
    }
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      const std::string fd = std::to_string(fds[1]);
      const int devnull = open("/dev/null", O_WRONLY);
      if (devnull >= 0) dup2(devnull, STDERR_FILENO);
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1024x768x24", "-nolisten",
             "tcp", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    if (pid_ < 0) {
      close(fds[0]);
      return;
    }
    // Xvfb writes its display number once it accepts connections; nothing when it fails.
    std::string number;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (number.empty()) {
      Stop();
      return;
    }
    setenv("DISPLAY", (":" + number).c_str(), 1);
    available_ = true;
  }
  ~XServer() { Stop(); }

  bool available() const { return available_; }

 private:
  void Stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

  pid_t pid_ = -1;
  bool available_ = false;
};

}  // namespace

bool EnsureXDisplay() {
  static XServer server;
  return server.available();
}

}  // namespace ui::testing
