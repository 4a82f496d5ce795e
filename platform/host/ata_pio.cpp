// ATA and ATAPI PIO handshakes over one channel.
#include "platform/host/ata_pio.h"

#include <algorithm>
#include <cstdio>

namespace platform::host {
namespace {

// Command block registers, as offsets from the base port.
constexpr int kData = 0;
constexpr int kError = 1;  // read; the Features register when written
constexpr int kFeatures = 1;
constexpr int kCount = 2;  // the interrupt reason of a packet device
constexpr int kLbaLow = 3;
constexpr int kByteCountLow = 4;   // LBA mid
constexpr int kByteCountHigh = 5;  // LBA high
constexpr int kDevice = 6;
constexpr int kStatus = 7;  // read; the Command register when written
constexpr int kCommand = 7;

// Device control: interrupts off (nIEN), the channel is polled.
constexpr std::uint8_t kControlNoInterrupt = 0x02;

constexpr std::uint8_t kCmdPacket = 0xA0;
constexpr std::uint8_t kCmdIdentifyPacket = 0xA1;
constexpr std::uint8_t kCmdSetFeatures = 0xEF;
constexpr std::uint8_t kCmdDeviceReset = 0x08;
constexpr std::uint8_t kFeatureTransferMode = 0x03;

// Interrupt reason of a packet device: CoD (bit 0) and IO (bit 1).
constexpr std::uint8_t kReasonCommand = 0x01;
constexpr std::uint8_t kReasonDataIn = 0x02;

// Serves both as the byte count limit offered to the device and as the allocation length in the
// command packet. The packet has one byte for it, so a value above 255 would be cut there.
constexpr std::uint16_t kInquiryLength = 96;

}  // namespace

// The names are indexed by the result's number, so their order must stay that of
// AtaOutcome::Result. The error register is printed for a device error alone, since Finish reads
// it in no other case.
std::string AtaOutcome::Describe() const {
  static const char* const kNames[] = {"ok", "absent", "busy", "no DRQ", "phase", "device error"};
  char text[96];
  if (result == kDeviceError) {
    std::snprintf(text, sizeof text, "%s status=0x%02X error=0x%02X", kNames[result], status,
                  error);
  } else {
    std::snprintf(text, sizeof text, "%s status=0x%02X", kNames[result], status);
  }
  return text;
}

AtaChannel::AtaChannel(PortIo& io, std::uint16_t base) : io_(io), base_(base) {}

// Each port access is counted in outcome_, whatever its width. Select clears the count, so an
// outcome reports the accesses of one whole command, selection included.
std::uint8_t AtaChannel::Read(int reg) {
  ++outcome_.accesses;
  return io_.In8(static_cast<std::uint16_t>(base_ + reg));
}

void AtaChannel::Write(int reg, std::uint8_t value) {
  ++outcome_.accesses;
  io_.Out8(static_cast<std::uint16_t>(base_ + reg), value);
}

std::uint8_t AtaChannel::AltStatus() {
  ++outcome_.accesses;
  return io_.In8(control());
}

void AtaChannel::Settle() {
  // One read of the alternate status spends part of the 400 ns on the bus; the pause covers
  // the rest on any machine.
  AltStatus();
  io_.Pause(kSettleNs);
}

// Polls the alternate status, which leaves a pending interrupt alone, and reads Status itself only
// once the bits look clear. That second value is tested again because the device may have changed
// in between. FFh also ends the wait with true, so a caller has to look at the value as well as
// the result. On a time-out `status` holds the last alternate status.
bool AtaChannel::WaitClear(std::uint8_t clear, std::uint8_t* status) {
  const std::int64_t deadline = io_.Nanos() + kBusyNs;
  std::int64_t pause = 1000;
  for (;;) {
    std::uint8_t value = AltStatus();
    if (value == 0xFF || (value & clear) == 0) {
      // The Status register itself, once: it ends a pending interrupt.
      *status = Read(kStatus);
      if (*status == 0xFF || (*status & clear) == 0) return true;
    }
    // The deadline is tested after a read, so even a wait that starts late samples the status at
    // least once.
    if (io_.Nanos() >= deadline) {
      *status = value;
      return false;
    }
    io_.Pause(pause);
    // The pause doubles from 1 us through 512 us and then stays at 1 ms: a quick device is noticed
    // at once, a slow one does not keep the bus busy.
    pause = std::min<std::int64_t>(pause * 2, 1'000'000);
  }
}

AtaOutcome& AtaChannel::Finish(AtaOutcome::Result result, std::uint8_t status) {
  outcome_.result = result;
  outcome_.status = status;
  if (result == AtaOutcome::kDeviceError) outcome_.error = Read(kError);
  return outcome_;
}

// Every command starts here, and the outcome is reset here, so one command's count and status
// never leak into the next. The members continue to add to outcome_ after the copy is returned.
AtaOutcome AtaChannel::Select(std::uint8_t device) {
  outcome_ = AtaOutcome{};
  // Polled: the device's interrupt stays off while no kernel driver owns the channel.
  ++outcome_.accesses;
  io_.Out8(control(), kControlNoInterrupt);
  std::uint8_t status = AltStatus();
  if (status == 0xFF) return Finish(AtaOutcome::kAbsent, status);  // nothing drives the bus
  // DRQ must be clear too: a device still holding data from an earlier command is in the middle of
  // a transfer and must not be deselected.
  if (!WaitClear(kAtaBusy | kAtaDrq, &status)) return Finish(AtaOutcome::kBusy, status);
  if (status == 0xFF) return Finish(AtaOutcome::kAbsent, status);
  Write(kDevice, device);
  Settle();
  status = AltStatus();
  if (status == 0xFF) return Finish(AtaOutcome::kAbsent, status);
  // A device keeps what is written to its registers; an empty place does not.
  Write(kCount, 0x55);
  Write(kLbaLow, 0xAA);
  Write(kCount, 0xAA);
  Write(kLbaLow, 0x55);
  Write(kCount, 0x55);
  Write(kLbaLow, 0xAA);
  const std::uint8_t count = Read(kCount);
  const std::uint8_t low = Read(kLbaLow);
  if (count != 0x55 || low != 0xAA) return Finish(AtaOutcome::kAbsent, status);
  // The wait before the Device register was written spoke for the device selected until then; this
  // one is for the device just chosen.
  if (!WaitClear(kAtaBusy | kAtaDrq, &status)) return Finish(AtaOutcome::kBusy, status);
  if (status == 0xFF) return Finish(AtaOutcome::kAbsent, status);
  outcome_.status = status;
  return outcome_;
}

// Runs the packet protocol in its fixed order: select, command, 12 packet bytes, data blocks,
// status. Each step checks BSY, ERR, DRQ and the interrupt reason before touching the data port.
// `received` stays 0 on every failure, even if part of the reply was already stored.
AtaOutcome AtaChannel::PacketInquiry(std::uint8_t device, std::uint8_t* reply, std::size_t size,
                                     std::size_t* received) {
  *received = 0;
  AtaOutcome selected = Select(device);
  if (!selected.ok()) return selected;
  Write(kFeatures, 0);  // PIO, no overlap
  Write(kCount, 0);
  // The most bytes the device may offer in one block: 96 is 60h in the low register and 0 in the
  // high one.
  Write(kByteCountLow, kInquiryLength & 0xFF);
  Write(kByteCountHigh, kInquiryLength >> 8);
  // The write to the Command register starts the command, so the registers it uses have to be
  // filled before it.
  Write(kCommand, kCmdPacket);
  Settle();
  std::uint8_t status = 0;
  if (!WaitClear(kAtaBusy, &status)) return Finish(AtaOutcome::kBusy, status);
  if ((status & kAtaErr) != 0) return Finish(AtaOutcome::kDeviceError, status);
  if ((status & kAtaDrq) == 0) return Finish(AtaOutcome::kNoDrq, status);
  // CoD set with IO clear means the device is waiting for the packet. Any other reason means that
  // words written now would not be taken as a command.
  if ((Read(kCount) & 0x03) != kReasonCommand) return Finish(AtaOutcome::kPhase, status);

  // INQUIRY is operation 12h with its allocation length in byte 4. Its six bytes are padded with
  // zeros to the 12 byte packet sent here.
  const std::uint8_t cdb[12] = {0x12, 0, 0, 0, static_cast<std::uint8_t>(kInquiryLength), 0, 0, 0,
                                0,    0, 0, 0};
  for (int i = 0; i < 12; i += 2) {
    ++outcome_.accesses;
    // The low byte of a word goes first: the first word is 0012h and the third, with the
    // allocation length, 0060h.
    io_.Out16(base_ + kData, static_cast<std::uint16_t>(cdb[i] | (cdb[i + 1] << 8)));
  }
  Settle();

  std::size_t total = 0;
  // Each pass takes one block. The device may split its reply as it likes, and the loop ends when
  // BSY clears with DRQ off.
  for (;;) {
    if (!WaitClear(kAtaBusy, &status)) return Finish(AtaOutcome::kBusy, status);
    if ((status & kAtaErr) != 0) return Finish(AtaOutcome::kDeviceError, status);
    if ((status & kAtaDrq) == 0) break;  // the status phase: the command is complete
    if ((Read(kCount) & 0x03) != kReasonDataIn) return Finish(AtaOutcome::kPhase, status);
    // The device has replaced the limit with the size of this block. Zero is refused because
    // `total` would not advance, and the upper bound ends a reply that never stops.
    const std::size_t bytes = Read(kByteCountLow) | (Read(kByteCountHigh) << 8);
    if (bytes == 0 || total + bytes > kMaxTransfer) return Finish(AtaOutcome::kPhase, status);
    // The whole block is read even when `reply` is full, since the device holds DRQ until its data
    // is taken. An odd count still needs whole words: 5 bytes take three reads.
    for (std::size_t i = 0; i < bytes; i += 2) {
      ++outcome_.accesses;
      const std::uint16_t word = io_.In16(base_ + kData);
      if (total + i < size) reply[total + i] = static_cast<std::uint8_t>(word & 0xFF);
      if (total + i + 1 < size) reply[total + i + 1] = static_cast<std::uint8_t>(word >> 8);
    }
    total += bytes;
    Settle();
  }
  *received = std::min(total, size);
  outcome_.status = status;
  return outcome_;
}

// `data` must have room for 512 bytes. It is filled before the closing status check, so its
// content counts only when the outcome is ok.
AtaOutcome AtaChannel::IdentifyPacketDevice(std::uint8_t device, std::uint8_t* data) {
  AtaOutcome selected = Select(device);
  if (!selected.ok()) return selected;
  Write(kCommand, kCmdIdentifyPacket);
  Settle();
  std::uint8_t status = 0;
  if (!WaitClear(kAtaBusy, &status)) return Finish(AtaOutcome::kBusy, status);
  if ((status & kAtaErr) != 0) return Finish(AtaOutcome::kDeviceError, status);
  if ((status & kAtaDrq) == 0) return Finish(AtaOutcome::kNoDrq, status);
  for (int i = 0; i < 256; ++i) {
    ++outcome_.accesses;
    const std::uint16_t word = io_.In16(base_ + kData);
    data[2 * i] = static_cast<std::uint8_t>(word & 0xFF);
    data[2 * i + 1] = static_cast<std::uint8_t>(word >> 8);
  }
  Settle();
  if (!WaitClear(kAtaBusy, &status)) return Finish(AtaOutcome::kBusy, status);
  if ((status & kAtaErr) != 0) return Finish(AtaOutcome::kDeviceError, status);
  // More than one block of data is not what IDENTIFY PACKET DEVICE returns.
  if ((status & kAtaDrq) != 0) return Finish(AtaOutcome::kPhase, status);
  outcome_.status = status;
  return outcome_;
}

// Success needs BSY, ERR and DRQ all clear at the end. DRQ here would mean the device wants to
// move data that this command does not have.
AtaOutcome AtaChannel::NonData(std::uint8_t device, std::uint8_t feature, std::uint8_t count,
                               std::uint8_t command) {
  AtaOutcome selected = Select(device);
  if (!selected.ok()) return selected;
  Write(kFeatures, feature);
  Write(kCount, count);
  Write(kCommand, command);
  Settle();
  std::uint8_t status = 0;
  if (!WaitClear(kAtaBusy, &status)) return Finish(AtaOutcome::kBusy, status);
  if ((status & kAtaErr) != 0) return Finish(AtaOutcome::kDeviceError, status);
  if ((status & kAtaDrq) != 0) return Finish(AtaOutcome::kPhase, status);
  outcome_.status = status;
  return outcome_;
}

AtaOutcome AtaChannel::SetTransferMode(std::uint8_t device, std::uint8_t mode) {
  return NonData(device, kFeatureTransferMode, mode, kCmdSetFeatures);
}

AtaOutcome AtaChannel::DeviceReset(std::uint8_t device) {
  return NonData(device, 0, 0, kCmdDeviceReset);
}

}  // namespace platform::host
