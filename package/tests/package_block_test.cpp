// The block of a fresh build holds the sample package byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "package/package.h"
#include "package/package_block.h"
#include "platform/testing/fake_machine.h"

namespace {

// A text followed by NULs up to its field size.
std::string Padded(const std::string& text, std::size_t size) {
  std::string field = text;
  // The NULs are part of the expected bytes: "LANGUAGE=0" has 10 characters and becomes 11 bytes,
  // so leftover text behind a short value would fail the comparison.
  field.resize(size, '\0');
  return field;
}

// One expected stretch of the block: its distance from the block's first byte and its full
// content, padding included, so the length of `bytes` is also the field size.
struct FieldCase {
  std::size_t offset;
  std::string bytes;
};

// The offsets are written as plain numbers instead of taken from offsetof, so a field that moves
// shows up here. The slot at 0x709 and the payload are absent from the table; the tests below
// check them by form and by zero content.
std::vector<FieldCase> SampleFields() {
  std::vector<FieldCase> fields = {
      {0x000, Padded("[Zephyr Update Team]", 21)},
      {0x015, Padded("v2.1.6", 13)},
      {0x022, Padded("zephyr-updates", 15)},
      {0x031, Padded("Flash Program for VELMORA DVDRW ZQX-7410BX", 64)},
      {0x071, Padded("2004/12/20", 12)},
      {0x07D, Padded("ZEPHYR-PKG-SAMPLE", 32)},
      {0x09D, Padded("VELMORA DVDRW ZQX-7410BX", 65)},
      {0x0DE, Padded("FW_CONSTRAINTS=", 16)},
      {0x6EE, Padded("HIDDEN_DRIVES=0", 16)},
      {0x6FE, Padded("LANGUAGE=0", 11)},
      {0x714, Padded("N2OMESSAGE=1", 13)},
      {0x721, Padded("CHKDISC=0", 10)},
      {0x72B, Padded("BOOTCODE=1", 11)},
      {0x736, Padded("REBOOT=1", 9)},
      {0x73F, Padded("AUTOMODE=0", 11)},
      {0x74A, Padded("CLOSEAP=0", 10)},
      {0x754, Padded("WARNING=1", 10)},
      {0x75E, Padded("NBWARNING=0", 12)},
      {0x76A, Padded("USE_MTKFLASH=0", 15)},
      {0x779, Padded("HOW_MANY_BIN=1", 15)},
      {0x788, Padded("VISUAL_STYLE=0", 15)},
      {0x797, Padded("BIN_START1=0000000000", 22)},
      {0x7AD, Padded("BIN_START2=0000000000", 22)},
      {0x7C3, Padded("BIN_START3=0000000000", 22)},
      {0x7D9, Padded("BIN_START4=0000000000", 22)},
      {0x7EF, Padded("BIN_SIZE1=0001048576", 21)},
      {0x804, Padded("BIN_SIZE2=0000000000", 21)},
      {0x819, Padded("BIN_SIZE3=0000000000", 21)},
      {0x82E, Padded("BIN_SIZE4=0000000000", 21)},
      {0x843, Padded("NEW_FW1=KM0M", 16)},
      {0x853, Padded("NEW_FW2=N/A ", 16)},
      {0x863, Padded("NEW_FW3=N/A ", 16)},
      {0x873, Padded("NEW_FW4=N/A ", 16)},
  };
  // The blank after VELMORA belongs to the value: the vendor text is compared with its 8
  // characters.
  const std::string filled[2][4] = {{"KM01", "KM0M", "VELMORA ", "DVDRW ZQX-7410BX"},
                                    {"0M08", "0M08", "VELMORA ", "DVDRW ZQX-7410BX"}};
  for (int g = 1; g <= 4; ++g) {
    for (int r = 1; r <= 8; ++r) {
      // Groups are 8 rows of 48 bytes, 384 in total. Group 2 row 3 thus starts at 238 + 384 + 96 =
      // 718, which is 0x2CE.
      const std::size_t row = 0x0EE + 384 * (g - 1) + 48 * (r - 1);
      const bool isFilled = g == 1 && r <= 2;
      // A placeholder such as "#FLSH13" takes 7 characters, which leaves exactly one NUL in its
      // 8-byte field.
      const std::string from =
          isFilled ? filled[r - 1][0] : "#FLSH" + std::to_string(g) + std::to_string(r);
      // The four pieces of 8, 8, 12 and 20 bytes cover the 48-byte row without a gap, so stray
      // bytes between the texts would be noticed too.
      fields.push_back({row + 0, Padded(from, 8)});
      fields.push_back({row + 8, Padded(isFilled ? filled[r - 1][1] : "#", 8)});
      fields.push_back({row + 16, Padded(isFilled ? filled[r - 1][2] : "#", 12)});
      fields.push_back({row + 28, Padded(isFilled ? filled[r - 1][3] : "#", 20)});
    }
  }
  return fields;
}

TEST(SamplePackage, EveryTabledFieldHoldsItsBytes) {
  const auto* block = reinterpret_cast<const char*>(&zephyr_package_block);
  for (const FieldCase& field : SampleFields()) {
    // The explicit length keeps the NULs in the string; built from the pointer alone, it would
    // stop at the first NUL and leave the padding unchecked.
    EXPECT_EQ(std::string(block + field.offset, field.bytes.size()), field.bytes)
        << "at offset 0x" << std::hex << field.offset;
  }
}

TEST(SamplePackage, AuthorCreditAndReservedEntryHaveTheirForm) {
  const PackageBlock& block = zephyr_package_block;
  // A length of 20 in a field of 21 bytes means that the last byte is the NUL and that no earlier
  // one is.
  EXPECT_EQ(std::strlen(block.authorText), 20u);
  EXPECT_EQ(block.authorText[0], '[');
  // kUnlockFlagOffset counts from the start of the block, and it can index authorText only because
  // that field lies at offset 0.
  EXPECT_EQ(block.authorText[kUnlockFlagOffset], ']');
  EXPECT_EQ(std::strlen(block.contactText), 14u);
  EXPECT_EQ(std::strlen(block.identifierText), 17u);
  // An entry of the settings form, key "=" digit, filling its slot.
  ASSERT_EQ(std::strlen(block.reservedEntry), sizeof(block.reservedEntry) - 1);
  // With a slot of 11 bytes this is index 8, the place just before the digit at index 9 and the
  // NUL at index 10.
  EXPECT_EQ(block.reservedEntry[sizeof(block.reservedEntry) - 3], '=');
  EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(block.reservedEntry[9])));
}

TEST(SamplePackage, PayloadIsZero) {
  const PackagePayload& payload = zephyr_package_block.payload;
  const auto* begin = reinterpret_cast<const std::uint8_t*>(&payload);
  EXPECT_TRUE(std::all_of(begin, begin + sizeof(payload), [](std::uint8_t b) { return b == 0; }));
}

TEST(SamplePackage, DecodesToTheSampleValues) {
  const PackageSettingsRecord s = DecodeSettings(zephyr_package_block);
  EXPECT_EQ(s.LANGUAGE, 0);
  EXPECT_EQ(s.CHKDISC, 0);
  EXPECT_EQ(s.N2OMESSAGE, 1);
  EXPECT_EQ(s.BOOTCODE, 1);
  EXPECT_EQ(s.REBOOT, 1);
  EXPECT_EQ(s.AUTOMODE, 0);
  EXPECT_EQ(s.CLOSEAP, 0);
  EXPECT_EQ(s.WARNING, 1);
  EXPECT_EQ(s.NBWARNING, 0);
  EXPECT_EQ(s.USE_MTKFLASH, 0);
  EXPECT_EQ(s.HOW_MANY_BIN, 1);
  EXPECT_EQ(s.VISUAL_STYLE, 0);
  EXPECT_EQ(s.HIDDEN_DRIVES, 0);

  EXPECT_EQ(WindowTitle(), "Flash Program for VELMORA DVDRW ZQX-7410BX");
  EXPECT_EQ(ModelName(), "VELMORA DVDRW ZQX-7410BX");
  EXPECT_EQ(BinStart(1), 0);
  EXPECT_EQ(BinSize(1), 1048576);
  EXPECT_EQ(NewFwText(1), "KM0M");
  EXPECT_EQ(NewFwText(2), "N/A ");
  // The sum is 75 + 77 + 48 + 77 = 277, the number that the image selection test expects in
  // newFwChecksum.
  EXPECT_EQ(NewFwChecksum(1), 'K' + 'M' + '0' + 'M');
  EXPECT_FALSE(HandshakeSwitch());
  // Zero stands for no invalid image. HOW_MANY_BIN is 1 here, and image 1 covers bytes 0 to
  // 1048575 of the 2097152 available.
  EXPECT_EQ(FindInvalidImage(s.HOW_MANY_BIN), 0);
}

TEST(SamplePackage, RowsReadAsTabledAndPlaceholdersAreRecognised) {
  platform::testing::FakeMachine machine;
  // The placeholder test compares texts through the locale of the installed machine, so a fake has
  // to be in place before IsPlaceholderRow runs.
  platform::testing::ScopedMachine installed(&machine);
  const ConstraintRow first = ReadConstraintRow(1, 1);
  EXPECT_EQ(first.fromVersion, "KM01");
  EXPECT_EQ(first.toVersion, "KM0M");
  EXPECT_EQ(first.vendor, "VELMORA ");
  EXPECT_EQ(first.product, "DVDRW ZQX-7410BX");
  EXPECT_EQ(ReadConstraintRow(1, 2).fromVersion, "0M08");
  // Placeholder rows read truncated to 4 characters, as the matching sees them.
  EXPECT_EQ(ReadConstraintRow(1, 3).fromVersion, "#FLS");
  for (int g = 1; g <= 4; ++g) {
    for (int r = 1; r <= 8; ++r) {
      const bool filled = g == 1 && r <= 2;
      // ConstraintRowAt gives null for numbers out of range; groups 1 to 4 and rows 1 to 8 exist,
      // so the pointer can be dereferenced here.
      EXPECT_EQ(IsPlaceholderRow(*ConstraintRowAt(g, r)), !filled) << g << "," << r;
    }
  }
}

TEST(SamplePackage, ImageSelectionStartsAtTheImageSpace) {
  // The selection lives in globals shared by the tests, so it is put into its initial state first
  // and again at the end.
  ResetImageSelection();
  EXPECT_EQ(selectedImage, zephyr_package_block.payload.imageSpace);
  EXPECT_EQ(selectedImageStart, 0);
  EXPECT_EQ(selectedImageSize, 0);
  // SelectImage counts from 0 while BinSize and NewFwText count from 1: index 0 selects image 1.
  ASSERT_TRUE(SelectImage(0));
  EXPECT_EQ(selectedImage, zephyr_package_block.payload.imageSpace);
  EXPECT_EQ(selectedImageSize, 1048576);
  EXPECT_EQ(newFwChecksum, 277);
  ResetImageSelection();
}

}  // namespace
