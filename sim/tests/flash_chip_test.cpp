// The flash chip as a device model: identification modes, the two kinds of programming, erase,
// wrap at the chip size, and the firmware revision its contents carry.
#include "sim/flash_chip.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "sim/drive.h"

namespace sim {
namespace {

// Type 0 takes only the page-write sequence and type 1 only byte-program, so the type passed here
// decides which Program calls succeed. The revision is left unset, in which case the chip carries
// the one handed to its constructor.
FlashChipConfig Chip(std::uint8_t type, std::uint32_t size = 65536) {
  FlashChipConfig c;
  c.maker = 0xDA;
  c.device = 0x46;
  c.type = type;
  c.size = size;
  return c;
}

// The length matches the 128 passed to each Program call, so a test that changes one must change
// the other.
std::vector<std::uint8_t> Page(std::uint8_t value) {
  return std::vector<std::uint8_t>(128, value);
}

// Byte-program ANDs new data into the old: 0xF0 then 0x3C leaves 0x30, while an erase in between
// restores 0xFF and lets 0x3C through whole. A sequence of the wrong kind returns false and leaves
// the bytes at 0xFF.
TEST(FlashChipTest, ProgrammingFollowsTheChipKind) {
  struct Case {
    const char* name;
    std::uint8_t type;
    ProgramSequence sequence;
    bool erase;          // erase between the two programs
    bool taken;          // the chip takes the sequence
    std::uint8_t after;  // byte 0 after programming 0xF0, then 0x3C
  } cases[] = {
      {"page-write replaces", 0, ProgramSequence::kPageWrite, false, true, 0x3C},
      {"byte-program can only clear bits", 1, ProgramSequence::kByteProgram, false, true, 0x30},
      {"byte-program after an erase", 1, ProgramSequence::kByteProgram, true, true, 0x3C},
      {"page-write chip ignores byte-program", 0, ProgramSequence::kByteProgram, false, false,
       0xFF},
      {"byte-program chip ignores page-write", 1, ProgramSequence::kPageWrite, false, false, 0xFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FlashChipConfig config = Chip(c.type);
    config.revision = "";
    FlashChip chip(config, "KM01");
    EXPECT_EQ(chip.Read(0), 0xFF) << "erased at power-on";
    // The temporary vector lives until the full expression ends, so its pointer stays valid during
    // the call.
    EXPECT_EQ(chip.Program(0, Page(0xF0).data(), 128, c.sequence), c.taken);
    if (c.erase) chip.Erase();
    EXPECT_EQ(chip.Program(0, Page(0x3C).data(), 128, c.sequence), c.taken);
    EXPECT_EQ(chip.Read(0), c.after);
    EXPECT_EQ(chip.Read(127), c.after);
    EXPECT_EQ(chip.Read(128), 0xFF) << "the next page is untouched";
    // Refused sequences are not counted, and neither is the erase.
    EXPECT_EQ(chip.Programs(), c.taken ? 2 : 0);
  }
}

TEST(FlashChipTest, EraseSetsEveryByte) {
  FlashChipConfig config = Chip(0, 4096);
  // With the default fill, byte 0 already reads 0xFF at power-on, so an Erase that did nothing
  // there would go unnoticed.
  config.fill = 0x00;
  FlashChip chip(config, "KM01");
  chip.Erase();
  const std::vector<std::uint8_t> contents = chip.Contents();
  EXPECT_EQ(contents, std::vector<std::uint8_t>(4096, 0xFF));
  EXPECT_EQ(chip.Erases(), 1);
}

TEST(FlashChipTest, AddressesWrapAtTheChipSize) {
  FlashChip chip(Chip(0, 4096), "KM01");
  std::vector<std::uint8_t> page(128);
  // Each byte holds its own index, so a value read back tells which page byte landed at that
  // address.
  for (std::size_t i = 0; i < page.size(); ++i) page[i] = static_cast<std::uint8_t>(i);
  // A page that runs over the end continues at address 0, as the upper address lines of a
  // real part are not connected.
  ASSERT_TRUE(chip.Program(4096 - 64, page.data(), 128, ProgramSequence::kPageWrite));
  // The page starts at 4032, so bytes 0 to 63 fill the end of the chip and byte 64 lands at
  // address 0.
  EXPECT_EQ(chip.Read(4096 - 64), 0);
  EXPECT_EQ(chip.Read(0), 64);
  EXPECT_EQ(chip.Read(63), 127);
  EXPECT_EQ(chip.Read(4096 + 5), chip.Read(5));
  // Address 12298 wraps to 10, which holds page byte 64 + 10 = 74.
  EXPECT_EQ(chip.Read(3 * 4096 + 10), 74);
  std::uint8_t block[256];
  chip.Read(4096 - 64, block, sizeof block);
  EXPECT_EQ(block[0], 0);
  EXPECT_EQ(block[64], 64);
  // 4032 + 200 - 4096 = 136, so the block read must wrap just as single reads do.
  EXPECT_EQ(block[200], chip.Read(136));
}

TEST(FlashChipTest, AnswersItsCodesInTheConfiguredModes) {
  struct Case {
    ChipIdentification identification;
    std::uint32_t mode;
    std::uint8_t maker;
    std::uint8_t device;
  } cases[] = {
      {ChipIdentification::kNormal, 0, 0xDA, 0x46},
      {ChipIdentification::kNormal, 1, 0xDA, 0x46},
      {ChipIdentification::kAlternateOnly, 0, 0xFF, 0xFF},
      {ChipIdentification::kAlternateOnly, 1, 0xDA, 0x46},
      {ChipIdentification::kNormal, 2, 0xFF, 0xFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    FlashChipConfig config = Chip(0);
    config.identification = c.identification;
    FlashChip chip(config, "KM01");
    // A mode the chip does not answer gives 0xFF for both codes.
    const auto [maker, device] = chip.ReadId(c.mode);
    EXPECT_EQ(maker, c.maker);
    EXPECT_EQ(device, c.device);
  }
}

TEST(FlashChipTest, ContentsCarryTheRevisionOfTheFirmwareInIt) {
  FlashChip byDrive(Chip(1), "KM01");
  EXPECT_EQ(byDrive.FirmwareRevision(), "KM01");
  const std::vector<std::uint8_t> contents = byDrive.Contents();
  EXPECT_EQ(std::memcmp(contents.data() + kRevisionMarkerOffset, "REV=KM01", 8), 0);
  EXPECT_EQ(contents[0], 0xFF);

  FlashChipConfig config = Chip(1);
  config.revision = "";
  EXPECT_EQ(FlashChip(config, "KM01").FirmwareRevision(), "????");
  // Revisions are four characters wide, so a shorter one is padded with a space.
  config.revision = "OLD";
  EXPECT_EQ(FlashChip(config, "KM01").FirmwareRevision(), "OLD ");

  // A new image programmed page by page after an erase: the revision it carries.
  FlashChip chip(Chip(1), "KM01");
  std::vector<std::uint8_t> image(256, 0x11);
  std::memcpy(image.data() + kRevisionMarkerOffset, "REV=KM0M", 8);
  // Without this erase the old marker would mix with the new: '1' (0x31) AND 'M' (0x4D) gives
  // 0x01.
  chip.Erase();
  for (std::uint32_t a = 0; a < image.size(); a += 128)
    chip.Program(a, image.data() + a, 128, ProgramSequence::kByteProgram);
  EXPECT_EQ(chip.FirmwareRevision(), "KM0M");
}

}  // namespace
}  // namespace sim
