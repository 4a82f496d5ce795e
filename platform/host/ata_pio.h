// ATA and ATAPI commands in PIO over one IDE channel's command block and control port, with the
// status handshakes of the ATA standard: BSY must clear before the device register is written
// and before status is trusted, 400 ns pass after a write to the Device or Command register
// before status is valid, a data phase needs DRQ, ERR comes with the error register. Every wait
// is bounded; the caller polls again when a device is still busy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/host/port_io.h"

namespace platform::host {

// Status register bits.
inline constexpr std::uint8_t kAtaBusy = 0x80;
inline constexpr std::uint8_t kAtaReady = 0x40;
inline constexpr std::uint8_t kAtaDrq = 0x08;
inline constexpr std::uint8_t kAtaErr = 0x01;

struct AtaOutcome {
  enum Result {
    kOk,
    kAbsent,       // nothing answers at the place: status FFh, or the registers do not hold
    kBusy,         // BSY (or a stale DRQ) did not clear within the wait
    kNoDrq,        // BSY cleared without DRQ where the command has data to move
    kPhase,        // the device asked for another phase than the protocol's next one
    kDeviceError,  // ERR set; `error` holds the error register
  };
  Result result = kOk;
  std::uint8_t status = 0;  // the last status read
  std::uint8_t error = 0;   // error register, with kDeviceError
  int accesses = 0;         // port reads and writes made
  bool ok() const { return result == kOk; }
  // "ok status=0x50", "device error status=0x51 error=0x04", "busy status=0x80 after 310 ms".
  std::string Describe() const;
};

class AtaChannel {
 public:
  // Status is valid 400 ns after a write to the Device or Command register.
  static constexpr std::int64_t kSettleNs = 400;
  // How long one call waits for BSY to clear: a hundredth of the 31 s the standard gives a
  // device after a reset. The port-I/O engine polls each code about a hundred times, so its
  // polls together give a device the whole 31 s.
  static constexpr std::int64_t kBusyNs = 310'000'000;
  // A data phase larger than this is a broken device, not data.
  static constexpr std::size_t kMaxTransfer = 65536;

  // The channel whose command block starts at `base`; its control port is base + 206h.
  AtaChannel(PortIo& io, std::uint16_t base);
  std::uint16_t base() const { return base_; }
  std::uint16_t control() const { return static_cast<std::uint16_t>(base_ + 0x206); }

  // Device selection: waits for the channel to be idle, writes the Device register (A0h or
  // B0h), checks that the place holds a device, waits for it to be idle.
  AtaOutcome Select(std::uint8_t device);
  // PACKET with a 6-byte INQUIRY (allocation length 96) in PIO: up to `size` reply bytes into
  // `reply`, the number received in `received`. A device that is not a packet device aborts.
  AtaOutcome PacketInquiry(std::uint8_t device, std::uint8_t* reply, std::size_t size,
                           std::size_t* received);
  // IDENTIFY PACKET DEVICE: 256 words into `data` (512 bytes, low byte first).
  AtaOutcome IdentifyPacketDevice(std::uint8_t device, std::uint8_t* data);
  // SET FEATURES, subcommand 03h (set transfer mode) with `mode` in the sector count.
  AtaOutcome SetTransferMode(std::uint8_t device, std::uint8_t mode);
  // DEVICE RESET of a packet device.
  AtaOutcome DeviceReset(std::uint8_t device);

 private:
  std::uint8_t Read(int reg);
  void Write(int reg, std::uint8_t value);
  std::uint8_t AltStatus();
  // Reads status until `clear` bits are all 0, at most kBusyNs; false on time-out.
  bool WaitClear(std::uint8_t clear, std::uint8_t* status);
  void Settle();
  // The end of a failed handshake: fills the outcome from the last status.
  AtaOutcome& Finish(AtaOutcome::Result result, std::uint8_t status);
  // A non-data command after selection: ERR or not.
  AtaOutcome NonData(std::uint8_t device, std::uint8_t feature, std::uint8_t count,
                     std::uint8_t command);

  PortIo& io_;
  std::uint16_t base_;
  AtaOutcome outcome_;
};

}  // namespace platform::host
