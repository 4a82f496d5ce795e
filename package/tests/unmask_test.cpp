// Removing the mask from an image.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>
#include <vector>

#include "package/package.h"

namespace {

std::vector<std::uint8_t> RandomBytes(std::size_t size, std::uint32_t seed) {
  std::mt19937 generator(seed);
  std::vector<std::uint8_t> bytes(size);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(generator());
  return bytes;
}

std::array<std::uint8_t, 1024> NonZeroTable(std::uint32_t seed) {
  std::mt19937 generator(seed);
  std::array<std::uint8_t, 1024> table{};
  for (auto& b : table) b = static_cast<std::uint8_t>(1 + generator() % 255);
  return table;
}

TEST(UnmaskImage, RestoresTheBytesAtTheTablePositions) {
  // Positions and values worked out by hand for a 65536-byte image (stride 64).
  std::array<std::uint8_t, 1024> table{};
  struct Case {
    int i;
    std::uint8_t tableByte;
    std::size_t position;  // 64 * i + (tableByte & 0x3F)
    std::uint8_t value;    // XOR of a zero byte: the mask byte when (i + 1) % 7 is 1 or 3
  };
  const Case cases[] = {
      {0, 0xC5, 5, 0x34},   {1, 0x3F, 127, 0x3F}, {2, 0x40, 128, 0x34},
      {6, 0x81, 385, 0x81}, {7, 0x02, 450, 0x34}, {1023, 0xFF, 65535, 0xFF},
  };
  for (const Case& c : cases) table[c.i] = c.tableByte;
  // Only the low 8 bits of the mask byte count: 0x1234 and -204 both give 0x34.
  for (std::int32_t maskByte : {0x1234, -204}) {
    std::vector<std::uint8_t> image(65536, 0);
    UnmaskImage(image.data(), static_cast<std::int32_t>(image.size()), table.data(), maskByte);
    for (const Case& c : cases) {
      EXPECT_EQ(image[c.position], c.value) << "i=" << c.i << " mask byte " << maskByte;
    }
  }
}

TEST(UnmaskImage, ChangesOneByteInEachStretchOfAMebibyteImage) {
  const std::vector<std::uint8_t> original = RandomBytes(1048576, 1);
  const auto table = NonZeroTable(2);
  std::vector<std::uint8_t> image = original;
  UnmaskImage(image.data(), 1048576, table.data(), 0xA5);
  for (std::size_t stretch = 0; stretch < 1024; ++stretch) {
    int changed = 0;
    for (std::size_t offset = 0; offset < 1024; ++offset) {
      const std::size_t p = stretch * 1024 + offset;
      if (image[p] != original[p]) {
        ++changed;
        EXPECT_LT(offset, 64u) << "stretch " << stretch;
      }
    }
    EXPECT_EQ(changed, 1) << "stretch " << stretch;
  }
  // Masking and unmasking are the same transform: applying it again restores the image.
  UnmaskImage(image.data(), 1048576, table.data(), 0xA5);
  EXPECT_EQ(image, original);
}

TEST(UnmaskImage, ZeroTableAndZeroMaskByteChangeNothing) {
  const std::vector<std::uint8_t> original = RandomBytes(1048576, 3);
  std::vector<std::uint8_t> image = original;
  const std::array<std::uint8_t, 1024> zero{};
  UnmaskImage(image.data(), 1048576, zero.data(), 0);
  EXPECT_EQ(image, original);
}

TEST(UnmaskImage, ShortImagesAreNeverWrittenBeyondTheirEnd) {
  // Each image sits in an exact-size allocation followed by a guard stretch; with all table
  // bytes at 63 most positions of a short image would fall past its end.
  std::array<std::uint8_t, 1024> table{};
  table.fill(0xFF);
  for (std::int32_t size : {0, 1, 63, 1000, 1024, 4096, 63488, 65534}) {
    std::vector<std::uint8_t> memory(static_cast<std::size_t>(size) + 256, 0xEE);
    std::vector<std::uint8_t> original(memory.begin(), memory.begin() + size);
    UnmaskImage(memory.data(), size, table.data(), 0x5A);
    for (std::size_t p = static_cast<std::size_t>(size); p < memory.size(); ++p) {
      ASSERT_EQ(memory[p], 0xEE) << "size " << size << " wrote at " << p;
    }
    UnmaskImage(memory.data(), size, table.data(), 0x5A);
    EXPECT_TRUE(std::equal(original.begin(), original.end(), memory.begin())) << size;
  }
  // A null image or table is left alone.
  UnmaskImage(nullptr, 65536, table.data(), 1);
  std::uint8_t one = 7;
  UnmaskImage(&one, 1, nullptr, 1);
  EXPECT_EQ(one, 7);
}

}  // namespace
