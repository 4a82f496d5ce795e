// A port double for the port-I/O driver's tests: the four IDE channels of the port table, each
// with up to two devices that follow the ATA/ATAPI register protocol in PIO (or misbehave as a
// case asks), a clock that moves only when the code under test pauses, and a record of every
// port access and permission.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/host/port_io.h"

namespace platform::host::testing {

struct IdeDevice {
  enum Kind { kNone, kAtapi, kAtaDisk };
  Kind kind = kNone;
  std::string inquiry = "VELMORA DVDRW ZQX-7410BXKM01";  // vendor, product, revision
  std::array<std::uint8_t, 512> identify{};              // IDENTIFY PACKET DEVICE data
  bool busyForever = false;                              // BSY never clears
  bool dropDrq = false;       // BSY clears after a data command without DRQ
  std::uint8_t failWith = 0;  // non-zero: every command ends with ERR and this error register
  std::vector<std::uint8_t> transferModes;  // SET FEATURES transfer-mode values received
  int resets = 0;                           // DEVICE RESETs received
};

class IdeDouble : public PortIo {
 public:
  // channel 0..3 (1F0h, 170h, 1E8h, 168h), device 0..1
  IdeDevice& device(int channel, int index) { return channels_[channel].devices[index]; }
  // A channel with no controller behind it: every read gives FFh.
  void Float(int channel) { channels_[channel].floating = true; }

  bool refusePermit = false;                            // Permit fails with EPERM
  std::vector<std::pair<std::uint16_t, bool>> permits;  // first port, enable
  std::map<std::uint16_t, int> accesses;                // port -> reads and writes
  int AccessesBetween(std::uint16_t first, std::uint16_t last) const;
  std::set<std::uint16_t> permitted;  // ports currently granted

  bool Permit(std::uint16_t first, std::uint16_t count, bool enable) override;
  std::uint8_t In8(std::uint16_t port) override;
  std::uint16_t In16(std::uint16_t port) override;
  std::uint32_t In32(std::uint16_t port) override;
  void Out8(std::uint16_t port, std::uint8_t value) override;
  void Out16(std::uint16_t port, std::uint16_t value) override;
  void Out32(std::uint16_t port, std::uint32_t value) override;
  std::int64_t Nanos() override { return now_; }
  void Pause(std::int64_t nanos) override { now_ += nanos; }

  // An access to a port that was not granted, seen by the double (the kernel would kill the
  // process).
  int unpermittedAccesses = 0;

 private:
  struct DeviceState {
    std::uint8_t status = 0x50;
    std::uint8_t error = 0;
    std::uint8_t reason = 0;         // interrupt reason of a packet device
    std::vector<std::uint8_t> data;  // bytes the host still has to read
    std::size_t dataAt = 0;
    std::vector<std::uint8_t> packet;  // command packet bytes received
    bool wantsPacket = false;
  };
  struct Channel {
    std::array<IdeDevice, 2> devices;
    std::array<DeviceState, 2> state;
    bool floating = false;
    int selected = 0;
    std::uint8_t features = 0, count = 0, lbaLow = 0, lbaMid = 0, lbaHigh = 0, control = 0;
  };
  // The channel and register of a port; false for other ports.
  bool Locate(std::uint16_t port, int* channel, int* reg);
  void Touch(std::uint16_t port);
  std::uint8_t Status(Channel& c);
  void Command(Channel& c, std::uint8_t command);
  void PacketDone(Channel& c);
  void Fail(Channel& c, DeviceState& s, const IdeDevice& d, std::uint8_t error);

  std::array<Channel, 4> channels_;
  std::int64_t now_ = 0;
};

}  // namespace platform::host::testing
