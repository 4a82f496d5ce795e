// The port-I/O path's constant data: the chip catalogue checked as data, the port table, and
// the driver images telling a whole deployed file from a damaged one.
#include <cstring>
#include <set>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "data/driver_images.h"
#include "data/mtk_tables.h"

namespace {

// Walks the whole catalogue and checks each entry alone, then the totals per size, then the entry
// that stands for an unmatched chip.
TEST(FlashChipCatalogue, HoldsItsSeventyEntriesWithTheirSizesAndTypes) {
  static_assert(data::kFlashChipCount == 70);
  // One counter per size, from 1048576 down to 65536, in the order of the expected list below.
  // Those counts add up to 1 + 17 + 21 + 23 + 8 = 70, so the unknown entry is included in the
  // 524288 group.
  std::size_t sizes[5] = {};
  for (const data::FlashChip& c : data::kFlashChips) {
    ASSERT_NE(c.label, nullptr);
    EXPECT_TRUE(c.type == data::kChipPageWrite || c.type == data::kChipByteProgram) << c.label;
    switch (c.size) {
      case 1048576:
        ++sizes[0];
        break;
      case 524288:
        ++sizes[1];
        break;
      case 262144:
        ++sizes[2];
        break;
      case 131072:
        ++sizes[3];
        break;
      case 65536:
        ++sizes[4];
        break;
      default:
        // A size outside the five is reported with its label and counted nowhere, so the totals
        // below fail as well.
        ADD_FAILURE() << c.label << " has size " << c.size;
    }
  }
  // One 8-Mbit chip, sixteen 4-Mbit ones plus the unknown entry, 21, 23 and 8.
  EXPECT_EQ(std::vector<std::size_t>(sizes, sizes + 5),
            (std::vector<std::size_t>{1, 17, 21, 23, 8}));
  const data::FlashChip& unknown = data::kFlashChips[data::kUnknownChip];
  EXPECT_EQ(unknown.maker, 0xFF);
  EXPECT_EQ(unknown.device, 0xFF);
  EXPECT_EQ(unknown.type, data::kChipPageWrite);
  EXPECT_EQ(unknown.size, 524288u);
  EXPECT_STREQ(unknown.label, "Unknown Flash Memory");
}

// The lookup returns the first match, so a repeated code pair hides its later entry. A newly added
// duplicate changes the shared list and fails here.
TEST(FlashChipCatalogue, OnlyTheKnownPairSharesItsCodesAndTheFirstWins) {
  std::set<std::pair<int, int>> seen;
  std::vector<std::pair<int, int>> shared;
  // Stops before the unknown entry, which is not part of the searched range.
  for (int i = 0; i < data::kUnknownChip; ++i) {
    auto codes = std::make_pair(int{data::kFlashChips[i].maker}, int{data::kFlashChips[i].device});
    // The insert reports false when the pair was already there, so a pair is listed once for each
    // repeat.
    if (!seen.insert(codes).second) shared.push_back(codes);
  }
  EXPECT_EQ(shared, (std::vector<std::pair<int, int>>{{0x7F, 0xAF}}));
  struct Case {
    std::uint8_t maker, device;
    int entry;
  };
  // Covers the shared pair, both ends of the searched range (0 and 68), an entry between them, and
  // two pairs that must fall through to 69.
  const Case cases[] = {{0x7F, 0xAF, 8},  {0xBF, 0xD8, 0},  {0xDA, 0xC8, 68},
                        {0xDA, 0x46, 16}, {0xFF, 0xFF, 69}, {0x00, 0x00, 69}};
  for (const Case& c : cases) EXPECT_EQ(data::FindFlashChip(c.maker, c.device), c.entry);
  EXPECT_EQ(data::kFlashChips[data::FindFlashChip(0x7F, 0xAF)].size, 524288u);
}

TEST(PortTable, SlotsRunChannelByChannelDeviceZeroFirst) {
  const std::uint16_t ports[] = {0x1F0, 0x170, 0x1E8, 0x168};
  for (int s = 0; s < data::kSlotCount; ++s) {
    // Slot 5, for example, is channel 5 / 2 = 2 at 0x1E8 and device 5 % 2 = 1 with select byte
    // 0xB0.
    EXPECT_EQ(data::kPortTable[s].basePort, ports[s / 2]) << s;
    EXPECT_EQ(data::kPortTable[s].deviceSelect, s % 2 == 0 ? 0xA0 : 0xB0) << s;
  }
}

TEST(DriverImages, HaveTheirSizesAndTellAWholeFileFromADamagedOne) {
  struct Case {
    data::DriverFamily family;
    std::size_t size;
    const char* name;
  };
  const Case cases[] = {{data::DriverFamily::kNt, 17536, "MTK.SYS"},
                        {data::DriverFamily::k9x, 23692, "MTKVXD.VXD"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto image = data::DriverImage(c.family);
    // A wrong size ends the test here, before the fixed offsets below are read.
    ASSERT_EQ(image.size(), c.size);
    // The image starts with an 8-byte tag, followed at offset 8 by the zero-terminated driver
    // name.
    EXPECT_EQ(std::memcmp(image.data(), "ZPHYRDRV", 8), 0);
    EXPECT_STREQ(reinterpret_cast<const char*>(image.data() + 8), c.name);
    EXPECT_TRUE(data::IsWholeDriverImage(image, c.family));
    data::DriverFamily other =
        c.family == data::DriverFamily::kNt ? data::DriverFamily::k9x : data::DriverFamily::kNt;
    EXPECT_FALSE(data::IsWholeDriverImage(image, other)) << "the other family's file";
    EXPECT_FALSE(data::IsWholeDriverImage(image.first(c.size - 1), c.family)) << "truncated";
    std::vector<std::uint8_t> flipped(image.begin(), image.end());
    // Changes a byte in the middle, 8768 of 17536 for the first case, so size, tag and name still
    // match and only a check of the content can notice.
    flipped[c.size / 2] ^= 0x01;
    EXPECT_FALSE(data::IsWholeDriverImage(flipped, c.family)) << "one bit changed";
    std::vector<std::uint8_t> longer(image.begin(), image.end());
    longer.push_back(0);
    EXPECT_FALSE(data::IsWholeDriverImage(longer, c.family)) << "with a byte appended";
  }
}

}  // namespace
