// A described package, written into a block, reads back through the program's own readers;
// what does not fit the layout is refused with the key and the limit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "package/package.h"
#include "platform/testing/fake_machine.h"
#include "tools/description.h"
#include "tools/tests/test_support.h"

namespace {

using Json = nlohmann::ordered_json;
using pack::testing::RandomBytes;
using pack::testing::WriteAll;

// Each test starts from a fresh copy of the sample block, applies a JSON description to it with
// Apply, and checks the result through the program's readers. What a description leaves out
// therefore shows the sample's value.
class DescriptionTest : public pack::testing::ScratchTest {
 protected:
  void SetUp() override {
    ScratchTest::SetUp();
    // The machine must be installed before the tests call IsPlaceholderRow, which needs one. The
    // block lives on the heap because its image space alone takes megabytes.
    installed_ = std::make_unique<platform::testing::ScopedMachine>(&machine_);
    block_ = std::make_unique<PackageBlock>(zephyr_package_block);
    options_.imageDir = dir_;
    options_.seed = 5;
  }
  void TearDown() override {
    installed_.reset();
    ScratchTest::TearDown();
  }

  // Writes an image file of `size` random bytes and returns its bytes.
  std::vector<std::uint8_t> Image(const std::string& name, std::size_t size, std::uint32_t seed) {
    auto bytes = RandomBytes(size, seed);
    WriteAll(dir_ / name, bytes);
    return bytes;
  }

  // Works on `block_` as it stands, so a second call builds on the first unless the test replaces
  // the block in between. `error_` is cleared first, so a message can only come from this call.
  bool Apply(const Json& description) {
    error_.clear();
    return pack::ApplyDescription(description, options_, block_.get(), &error_);
  }

  // Image n as the flash worker will write it: a copy with the mask removed.
  std::vector<std::uint8_t> Unmasked(int n) {
    const std::uint8_t* image = ImageAddress(n, *block_);
    // An image without an address gives an empty result, so a comparison with the input bytes
    // fails instead of reading through null.
    if (image == nullptr) return {};
    std::vector<std::uint8_t> copy(image, image + BinSize(n, *block_));
    UnmaskImage(copy.data(), static_cast<std::int32_t>(copy.size()), MaskTable(n, *block_),
                NewFwChecksum(n, *block_));
    return copy;
  }

  platform::testing::FakeMachine machine_;
  std::unique_ptr<platform::testing::ScopedMachine> installed_;
  std::unique_ptr<PackageBlock> block_;
  pack::WriteOptions options_;
  std::string error_;
};

TEST_F(DescriptionTest, ReadsBackThroughTheProgramsReaders) {
  const auto first = Image("first.bin", 1048576, 1);
  const auto second = Image("second.bin", 131072, 2);
  // The author text is exactly 20 characters long, which the handshake switch needs because it is
  // kept in the 20th. The constraints cover a full row, a null, a row with only a vendor and an
  // empty object.
  const Json description = {
      {"windowTitle", "Updater for ACME X"},
      {"modelName", "ACME X-1"},
      {"versionText", "v3.0"},
      {"buildDate", "2025/01/31"},
      {"authorText", "[ACME firmware crew]"},
      {"contactText", "support-acme-x"},
      {"identifierText", "ACME-X-2025"},
      {"LANGUAGE", 2},
      {"CHKDISC", 1},
      {"VISUAL_STYLE", 1},
      {"HIDDEN_DRIVES", 1},
      {"constraints",
       {{{{"fromVersion", "A100"},
          {"toVersion", "A199"},
          {"vendor", "ACME    "},
          {"product", "X-1"}},
         nullptr,
         {{"vendor", "ACME    "}}},
        {Json::object()}}},
      {"images",
       {{{"file", "first.bin"}, {"newVersion", "A200"}},
        {{"file", "second.bin"}, {"newVersion", "B2"}}}},
      {"handshake", true},
  };
  ASSERT_TRUE(Apply(description)) << error_;

  EXPECT_EQ(WindowTitle(*block_), "Updater for ACME X");
  EXPECT_EQ(ModelName(*block_), "ACME X-1");
  EXPECT_EQ(ReadText(block_->buildDate), "2025/01/31");
  EXPECT_TRUE(HandshakeSwitch(*block_));
  // Turning the handshake on replaces the 20th character, here the closing bracket, with an
  // asterisk; the first 19 stay as given.
  EXPECT_EQ(ReadText(block_->authorText), "[ACME firmware crew*");

  const PackageSettingsRecord s = DecodeSettings(*block_);
  EXPECT_EQ(s.LANGUAGE, 2);
  EXPECT_EQ(s.CHKDISC, 1);
  EXPECT_EQ(s.VISUAL_STYLE, 1);
  EXPECT_EQ(s.HIDDEN_DRIVES, 1);
  EXPECT_EQ(s.HOW_MANY_BIN, 2);  // the number of images
  EXPECT_EQ(s.BOOTCODE, 1);      // not described: kept from the executable
  EXPECT_EQ(s.N2OMESSAGE, 1);

  const ConstraintRow row = ReadConstraintRow(1, 1, *block_);
  EXPECT_EQ(row.fromVersion, "A100");
  EXPECT_EQ(row.toVersion, "A199");
  EXPECT_EQ(row.vendor, "ACME    ");
  EXPECT_EQ(row.product, "X-1");
  EXPECT_TRUE(IsPlaceholderRow(*ConstraintRowAt(1, 2, *block_)));  // null: stays a placeholder
  // A null entry does not keep the sample's row: the sample has a real version in row 1,2, and
  // this placeholder text has taken its place.
  EXPECT_EQ(ReadText(ConstraintRowAt(1, 2, *block_)->fromVersion), "#FLSH12");
  const ConstraintRow vendorOnly = ReadConstraintRow(1, 3, *block_);
  EXPECT_EQ(vendorOnly.fromVersion, "");
  EXPECT_EQ(vendorOnly.vendor, "ACME    ");
  EXPECT_FALSE(IsPlaceholderRow(*ConstraintRowAt(2, 1, *block_)));  // all empty: any drive
  // Giving "constraints" replaces the whole table. Just rows 1,1, 1,3 and 2,1 were given, so the
  // other 29 of the 32 must be placeholders, including groups 3 and 4, which the description does
  // not mention.
  for (int g = 1; g <= 4; ++g) {
    for (int r = 1; r <= 8; ++r) {
      const bool given = (g == 1 && (r == 1 || r == 3)) || (g == 2 && r == 1);
      EXPECT_EQ(IsPlaceholderRow(*ConstraintRowAt(g, r, *block_)), !given) << g << "," << r;
    }
  }

  // Back to back in the image space; the unmasked bytes are the input files' bytes.
  EXPECT_EQ(BinStart(1, *block_), 0);
  EXPECT_EQ(BinSize(1, *block_), 1048576);
  // With no "start" given, the second image begins where the first ends, at 1048576.
  EXPECT_EQ(BinStart(2, *block_), 1048576);
  EXPECT_EQ(BinSize(2, *block_), 131072);
  EXPECT_EQ(NewFwText(1, *block_), "A200");
  EXPECT_EQ(NewFwText(2, *block_), "B2");
  EXPECT_EQ(Unmasked(1), first);
  EXPECT_EQ(Unmasked(2), second);
  EXPECT_EQ(FlashProcedureForSize(BinSize(2, *block_)), FlashProcedure::kVendorWrite);
  // Stored masked, not in the clear.
  EXPECT_NE(std::memcmp(ImageAddress(1, *block_), first.data(), first.size()), 0);
  // Image entries without a described image are reset to size 0 and a version text of four
  // characters, trailing space included.
  for (int n : {3, 4}) {
    EXPECT_EQ(NewFwText(n, *block_), "N/A ");
    EXPECT_EQ(BinSize(n, *block_), 0);
  }
  // The two images end at 1048576 + 131072 = 1179648. From there to the end the space must be
  // zero, so no bytes of an earlier image remain behind them.
  const std::uint8_t* space = block_->payload.imageSpace;
  EXPECT_TRUE(std::all_of(space + 1048576 + 131072, space + kImageSpaceSize,
                          [](std::uint8_t b) { return b == 0; }));
  EXPECT_EQ(FindInvalidImage(s.HOW_MANY_BIN, *block_), 0);
}

// The first image starts at 2097152 - 65536 = 2031616 and ends exactly at the end of the image
// space, the highest start that fits its size. The second lies below it, which shows that starts
// need not rise with the image number.
TEST_F(DescriptionTest, PlacesImagesAtAGivenStartWithAGivenMaskTable) {
  const auto image = Image("a.bin", 65536, 3);
  Image("b.bin", 65536, 4);
  std::string table;
  for (int i = 0; i < 1024; ++i) {
    static const char kHex[] = "0123456789abcdef";
    // Byte i of the table has (7 * i) & 15 as its high digit and i & 15 as its low one. Byte 1 is
    // 0x71; for byte 1023, 7161 & 15 is 9 and 1023 & 15 is 15, giving 0x9f. The 1024 bytes make
    // 2048 digits.
    table += kHex[(i * 7) & 15];
    table += kHex[i & 15];
  }
  const Json description = {
      {"images",
       {{{"file", "a.bin"}, {"newVersion", "V1"}, {"start", 2097152 - 65536}, {"maskTable", table}},
        {{"file", "b.bin"}, {"newVersion", "V2"}, {"start", 4096}}}},
      {"HOW_MANY_BIN", 1},
  };
  ASSERT_TRUE(Apply(description)) << error_;
  EXPECT_EQ(BinStart(1, *block_), 2097152 - 65536);
  EXPECT_EQ(BinStart(2, *block_), 4096);
  EXPECT_EQ(DecodeSettings(*block_).HOW_MANY_BIN, 1);  // given: not the number of images
  EXPECT_EQ(MaskTable(1, *block_)[0], 0x00);
  EXPECT_EQ(MaskTable(1, *block_)[1], 0x71);
  EXPECT_EQ(MaskTable(1, *block_)[1023], 0x9f);
  EXPECT_EQ(Unmasked(1), image);
}

TEST_F(DescriptionTest, SameSeedWritesTheSameBlock) {
  Image("a.bin", 65536, 3);
  const Json description = {{"images", {{{"file", "a.bin"}, {"newVersion", "V1"}}}}};
  ASSERT_TRUE(Apply(description)) << error_;
  const auto first = std::make_unique<PackageBlock>(*block_);
  // The second run must also start from the sample; otherwise it would be applied to a block
  // already written, and the comparison would not be of two equal runs.
  block_ = std::make_unique<PackageBlock>(zephyr_package_block);
  ASSERT_TRUE(Apply(description)) << error_;
  EXPECT_EQ(std::memcmp(first.get(), block_.get(), sizeof(PackageBlock)), 0);
  // Another seed gives another mask table.
  options_.seed = 6;
  ASSERT_TRUE(Apply(description)) << error_;
  // Only the first image's table of 1024 bytes is compared, since that is what the seed is
  // expected to change here.
  EXPECT_NE(std::memcmp(first->payload.maskTables, block_->payload.maskTables[0], 1024), 0);
}

TEST_F(DescriptionTest, TextsAreSingleBytesAndFillTheirFieldsExactly) {
  // U+00A4 and U+00E9 stand for the bytes 0xA4 and 0xE9; 63 characters fill the title.
  const Json description = {{"modelName", "Mod\u00e8le \u00a4"},
                            {"windowTitle", std::string(63, 'W')},
                            {"authorText", "[x]"},
                            {"images", Json::array()}};
  ASSERT_TRUE(Apply(description)) << error_;
  // Each accented or special character takes two bytes in the JSON's UTF-8 but must be stored as
  // one, 0xE8 and 0xA4.
  EXPECT_EQ(ModelName(*block_), "Mod\xe8le \xa4");
  EXPECT_EQ(WindowTitle(*block_), std::string(63, 'W'));
  // The 63 characters take indexes 0 to 62, so the last place is left for the closing NUL.
  EXPECT_EQ(block_->windowTitle[63], '\0');
  EXPECT_EQ(ReadText(block_->authorText), "[x]");
  // No images: a package without firmware.
  EXPECT_EQ(DecodeSettings(*block_).HOW_MANY_BIN, 0);
  EXPECT_EQ(BinSize(1, *block_), 0);
  EXPECT_EQ(NewFwText(1, *block_), "N/A ");
}

TEST_F(DescriptionTest, RefusesWhatDoesNotFitAndNamesIt) {
  // Each file is made to break one rule. 63488 is a multiple of 2048 but below the minimum of
  // 65536; 66560 is above the minimum but no multiple of 2048. The big file, 2033664 bytes, would
  // fit alone, but placed after ok.bin at 65536 it ends at 2099200, which is 2048 past the end of
  // the space.
  Image("ok.bin", 65536, 1);
  Image("short.bin", 63488, 2);
  Image("odd.bin", 65536 + 1024, 3);
  Image("big.bin", 2097152 - 65536 + 2048, 4);
  struct Case {
    Json description;
    std::vector<std::string> named;  // texts the message must contain
  };
  const Json ok = {{"file", "ok.bin"}, {"newVersion", "V1"}};
  // The limits are tested just past their edge, such as 64 characters where 63 fit. A start of
  // 2048 falls inside the first image, which covers 0 to 65535, and -2048 is refused although it
  // is a multiple of 2048. Where an image is at fault, the message gives its index from 0, and the
  // fuller form adds the number from 1, as in "images[1] (image 2)".
  const Case cases[] = {
      {{{"windowTitle", std::string(64, 'x')}}, {"windowTitle", "64", "at most 63"}},
      {{{"modelName", std::string(65, 'x')}}, {"modelName", "at most 64"}},
      {{{"authorText", std::string(21, 'x')}}, {"authorText", "at most 20"}},
      {{{"buildDate", 2004}}, {"buildDate", "text"}},
      {{{"modelName", "\u4e2d"}}, {"modelName", "U+00FF"}},
      {{{"LANGUAGE", 12}}, {"LANGUAGE", "one digit"}},
      {{{"WARNING", -1}}, {"WARNING", "one digit"}},
      {{{"AUTOMODE", "1"}}, {"AUTOMODE", "one digit"}},
      {{{"LANGAUGE", 1}}, {"unknown key", "LANGAUGE"}},
      {{{"images", {ok, ok, ok, ok, ok}}}, {"images", "at most 4"}},
      {{{"images", {{{"file", "short.bin"}, {"newVersion", "V1"}}}}},
       {"images[0]", "short.bin", "63488", "65536"}},
      {{{"images", {{{"file", "odd.bin"}, {"newVersion", "V1"}}}}},
       {"images[0]", "odd.bin", "multiple of 2048"}},
      {{{"images", {ok, {{"file", "big.bin"}, {"newVersion", "V2"}}}}},
       {"images[1] (image 2)", "big.bin", "beyond the image space", "2097152"}},
      {{{"images", {{{"file", "ok.bin"}, {"newVersion", "V1"}, {"start", 2097152 - 2048}}}}},
       {"images[0]", "beyond the image space"}},
      {{{"images", {{{"file", "ok.bin"}, {"newVersion", "V1"}, {"start", -2048}}}}},
       {"images[0]", ".start"}},
      {{{"images", {ok, {{"file", "ok.bin"}, {"newVersion", "V2"}, {"start", 2048}}}}},
       {"images[1]", "overlap", "images[0]"}},
      {{{"images", {{{"file", "ok.bin"}, {"newVersion", "V1234"}}}}},
       {"images[0] (image 1).newVersion", "at most 4"}},
      {{{"images", {{{"file", "ok.bin"}, {"newVersion", ""}}}}}, {"newVersion", "1 to 4"}},
      {{{"images", {{{"file", "ok.bin"}}}}}, {"newVersion", "required"}},
      {{{"images", {{{"file", "missing.bin"}, {"newVersion", "V1"}}}}},
       {"images[0] (image 1).file", "missing.bin", "cannot open"}},
      {{{"images", {{{"file", "ok.bin"}, {"newVersion", "V1"}, {"maskTable", "00ff"}}}}},
       {"maskTable", "2048 hexadecimal digits"}},
      {{{"images", {{{"file", "ok.bin"}, {"newVersion", "V1"}, {"size", 1}}}}},
       {"images[0]", "unknown key", "size"}},
      {{{"constraints", {{}, {}, {}, {}, {}}}}, {"constraints", "at most 4"}},
      {{{"constraints",
         {Json::array(
             {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr})}}},
       {"constraints[0]", "at most 8"}},
      {{{"constraints", {{{{"fromVersion", "12345678"}}}}}},
       {"constraints[0][0].fromVersion", "at most 7"}},
      {{{"constraints", {{{{"product", std::string(20, 'p')}}}}}},
       {"constraints[0][0].product", "at most 19"}},
      {{{"constraints", {{{{"revision", "A"}}}}}}, {"constraints[0][0]", "unknown key"}},
      {{{"handshake", "yes"}}, {"handshake", "true or false"}},
      {{{"authorText", "[short]"}, {"handshake", true}}, {"handshake", "20 characters"}},
  };
  for (const Case& c : cases) {
    // A refused description may have changed part of the block before it failed, so each case gets
    // a new copy and cannot be affected by the one before.
    block_ = std::make_unique<PackageBlock>(zephyr_package_block);
    EXPECT_FALSE(Apply(c.description)) << c.description.dump();
    // Every listed part must occur in the message, in no set order, so the wording around the key
    // and the limit can change without breaking the test.
    for (const std::string& part : c.named) {
      EXPECT_NE(error_.find(part), std::string::npos)
          << c.description.dump() << "\n  message: " << error_ << "\n  lacks: " << part;
    }
  }
}

}  // namespace
