// The boot-code profiles a write-buffer flash sends ahead of the image: a table of 30 entries
// keyed by the flash identity a drive reports, and the 25 boot-code images they use, stored back
// to back.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

// One stored entry. Its first 6 bytes (identity, then length high and low byte) are also the
// header sent ahead of the image for entries 2 and up.
struct BootProfileEntry {
  std::uint8_t identity[4];  // flash identity bytes 0..3 as the drive reports them
  std::uint8_t length[2];    // length of the boot-code image in bytes, big-endian
  std::uint32_t group;       // stored image the entry uses; equal adjacent groups share one
};

static_assert(offsetof(BootProfileEntry, identity) == 0);
static_assert(offsetof(BootProfileEntry, length) == 4);
static_assert(offsetof(BootProfileEntry, group) == 8);
static_assert(sizeof(BootProfileEntry) == 12);

inline constexpr int kBootProfileCount = 30;
// Bytes of header stored in each entry and sent ahead of the image from entry 2 on.
inline constexpr int kBootProfileHeaderSize = 6;
// Entries 0 and 1 send only the 4 identity bytes as their header.
inline constexpr int kBootProfileShortHeaderSize = 4;

inline constexpr std::size_t kBootCodeImagesSize = 22804;

// Searched in this order; all 30 identities differ.
extern const std::array<BootProfileEntry, kBootProfileCount> kBootProfiles;

// The 25 boot-code images back to back, in the order of the first entry that uses each group.
extern const std::array<std::uint8_t, kBootCodeImagesSize> kBootCodeImages;
