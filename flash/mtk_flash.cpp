// The port-I/O engine's flash sequence: CD-ROM devices off line, the SiS controller's timing
// set for the drive, the flash chip identified, erased when it needs it and programmed page by
// page with a read-back of every byte, then every controller and drive setting restored.
#include <functional>

#include "data/mtk_tables.h"
#include "flash/mtk_driver.h"
#include "platform/machine.h"

namespace {

constexpr std::uint32_t kSisVendor = 0x1039;
constexpr std::uint32_t kSis5513 = 0x55131039;  // vendor 1039h, device 5513h
constexpr std::uint32_t kHostBridge = platform::mtk::PciAddress(0, 0, 0, 0);

// Calls `attempt` until it succeeds, up to `calls` times, `pauseMs` of machine time apart.
bool Retry(int calls, std::uint32_t pauseMs, const std::function<bool()>& attempt) {
  for (int call = 1; call <= calls; ++call) {
    if (attempt()) return true;
    if (call < calls) platform::Current().clock().Sleep(pauseMs);
  }
  return false;
}

// Number of the highest set bit of a non-zero byte.
std::uint8_t HighestBit(std::uint8_t value) {
  std::uint8_t bit = 0;
  for (std::uint8_t b = 0; b < 8; ++b)
    if ((value & (1u << b)) != 0) bit = b;
  return bit;
}

}  // namespace

void MtkDriver::Message(const char* text) {
  if (onMessage != nullptr) onMessage(text);
}

std::uint8_t MtkDriver::ImageByte(std::int32_t address) const {
  return image[address / kImagePageSize][address % kImagePageSize];
}

void MtkDriver::SetParameter(const MTKFLASH_PARAMETER& parameter) {
  writeMode = parameter.write != 0 ? 2 : 1;
  imageSize = parameter.imageSize;
  dumpFileName = parameter.dumpFileName != nullptr ? parameter.dumpFileName : "";
  // Page k starts at image + k x 32768; pages beyond the image stay empty.
  for (int k = 0; k < kImagePages; ++k) {
    const bool inside = parameter.image != nullptr && k * kImagePageSize < imageSize;
    image[k] = inside ? parameter.image + k * kImagePageSize : nullptr;
  }
  preserve = parameter.preserve;
  preserveStart = parameter.preserveStart;
  preserveLength = parameter.preserveLength;
  onProgress = parameter.onProgress;
  onMessage = parameter.onMessage;
}

void MtkDriver::RunFlash() {
  flashResult = kFlashOk;

  Message("Stop CDROM ...");
  if (isNT != 0) {
    FindCdromDevices();
    StopCdromDevices();
  } else {
    StopCdrom();
  }
  Message("DetectSiSChip ...");
  DetectSiSChip();
  Message("RecordPCIData ...");
  RecordPCIData();
  Message("SetSiSTimming ...");
  SetSiSTimming();
  platform::Current().clock().Sleep(1000);
  Message("UpdateMessage ...");
  UpdateMessage();
  Message("GetDMAMode ...");
  GetDMAModeStep();
  Message("WriteCmd ...");
  flashResult = WriteCmd();

  // Whatever the write returned, the controller and the drive are put back as they were.
  Message("RestorePCIData ...");
  RestorePCIData();
  Message("ResetDevice ...");
  ResetDeviceStep();
  platform::Current().clock().Sleep(3000);
  Message("SetDMAMode ...");
  SetDMAModeStep();
  platform::Current().clock().Sleep(1000);
  DetectDrives();
  if (isNT != 0) {
    StartCdromDevices();
  } else {
    RestartCdrom();
  }
}

void MtkDriver::DetectSiSChip() {
  sisFound = 0;
  if ((ReadPciConfig(kHostBridge) & 0xFFFF) != kSisVendor) return;
  for (std::uint32_t device = 0; device < 32; ++device) {
    const std::uint32_t address = platform::mtk::PciAddress(0, device, 1, 0);
    if (ReadPciConfig(address) == kSis5513) {
      sisFound = 1;
      sisAddress = address;
      return;
    }
  }
}

void MtkDriver::RecordPCIData() {
  if (sisFound == 0) return;
  savedTiming40 = ReadPciConfig(sisAddress + 0x40);
  savedTiming44 = ReadPciConfig(sisAddress + 0x44);
}

void MtkDriver::SetSiSTimming() {
  if (sisFound == 0) return;
  std::uint32_t reg = 0;
  std::uint32_t saved = 0;
  if (portBase == 0x1F0) {
    reg = 0x40;
    saved = savedTiming40;
  } else if (portBase == 0x170) {
    reg = 0x44;
    saved = savedTiming44;
  } else {
    return;  // the other channels have no timing register here
  }
  const std::uint32_t value = deviceSelect == 0xA0 ? (saved & 0xFFFF0000u) | 0x00000503u
                                                   : (saved & 0x0000FFFFu) | 0x05030000u;
  WritePciConfig(sisAddress + reg, value);
}

void MtkDriver::RestorePCIData() {
  if (sisFound == 0) return;
  WritePciConfig(sisAddress + 0x40, savedTiming40);
  WritePciConfig(sisAddress + 0x44, savedTiming44);
}

void MtkDriver::UpdateMessage() {
  const int slot = currentIndex;
  Retry(1001, 50, [&] { return SelectDrive(slot); });
}

void MtkDriver::GetDMAModeStep() {
  std::uint8_t data[512] = {};
  if (!Retry(129, 50, [&] { return GetDMAMode(data); })) return;
  mwdmaValid = 0;
  mwdmaMode = 0;
  udmaValid = 0;
  udmaMode = 0;
  if (data[platform::mtk::kIdentifyMwdmaSelected] != 0) {
    mwdmaValid = 1;
    mwdmaMode = HighestBit(data[platform::mtk::kIdentifyMwdmaSelected]);
  }
  if (data[platform::mtk::kIdentifyUdmaSelected] != 0) {
    udmaValid = 1;
    udmaMode = HighestBit(data[platform::mtk::kIdentifyUdmaSelected]);
  }
}

void MtkDriver::ResetDeviceStep() {
  Retry(17, 50, [&] { return ResetDevice(); });
}

void MtkDriver::SetDMAModeStep() {
  if (mwdmaValid == 0 && udmaValid == 0) return;
  const std::uint8_t mode = mwdmaValid != 0 ? static_cast<std::uint8_t>(0x20 | mwdmaMode)
                                            : static_cast<std::uint8_t>(0x40 | udmaMode);
  Retry(10001, 500, [&] { return SetDMAMode(mode); });
}

bool MtkDriver::IdentifyChip() {
  alternateIdentify = 0;
  std::uint32_t mode = 0;
  for (;;) {
    std::uint8_t maker = 0, device = 0;
    if (!Retry(1001, 50, [&] { return ReadChipId(mode, &maker, &device); })) return false;
    chipIndex = static_cast<std::uint8_t>(data::FindFlashChip(maker, device));
    chipType = data::kFlashChips[chipIndex].type;
    if (chipIndex != data::kUnknownChip) return true;
    if (alternateIdentify != 0) return false;
    alternateIdentify = 1;
    mode = 1;
  }
}

std::uint8_t MtkDriver::WriteCmd() {
  // Reading the chip into a file and keeping a chip range are never asked for by this
  // program: they are refused rather than half done.
  if (writeMode != 2 || preserve != 0) return kNotStarted;
  // An image of broken pages, or larger than the engine's 32 image pages, is refused before
  // the chip is touched.
  if (imageSize <= 0 || imageSize > kMaxImageSize ||
      imageSize % static_cast<std::int32_t>(platform::mtk::kPageSize) != 0 || image[0] == nullptr) {
    return kImageRefused;
  }
  if (!Retry(17, 50, [&] { return StartFlashAccess(); })) return kNotStarted;
  if (!IdentifyChip()) return kUnknownChip;
  // On a smaller chip the addresses wrap: the end of the image would overwrite its start while
  // every page still verified. Nothing is erased or programmed then.
  if (static_cast<std::uint32_t>(imageSize) > data::kFlashChips[chipIndex].size) {
    return kImageRefused;
  }
  if (chipType == data::kChipByteProgram && !Retry(1001, 100, [&] { return EraseChip(); })) {
    return kEraseFailed;
  }
  if (onProgress != nullptr) onProgress(0);
  Message("Updating ...");
  for (std::int32_t a = 0; a < imageSize; a += platform::mtk::kPageSize) {
    const std::uint8_t result = ProgramAndVerifyPage(a);
    if (result != kFlashOk) return result;
    if (onProgress != nullptr) {
      onProgress(static_cast<int>((static_cast<std::int64_t>(a) + platform::mtk::kPageSize) * 100 /
                                  imageSize));
    }
  }
  return kFlashOk;
}

bool MtkDriver::ReadChipByteRetried(std::uint32_t address, std::uint8_t* value) {
  return Retry(1001, 50, [&] { return ReadChipByte(address, value); });
}

std::uint8_t MtkDriver::ProgramAndVerifyPage(std::int32_t address) {
  std::uint8_t page[platform::mtk::kPageSize];
  for (std::uint32_t i = 0; i < platform::mtk::kPageSize; ++i) {
    page[i] = ImageByte(address + static_cast<std::int32_t>(i));
  }
  std::uint8_t result = kFlashOk;
  for (int attempt = 1; attempt <= 6; ++attempt) {
    if (!Retry(1001, 500,
               [&] { return ProgramPage(chipType, static_cast<std::uint32_t>(address), page); })) {
      result = kProgramFailed;
      continue;
    }
    result = kFlashOk;
    for (std::uint32_t i = 0; i < platform::mtk::kPageSize && result == kFlashOk; ++i) {
      const std::uint32_t at = static_cast<std::uint32_t>(address) + i;
      std::uint8_t read = 0;
      if (!ReadChipByteRetried(at, &read)) {
        result = kVerifyFailed;
      } else if (read != page[i]) {
        // One re-read: a difference that is gone on the second read passes.
        if (!ReadChipByteRetried(at, &read) || read != page[i]) result = kVerifyFailed;
      }
    }
    if (result == kFlashOk) return kFlashOk;
  }
  return result;
}
