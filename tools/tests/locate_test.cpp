// Finding the package block in a file: by symbol, by markers, and refusing what is not one.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "package/package.h"
#include "platform/testing/fake_machine.h"
#include "tools/locate.h"
#include "tools/package_io.h"
#include "tools/tests/test_support.h"

namespace {

using pack::testing::BuildDir;
using pack::testing::RandomBytes;
using pack::testing::ReadAll;

const auto* kSample = reinterpret_cast<const std::uint8_t*>(&zephyr_package_block);

// Random bytes with copies of the sample block at the given offsets.
std::vector<std::uint8_t> FileWithBlocks(std::size_t size, std::initializer_list<std::size_t> at) {
  std::vector<std::uint8_t> file = RandomBytes(size, 11);
  for (std::size_t offset : at) {
    std::memcpy(file.data() + offset, kSample, sizeof(PackageBlock));
  }
  return file;
}

TEST(LocateBlock, FindsTheSampleBlockOfTheBuiltProgramInItsInitialisedData) {
  const auto file = ReadAll(BuildDir() / "zephyr");
  ASSERT_FALSE(file.empty()) << "build the zephyr target first";
  std::string error;
  const auto location = pack::LocateBlock(file, &error);
  ASSERT_TRUE(location) << error;
  EXPECT_TRUE(location->bySymbol);
  EXPECT_EQ(location->section, ".data");
  // The file carries the block byte for byte as compiled.
  EXPECT_EQ(std::memcmp(file.data() + location->offset, kSample, sizeof(PackageBlock)), 0);

  // Read back through the program's own readers.
  platform::testing::FakeMachine machine;
  platform::testing::ScopedMachine installed(&machine);
  const auto block = pack::CopyBlock(file, *location);
  EXPECT_EQ(WindowTitle(*block), "Flash Program for VELMORA DVDRW ZQX-7410BX");
  EXPECT_EQ(DecodeSettings(*block).HOW_MANY_BIN, 1);
  EXPECT_EQ(BinSize(1, *block), 1048576);
  EXPECT_EQ(ReadConstraintRow(1, 2, *block).fromVersion, "0M08");
  EXPECT_TRUE(IsPlaceholderRow(*ConstraintRowAt(4, 8, *block)));
}

TEST(LocateBlock, FindsABlockByItsMarkersWithoutSymbols) {
  const auto file = FileWithBlocks(3 * 1024 * 1024, {4099});
  std::string error;
  const auto location = pack::LocateBlock(file, &error);
  ASSERT_TRUE(location) << error;
  EXPECT_FALSE(location->bySymbol);
  EXPECT_EQ(location->offset, 4099u);
}

TEST(LocateBlock, RefusesFilesWithoutOrWithSeveralBlocks) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> file;
    const char* error;
  };
  std::vector<std::uint8_t> programWithCopy = ReadAll(BuildDir() / "zephyr");
  ASSERT_FALSE(programWithCopy.empty());
  programWithCopy.insert(programWithCopy.end(), kSample, kSample + sizeof(PackageBlock));
  // A block cut short by the end of the file.
  std::vector<std::uint8_t> truncated(kSample, kSample + sizeof(PackageBlock) - 1);

  const Case cases[] = {
      {"no block", RandomBytes(100000, 3), "no package block"},
      {"two blocks", FileWithBlocks(5 * 1024 * 1024, {10, 2200000}), "more than one"},
      {"program with an appended copy", programWithCopy, "more than one"},
      {"truncated block", truncated, "no package block"},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_FALSE(pack::LocateBlock(c.file, &error)) << c.name;
    EXPECT_NE(error.find(c.error), std::string::npos) << c.name << ": " << error;
  }
}

TEST(LayoutProblem, NamesTheFirstMissingPieceOfTheLayout) {
  struct Case {
    std::size_t offset;  // in the block
    std::uint8_t byte;
    const char* named;
  };
  const Case cases[] = {
      {0x0DE, 'X', "FW_CONSTRAINTS="},
      {0x6FE, 'l', "LANGUAGE="},
      {0x788 + 12, ':', "VISUAL_STYLE="},
      {0x797 + 21, '7', "BIN_START1="},  // the NUL after the digits is gone
      {0x819 + 8, '9', "BIN_SIZE3="},
      {0x873 + 15, 'Z', "NEW_FW4="},
      {0x709 + 8, 'X', "reserved"},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> file(kSample, kSample + sizeof(PackageBlock));
    ASSERT_EQ(pack::LayoutProblem(file, 0), "");
    file[c.offset] = c.byte;
    const std::string problem = pack::LayoutProblem(file, 0);
    EXPECT_NE(problem.find(c.named), std::string::npos) << c.named << ": " << problem;
    std::string error;
    EXPECT_FALSE(pack::LocateBlock(file, &error)) << c.named;
  }
}

TEST(LocateBlock, DoesNotTrustASymbolWhoseBytesAreNotABlock) {
  std::vector<std::uint8_t> file = ReadAll(BuildDir() / "zephyr");
  ASSERT_FALSE(file.empty());
  std::string error;
  const auto location = pack::LocateBlock(file, &error);
  ASSERT_TRUE(location) << error;
  file[location->offset + offsetof(PackageBlock, languageEntry)] = 'X';
  EXPECT_FALSE(pack::LocateBlock(file, &error));
  EXPECT_NE(error.find(pack::kBlockSymbol), std::string::npos) << error;
  EXPECT_NE(error.find("LANGUAGE="), std::string::npos) << error;
}

}  // namespace
