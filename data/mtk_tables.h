// Constant tables of the port-I/O path: the IDE port table (one entry per drive slot) and the
// flash chip catalogue.
#pragma once

#include <cstdint>

namespace data {

// Slot s = 2 x channel + device: the channel's command block base port and the device-select
// byte.
struct PortEntry {
  std::uint16_t basePort;
  std::uint8_t deviceSelect;
};
inline constexpr int kSlotCount = 8;
inline constexpr PortEntry kPortTable[kSlotCount] = {
    {0x1F0, 0xA0}, {0x1F0, 0xB0}, {0x170, 0xA0}, {0x170, 0xB0},
    {0x1E8, 0xA0}, {0x1E8, 0xB0}, {0x168, 0xA0}, {0x168, 0xB0},
};

// Chip types: a page-write chip replaces a 128-byte page when it is programmed; a
// byte-program chip can only clear bits and needs a chip erase first.
inline constexpr std::uint8_t kChipPageWrite = 0;
inline constexpr std::uint8_t kChipByteProgram = 1;

struct FlashChip {
  std::uint8_t maker;
  std::uint8_t device;
  std::uint8_t type;
  std::uint32_t size;
  const char* label;  // never shown
};

inline constexpr int kFlashChipCount = 70;
// Entries 0..68 are searched in order; entry 69 stands for a chip that matched none.
inline constexpr int kUnknownChip = 69;
extern const FlashChip kFlashChips[kFlashChipCount];

// The first entry of 0..68 with these codes, or kUnknownChip.
int FindFlashChip(std::uint8_t maker, std::uint8_t device);

}  // namespace data
