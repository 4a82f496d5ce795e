// The legacy I/O ports of this computer, as the port-I/O driver reaches them: port access
// granted per thread (ioperm), byte, word and dword reads and writes, and a clock for the
// time-outs of the handshakes. Behind an interface so that tests run the handshakes against a
// double.
#pragma once

#include <cstdint>

namespace platform::host {

class PortIo {
 public:
  virtual ~PortIo() = default;
  // Grants (`enable`) or drops the calling thread's access to `count` ports from `first`
  // (Linux grants ports per thread); false with errno set when refused.
  virtual bool Permit(std::uint16_t first, std::uint16_t count, bool enable) = 0;
  virtual std::uint8_t In8(std::uint16_t port) = 0;
  virtual std::uint16_t In16(std::uint16_t port) = 0;
  virtual std::uint32_t In32(std::uint16_t port) = 0;
  virtual void Out8(std::uint16_t port, std::uint8_t value) = 0;
  virtual void Out16(std::uint16_t port, std::uint16_t value) = 0;
  virtual void Out32(std::uint16_t port, std::uint32_t value) = 0;
  // Monotonic time in nanoseconds, and a pause of at least `nanos`.
  virtual std::int64_t Nanos() = 0;
  virtual void Pause(std::int64_t nanos) = 0;
};

// This computer's ports (x86 only: elsewhere Permit fails with ENOSYS).
PortIo& SystemPorts();

// True when this process may use the ports: ioperm on a port range succeeds (it needs
// CAP_SYS_RAWIO and a kernel that is not locked down). Nothing is read or written. False with
// errno set otherwise.
bool MayUsePorts(PortIo& io);

}  // namespace platform::host
