// The simulated port-I/O driver: control codes to IDE places, flash chips, PCI configuration
// space and CD-ROM devices.
#include <cstdio>
#include <cstring>

#include "data/mtk_tables.h"
#include "platform/mtk.h"
#include "sim/os/port_io.h"

namespace sim::os {

// The binding implements the platform's interfaces; their names are used unqualified here.
using namespace ::platform;
namespace {

using ::sim::PortOp;

// Answers device control calls against simulated hardware. Control counts the raw code, maps it to
// an operation through the table for the configured OS family, lets the armed faults decide what
// goes wrong, and then runs the operation. A select call has to come first: it sets the current
// device, which the identify, DMA, reset and flash operations act on, and chip access also needs
// flash access started on that device. One mutex guards the counts, faults, selection and PCI
// state; it is released between the fault decision and the run, so a simulated delay does not hold
// up other callers.
struct CodeEntry {
  std::uint32_t code;
  PortOp op;
};

// Raw port access is listed in this table alone, and PCI configuration and CD-ROM control in the
// other alone, so on this family PCI space is reached through ports.
constexpr CodeEntry kNtCodes[] = {
    {mtk::kNtReadPort, PortOp::kReadPort},
    {mtk::kNtWritePort, PortOp::kWritePort},
    {mtk::kNtSelectDevice, PortOp::kSelectDevice},
    {mtk::kNtReadChipByte, PortOp::kReadChipByte},
    {mtk::kNtProgramPageWrite, PortOp::kProgramPageWrite},
    {mtk::kNtReadChipId, PortOp::kReadChipId},
    {mtk::kNtEraseChip, PortOp::kEraseChip},
    {mtk::kNtResetDevice, PortOp::kResetDevice},
    {mtk::kNtStartFlashAccess, PortOp::kStartFlashAccess},
    {mtk::kNtGetDmaMode, PortOp::kGetDmaMode},
    {mtk::kNtSetDmaMode, PortOp::kSetDmaMode},
    {mtk::kNtProgramByteProgram, PortOp::kProgramByteProgram},
    {mtk::kNtIdentifyStatus, PortOp::kIdentifyStatus},
    {mtk::kNtReadChipBlock, PortOp::kReadChipBlock},
};

// The same operation can have a different code in each table, so faults and RunLocked work on
// PortOp and not on the code.
constexpr CodeEntry kVxdCodes[] = {
    {mtk::kVxdReadPciConfig, PortOp::kReadPciConfig},
    {mtk::kVxdWritePciConfig, PortOp::kWritePciConfig},
    {mtk::kVxdStopCdrom, PortOp::kStopCdrom},
    {mtk::kVxdRestartCdrom, PortOp::kRestartCdrom},
    {mtk::kVxdProgramPageWrite, PortOp::kProgramPageWrite},
    {mtk::kVxdSelectDevice, PortOp::kSelectDevice},
    {mtk::kVxdReadChipByte, PortOp::kReadChipByte},
    {mtk::kVxdReadChipId, PortOp::kReadChipId},
    {mtk::kVxdEraseChip, PortOp::kEraseChip},
    {mtk::kVxdStartFlashAccess, PortOp::kStartFlashAccess},
    {mtk::kVxdResetDevice, PortOp::kResetDevice},
    {mtk::kVxdGetDmaMode, PortOp::kGetDmaMode},
    {mtk::kVxdSetDmaMode, PortOp::kSetDmaMode},
    {mtk::kVxdProgramByteProgram, PortOp::kProgramByteProgram},
    {mtk::kVxdIdentifyStatus, PortOp::kIdentifyStatus},
    {mtk::kVxdReadChipBlock, PortOp::kReadChipBlock},
};

// Operations without a success byte: a failed call fails DeviceIoControl instead.
bool HasNoSuccessByte(PortOp op) {
  // An operation missing from this list is taken to report failure in its output, so a new one
  // without a success byte has to be added here.
  switch (op) {
    case PortOp::kReadPort:
    case PortOp::kWritePort:
    case PortOp::kReadPciConfig:
    case PortOp::kWritePciConfig:
    case PortOp::kStopCdrom:
    case PortOp::kRestartCdrom:
      return true;
    default:
      return false;
  }
}

// Returns false so that a caller can set the error and leave in one statement.
bool Refuse(std::uint32_t error) {
  SetLastError(error);
  return false;
}

// Out byte 0 as the success flag, written as a 32-bit integer when there is room for one.
std::uint32_t PutSuccess(void* out, std::uint32_t outSize, bool ok) {
  // A missing output buffer is not an error: the call still succeeds, with 0 bytes returned.
  if (out == nullptr || outSize == 0) return 0;
  // With room for 4 bytes or more, all four are written and 4 is returned; with room for 1 to 3, a
  // single byte is touched and 1 is returned.
  if (outSize >= 4) {
    const std::uint32_t value = ok ? 1 : 0;
    std::memcpy(out, &value, 4);
    return 4;
  }
  *static_cast<std::uint8_t*>(out) = ok ? 1 : 0;
  return 1;
}

// A block that is both input and output: the output starts as the caller's input.
template <typename Block>
Block* InOut(void* in, std::uint32_t inSize, void* out, std::uint32_t outSize) {
  // Both buffers must hold the whole block; callers turn the null result into an invalid-parameter
  // refusal.
  if (in == nullptr || out == nullptr || inSize < sizeof(Block) || outSize < sizeof(Block))
    return nullptr;
  // Callers may pass one buffer for both directions, and memcpy must not be given overlapping
  // ranges.
  if (in != out) std::memcpy(out, in, sizeof(Block));
  return static_cast<Block*>(out);
}

template <typename Block>
bool Input(const void* in, std::uint32_t inSize, Block* block) {
  // A longer input is accepted and its extra bytes are ignored. The block is copied out, so the
  // input needs no alignment.
  if (in == nullptr || inSize < sizeof(Block)) return false;
  std::memcpy(block, in, sizeof(Block));
  return true;
}

}  // namespace

SimPortDriver::SimPortDriver(const ::sim::MachineConfig& config, ::sim::Clock& clock,
                             const std::vector<std::unique_ptr<::sim::Drive>>& drives,
                             SimCdroms& cdroms)
    : nt_(config.os.family == ::sim::OsFamily::kNt),
      clock_(clock),
      cdroms_(cdroms),
      pci_(config.pci) {
  // The table is stepped by two, so channel 1 takes its base port from entry 2. kSelectDevice
  // later finds the channel by this value.
  for (int c = 0; c < ::sim::kIdeChannels; ++c)
    channels_[c].basePort = data::kPortTable[2 * c].basePort;
  for (const ::sim::IdeDeviceConfig& ide : config.ideDevices) {
    // at() throws for a drive index outside the list, so a bad configuration stops construction
    // here.
    devices_.push_back(std::make_unique<::sim::IdeDevice>(ide, *drives.at(ide.drive)));
    // The device is owned by devices_; the slot and channel tables just point to it, which stays
    // valid when the vector grows because the object itself does not move. Slot 3 is channel 1,
    // place 1.
    slots_[ide.slot] = devices_.back().get();
    channels_[ide.slot / 2].devices[ide.slot % 2] = devices_.back().get();
  }
  for (const ::sim::PortFault& f : config.portFaults) faults_.push_back({f, 0});
}

::sim::IdeDevice* SimPortDriver::DeviceAt(int slot) {
  return slot >= 0 && slot < ::sim::kIdeSlots ? slots_[slot] : nullptr;
}

void SimPortDriver::InjectFault(const ::sim::PortFault& fault) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Counting starts at zero, so nth refers to matching calls made after the injection, not since
  // the driver was created.
  faults_.push_back({fault, 0});
}

std::map<std::string, std::uint32_t> SimPortDriver::CallCounts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::map<std::string, std::uint32_t> out;
  for (const auto& [code, count] : counts_) {
    const std::optional<PortOp> op = OperationOf(code);
    char name[16];
    std::snprintf(name, sizeof name, "0x%08X", code);
    // A code without an operation is listed in hexadecimal, for example 0x0000ABCD, so refused
    // calls show up too.
    out[op ? ::sim::PortOpName(*op) : name] += count;
  }
  return out;
}

// Takes no lock, so Control and CallCounts can call it while they hold the mutex.
std::optional<PortOp> SimPortDriver::OperationOf(std::uint32_t code) const {
  if (nt_) {
    for (const CodeEntry& e : kNtCodes)
      if (e.code == code) return e.op;
  } else {
    for (const CodeEntry& e : kVxdCodes)
      if (e.code == code) return e.op;
  }
  return std::nullopt;
}

// Merges the effects of every fault whose turn it is: flags add to each other, delays are summed,
// and the last matching flip wins. It advances the fault counters, so it must run exactly once per
// call.
SimPortDriver::Decision SimPortDriver::DecideLocked(PortOp op, std::int64_t now) {
  Decision d;
  for (ArmedFault& armed : faults_) {
    const ::sim::PortFault& f = armed.fault;
    if (f.op != op) continue;
    ++armed.seen;
    // seen counts from 1, and a count of 0 means the fault does not run out. With nth 3 and count
    // 2 it fires on calls 3 and 4; on call 5, 5 >= 3 + 2 ends it.
    if (armed.seen < f.nth || (f.count != 0 && armed.seen >= f.nth + f.count)) continue;
    switch (f.kind) {
      case ::sim::PortFaultKind::kFail:
        d.fail = true;
        break;
      case ::sim::PortFaultKind::kError:
        d.error = true;
        break;
      case ::sim::PortFaultKind::kNotDone:
        d.notDone = true;
        // A non-negative duration sets a deadline for later polls as well: 0.5 seconds adds
        // 500,000,000 ns to now. The maximum keeps a longer deadline already running. A negative
        // duration affects this call alone.
        if (f.seconds >= 0)
          notDoneUntil_ = std::max(notDoneUntil_, now + static_cast<std::int64_t>(f.seconds * 1e9));
        break;
      case ::sim::PortFaultKind::kFlip:
        d.flip = true;
        d.flipByte = f.byteOffset;
        d.flipXor = f.xorMask;
        break;
      case ::sim::PortFaultKind::kDelay:
        d.delayNanos += static_cast<std::int64_t>(f.seconds * 1e9);
        break;
    }
  }
  // Polls that no fault matched are held back too until the deadline passes.
  if (op == PortOp::kIdentifyStatus && now < notDoneUntil_) d.notDone = true;
  // RunLocked does not test d.fail for these operations, so without this step an injected failure
  // would still run them.
  if (d.fail && HasNoSuccessByte(op)) d.error = true;
  return d;
}

bool SimPortDriver::Control(std::uint32_t code, void* in, std::uint32_t inSize, void* out,
                            std::uint32_t outSize, std::uint32_t* returned) {
  // Zeroed first, so that a refusal on any path below leaves a count of 0.
  if (returned != nullptr) *returned = 0;
  Decision decision;
  std::optional<PortOp> op;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Counted before the lookup, so unknown codes are included.
    ++counts_[code];
    op = OperationOf(code);
    if (!op) return Refuse(kErrorInvalidFunction);
    decision = DecideLocked(*op, clock_.Nanos());
  }
  // The lock is free during the sleep, so another thread may change the selected device meanwhile.
  // The fault decision was made with the time before the sleep.
  if (decision.delayNanos > 0) clock_.Sleep(decision.delayNanos);
  // An error ends the call before any device is touched; a plain failure goes on and is reported
  // in the output.
  if (decision.error) return Refuse(kErrorGenFailure);
  std::lock_guard<std::mutex> lock(mutex_);
  return RunLocked(*op, decision, in, inSize, out, outSize, returned);
}

bool SimPortDriver::RunLocked(PortOp op, const Decision& d, void* in, std::uint32_t inSize,
                              void* out, std::uint32_t outSize, std::uint32_t* returned) {
  std::uint32_t written = 0;
  ::sim::IdeDevice* device = current_;
  // The gate for chip operations. When it is false, a well-formed call still succeeds and reports
  // 0 as its status.
  const bool flash = !d.fail && device != nullptr && device->FlashAccess();
  switch (op) {
    case PortOp::kReadPort:
    case PortOp::kWritePort: {
      mtk::PortBlock block;
      if (!Input(in, inSize, &block) || block.width != mtk::kPortWidthDword)
        return Refuse(kErrorInvalidParameter);
      if (op == PortOp::kWritePort) {
        pci_.WritePort(block.port, block.value);
        break;
      }
      // Tested before the port is read, so a refused call does not reach pci_.
      if (out == nullptr || outSize < 4) return Refuse(kErrorInsufficientBuffer);
      const std::uint32_t value = pci_.ReadPort(block.port);
      std::memcpy(out, &value, 4);
      written = 4;
      break;
    }
    case PortOp::kReadPciConfig:
    case PortOp::kWritePciConfig: {
      mtk::PciBlock block;
      if (!Input(in, inSize, &block)) return Refuse(kErrorInvalidParameter);
      if (op == PortOp::kWritePciConfig) {
        pci_.Write(block.address, block.value);
      } else {
        // Nothing goes to out, so the returned count stays 0 even for a read.
        block.value = pci_.Read(block.address);
        std::memcpy(in, &block, sizeof block);  // the driver answers in the input block
      }
      break;
    }
    case PortOp::kStopCdrom:
    case PortOp::kRestartCdrom:
      // Takes the CD-ROM set's own mutex while this driver's is held, so ChangeAll must not call
      // back into the driver.
      cdroms_.ChangeAll(op == PortOp::kStopCdrom);
      break;
    case PortOp::kSelectDevice: {
      mtk::SelectBlock block;
      if (!Input(in, inSize, &block)) return Refuse(kErrorInvalidParameter);
      const ::sim::IdeChannel* channel = nullptr;
      for (const ::sim::IdeChannel& c : channels_)
        if (c.basePort == block.basePort) channel = &c;
      // An injected failure keeps the old selection. Otherwise it is replaced even by null, for an
      // unknown base port, so later operations cannot reach the device selected before.
      if (!d.fail)
        current_ = channel != nullptr ? channel->At(static_cast<std::uint8_t>(block.deviceSelect))
                                      : nullptr;
      const bool ok = !d.fail && current_ != nullptr && current_->Select();
      written = PutSuccess(out, outSize, ok);
      break;
    }
    case PortOp::kIdentifyStatus: {
      auto* block = InOut<mtk::IdentifyBlock>(in, inSize, out, outSize);
      if (block == nullptr) return Refuse(kErrorInvalidParameter);
      // The flags are written on every poll, so a block left from another device's
      // identification never reads as done.
      const bool done =
          !d.fail && !d.notDone && device != nullptr && device->IdentifyStatus(block->reply);
      block->done = done ? 1 : 0;
      block->kind = done ? mtk::kDeviceKindAtapi : 0;
      written = sizeof *block;
      break;
    }
    case PortOp::kGetDmaMode: {
      auto* block = InOut<mtk::DmaBlock>(in, inSize, out, outSize);
      if (block == nullptr) return Refuse(kErrorInvalidParameter);
      // Without a device, or on an injected failure, IdentifyData is not called and data keeps
      // what the caller sent, so status has to be read first.
      block->status = !d.fail && device != nullptr && device->IdentifyData(block->data) ? 1 : 0;
      written = sizeof *block;
      break;
    }
    case PortOp::kSetDmaMode: {
      std::uint8_t request[2];
      if (in == nullptr || inSize < sizeof(mtk::DmaBlock)) return Refuse(kErrorInvalidParameter);
      // Just the command byte and the transfer mode are used, although the input must be a whole
      // DmaBlock. Another command gives success 0, not a refused call.
      std::memcpy(request, in, 2);
      const bool ok = !d.fail && device != nullptr && request[0] == mtk::kSetTransferMode &&
                      device->SetTransferMode(request[1]);
      written = PutSuccess(out, outSize, ok);
      break;
    }
    case PortOp::kResetDevice: {
      const bool ok = !d.fail && device != nullptr && device->Answering();
      if (ok) device->Reset();
      written = PutSuccess(out, outSize, ok);
      break;
    }
    case PortOp::kStartFlashAccess:
      written =
          PutSuccess(out, outSize, !d.fail && device != nullptr && device->StartFlashAccess());
      break;
    case PortOp::kReadChipId: {
      auto* block = InOut<mtk::ChipIdBlock>(in, inSize, out, outSize);
      if (block == nullptr) return Refuse(kErrorInvalidParameter);
      // When skipped, maker and device still hold the caller's input.
      if (flash) {
        const auto [maker, id] = device->chip().ReadId(block->mode);
        block->maker = maker;
        block->device = id;
      }
      block->status = flash ? 1 : 0;
      written = sizeof *block;
      break;
    }
    case PortOp::kEraseChip:
      if (flash) device->chip().Erase();
      written = PutSuccess(out, outSize, flash);
      break;
    case PortOp::kProgramPageWrite:
    case PortOp::kProgramByteProgram: {
      mtk::PageBlock block;
      if (!Input(in, inSize, &block)) return Refuse(kErrorInvalidParameter);
      // A chip ignores the other kind's sequence; the driver cannot tell.
      if (flash)
        device->chip().Program(block.address, block.data, mtk::kPageSize,
                               op == PortOp::kProgramPageWrite
                                   ? ::sim::ProgramSequence::kPageWrite
                                   : ::sim::ProgramSequence::kByteProgram);
      // Success here means that flash access was on. Whether the page was really programmed shows
      // only when it is read back.
      written = PutSuccess(out, outSize, flash);
      break;
    }
    case PortOp::kReadChipByte: {
      auto* block = InOut<mtk::ChipByteBlock>(in, inSize, out, outSize);
      if (block == nullptr) return Refuse(kErrorInvalidParameter);
      if (flash) {
        std::uint8_t value = device->chip().Read(block->address);
        // The flip changes the returned value and not the chip: 0x55 with mask 0x01 reads as 0x54.
        // The byte offset plays no part in a single-byte read.
        if (d.flip) value ^= d.flipXor;
        block->value = value;
      }
      block->status = flash ? 1 : 0;
      written = sizeof *block;
      break;
    }
    case PortOp::kReadChipBlock: {
      mtk::ChipBlockRequest request;
      // The data goes to the pointer inside the request, which must have room for kChipBlockSize
      // bytes; out receives just the success flag.
      if (!Input(in, inSize, &request) || request.buffer == nullptr)
        return Refuse(kErrorInvalidParameter);
      if (flash) {
        device->chip().Read(request.address, request.buffer, mtk::kChipBlockSize);
        if (d.flip) request.buffer[d.flipByte % mtk::kChipBlockSize] ^= d.flipXor;
      }
      written = PutSuccess(out, outSize, flash);
      break;
    }
  }
  // Reaching this point means the call itself worked, even if the device operation reported
  // failure.
  if (returned != nullptr) *returned = written;
  return true;
}

}  // namespace sim::os
