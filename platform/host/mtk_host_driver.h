// The port-I/O driver on Linux. The kernel already gives a process with CAP_SYS_RAWIO the
// legacy I/O ports and gives PCI configuration space through sysfs, so the driver is built on
// those inside this process: the service "MTK" starts when its deployed file is the whole,
// unchanged driver image and the process may use the ports; "\\.\MtkSys" opens only while it
// runs. Each open handle is a session that answers the driver's control codes.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/host/pci_config.h"
#include "platform/host/port_io.h"

namespace platform::host {

struct HostOptions;

// Error codes of the service manager and the driver that only this machine uses.
inline constexpr std::uint32_t kErrorServiceAlreadyRunning = 1056;
inline constexpr std::uint32_t kErrorServiceCannotAcceptControl = 1061;
inline constexpr std::uint32_t kErrorServiceNotActive = 1062;
inline constexpr std::uint32_t kErrorServiceDoesNotExist = 1060;
inline constexpr std::uint32_t kErrorInvalidName = 123;
inline constexpr std::uint32_t kErrorInvalidImageHash = 577;

class MtkSession;

class MtkHostDriver {
 public:
  // `options.ports` null: this computer's ports. `stateDir` holds the Windows directory (the
  // deployed file) and the lock that keeps the driver to one process at a time.
  MtkHostDriver(const HostOptions& options, std::string stateDir);
  ~MtkHostDriver();

  // Starts the driver whose deployed file is `binaryPath` (relative to the Windows directory,
  // or a program path "C:\..."): false with the last error set when the file is missing (2),
  // is not the whole, unchanged NT driver image (577), or the process may not use the ports
  // (5), or the driver already runs (1056).
  bool Start(const std::string& binaryPath);
  // Stops it: false when it does not run (1062) or a handle is still open (1061).
  bool Stop();
  bool Running();

  // Opens "\\.\MtkSys": null with the last error set when the driver does not run (2; 5 when
  // its last start was refused for the ports), or when it is open already, here or in another
  // process (32).
  std::shared_ptr<MtkSession> Open();

  PortIo& ports() { return ports_; }
  const std::string& sysRoot() const { return sysRoot_; }
  const std::string& procRoot() const { return procRoot_; }
  const std::string& stateDir() const { return stateDir_; }

 private:
  friend class MtkSession;
  void Closed();

  PortIo& ports_;
  std::string sysRoot_;
  std::string procRoot_;
  std::string stateDir_;
  std::mutex mutex_;
  bool running_ = false;
  std::uint32_t startRefusal_ = 0;  // error of the last refused start
  int lockFd_ = -1;                 // held while a session is open
  bool open_ = false;
};

// One open "\\.\MtkSys": the current IDE place (set by SelectDevice) and the latched PCI
// configuration address. Calls on one session are serialised.
class MtkSession {
 public:
  MtkSession(MtkHostDriver& driver);
  ~MtkSession();
  MtkSession(const MtkSession&) = delete;
  MtkSession& operator=(const MtkSession&) = delete;

  // One control code with its blocks, as DeviceIoControl carries it. False with the last error
  // set only for a call the driver does not take (an unknown code (1), a block too small (122),
  // a port outside the driver's ports (5), a PCI access refused); otherwise the driver's
  // answer is in the output block and its success byte.
  bool Control(std::uint32_t code, void* in, std::uint32_t inSize, void* out, std::uint32_t outSize,
               std::uint32_t* returned);

 private:
  bool Port(bool write, void* in, std::uint32_t inSize, void* out, std::uint32_t outSize,
            std::uint32_t* returned);
  bool SelectDevice(const void* in, std::uint32_t inSize, void* out, std::uint32_t outSize,
                    std::uint32_t* returned);
  bool IdentifyStatus(void* out, std::uint32_t outSize, std::uint32_t* returned);
  bool GetDmaMode(void* out, std::uint32_t outSize, std::uint32_t* returned);
  bool SetDmaMode(const void* in, std::uint32_t inSize, void* out, std::uint32_t outSize,
                  std::uint32_t* returned);
  bool ResetDevice(void* out, std::uint32_t outSize, std::uint32_t* returned);
  bool FlashAccess(std::uint32_t code, void* in, std::uint32_t inSize, void* out,
                   std::uint32_t outSize, std::uint32_t* returned);

  MtkHostDriver& driver_;
  std::mutex mutex_;
  PciConfigPorts pci_;
  int place_ = -1;  // slot of the port table chosen by the last SelectDevice
};

}  // namespace platform::host
