// The boot-code profile table and the boot-code images.
//
// The images here are deterministic filler of the exact lengths and layout: every byte follows
// from its image's group number and its position, so each image differs from every other and
// a byte sent from the wrong place shows. A build for real drives replaces kBootCodeImages with
// the drive maker's boot code, laid out the same way; the table stays as it is.
#include "data/boot_profiles.h"

#include <array>

namespace {

constexpr BootProfileEntry Entry(std::uint8_t i0, std::uint8_t i1, std::uint8_t i2, std::uint8_t i3,
                                 std::uint16_t length, std::uint32_t group) {
  return BootProfileEntry{
      {i0, i1, i2, i3},
      {static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length & 0xFF)},
      group};
}

}  // namespace

// Declared extern in the header, so both keep external linkage.
constexpr std::array<BootProfileEntry, kBootProfileCount> kBootProfiles = {{
    Entry(0xDA, 0xC8, 0x00, 0x00, 314, 0),    // 0
    Entry(0xBF, 0xB4, 0x00, 0x00, 452, 1),    // 1
    Entry(0xBF, 0xD6, 0x00, 0x01, 1280, 2),   // 2
    Entry(0xBF, 0xB6, 0x00, 0x01, 1280, 2),   // 3
    Entry(0x37, 0x8C, 0x00, 0x01, 1280, 3),   // 4
    Entry(0xBF, 0xD7, 0x00, 0x03, 998, 4),    // 5
    Entry(0x37, 0x0D, 0x00, 0x02, 796, 5),    // 6
    Entry(0xBF, 0xB6, 0x00, 0x02, 694, 6),    // 7
    Entry(0xBF, 0xD6, 0x00, 0x02, 694, 6),    // 8
    Entry(0xDA, 0xB5, 0x00, 0x02, 698, 7),    // 9
    Entry(0xDA, 0xB5, 0x00, 0x01, 1280, 8),   // 10
    Entry(0xBF, 0xD7, 0x00, 0x04, 854, 9),    // 11
    Entry(0xC2, 0xB6, 0x00, 0x03, 830, 10),   // 12
    Entry(0xDA, 0x46, 0x00, 0x03, 742, 11),   // 13
    Entry(0x37, 0xB5, 0x00, 0x03, 946, 12),   // 14
    Entry(0xC2, 0xB6, 0x00, 0x07, 798, 13),   // 15
    Entry(0xDA, 0x46, 0x00, 0x07, 710, 14),   // 16
    Entry(0x37, 0xB5, 0x00, 0x04, 942, 15),   // 17
    Entry(0x37, 0xB5, 0x00, 0x07, 802, 16),   // 18
    Entry(0x9D, 0x3E, 0x00, 0x04, 986, 17),   // 19
    Entry(0xDA, 0xB6, 0x00, 0x07, 754, 18),   // 20
    Entry(0x6A, 0xBF, 0x00, 0x09, 1106, 19),  // 21
    Entry(0xBF, 0x44, 0x00, 0x07, 970, 20),   // 22
    Entry(0xBF, 0xD8, 0x00, 0x05, 1234, 21),  // 23
    Entry(0x01, 0x37, 0x00, 0x05, 1234, 21),  // 24
    Entry(0xC2, 0x37, 0x00, 0x05, 1234, 21),  // 25
    Entry(0xC2, 0x38, 0x00, 0x05, 1234, 21),  // 26
    Entry(0xBF, 0xD8, 0x00, 0x06, 1078, 22),  // 27
    Entry(0x01, 0x37, 0x00, 0x06, 1122, 23),  // 28
    Entry(0xC2, 0x37, 0x00, 0x06, 1138, 24),  // 29
}};

namespace {

constexpr int LengthOf(const BootProfileEntry& entry) {
  return entry.length[0] << 8 | entry.length[1];
}

// Filler byte `i` of the image of `group`: a mix of both, so no two images share their bytes.
constexpr std::uint8_t FillerByte(std::uint32_t group, std::uint32_t i) {
  std::uint32_t x = (group + 1) * 0x9E3779B1u ^ (i * 0x85EBCA77u + 0x165667B1u);
  x ^= x >> 15;
  x *= 0x2C1B3C6Du;
  x ^= x >> 12;
  return static_cast<std::uint8_t>(x);
}

// The images back to back: an entry whose group differs from the preceding entry's starts a new
// image right after the previous one.
constexpr std::array<std::uint8_t, kBootCodeImagesSize> MakeImages() {
  std::array<std::uint8_t, kBootCodeImagesSize> images{};
  std::size_t at = 0;
  for (int k = 0; k < kBootProfileCount; ++k) {
    if (k > 0 && kBootProfiles[k].group == kBootProfiles[k - 1].group) continue;
    const int length = LengthOf(kBootProfiles[k]);
    for (int i = 0; i < length; ++i)
      images[at + i] = FillerByte(kBootProfiles[k].group, static_cast<std::uint32_t>(i));
    at += static_cast<std::size_t>(length);
  }
  return images;
}

// The distinct images fill the stored area exactly.
constexpr std::size_t StoredLength() {
  std::size_t total = 0;
  for (int k = 0; k < kBootProfileCount; ++k)
    if (k == 0 || kBootProfiles[k].group != kBootProfiles[k - 1].group)
      total += LengthOf(kBootProfiles[k]);
  return total;
}
static_assert(StoredLength() == kBootCodeImagesSize);

}  // namespace

constexpr std::array<std::uint8_t, kBootCodeImagesSize> kBootCodeImages = MakeImages();
