// The boot profile table, the image layout, and the profile a drive receives for its flash
// identity.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>

#include "data/boot_profiles.h"
#include "flash/tests/flash_fixture.h"

namespace flash_test {
namespace {

// One expected row. The row's position is the profile index, and imageOffset counts bytes from the
// start of kBootCodeImages. Rows may share an image: entries 2 and 3 both start at 766, and
// entries 23 to 26 at 18232. Otherwise images follow one another, as in 314 + 452 = 766.
struct TabledEntry {
  std::array<std::uint8_t, 4> identity;
  int length;
  std::size_t imageOffset;
};

// Identity, length and image offset of every entry as tabled for the drive maker's data.
const TabledEntry kTabled[kBootProfileCount] = {
    {{0xDA, 0xC8, 0x00, 0x00}, 314, 0},      {{0xBF, 0xB4, 0x00, 0x00}, 452, 314},
    {{0xBF, 0xD6, 0x00, 0x01}, 1280, 766},   {{0xBF, 0xB6, 0x00, 0x01}, 1280, 766},
    {{0x37, 0x8C, 0x00, 0x01}, 1280, 2046},  {{0xBF, 0xD7, 0x00, 0x03}, 998, 3326},
    {{0x37, 0x0D, 0x00, 0x02}, 796, 4324},   {{0xBF, 0xB6, 0x00, 0x02}, 694, 5120},
    {{0xBF, 0xD6, 0x00, 0x02}, 694, 5120},   {{0xDA, 0xB5, 0x00, 0x02}, 698, 5814},
    {{0xDA, 0xB5, 0x00, 0x01}, 1280, 6512},  {{0xBF, 0xD7, 0x00, 0x04}, 854, 7792},
    {{0xC2, 0xB6, 0x00, 0x03}, 830, 8646},   {{0xDA, 0x46, 0x00, 0x03}, 742, 9476},
    {{0x37, 0xB5, 0x00, 0x03}, 946, 10218},  {{0xC2, 0xB6, 0x00, 0x07}, 798, 11164},
    {{0xDA, 0x46, 0x00, 0x07}, 710, 11962},  {{0x37, 0xB5, 0x00, 0x04}, 942, 12672},
    {{0x37, 0xB5, 0x00, 0x07}, 802, 13614},  {{0x9D, 0x3E, 0x00, 0x04}, 986, 14416},
    {{0xDA, 0xB6, 0x00, 0x07}, 754, 15402},  {{0x6A, 0xBF, 0x00, 0x09}, 1106, 16156},
    {{0xBF, 0x44, 0x00, 0x07}, 970, 17262},  {{0xBF, 0xD8, 0x00, 0x05}, 1234, 18232},
    {{0x01, 0x37, 0x00, 0x05}, 1234, 18232}, {{0xC2, 0x37, 0x00, 0x05}, 1234, 18232},
    {{0xC2, 0x38, 0x00, 0x05}, 1234, 18232}, {{0xBF, 0xD8, 0x00, 0x06}, 1078, 19466},
    {{0x01, 0x37, 0x00, 0x06}, 1122, 20544}, {{0xC2, 0x37, 0x00, 0x06}, 1138, 21666},
};

TEST(BootProfileTable, EveryEntryFindsItsLengthAndImage) {
  for (int k = 0; k < kBootProfileCount; ++k) {
    SCOPED_TRACE(k);
    const TabledEntry& t = kTabled[k];
    // Expecting k itself also proves the identities unique, since a duplicate row could not return
    // both indexes.
    EXPECT_EQ(
        AtapiDevice::FindBootProfile(t.identity[0], t.identity[1], t.identity[2], t.identity[3]),
        k);
    EXPECT_EQ(AtapiDevice::BootProfileLength(k), t.length);
    // This compares addresses, not contents, so the image must lie inside the shared array at the
    // tabled offset.
    EXPECT_EQ(AtapiDevice::BootProfileImage(k), kBootCodeImages.data() + t.imageOffset);
  }
  // The last image ends exactly at the end of the stored images.
  EXPECT_EQ(kTabled[29].imageOffset + 1138, kBootCodeImagesSize);
}

// Lookups that fail return -1, and passing that -1 on as an index yields length 0 and a null image
// instead of reading outside the table.
TEST(BootProfileTable, UnknownIdentitiesAndIndexesFindNothing) {
  EXPECT_EQ(AtapiDevice::FindBootProfile(0xAA, 0xBB, 0xCC, 0xDD), -1);
  EXPECT_EQ(AtapiDevice::FindBootProfile(0x00, 0x00, 0x00, 0x00), -1);
  // Three of four bytes equal is no match.
  EXPECT_EQ(AtapiDevice::FindBootProfile(0xBF, 0xD6, 0x00, 0x03), -1);
  // These are entry 2's bytes swapped within each pair, so a lookup that mixed up the byte order
  // would be caught.
  EXPECT_EQ(AtapiDevice::FindBootProfile(0xD6, 0xBF, 0x01, 0x00), -1);
  // The indexes cover both edges: -1 lies just below the table and 30 just past entry 29, the last
  // one.
  for (int index : {-1, 30, 1000}) {
    EXPECT_EQ(AtapiDevice::BootProfileLength(index), 0);
    EXPECT_EQ(AtapiDevice::BootProfileImage(index), nullptr);
  }
}

class SendBootProfileTest : public SimDriveTest {
 protected:
  // Starts a plain simulated drive that differs just in the flash identity it reports.
  void StartWithFlash(std::array<std::uint8_t, 4> identity) {
    sim::DriveConfig config = PlainDrive();
    config.flashId = identity;
    Start(config);
  }
};

// Checks both the buffer write's parameters and the exact bytes received, for entries from each
// layout: a 4-byte header for 0 and 1, a 6-byte header from 2 on.
TEST_F(SendBootProfileTest, TheDriveReceivesTheProfileOfItsFlash) {
  struct Case {
    int entry;
    std::uint32_t offset;
    std::uint8_t control;
    std::uint32_t transfer;
    std::size_t header;
  };
  // The transfer is normally header plus image: 314 + 4 = 318 for entry 0, 998 + 6 = 1004 for
  // entry 5. Entries 2 to 4 send 1280 in total, header included, so 1274 image bytes fit.
  const Case cases[] = {
      {0, 0x80000, 0x00, 318, 4}, {1, 0x80000, 0x00, 456, 4}, {2, 0, 0x7F, 1280, 6},
      {3, 0, 0x7F, 1280, 6},      {4, 0, 0x7F, 1280, 6},      {5, 0, 0x7F, 1004, 6},
      {10, 0, 0x7F, 1286, 6},     {24, 0, 0x7F, 1240, 6},     {29, 0, 0x7F, 1144, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    const TabledEntry& t = kTabled[c.entry];
    StartWithFlash(t.identity);

    ASSERT_TRUE(device_->SendBootProfile());

    // Comparing the whole list also proves that the profile goes out in a single write.
    EXPECT_EQ(BufferWrites(), (std::vector<BufferWrite>{{c.offset, c.transfer, c.control}}));
    // Header: the identity, then for entries 2 and up the length high and low byte; then the
    // image from its tabled offset, as far as the transfer reaches.
    std::vector<std::uint8_t> expected(t.identity.begin(), t.identity.end());
    // The length is the tabled one, even where less is sent: 1280 becomes 05 00 for entry 2, while
    // 998 becomes 03 E6 for entry 5.
    if (c.header == 6) {
      expected.push_back(static_cast<std::uint8_t>(t.length >> 8));
      expected.push_back(static_cast<std::uint8_t>(t.length & 0xFF));
    }
    const auto* image = kBootCodeImages.data() + t.imageOffset;
    expected.insert(expected.end(), image, image + (c.transfer - c.header));
    const sim::BootProfileRecord profile = drive_->BootProfile();
    EXPECT_TRUE(profile.received);
    EXPECT_EQ(profile.data, expected);
    // Each case needs a fresh drive, so the fixture is torn down by hand. The framework calls
    // TearDown again after the test, so it has to tolerate a repeat.
    TearDown();
  }
}

TEST_F(SendBootProfileTest, EntriesTwoToFourLeaveTheirLastSixImageBytesBehind) {
  // Entry 2 and entry 10 have the same length; only entry 10 sends its whole image.
  StartWithFlash(kTabled[2].identity);
  ASSERT_TRUE(device_->SendBootProfile());
  // The bytes are copied out because the next drive replaces this one before the comparison.
  const auto short_ = drive_->BootProfile().data;
  TearDown();
  StartWithFlash(kTabled[10].identity);
  ASSERT_TRUE(device_->SendBootProfile());
  const auto whole = drive_->BootProfile().data;

  ASSERT_EQ(short_.size(), 1280u);
  ASSERT_EQ(whole.size(), 1286u);
  const auto* image2 = kBootCodeImages.data() + kTabled[2].imageOffset;
  // Passing both end iterators makes the lengths count too: 1280 - 6 = 1274 bytes must match.
  EXPECT_TRUE(std::equal(short_.begin() + 6, short_.end(), image2, image2 + 1274));
  const auto* image10 = kBootCodeImages.data() + kTabled[10].imageOffset;
  EXPECT_TRUE(std::equal(whole.begin() + 6, whole.end(), image10, image10 + 1280));
}

TEST_F(SendBootProfileTest, NoProfileIsSentWithoutAKnownIdentity) {
  struct Case {
    const char* name;
    std::optional<std::array<std::uint8_t, 4>> flashId;
  };
  // The first identity differs from entries 2 and 8 in its last byte alone, so a near match must
  // still be refused. The second case configures no identity at all.
  for (const Case& c : {Case{"unknown", std::array<std::uint8_t, 4>{0xBF, 0xD6, 0x00, 0x09}},
                        Case{"all zero", std::nullopt}}) {
    SCOPED_TRACE(c.name);
    sim::DriveConfig config = PlainDrive();
    config.flashId = c.flashId;
    Start(config);
    EXPECT_FALSE(device_->SendBootProfile());
    // Exactly one such command still reaches the drive, so the refusal comes after one exchange
    // with it and without a retry.
    EXPECT_EQ(Received(sim::kOpVendorFlash, 0x11).size(), 1u);
    // Nothing may be written once the lookup fails, not even a header.
    EXPECT_TRUE(BufferWrites().empty());
    EXPECT_FALSE(drive_->BootProfile().received);
    TearDown();
  }
}

}  // namespace
}  // namespace flash_test
