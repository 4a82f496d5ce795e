// Settings decoding, readers by fixed position, the placeholder test and the package check.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "package/package.h"
#include "platform/testing/fake_machine.h"

namespace {

// A private copy of the sample block that a test may change.
std::unique_ptr<PackageBlock> SampleCopy() {
  // The copy goes on the heap because a block is over 2 MB, too much for many stacks. The shared
  // sample stays unchanged, so tests do not depend on their order.
  return std::make_unique<PackageBlock>(zephyr_package_block);
}

// Writes `text` into a field; fills the field without a NUL when the text is as long as it.
template <std::size_t N>
void Put(char (&field)[N], const std::string& text) {
  // A failed ASSERT returns from Put alone and the calling test goes on. The field then keeps its
  // old content, but nothing is written past its end.
  ASSERT_LE(text.size(), N);
  // Clearing the whole field first removes the tail of a longer earlier text, which could
  // otherwise be read as part of the new one.
  std::memset(field, 0, N);
  std::memcpy(field, text.data(), text.size());
}

TEST(ReadDigitSetting, TakesTheLastCharacterOfItsEntry) {
  struct Case {
    std::string entry;
    int expected;
  };
  // The digit is the last character before the first NUL or the end of the slot, so "LANGUAGE=12"
  // gives 2. A last character that is no digit gives 0, and so does an empty entry.
  const Case cases[] = {
      {"LANGUAGE=0", 0}, {"LANGUAGE=7", 7}, {"LANGUAGE=12", 2},  // 11 bytes: no NUL in the slot
      {"WARNING=A", 0},  {"WARNING= ", 0},  {"WARNING=-", 0},
      {"WARNING=+", 0},  {"X=9", 9},        {"", 0},
  };
  for (const Case& c : cases) {
    // A digit just before the slot shows that an empty entry does not look outside it.
    struct {
      // Both members consist of char and need no alignment padding, so this byte lies directly in
      // front of slot[0], where a reader stepping back from an empty entry would land.
      char before;
      char slot[11];
    } memory{};
    memory.before = '7';
    Put(memory.slot, c.entry);
    EXPECT_EQ(ReadDigitSetting(memory.slot), c.expected) << '"' << c.entry << '"';
  }
}

TEST(ReadDecimalField, ReadsTheDigitRunWithinItsField) {
  struct Case {
    std::string digits;
    std::int32_t expected;
  };
  // Leading blanks and one sign are accepted, and reading stops at the first other character:
  // "12ab" gives 12. Values beyond 32 bits are held at the nearest limit instead of wrapping. The
  // two texts of 11 characters fill the field without a NUL, so the field size alone has to end
  // the reading.
  const Case cases[] = {
      {"0001048576", 1048576},
      {"0000000000", 0},
      {"  12", 12},
      {"-000000001", -1},
      {"+5", 5},
      {"12ab", 12},
      {"abc", 0},
      {"", 0},
      {"2147483647", INT32_MAX},
      {"9999999999", INT32_MAX},
      {"-9999999999", INT32_MIN},
      {"00010485760", 10485760},
  };
  for (const Case& c : cases) {
    // The array starts uninitialised; Put sets all 11 bytes, so no leftover digit can extend the
    // run.
    char field[11];
    Put(field, c.digits);
    EXPECT_EQ(ReadDecimalField(field), c.expected) << '"' << c.digits << '"';
  }
}

TEST(DecodeSettings, EachEntryYieldsItsDigitWithItsWidth) {
  // `change` edits one entry of a fresh copy and `read` picks the decoded member to compare, so a
  // decoder that takes a neighbouring slot gives the wrong digit.
  struct Case {
    const char* name;
    std::function<void(PackageBlock&)> change;
    std::function<int(const PackageSettingsRecord&)> read;
    int expected;
  };
  const Case cases[] = {
      {"LANGUAGE=2", [](PackageBlock& b) { Put(b.languageEntry, "LANGUAGE=2"); },
       [](const PackageSettingsRecord& s) { return s.LANGUAGE; }, 2},
      {"LANGUAGE=12", [](PackageBlock& b) { Put(b.languageEntry, "LANGUAGE=12"); },
       [](const PackageSettingsRecord& s) { return s.LANGUAGE; }, 2},
      {"CHKDISC=1", [](PackageBlock& b) { Put(b.chkDiscEntry, "CHKDISC=1"); },
       [](const PackageSettingsRecord& s) { return s.CHKDISC; }, 1},
      {"WARNING=2", [](PackageBlock& b) { Put(b.warningEntry, "WARNING=2"); },
       [](const PackageSettingsRecord& s) { return s.WARNING; }, 2},
      {"VISUAL_STYLE=9", [](PackageBlock& b) { Put(b.visualStyleEntry, "VISUAL_STYLE=9"); },
       [](const PackageSettingsRecord& s) { return s.VISUAL_STYLE; }, 9},
      {"HIDDEN_DRIVES=1", [](PackageBlock& b) { Put(b.hiddenDrivesEntry, "HIDDEN_DRIVES=1"); },
       [](const PackageSettingsRecord& s) { return s.HIDDEN_DRIVES; }, 1},
      {"USE_MTKFLASH=1", [](PackageBlock& b) { Put(b.useMtkFlashEntry, "USE_MTKFLASH=1"); },
       [](const PackageSettingsRecord& s) { return s.USE_MTKFLASH; }, 1},
      {"HOW_MANY_BIN=0", [](PackageBlock& b) { Put(b.howManyBinEntry, "HOW_MANY_BIN=0"); },
       [](const PackageSettingsRecord& s) { return s.HOW_MANY_BIN; }, 0},
      {"HOW_MANY_BIN=x", [](PackageBlock& b) { Put(b.howManyBinEntry, "HOW_MANY_BIN=x"); },
       [](const PackageSettingsRecord& s) { return s.HOW_MANY_BIN; }, 0},
      {"HOW_MANY_BIN=4", [](PackageBlock& b) { Put(b.howManyBinEntry, "HOW_MANY_BIN=4"); },
       [](const PackageSettingsRecord& s) { return s.HOW_MANY_BIN; }, 4},
      // Only four images and rule groups exist: more is taken as four.
      {"HOW_MANY_BIN=9", [](PackageBlock& b) { Put(b.howManyBinEntry, "HOW_MANY_BIN=9"); },
       [](const PackageSettingsRecord& s) { return s.HOW_MANY_BIN; }, 4},
      // The reserved slot is not a setting: changing it changes nothing decoded.
      {"reserved", [](PackageBlock& b) { Put(b.reservedEntry, "RESERVED=7"); },
       [](const PackageSettingsRecord& s) { return s.NBWARNING; }, 0},
  };
  for (const Case& c : cases) {
    auto block = SampleCopy();
    // The change is made before decoding because the decoded record holds plain numbers and does
    // not follow later edits of the block.
    c.change(*block);
    EXPECT_EQ(c.read(DecodeSettings(*block)), c.expected) << c.name;
  }
}

TEST(DecodePackageSettings, FillsTheGlobalRecord) {
  auto block = SampleCopy();
  Put(block->languageEntry, "LANGUAGE=1");
  Put(block->autoModeEntry, "AUTOMODE=1");
  DecodePackageSettings(*block);
  EXPECT_EQ(PackageSettings.LANGUAGE, 1);
  EXPECT_EQ(PackageSettings.AUTOMODE, 1);
  EXPECT_EQ(PackageSettings.HOW_MANY_BIN, 1);
  // Decoding the sample again puts the global record back for later tests and shows that a second
  // call replaces the earlier values: LANGUAGE goes from 1 to 0.
  DecodePackageSettings(zephyr_package_block);
  EXPECT_EQ(PackageSettings.LANGUAGE, 0);
}

TEST(Readers, TextsWithoutTheirNulEndAtTheirField) {
  auto block = SampleCopy();
  // The field now has no NUL, and buildDate follows at once. A reader that looked for a terminator
  // would append "2004/12/20" to the title.
  std::memset(block->windowTitle, 'T', sizeof(block->windowTitle));
  std::memset(block->modelName, 'M', sizeof(block->modelName));
  // Indexes 3 and 7 are group 4, row 8, the last row of the rules. Filling all 48 bytes leaves no
  // NUL between its texts, so the limits of 4, 4, 8 and 16 characters must end them.
  FirmwareConstraint& row = block->constraints[3][7];
  std::memset(&row, 'R', sizeof(row));
  // The value part of the slot is 8 bytes long. NewFwText returns all of it, while NewFwVersion
  // stops after 4 characters.
  std::memcpy(block->newFwEntries[3] + kNewFwValueOffset, "ABCDEFGH", 8);

  EXPECT_EQ(WindowTitle(*block), std::string(64, 'T'));
  EXPECT_EQ(ModelName(*block), std::string(65, 'M'));
  const ConstraintRow read = ReadConstraintRow(4, 8, *block);
  EXPECT_EQ(read.fromVersion, "RRRR");
  EXPECT_EQ(read.toVersion, "RRRR");
  EXPECT_EQ(read.vendor, std::string(8, 'R'));
  EXPECT_EQ(read.product, std::string(16, 'R'));
  EXPECT_EQ(NewFwText(4, *block), "ABCDEFGH");
  EXPECT_EQ(NewFwVersion(4, *block), "ABCD");
}

TEST(Readers, OutOfRangeNumbersReadNothing) {
  // These are the neighbours of the valid range 1 to 4 and a negative number. Each reader answers
  // with its empty result: an empty text, 0 or null.
  for (int n : {0, 5, -1}) {
    EXPECT_EQ(NewFwText(n), "") << n;
    EXPECT_EQ(BinSize(n), 0) << n;
    EXPECT_EQ(MaskTable(n), nullptr) << n;
    EXPECT_EQ(ImageAddress(n), nullptr) << n;
    EXPECT_EQ(ConstraintRowAt(n, 1), nullptr) << n;
    // Rows run to 8, so 5 would be a valid row number; 9 takes its place as the first one beyond
    // the end.
    EXPECT_EQ(ConstraintRowAt(1, n == 5 ? 9 : n), nullptr) << n;
  }
  // The highest valid number still works and maps to index 3, since numbers count from 1 and the
  // array from 0.
  EXPECT_EQ(MaskTable(4), zephyr_package_block.payload.maskTables[3]);
}

TEST(Readers, NewFwChecksumSumsSignExtendedCharacters) {
  struct Case {
    std::string value;  // the 8 bytes after "NEW_FW1="
    std::string version;
    std::int32_t checksum;
  };
  // Bytes count as signed 8-bit values: 0xFF is -1 and 0xFE is -2, so the third case sums to 0,
  // and four times 0x80 gives 4 * -128 = -512. Summing unsigned bytes would give 512 in both
  // cases.
  const Case cases[] = {
      {"KM0M", "KM0M", 'K' + 'M' + '0' + 'M'},
      {"AB", "AB", 'A' + 'B'},  // shorter than 4: read up to its NUL
      {std::string("\xff\xfe\x01\x02", 4), std::string("\xff\xfe\x01\x02", 4), -1 - 2 + 1 + 2},
      {std::string("\x80\x80\x80\x80", 4), std::string("\x80\x80\x80\x80", 4), -512},
      {"", "", 0},
  };
  for (const Case& c : cases) {
    auto block = SampleCopy();
    // All 8 value bytes are cleared so that a shorter value ends at a NUL: without this, "AB"
    // would be followed by the sample's "0M" and read as "AB0M".
    std::memset(block->newFwEntries[0] + kNewFwValueOffset, 0, 8);
    std::memcpy(block->newFwEntries[0] + kNewFwValueOffset, c.value.data(), c.value.size());
    EXPECT_EQ(NewFwVersion(1, *block), c.version);
    EXPECT_EQ(NewFwChecksum(1, *block), c.checksum) << c.version;
  }
}

TEST(IsPlaceholderRow, ComparesTheLeadingCharacters) {
  platform::testing::FakeMachine machine;
  platform::testing::ScopedMachine installed(&machine);
  struct Case {
    const char* from;
    const char* to;
    const char* vendor;
    const char* product;
    bool expected;
  };
  // A row is a placeholder when its first text begins with "#FLS" and each of the other three
  // begins with "#". What follows is ignored, so "#x" passes. "#FL" is too short, and one empty or
  // differing text is enough to refuse the row.
  const Case cases[] = {
      {"#FLSH13", "#", "#", "#", true},
      {"#FLS", "#x", "#y", "#z", true},
      {"#FL", "#", "#", "#", false},
      {"#FLSH13", "", "#", "#", false},
      {"#FLSH13", "#", "VELMORA ", "#", false},
      {"#FLSH13", "#", "#", "DVDRW", false},
      {"KM01", "#", "#", "#", false},
      {"", "", "", "", false},
  };
  for (const Case& c : cases) {
    FirmwareConstraint row{};
    Put(row.fromVersion, c.from);
    Put(row.toVersion, c.to);
    Put(row.vendor, c.vendor);
    Put(row.product, c.product);
    EXPECT_EQ(IsPlaceholderRow(row), c.expected) << c.from << " " << c.to << " " << c.vendor;
  }
}

// A locale whose comparison ignores case, as some user locales' linguistic comparisons may.
class CaseInsensitiveLocale : public platform::testing::FakeLocale {
 public:
  // Counts the comparisons, so that a test can tell that the result came from this locale and not
  // from a plain byte comparison.
  int calls = 0;
  // The texts come with explicit lengths and are copied by them, so they need no NUL. The result
  // is one of the three CSTR codes, where equality is kCstrEqual and not 0 as with strcmp.
  int CompareString(const char* a, int lengthA, const char* b, int lengthB) override {
    ++calls;
    std::string x(a, static_cast<std::size_t>(lengthA));
    std::string y(b, static_cast<std::size_t>(lengthB));
    // Both sides are folded to upper case before comparing. The characters pass through unsigned
    // char because toupper is undefined for negative values other than EOF.
    for (std::string* s : {&x, &y}) {
      std::transform(s->begin(), s->end(), s->begin(),
                     [](unsigned char ch) { return static_cast<char>(std::toupper(ch)); });
    }
    return x == y ? platform::kCstrEqual
                  : (x < y ? platform::kCstrLessThan : platform::kCstrGreaterThan);
  }
};

class LocaleMachine : public platform::testing::FakeMachine {
 public:
  CaseInsensitiveLocale caseInsensitive;
  // Replaces the fake's locale with the counting one, which is how the code under test comes to
  // call it.
  platform::Locale& locale() override { return caseInsensitive; }
};

TEST(IsPlaceholderRow, UsesTheUserDefaultLocaleComparison) {
  LocaleMachine machine;
  platform::testing::ScopedMachine installed(&machine);
  FirmwareConstraint row{};
  // In lower case this differs byte for byte from "#FLS" and matches only if the locale decides.
  Put(row.fromVersion, "#flsh13");
  Put(row.toVersion, "#");
  Put(row.vendor, "#");
  Put(row.product, "#");
  EXPECT_TRUE(IsPlaceholderRow(row));
  // One comparison for each of the four texts of the row.
  EXPECT_EQ(machine.caseInsensitive.calls, 4);
}

TEST(PackageCheck, RefusesImagesOutsideTheImageSpace) {
  struct Case {
    const char* name;
    int image;
    std::string start;
    std::string size;
    const char* howManyBin;
    int expected;  // the first invalid image, 0 for none
    bool entryValid;
  };
  // An image is valid when start and size are not negative and start + size is at most 2097152.
  // Thus 1048576 + 1048576 fits exactly and one byte more fails. Twice 2147483647 would wrap to -2
  // in 32 bits and look small, so that case needs an overflow-proof check. The last case passes
  // images 2 and 3, which are empty, and stops at image 4.
  const Case cases[] = {
      {"sample", 1, "0000000000", "0001048576", "HOW_MANY_BIN=1", 0, true},
      {"whole space", 1, "0000000000", "0002097152", "HOW_MANY_BIN=1", 0, true},
      {"ends at the end", 1, "0001048576", "0001048576", "HOW_MANY_BIN=1", 0, true},
      {"ends one beyond", 1, "0001048576", "0001048577", "HOW_MANY_BIN=1", 1, false},
      {"negative start", 1, "-000000001", "0000065536", "HOW_MANY_BIN=1", 1, false},
      {"negative size", 1, "0000000000", "-000065536", "HOW_MANY_BIN=1", 1, false},
      {"start beyond 32 bits", 1, "9999999999", "0000065536", "HOW_MANY_BIN=1", 1, false},
      {"sum beyond 32 bits", 1, "2147483647", "2147483647", "HOW_MANY_BIN=1", 1, false},
      {"bad image not in use", 3, "-000000001", "0000000000", "HOW_MANY_BIN=2", 0, false},
      {"bad image in use", 2, "0002000000", "0000200000", "HOW_MANY_BIN=2", 2, false},
      {"more than four in use", 4, "0002097152", "0000000001", "HOW_MANY_BIN=9", 4, false},
  };
  for (const Case& c : cases) {
    auto block = SampleCopy();
    // Copies exactly 10 characters, so start and size must be that long in each case; the key
    // before the value and the NUL after it stay as they are.
    std::memcpy(block->binStartEntries[c.image - 1] + kBinStartValueOffset, c.start.data(), 10);
    std::memcpy(block->binSizeEntries[c.image - 1] + kBinSizeValueOffset, c.size.data(), 10);
    Put(block->howManyBinEntry, c.howManyBin);
    const PackageSettingsRecord s = DecodeSettings(*block);
    // The search covers just the images in use: with HOW_MANY_BIN=2 the bad image 3 is not
    // reported, although ImageEntryValid, which judges a single entry, still refuses it.
    EXPECT_EQ(FindInvalidImage(s.HOW_MANY_BIN, *block), c.expected) << c.name;
    EXPECT_EQ(ImageEntryValid(c.image, *block), c.entryValid) << c.name;
  }
}

TEST(ImageSelection, LocatesTheChosenImageOrRefusesAnInvalidOne) {
  auto block = SampleCopy();
  Put(block->binStartEntries[1], "BIN_START2=0001048576");
  Put(block->binSizeEntries[1], "BIN_SIZE2=0000131072");
  Put(block->newFwEntries[1], "NEW_FW2=AB12");
  // 2000000 + 131072 = 2131072, which is 33920 bytes more than the image space holds.
  Put(block->binStartEntries[2], "BIN_START3=0002000000");
  Put(block->binSizeEntries[2], "BIN_SIZE3=0000131072");

  // Index 1 is image 2, whose address is the start of the image space plus its BIN_START value.
  ASSERT_TRUE(SelectImage(1, *block));
  EXPECT_EQ(selectedImageStart, 1048576);
  EXPECT_EQ(selectedImageSize, 131072);
  EXPECT_EQ(selectedImage, block->payload.imageSpace + 1048576);
  EXPECT_EQ(newFwChecksum, 'A' + 'B' + '1' + '2');
  EXPECT_EQ(ImageAddress(2, *block), selectedImage);

  // Image 3 would end beyond the image space: nothing is selected.
  EXPECT_FALSE(SelectImage(2, *block));
  // A refused choice does not keep image 2 selected: the pointer returns to the start of this
  // block's image space with start and size 0, so no stale image can be taken for the requested
  // one.
  EXPECT_EQ(selectedImage, block->payload.imageSpace);
  EXPECT_EQ(selectedImageStart, 0);
  EXPECT_EQ(selectedImageSize, 0);
  EXPECT_EQ(ImageAddress(3, *block), nullptr);
  EXPECT_FALSE(SelectImage(4, *block));
  EXPECT_FALSE(SelectImage(-1, *block));
  // The selection still points into the copy, which is freed when the test ends; the reset moves
  // it back to the program's own block.
  ResetImageSelection();
}

TEST(HandshakeSwitch, IsTheStarAsTwentiethCharacter) {
  const std::pair<char, bool> cases[] = {{'*', true}, {']', false}, {'#', false}, {'\0', false}};
  for (const auto& [c, expected] : cases) {
    auto block = SampleCopy();
    block->authorText[19] = c;
    EXPECT_EQ(HandshakeSwitch(*block), expected) << c;
  }
}

TEST(FlashProcedureForSize, OnlyExactly128KiBUsesTheVendorWrite) {
  // 131072 is 128 * 1024. One byte less, 130 KiB, a full mebibyte and zero all take the other
  // procedure, so the size is matched exactly and not as a limit.
  const std::pair<std::int32_t, FlashProcedure> cases[] = {
      {131072, FlashProcedure::kVendorWrite}, {131071, FlashProcedure::kWriteBuffer},
      {133120, FlashProcedure::kWriteBuffer}, {1048576, FlashProcedure::kWriteBuffer},
      {0, FlashProcedure::kWriteBuffer},
  };
  for (const auto& [size, expected] : cases) {
    EXPECT_EQ(FlashProcedureForSize(size), expected) << size;
  }
}

}  // namespace
