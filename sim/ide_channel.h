// The IDE channels of the port-I/O path: four channels at the port table's base ports, each with
// a place for device 0 and device 1. A place is empty or holds one of the machine's optical
// drives (the same Drive object that may also have a drive letter) with its flash chip.
//
// What a device at a place does for the port-I/O driver:
// - identification: a device select restarts it; the device answers "done" with its INQUIRY
//   data after `identifyCalls` status polls; an empty place never answers;
// - IDENTIFY PACKET DEVICE data with the multiword DMA (word 63) and Ultra DMA (word 88) modes,
//   supported in the low byte and selected in the high byte; SET FEATURES set transfer mode
//   changes the selection;
// - flash access, which must be started before the chip answers;
// - device reset: the power-on transfer mode comes back, flash access ends, and the drive runs
//   the firmware now in its chip (the revision it reports, on both paths, comes from there).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "sim/drive.h"
#include "sim/flash_chip.h"

namespace sim {

inline constexpr int kIdeChannels = 4;
inline constexpr int kIdeSlots = 8;  // slot = 2 x channel + device

struct DmaConfig {
  // Bit n = mode n; the low and high bytes of IDENTIFY words 63 and 88 at power-on.
  std::uint8_t mwdmaSupported = 0x07;
  std::uint8_t mwdmaSelected = 0x00;
  std::uint8_t udmaSupported = 0x1F;
  std::uint8_t udmaSelected = 0x04;
};

struct IdeDeviceConfig {
  std::size_t drive = 0;  // index of the optical drive in the machine's drive list
  int slot = 0;
  std::uint32_t identifyCalls = 1;  // status polls after a device select until done (at least 1)
  DmaConfig dma;
  FlashChipConfig chip;
};

class IdeDevice {
 public:
  // The chip's default contents carry the drive's configured revision.
  IdeDevice(IdeDeviceConfig config, Drive& drive);
  IdeDevice(const IdeDevice&) = delete;
  IdeDevice& operator=(const IdeDevice&) = delete;

  const IdeDeviceConfig& config() const { return config_; }
  Drive& drive() { return drive_; }
  FlashChip& chip() { return chip_; }
  const FlashChip& chip() const { return chip_; }

  // False while the device does not answer at all (as an empty place).
  bool Answering() const;
  void SetAnswering(bool answering);

  // Device select: restarts identification. False when the device does not answer.
  bool Select();
  // One identification status poll: true once done, with the INQUIRY data in `reply`.
  bool IdentifyStatus(std::uint8_t reply[512]);
  // IDENTIFY PACKET DEVICE data, 256 words, low byte first. False when not answering.
  bool IdentifyData(std::uint8_t data[512]) const;
  // SET FEATURES, set transfer mode: 0x20 | n multiword DMA n, 0x40 | n Ultra DMA n (each only
  // when supported; it replaces the other DMA selection), 0x00..0x0F PIO (no DMA change).
  bool SetTransferMode(std::uint8_t value);
  void Reset();

  bool StartFlashAccess();
  bool FlashAccess() const;

  // ---- Inspection ----
  std::uint8_t MwdmaSelected() const;
  std::uint8_t UdmaSelected() const;
  int Resets() const;

 private:
  const IdeDeviceConfig config_;
  Drive& drive_;
  FlashChip chip_;
  mutable std::mutex mutex_;
  bool answering_ = true;
  std::uint32_t pollsLeft_;
  std::uint8_t mwdmaSelected_;
  std::uint8_t udmaSelected_;
  bool flashAccess_ = false;
  int resets_ = 0;
};

// One channel: its base port and the devices at its two places (null: empty). The device
// select byte picks device 0 (bit 4 clear, 0xA0) or device 1 (bit 4 set, 0xB0).
struct IdeChannel {
  std::uint16_t basePort = 0;
  IdeDevice* devices[2] = {nullptr, nullptr};
  IdeDevice* At(std::uint8_t deviceSelect) const { return devices[(deviceSelect >> 4) & 1]; }
};

}  // namespace sim
