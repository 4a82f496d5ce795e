// The catalogue of drive commands and the readiness, tray and disc sequences built on them.
// Every command block is 12 bytes, big-endian fields, unnamed bytes zero.
#include <cstring>

#include "drive/atapi_device.h"
#include "platform/machine.h"
#include "ui/application.h"

namespace {

using Cdb = std::uint8_t[12];

void PutBE16(std::uint8_t* at, std::uint32_t value) {
  at[0] = static_cast<std::uint8_t>(value >> 8);
  at[1] = static_cast<std::uint8_t>(value);
}

void PutBE24(std::uint8_t* at, std::uint32_t value) {
  at[0] = static_cast<std::uint8_t>(value >> 16);
  at[1] = static_cast<std::uint8_t>(value >> 8);
  at[2] = static_cast<std::uint8_t>(value);
}

void PutBE32(std::uint8_t* at, std::uint32_t value) {
  at[0] = static_cast<std::uint8_t>(value >> 24);
  PutBE24(at + 1, value);
}

// Sense conditions the sequences recognise.
constexpr std::uint8_t kSenseNotReady = 0x02;
constexpr std::uint8_t kSenseUnitAttention = 0x06;
constexpr std::uint8_t kAscNotReady = 0x04;
constexpr std::uint8_t kAscMediumNotPresent = 0x3A;

}  // namespace

bool AtapiDevice::ReceiveReply(const std::uint8_t* cdb, std::uint32_t length) {
  // Start from a cleared reply area and clear whatever the drive did not send, so a short
  // reply never shows bytes of an earlier command.
  if (inBuffer != nullptr && length <= inBufferSize) std::memset(inBuffer, 0, length);
  const bool ok = ExecuteCommand(cdb, platform::kScsiDataIn, static_cast<std::int32_t>(length));
  if (ok && inBuffer != nullptr) {
    const std::uint32_t got =
        status.transferred < 0 ? 0 : static_cast<std::uint32_t>(status.transferred);
    if (got < length) std::memset(inBuffer + got, 0, length - got);
  }
  return ok;
}

// ---- Standard commands ----

bool AtapiDevice::TestUnitReady() {
  const Cdb cdb = {0x00};
  return ExecuteCommand(cdb, platform::kScsiDataUnspecified, 0);
}

bool AtapiDevice::Inquiry(std::uint8_t cmdDt, std::uint8_t evpd, std::uint8_t pageCode,
                          std::uint8_t allocationLength, std::uint8_t control) {
  Cdb cdb = {0x12};
  cdb[1] = static_cast<std::uint8_t>(((cmdDt & 1) << 1) | (evpd & 1));
  cdb[2] = pageCode;
  cdb[4] = allocationLength;
  cdb[5] = control;
  return ReceiveReply(cdb, allocationLength);
}

bool AtapiDevice::StartStopUnit(std::uint8_t immed, std::uint8_t powerCondition,
                                std::uint8_t loadEject, std::uint8_t start) {
  Cdb cdb = {0x1B};
  cdb[1] = immed & 1;
  cdb[4] = static_cast<std::uint8_t>(((powerCondition & 0x0F) << 4) | ((loadEject & 1) << 1) |
                                     (start & 1));
  return ExecuteCommand(cdb, platform::kScsiDataUnspecified, 0);
}

bool AtapiDevice::LoadTray() {
  return StartStopUnit(0, 0, 1, 1);
}

bool AtapiDevice::EjectTray() {
  return StartStopUnit(0, 0, 1, 0);
}

bool AtapiDevice::StopUnit() {
  return StartStopUnit(0, 0, 0, 0);
}

bool AtapiDevice::CloseTrackSession(std::uint8_t immed, std::uint8_t closeFunction,
                                    std::uint16_t number, std::uint8_t control) {
  Cdb cdb = {0x5B};
  cdb[1] = immed & 1;
  cdb[2] = closeFunction & 0x07;
  PutBE16(cdb + 4, number);
  cdb[9] = control;
  return ExecuteCommand(cdb, platform::kScsiDataUnspecified, 0);
}

bool AtapiDevice::ReadDiscInformation(std::uint16_t allocationLength, std::uint8_t control) {
  Cdb cdb = {0x51};
  PutBE16(cdb + 7, allocationLength);
  cdb[9] = control;
  return ReceiveReply(cdb, allocationLength);
}

bool AtapiDevice::GetEventStatus(std::uint8_t polled, std::uint8_t classRequest,
                                 std::uint16_t allocationLength, std::uint8_t control) {
  Cdb cdb = {0x4A};
  cdb[1] = polled & 1;
  cdb[4] = classRequest;
  PutBE16(cdb + 7, allocationLength);
  cdb[9] = control;
  return ReceiveReply(cdb, allocationLength);
}

bool AtapiDevice::ReadBuffer(std::uint32_t offset, std::uint32_t length) {
  Cdb cdb = {0x3C, 0x01, 0x01};
  PutBE24(cdb + 3, offset);
  PutBE24(cdb + 6, length);
  return ReceiveReply(cdb, length);
}

bool AtapiDevice::WriteBuffer(std::uint32_t offset, std::uint32_t length, std::uint8_t control) {
  Cdb cdb = {0x3B, 0x05, 0x01};
  PutBE24(cdb + 3, offset);
  PutBE24(cdb + 6, length);
  cdb[9] = control;
  if (control == 0x80 || control == 0xA0) {
    return ExecuteCommand(cdb, platform::kScsiDataUnspecified, 0);
  }
  return ExecuteCommand(cdb, platform::kScsiDataOut, static_cast<std::int32_t>(length));
}

// ---- Vendor commands ----

bool AtapiDevice::DownloadBegin() {
  const Cdb cdb = {0xF2, 0x01};
  return ExecuteCommand(cdb, platform::kScsiDataUnspecified, 0);
}

bool AtapiDevice::DownloadBlock(std::uint32_t address, std::uint32_t length) {
  // The sum goes right after the data: it must fit in the buffer.
  if (length > 65534 || outBuffer == nullptr || length + 2 > outBufferSize) return false;
  std::uint16_t sum = 0;
  for (std::uint32_t i = 0; i < length; ++i) sum = static_cast<std::uint16_t>(sum + outBuffer[i]);
  outBuffer[length] = static_cast<std::uint8_t>(sum);
  outBuffer[length + 1] = static_cast<std::uint8_t>(sum >> 8);

  Cdb cdb = {0xF2, 0x03};
  PutBE32(cdb + 2, address);
  PutBE16(cdb + 8, length + 2);
  return ExecuteCommand(cdb, platform::kScsiDataOut, static_cast<std::int32_t>(length + 2));
}

bool AtapiDevice::DownloadEnd(std::uint32_t totalLength) {
  Cdb cdb = {0xF2, 0x04};
  PutBE32(cdb + 6, totalLength);
  cdb[11] = 0x01;
  return ExecuteCommand(cdb, platform::kScsiDataUnspecified, 0);
}

bool AtapiDevice::ReadFlashId() {
  const Cdb cdb = {0xDF, 0x11};
  if (!ReceiveReply(cdb, 128)) return false;
  for (int i = 0; i < 128; ++i) {
    if (inBuffer[i] != 0) return true;
  }
  return false;
}

bool AtapiDevice::ReadUnlockTable(std::uint8_t p, std::uint8_t q) {
  Cdb cdb = {0xDF, 0x89};
  cdb[7] = p;
  cdb[8] = q;
  return ReceiveReply(cdb, 128);
}

bool AtapiDevice::ReadUnlockChallenge() {
  const Cdb cdb = {0xDF, 0x00, 0x0A, 0x00};
  return ReceiveReply(cdb, 128);
}

bool AtapiDevice::SendUnlockResponse() {
  const Cdb cdb = {0xDF, 0x00, 0x0A, 0x01};
  return ExecuteCommand(cdb, platform::kScsiDataOut, 128);
}

// ---- Sequences ----

void AtapiDevice::StartWait() {
  waitTimer.Start(true);
  waitStartNanos_ = platform::Current().clock().MachineNanos();
}

double AtapiDevice::WaitedSeconds() {
  // Without a performance counter the timer reads 0.0 for ever; the machine clock then
  // measures the wait, so a bounded wait still ends.
  if (waitTimer.unavailable) {
    return static_cast<double>(platform::Current().clock().MachineNanos() - waitStartNanos_) / 1e9;
  }
  return waitTimer.RunningSeconds();
}

void AtapiDevice::ClearUnitAttention() {
  // Each TEST UNIT READY consumes one pending unit attention. A command that could not be
  // issued leaves the previous sense in place, which must not keep the loop going.
  for (int sent = 1; sent <= kMaxUnitAttentions; ++sent) {
    if (TestUnitReady() || !TransportReady() || !SenseKeyIs(kSenseUnitAttention)) return;
  }
}

bool AtapiDevice::WaitReady(std::int32_t limitSeconds) {
  if (!TransportReady()) return false;  // nothing can be asked: the sense would be stale
  if (limitSeconds > 0) StartWait();
  bool timedOut = false;
  for (;;) {
    TestUnitReady();
    if (!SenseIs(kSenseNotReady, kAscNotReady) && !SenseKeyIs(kSenseUnitAttention)) break;
    if (limitSeconds > 0 && WaitedSeconds() >= limitSeconds) {
      timedOut = true;
      break;
    }
    platform::Current().clock().Sleep(300);
  }
  TestUnitReady();
  if (limitSeconds > 0) waitTimer.Stop();
  return !timedOut;
}

bool AtapiDevice::IsMediumAbsent() {
  WaitReady(30);
  return TransportReady() && SenseIs(kSenseNotReady, kAscMediumNotPresent);
}

bool AtapiDevice::IsTrayOpen() {
  return GetEventStatus(1, 0x10, 8, 0) && (inBuffer[5] & 0x01) != 0;
}

std::uint8_t AtapiDevice::BackgroundFormatStatus() {
  if (!ReadDiscInformation(256, 0)) return 4;
  return inBuffer[7] & 0x03;
}

void AtapiDevice::DelayPumping(double seconds) {
  StartWait();
  for (;;) {
    const double waited = WaitedSeconds();
    if (!(waited < seconds)) break;
    // Sleep until a message arrives for this thread or the time is up, then run what came.
    const double remainingNanos = (seconds - waited) * 1e9;
    ui::App().WaitMessage(remainingNanos < 1e18 ? static_cast<std::int64_t>(remainingNanos) + 1
                                                : std::int64_t{1000000000000000000});
    ui::App().ProcessMessages();
  }
  waitTimer.Stop();
}
