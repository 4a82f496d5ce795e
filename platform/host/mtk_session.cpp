// The control codes of "\\.\MtkSys" on Linux: PCI configuration through the mechanism-1 ports,
// the IDE codes as ATA/ATAPI commands in PIO on free channels, and the flash-access codes,
// which answer failure: the drive maker's flash protocol is not available here.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "data/mtk_tables.h"
#include "platform/host/ata_pio.h"
#include "platform/host/errors.h"
#include "platform/host/ide_claims.h"
#include "platform/host/mtk_host_driver.h"
#include "platform/mtk.h"
#include "platform/trace.h"

namespace platform::host {
namespace {

namespace mtk = platform::mtk;

std::string Hex(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%X", value);
  return text;
}

// The slot of the port table at this base port and device-select byte, or -1.
int SlotOf(std::uint32_t basePort, std::uint32_t deviceSelect) {
  for (int slot = 0; slot < data::kSlotCount; ++slot) {
    if (data::kPortTable[slot].basePort == basePort &&
        data::kPortTable[slot].deviceSelect == deviceSelect) {
      return slot;
    }
  }
  return -1;
}

// The channel base whose command block or control port holds `port`, or 0.
std::uint16_t ChannelOfPort(std::uint32_t port) {
  for (int slot = 0; slot < data::kSlotCount; slot += 2) {
    const std::uint16_t base = data::kPortTable[slot].basePort;
    if ((port >= base && port <= base + 7u) || port == base + 0x206u) return base;
  }
  return 0;
}

// Bytes of a port code's width code: 1 byte, 2 word, 3 dword.
int WidthBytes(std::uint32_t code) {
  return code == 1 ? 1 : code == 2 ? 2 : code == 3 ? 4 : 0;
}

bool TooSmall() {
  return Fail(kErrorInsufficientBuffer);
}

// Writes a 4-byte status block whose first byte is the driver's answer.
bool Status(void* out, std::uint32_t outSize, std::uint32_t* returned, bool success) {
  if (out == nullptr || outSize < 4) return TooSmall();
  const std::uint8_t block[4] = {static_cast<std::uint8_t>(success ? 1 : 0), 0, 0, 0};
  std::memcpy(out, block, sizeof block);
  if (returned != nullptr) *returned = 4;
  SetLastError(kErrorSuccess);
  return true;
}

// Grants this thread the channel's ports for one operation and drops them afterwards.
class ChannelAccess {
 public:
  ChannelAccess(PortIo& io, std::uint16_t base) : io_(io), base_(base) {
    granted_ = io_.Permit(base_, 8, true) && io_.Permit(base_ + 0x206, 1, true);
    error_ = granted_ ? 0 : errno;
  }
  ~ChannelAccess() {
    io_.Permit(base_, 8, false);
    io_.Permit(base_ + 0x206, 1, false);
  }
  bool granted() const { return granted_; }
  int error() const { return error_; }

 private:
  PortIo& io_;
  std::uint16_t base_;
  bool granted_ = false;
  int error_ = 0;
};

// Runs `operation` on the channel of `slot`, unless a kernel driver holds the channel: then
// nothing is accessed. The outcome goes to the trace note; false when refused or not ok.
template <typename Operation>
bool OnChannel(MtkHostDriver& driver, int slot, Operation operation) {
  if (slot < 0) {
    AddTraceNote("no place selected");
    return false;
  }
  const data::PortEntry& place = data::kPortTable[slot];
  char where[24];
  std::snprintf(where, sizeof where, "ata 0x%X/%02X: ", place.basePort, place.deviceSelect);
  const std::string holder = ChannelClaim(driver.procRoot(), driver.sysRoot(), place.basePort);
  if (!holder.empty()) {
    AddTraceNote(std::string(where) + "refused, channel claimed by " + holder + "; io=0");
    return false;
  }
  ChannelAccess access(driver.ports(), place.basePort);
  if (!access.granted()) {
    AddTraceNote(std::string(where) + "refused, ioperm: " + std::strerror(access.error()) +
                 "; io=0");
    return false;
  }
  AtaChannel channel(driver.ports(), place.basePort);
  const AtaOutcome outcome = operation(channel, place.deviceSelect);
  AddTraceNote(std::string(where) + outcome.Describe() +
               "; io=" + std::to_string(outcome.accesses));
  return outcome.ok();
}

}  // namespace

MtkSession::MtkSession(MtkHostDriver& driver) : driver_(driver), pci_(driver.sysRoot()) {}

MtkSession::~MtkSession() {
  driver_.Closed();
}

bool MtkSession::Control(std::uint32_t code, void* in, std::uint32_t inSize, void* out,
                         std::uint32_t outSize, std::uint32_t* returned) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (returned != nullptr) *returned = 0;
  switch (code) {
    case mtk::kNtReadPort:
      return Port(false, in, inSize, out, outSize, returned);
    case mtk::kNtWritePort:
      return Port(true, in, inSize, out, outSize, returned);
    case mtk::kNtSelectDevice:
      return SelectDevice(in, inSize, out, outSize, returned);
    case mtk::kNtIdentifyStatus:
      return IdentifyStatus(out, outSize, returned);
    case mtk::kNtGetDmaMode:
      return GetDmaMode(out, outSize, returned);
    case mtk::kNtSetDmaMode:
      return SetDmaMode(in, inSize, out, outSize, returned);
    case mtk::kNtResetDevice:
      return ResetDevice(out, outSize, returned);
    case mtk::kNtStartFlashAccess:
    case mtk::kNtReadChipId:
    case mtk::kNtEraseChip:
    case mtk::kNtProgramPageWrite:
    case mtk::kNtProgramByteProgram:
    case mtk::kNtReadChipByte:
    case mtk::kNtReadChipBlock:
      return FlashAccess(code, in, inSize, out, outSize, returned);
    default:
      return Fail(kErrorInvalidFunction);
  }
}

bool MtkSession::Port(bool write, void* in, std::uint32_t inSize, void* out, std::uint32_t outSize,
                      std::uint32_t* returned) {
  if (in == nullptr || inSize < sizeof(mtk::PortBlock)) return Fail(kErrorInvalidParameter);
  if (out == nullptr || outSize < 4) return TooSmall();
  mtk::PortBlock block;
  std::memcpy(&block, in, sizeof block);
  const int width = WidthBytes(block.width);
  if (width == 0) return Fail(kErrorInvalidParameter);
  std::uint32_t value = 0;
  if (PciConfigPorts::Handles(block.port)) {
    const bool ok =
        write ? pci_.Write(block.port, width, block.value) : pci_.Read(block.port, width, &value);
    const std::uint32_t error = LastError();
    if (!pci_.note().empty()) AddTraceNote(pci_.note());
    SetLastError(error);
    if (!ok) return false;
  } else {
    const std::uint16_t base = ChannelOfPort(block.port);
    if (base == 0) {
      AddTraceNote("port " + Hex(block.port) + " is not one of the driver's ports");
      return Fail(kErrorAccessDenied);
    }
    const std::string holder = ChannelClaim(driver_.procRoot(), driver_.sysRoot(), base);
    if (!holder.empty()) {
      AddTraceNote("refused, channel " + Hex(base) + " claimed by " + holder + "; io=0");
      return Fail(kErrorAccessDenied);
    }
    const std::uint16_t port = static_cast<std::uint16_t>(block.port);
    PortIo& io = driver_.ports();
    if (!io.Permit(port, static_cast<std::uint16_t>(width), true)) {
      const int error = errno;
      AddTraceNote(std::string("refused, ioperm: ") + std::strerror(error) + "; io=0");
      return FailWithErrno(error);
    }
    if (write) {
      if (width == 1) io.Out8(port, static_cast<std::uint8_t>(block.value));
      if (width == 2) io.Out16(port, static_cast<std::uint16_t>(block.value));
      if (width == 4) io.Out32(port, block.value);
    } else {
      value = width == 1 ? io.In8(port) : width == 2 ? io.In16(port) : io.In32(port);
    }
    io.Permit(port, static_cast<std::uint16_t>(width), false);
    AddTraceNote("io=1");
  }
  std::memcpy(out, &value, 4);
  if (returned != nullptr) *returned = 4;
  SetLastError(kErrorSuccess);
  return true;
}

bool MtkSession::SelectDevice(const void* in, std::uint32_t inSize, void* out,
                              std::uint32_t outSize, std::uint32_t* returned) {
  if (in == nullptr || inSize < sizeof(mtk::SelectBlock)) return Fail(kErrorInvalidParameter);
  if (out == nullptr || outSize < 4) return TooSmall();
  mtk::SelectBlock block;
  std::memcpy(&block, in, sizeof block);
  // The mode and partner integers change nothing here: every command is sent in PIO, and the
  // other device of the channel is left as it is.
  place_ = SlotOf(block.basePort, block.deviceSelect);
  if (place_ < 0) {
    AddTraceNote("not a place of the port table; io=0");
    return Status(out, outSize, returned, false);
  }
  const bool ok = OnChannel(driver_, place_, [](AtaChannel& channel, std::uint8_t device) {
    return channel.Select(device);
  });
  return Status(out, outSize, returned, ok);
}

bool MtkSession::IdentifyStatus(void* out, std::uint32_t outSize, std::uint32_t* returned) {
  if (out == nullptr || outSize < sizeof(mtk::IdentifyBlock)) return TooSmall();
  // The whole block is written: no answer of an earlier place stays in it.
  mtk::IdentifyBlock block{};
  bool busy = false;
  const bool ok = OnChannel(driver_, place_, [&](AtaChannel& channel, std::uint8_t device) {
    std::size_t received = 0;
    AtaOutcome outcome = channel.PacketInquiry(device, block.reply, sizeof block.reply, &received);
    busy = outcome.result == AtaOutcome::kBusy;
    return outcome;
  });
  // Done unless the device is still busy: then the caller asks again.
  block.done = busy ? 0 : 1;
  block.kind = ok ? mtk::kDeviceKindAtapi : 0;
  std::memcpy(out, &block, sizeof block);
  if (returned != nullptr) *returned = sizeof block;
  SetLastError(kErrorSuccess);
  return true;
}

bool MtkSession::GetDmaMode(void* out, std::uint32_t outSize, std::uint32_t* returned) {
  if (out == nullptr || outSize < sizeof(mtk::DmaBlock)) return TooSmall();
  mtk::DmaBlock block{};
  const bool ok = OnChannel(driver_, place_, [&](AtaChannel& channel, std::uint8_t device) {
    return channel.IdentifyPacketDevice(device, block.data);
  });
  if (!ok) std::memset(block.data, 0, sizeof block.data);
  block.status = ok ? 1 : 0;
  std::memcpy(out, &block, sizeof block);
  if (returned != nullptr) *returned = sizeof block;
  SetLastError(kErrorSuccess);
  return true;
}

bool MtkSession::SetDmaMode(const void* in, std::uint32_t inSize, void* out, std::uint32_t outSize,
                            std::uint32_t* returned) {
  if (in == nullptr || inSize < 2) return Fail(kErrorInvalidParameter);
  const auto* bytes = static_cast<const std::uint8_t*>(in);
  const std::uint8_t feature = bytes[0];
  const std::uint8_t mode = bytes[1];
  if (feature != mtk::kSetTransferMode) {
    AddTraceNote("only the transfer mode can be set; io=0");
    return Status(out, outSize, returned, false);
  }
  const bool ok = OnChannel(driver_, place_, [&](AtaChannel& channel, std::uint8_t device) {
    return channel.SetTransferMode(device, mode);
  });
  return Status(out, outSize, returned, ok);
}

bool MtkSession::ResetDevice(void* out, std::uint32_t outSize, std::uint32_t* returned) {
  const bool ok = OnChannel(driver_, place_, [](AtaChannel& channel, std::uint8_t device) {
    return channel.DeviceReset(device);
  });
  return Status(out, outSize, returned, ok);
}

bool MtkSession::FlashAccess(std::uint32_t code, void* in, std::uint32_t inSize, void* out,
                             std::uint32_t outSize, std::uint32_t* returned) {
  AddTraceNote("flash access is the drive maker's protocol, not available on Linux; io=0");
  switch (code) {
    case mtk::kNtReadChipId: {
      // Success in byte 12; the codes read as none.
      if (in == nullptr || inSize < sizeof(mtk::ChipIdBlock)) return Fail(kErrorInvalidParameter);
      if (out == nullptr || outSize < sizeof(mtk::ChipIdBlock)) return TooSmall();
      mtk::ChipIdBlock block;
      std::memcpy(&block, in, sizeof block);
      block.maker = 0xFF;
      block.device = 0xFF;
      block.status = 0;
      std::memcpy(out, &block, sizeof block);
      if (returned != nullptr) *returned = sizeof block;
      SetLastError(kErrorSuccess);
      return true;
    }
    case mtk::kNtReadChipByte: {
      // Success in the low byte of the fourth integer.
      if (in == nullptr || inSize < sizeof(mtk::ChipByteBlock)) {
        return Fail(kErrorInvalidParameter);
      }
      if (out == nullptr || outSize < sizeof(mtk::ChipByteBlock)) return TooSmall();
      mtk::ChipByteBlock block;
      std::memcpy(&block, in, sizeof block);
      block.value = 0;
      block.status = 0;
      std::memcpy(out, &block, sizeof block);
      if (returned != nullptr) *returned = sizeof block;
      SetLastError(kErrorSuccess);
      return true;
    }
    default:
      // Start, erase, both page programs and the block read: the status block only. The block
      // read's buffer address is never written through.
      return Status(out, outSize, returned, false);
  }
}

}  // namespace platform::host
