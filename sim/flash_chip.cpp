// The simulated flash chip.
#include "sim/flash_chip.h"

#include <algorithm>
#include <cstring>

#include "data/sha256.h"
#include "sim/drive.h"

namespace sim {

// The contents hold at least one byte even for a configured size of 0, because Read and Program
// take addresses modulo the vector's size and a modulo by 0 is undefined.
FlashChip::FlashChip(FlashChipConfig config, const std::string& driveRevision)
    : config_(std::move(config)),
      contents_(std::max<std::uint32_t>(config_.size, 1), config_.fill) {
  // An unset revision falls back to the drive's, while one set to an empty string stays empty and
  // leaves the chip with nothing but fill bytes.
  std::string revision = config_.revision.value_or(driveRevision);
  if (!revision.empty() && contents_.size() >= kRevisionOffset + 4) {
    // Exactly 4 bytes are copied below, so a shorter revision is padded ("1A" becomes "1A" and two
    // spaces) and a longer one is cut.
    revision.resize(4, ' ');
    std::memcpy(contents_.data() + kRevisionMarkerOffset, "REV=", 4);
    std::memcpy(contents_.data() + kRevisionOffset, revision.data(), 4);
  }
}

// Needs no lock: config_ is const, and the contents are not touched.
std::pair<std::uint8_t, std::uint8_t> FlashChip::ReadId(std::uint32_t mode) const {
  const bool answers =
      mode == 1 || (mode == 0 && config_.identification == ChipIdentification::kNormal);
  if (!answers) return {0xFF, 0xFF};
  return {config_.maker, config_.device};
}

void FlashChip::Erase() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::fill(contents_.begin(), contents_.end(), 0xFF);
  ++erases_;
}

bool FlashChip::Program(std::uint32_t address, const std::uint8_t* data, std::size_t length,
                        ProgramSequence sequence) {
  const bool pageWrite = config_.type == 0;
  if (pageWrite != (sequence == ProgramSequence::kPageWrite)) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  const std::size_t size = contents_.size();
  for (std::size_t i = 0; i < length; ++i) {
    std::uint8_t& cell = contents_[(address + i) % size];
    // With F0h in the cell and 3Ch as data, a page-write chip ends up with 3Ch and a byte-program
    // chip with 30h.
    cell = pageWrite ? data[i] : static_cast<std::uint8_t>(cell & data[i]);
  }
  ++programs_;
  return true;
}

std::uint8_t FlashChip::Read(std::uint32_t address) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return contents_[address % contents_.size()];
}

void FlashChip::Read(std::uint32_t address, std::uint8_t* out, std::size_t length) const {
  // One lock spans the whole block, so a concurrent Erase or Program shows up either completely or
  // not at all.
  std::lock_guard<std::mutex> lock(mutex_);
  const std::size_t size = contents_.size();
  for (std::size_t i = 0; i < length; ++i) out[i] = contents_[(address + i) % size];
}

std::vector<std::uint8_t> FlashChip::Contents() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return contents_;
}

std::pair<std::size_t, std::string> FlashChip::ContentsDigest() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return {contents_.size(), digest::Sha256Hex(contents_)};
}

std::string FlashChip::FirmwareRevision() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Copies no more than the bytes up to the end of the revision field; a smaller chip hands over
  // what it has.
  const std::size_t n = std::min<std::size_t>(contents_.size(), kRevisionOffset + 4);
  return RevisionOfImage(std::vector<std::uint8_t>(contents_.begin(), contents_.begin() + n));
}

int FlashChip::Erases() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return erases_;
}

int FlashChip::Programs() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return programs_;
}

void FlashChip::SetContents(const std::vector<std::uint8_t>& contents) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::size_t n = std::min(contents.size(), contents_.size());
  std::copy(contents.begin(), contents.begin() + n, contents_.begin());
  std::fill(contents_.begin() + n, contents_.end(), 0xFF);
}

}  // namespace sim
