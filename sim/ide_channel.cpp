// A device at an IDE place.
#include "sim/ide_channel.h"

#include <algorithm>
#include <cstring>

namespace sim {
namespace {

// An ATA identification string: two characters per word, the first in the high byte.
void PutAtaString(std::uint8_t* words, const std::string& text, std::size_t characters) {
  for (std::size_t i = 0; i < characters; ++i) {
    // Texts shorter than the field are filled with spaces. The index is XORed with 1 because words
    // are stored low byte first: "AB" puts 'B' at offset 0 and 'A' at offset 1. The character
    // count must therefore be even.
    const char c = i < text.size() ? text[i] : ' ';
    words[i ^ 1] = static_cast<std::uint8_t>(c);
  }
}

void PutWord(std::uint8_t* data, std::size_t word, std::uint16_t value) {
  data[2 * word] = static_cast<std::uint8_t>(value);
  data[2 * word + 1] = static_cast<std::uint8_t>(value >> 8);
}

}  // namespace

// chip_ is built from config_, which works because config_ is declared first in the class; keep
// that order.
IdeDevice::IdeDevice(IdeDeviceConfig config, Drive& drive)
    : config_(std::move(config)),
      drive_(drive),
      chip_(config_.chip, drive.config().revision),
      pollsLeft_(std::max<std::uint32_t>(config_.identifyCalls, 1)),
      mwdmaSelected_(config_.dma.mwdmaSelected),
      udmaSelected_(config_.dma.udmaSelected) {}

bool IdeDevice::Answering() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return answering_;
}

void IdeDevice::SetAnswering(bool answering) {
  std::lock_guard<std::mutex> lock(mutex_);
  answering_ = answering;
}

bool IdeDevice::Select() {
  std::lock_guard<std::mutex> lock(mutex_);
  pollsLeft_ = std::max<std::uint32_t>(config_.identifyCalls, 1);
  return answering_;
}

bool IdeDevice::IdentifyStatus(std::uint8_t reply[512]) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!answering_) return false;
    // With identifyCalls 3 the counter goes 3, 2, 1 over two "not done" polls, and the third poll
    // succeeds.
    if (pollsLeft_ > 1) {
      --pollsLeft_;
      return false;
    }
    pollsLeft_ = 1;  // stays done until the next select
  }
  // The lock is released before the drive is called, so no drive code runs under mutex_.
  const std::vector<std::uint8_t> inquiry = drive_.InquiryData();
  std::memset(reply, 0, 512);
  std::memcpy(reply, inquiry.data(), std::min<std::size_t>(inquiry.size(), 512));
  return true;
}

bool IdeDevice::IdentifyData(std::uint8_t data[512]) const {
  // Both selections are copied under one lock, so the data cannot mix the states before and after
  // a SetTransferMode.
  std::uint8_t mwdma = 0;
  std::uint8_t udma = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!answering_) return false;
    mwdma = mwdmaSelected_;
    udma = udmaSelected_;
  }
  const DriveConfig& drive = drive_.config();
  std::memset(data, 0, 512);
  PutWord(data, 0, 0x85C0);  // ATAPI, CD/DVD device, removable, DRQ within 50 us
  PutAtaString(data + 2 * 23, drive_.Revision(), 8);
  PutAtaString(data + 2 * 27, drive.vendor + drive.product, 40);
  PutWord(data, 49, 0x0300);  // LBA and DMA supported
  PutWord(data, 53, 0x0006);  // words 64..70 and 88 valid
  PutWord(data, 63, static_cast<std::uint16_t>(mwdma << 8 | config_.dma.mwdmaSupported));
  PutWord(data, 64, 0x0003);  // PIO modes 3 and 4
  // With the default configuration this is 04h << 8 | 1Fh = 041Fh: modes 0 to 4 supported, mode 2
  // selected.
  PutWord(data, 88, static_cast<std::uint16_t>(udma << 8 | config_.dma.udmaSupported));
  return true;
}

bool IdeDevice::SetTransferMode(std::uint8_t value) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!answering_) return false;
  // The low three bits are the mode and the rest the kind: 42h gives kind 40h, mode 2 and bit 04h.
  // A refused mode leaves both selections as they were.
  const std::uint8_t mode = value & 7;
  const std::uint8_t bit = static_cast<std::uint8_t>(1u << mode);
  switch (value & 0xF8) {
    case 0x00:
    case 0x08:
      return true;  // a PIO mode: the DMA selection stays
    case 0x20:
      if ((config_.dma.mwdmaSupported & bit) == 0) return false;
      mwdmaSelected_ = bit;
      udmaSelected_ = 0;
      return true;
    case 0x40:
      if ((config_.dma.udmaSupported & bit) == 0) return false;
      udmaSelected_ = bit;
      mwdmaSelected_ = 0;
      return true;
    default:
      return false;
  }
}

void IdeDevice::Reset() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    mwdmaSelected_ = config_.dma.mwdmaSelected;
    udmaSelected_ = config_.dma.udmaSelected;
    flashAccess_ = false;
    pollsLeft_ = std::max<std::uint32_t>(config_.identifyCalls, 1);
    ++resets_;
  }
  // Runs after mutex_ is released. The revision is read from the chip at this moment, so newly
  // programmed firmware shows up in the drive only through a reset.
  drive_.ResetWithFirmware(chip_.FirmwareRevision());
}

bool IdeDevice::StartFlashAccess() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (answering_) flashAccess_ = true;
  return answering_;
}

bool IdeDevice::FlashAccess() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // A device that stops answering hides its flash access but keeps the flag; Reset is what clears
  // it.
  return answering_ && flashAccess_;
}

std::uint8_t IdeDevice::MwdmaSelected() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return mwdmaSelected_;
}

std::uint8_t IdeDevice::UdmaSelected() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return udmaSelected_;
}

int IdeDevice::Resets() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return resets_;
}

}  // namespace sim
