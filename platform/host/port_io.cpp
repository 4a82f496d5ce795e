// This computer's I/O ports through ioperm and the in/out instructions.
#include "platform/host/port_io.h"

#include <cerrno>
#include <ctime>

#if defined(__x86_64__) || defined(__i386__)
#include <sys/io.h>
#define ZEPHYR_HAVE_PORTS 1
#else
#define ZEPHYR_HAVE_PORTS 0
#endif

namespace platform::host {
namespace {

class SystemPortIo : public PortIo {
 public:
#if ZEPHYR_HAVE_PORTS
  // ioperm leaves errno set on failure, as the interface promises.
  bool Permit(std::uint16_t first, std::uint16_t count, bool enable) override {
    return ::ioperm(first, count, enable ? 1 : 0) == 0;
  }
  std::uint8_t In8(std::uint16_t port) override {
    return ::inb(port);
  }
  std::uint16_t In16(std::uint16_t port) override {
    return ::inw(port);
  }
  std::uint32_t In32(std::uint16_t port) override {
    return ::inl(port);
  }
  // The C library's out functions take the value first and the port second, the reverse of this
  // interface; the same holds for the two below.
  void Out8(std::uint16_t port, std::uint8_t value) override {
    ::outb(value, port);
  }
  void Out16(std::uint16_t port, std::uint16_t value) override {
    ::outw(value, port);
  }
  void Out32(std::uint16_t port, std::uint32_t value) override {
    ::outl(value, port);
  }
#else
  bool Permit(std::uint16_t, std::uint16_t, bool) override {
    // Callers read errno after a false, so it needs a value here too.
    errno = ENOSYS;
    return false;
  }
  // Never reached: without Permit nothing is accessed.
  std::uint8_t In8(std::uint16_t) override {
    return 0xFF;
  }
  std::uint16_t In16(std::uint16_t) override {
    return 0xFFFF;
  }
  std::uint32_t In32(std::uint16_t) override {
    return 0xFFFFFFFFu;
  }
  void Out8(std::uint16_t, std::uint8_t) override {}
  void Out16(std::uint16_t, std::uint16_t) override {}
  void Out32(std::uint16_t, std::uint32_t) override {}
#endif
  std::int64_t Nanos() override {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    // Widened before multiplying, so a 32-bit time_t cannot overflow.
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
  }
  void Pause(std::int64_t nanos) override {
    if (nanos <= 0) return;
    // nanosleep wants less than a second in the nanosecond field: 1,500,000,000 splits into 1 s
    // and 500,000,000 ns.
    timespec wait{static_cast<time_t>(nanos / 1'000'000'000),
                  static_cast<long>(nanos % 1'000'000'000)};
    // An interrupted sleep leaves the remaining time in `wait`, so the loop sleeps just the rest.
    while (::nanosleep(&wait, &wait) != 0 && errno == EINTR) {
    }
  }
};

}  // namespace

PortIo& SystemPorts() {
  // Built on the first call and shared by all callers; it holds no data of its own.
  static SystemPortIo ports;
  return ports;
}

// Grants and then drops 0x1F0 to 0x1F7 for the calling thread, so call it before that thread takes
// those ports for real work, not during it.
bool MayUsePorts(PortIo& io) {
  // The primary channel's command block: asking for it is enough, the ports stay untouched.
  if (!io.Permit(0x1F0, 8, true)) return false;
  // Keeps the outcome of the release out of the caller's errno.
  int saved = errno;
  io.Permit(0x1F0, 8, false);
  errno = saved;
  return true;
}

}  // namespace platform::host
