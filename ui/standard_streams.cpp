// Standard streams at start and end.
#include "ui/standard_streams.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace ui {
namespace {

// The first failed write of standard output: its errno, -1 when it is not known, 0 for none.
std::atomic<int> gOutputFailure{0};

}  // namespace

void PrepareStandardStreams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // open() takes the lowest free descriptor: this one, since the lower ones are open.
    const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, nullptr);
}

void NoteOutputFailure(int fd, int error) {
  if (fd != STDOUT_FILENO) return;
  int none = 0;
  gOutputFailure.compare_exchange_strong(none, error != 0 ? error : -1);
}

bool StandardOutputWritten(std::string* why) {
  errno = 0;
  if (std::fflush(stdout) != 0) NoteOutputFailure(STDOUT_FILENO, errno);
  if (std::ferror(stdout)) NoteOutputFailure(STDOUT_FILENO, -1);
  const int error = gOutputFailure.load();
  if (error == 0) return true;
  *why = error > 0 ? std::strerror(error) : "a write failed";
  return false;
}

void ResetOutputFailure() {
  gOutputFailure.store(0);
  std::clearerr(stdout);
}

}  // namespace ui
