// Writing a firmware image into the current drive's flash with ATAPI commands: the vendor
// download in 4096-byte blocks, or WRITE BUFFER in 2048-byte chunks with read-back, preceded by
// the boot-code profile and followed by the activation command.
#include <cstring>

#include "data/boot_profiles.h"
#include "drive/atapi_device.h"

namespace {

constexpr std::int32_t kVendorBlockSize = 4096;
constexpr std::int32_t kChunkSize = 2048;
constexpr int kWriteAttempts = 3;

// WRITE BUFFER controls.
constexpr std::uint8_t kControlData = 0x00;
constexpr std::uint8_t kControlProfile = 0x7F;
constexpr std::uint8_t kControlActivate = 0x80;
constexpr std::uint8_t kControlActivateBootCode = 0xA0;

// Where the short-header profiles (entries 0 and 1) go in the drive's buffer.
constexpr std::uint32_t kShortProfileOffset = 0x80000;
// The part of outBuffer cleared before a profile is built.
constexpr std::uint32_t kProfileAreaSize = 32768;

constexpr std::int32_t kReadyLimitSeconds = 60;
constexpr double kActivationDelaySeconds = 3.0;

}  // namespace

bool AtapiDevice::FlashByVendorWrite(const std::uint8_t* image, std::int32_t size) {
  // An image without one whole block would write nothing and still end the download: refuse it
  // before the drive is touched.
  if (image == nullptr || size < kVendorBlockSize) return false;
  if (outBuffer == nullptr || outBufferSize < kVendorBlockSize + 2) return false;

  if (revision[0] != '0' && !DownloadBegin()) return false;

  // A remainder shorter than a block is not written.
  const std::int32_t blocks = size / kVendorBlockSize;
  bool written = false;
  for (int attempt = 0; attempt < kWriteAttempts && !written; ++attempt) {
    written = true;
    for (std::int32_t j = 0; j < blocks; ++j) {
      const std::uint32_t address = static_cast<std::uint32_t>(j) * kVendorBlockSize;
      std::memcpy(outBuffer, image + address, kVendorBlockSize);
      if (!DownloadBlock(address, kVendorBlockSize)) {
        written = false;  // the next attempt starts again at block 0
        break;
      }
    }
  }
  if (!written) return false;
  return DownloadEnd(static_cast<std::uint32_t>(size));
}

bool AtapiDevice::FlashByWriteBuffer(const std::uint8_t* image, std::int32_t size, bool bootCode) {
  SetTimeout(kDefaultTimeoutSeconds);
  WaitReady(kReadyLimitSeconds);
  StopUnit();
  // Without a profile the image is still written and activated.
  SendBootProfile();
  if (!WriteAndVerify(image, size)) return false;
  DelayPumping(kActivationDelaySeconds);
  return WriteBuffer(0, 0, bootCode ? kControlActivateBootCode : kControlActivate);
}

bool AtapiDevice::WriteAndVerify(const std::uint8_t* image, std::int32_t size) {
  // An image without one whole chunk would pass without a byte written and be activated.
  if (image == nullptr || size < kChunkSize) return false;
  if (outBuffer == nullptr || inBuffer == nullptr || outBufferSize < kChunkSize ||
      inBufferSize < kChunkSize)
    return false;

  // A remainder shorter than a chunk is neither written nor verified.
  const std::int32_t chunks = size / kChunkSize;
  for (int attempt = 0; attempt < kWriteAttempts; ++attempt) {
    bool passed = true;
    for (std::int32_t i = 0; i < chunks && passed; ++i) {
      const std::uint32_t offset = static_cast<std::uint32_t>(i) * kChunkSize;
      std::memset(inBuffer, 0, kChunkSize);
      std::memcpy(outBuffer, image + offset, kChunkSize);
      passed = WriteBuffer(offset, kChunkSize, kControlData) && ReadBuffer(offset, kChunkSize) &&
               std::memcmp(inBuffer, outBuffer, kChunkSize) == 0;
    }
    if (passed) return true;  // else the next attempt rewrites from chunk 0
  }
  return false;
}

bool AtapiDevice::SendBootProfile() {
  if (outBuffer == nullptr || outBufferSize < kProfileAreaSize || inBuffer == nullptr) return false;
  std::memset(outBuffer, 0, kProfileAreaSize);
  if (!ReadFlashId()) return false;

  const int k = FindBootProfile(inBuffer[0], inBuffer[1], inBuffer[2], inBuffer[3]);
  if (k < 0) return false;  // no profile for this flash: nothing is sent

  const BootProfileEntry& entry = kBootProfiles[static_cast<std::size_t>(k)];
  const bool shortHeader = k <= 1;
  const int header = shortHeader ? kBootProfileShortHeaderSize : kBootProfileHeaderSize;
  const int length = BootProfileLength(k);
  std::memcpy(outBuffer, &entry, static_cast<std::size_t>(header));
  std::memcpy(outBuffer + header, BootProfileImage(k), static_cast<std::size_t>(length));

  // An odd length gains one byte, which is 0 from the clearing above. Entries 2 to 4 count the
  // header inside their length, so their last 6 image bytes stay behind.
  const int even = length + (length & 1);
  const int transfer = (k >= 2 && k <= 4) ? even : even + header;
  if (shortHeader) {
    return WriteBuffer(kShortProfileOffset, static_cast<std::uint32_t>(transfer), kControlData);
  }
  return WriteBuffer(0, static_cast<std::uint32_t>(transfer), kControlProfile);
}

int AtapiDevice::FindBootProfile(std::uint8_t id0, std::uint8_t id1, std::uint8_t id2,
                                 std::uint8_t id3) {
  for (int k = 0; k < kBootProfileCount; ++k) {
    const std::uint8_t* identity = kBootProfiles[static_cast<std::size_t>(k)].identity;
    if (identity[0] == id0 && identity[1] == id1 && identity[2] == id2 && identity[3] == id3)
      return k;
  }
  return -1;
}

int AtapiDevice::BootProfileLength(int index) {
  if (index < 0 || index >= kBootProfileCount) return 0;
  const BootProfileEntry& entry = kBootProfiles[static_cast<std::size_t>(index)];
  return entry.length[0] << 8 | entry.length[1];
}

const std::uint8_t* AtapiDevice::BootProfileImage(int index) {
  if (index < 0 || index >= kBootProfileCount) return nullptr;
  // Each entry whose group differs from the preceding entry's starts right after the preceding
  // entry's image; an entry of the same group shares that image.
  std::size_t offset = 0;
  for (int j = 1; j <= index; ++j) {
    if (kBootProfiles[static_cast<std::size_t>(j)].group !=
        kBootProfiles[static_cast<std::size_t>(j - 1)].group)
      offset += static_cast<std::size_t>(BootProfileLength(j - 1));
  }
  return kBootCodeImages.data() + offset;
}
