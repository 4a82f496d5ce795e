// Finding the package block in a file: by symbol, by markers, and refusing what is not one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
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

TEST(LocateBlock, LooksForABlockOfTheSizeItIsGiven) {
  // The sample's head with an image space of 8 KiB at offset 1000 of a small file.
  const std::size_t head = pack::BlockHeadSize();
  ASSERT_EQ(head, 0x1883u);
  const std::size_t small = head + 8192;
  std::vector<std::uint8_t> file = RandomBytes(20000, 5);
  std::memcpy(file.data() + 1000, kSample, head);
  std::fill(file.begin() + 1000 + static_cast<std::ptrdiff_t>(head),
            file.begin() + 1000 + static_cast<std::ptrdiff_t>(small), 0);
  struct Case {
    const char* name;
    std::size_t fileSize;
    std::size_t blockSize;
    bool found;
  };
  const Case cases[] = {
      {"the small size", file.size(), small, true},
      {"the program's size", file.size(), kPackageBlockSize, false},
      {"cut one byte short", 1000 + small - 1, small, false},
      {"less than the head: the head", file.size(), 100, true},
  };
  for (const Case& c : cases) {
    const std::span<const std::uint8_t> bytes(file.data(), c.fileSize);
    std::string error;
    const auto location = pack::LocateBlock(bytes, &error, c.blockSize);
    EXPECT_EQ(location.has_value(), c.found) << c.name << ": " << error;
    if (location) {
      EXPECT_EQ(location->offset, 1000u) << c.name;
    } else {
      EXPECT_NE(error.find("no package block"), std::string::npos) << c.name;
    }
  }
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

// A little-endian ELF64 file: the header, then section headers at `shoff` (when it lies in the
// file), each given as (type, offset, size, link, entsize); a symbol table section's symbols and a
// string table follow as raw bytes put where the sections say.
struct ElfSection {
  std::uint32_t type;
  std::uint64_t offset, size;
  std::uint32_t link;
  std::uint64_t entsize;
};
void Put(std::vector<std::uint8_t>& file, std::size_t at, std::uint64_t value, int width) {
  if (file.size() < at + width) file.resize(at + width);
  for (int i = 0; i < width; ++i) file[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}
std::vector<std::uint8_t> Elf64(std::uint64_t shoff, const std::vector<ElfSection>& sections) {
  std::vector<std::uint8_t> file(64, 0);
  const char ident[] = {0x7F, 'E', 'L', 'F', 2, 1, 1};
  std::memcpy(file.data(), ident, sizeof ident);
  Put(file, 0x28, shoff, 8);
  Put(file, 0x3A, 64, 2);
  Put(file, 0x3C, sections.size(), 2);
  Put(file, 0x3E, 0, 2);
  for (std::size_t i = 0; i < sections.size() && shoff < 4096; ++i) {
    const std::size_t at = shoff + 64 * i;
    const ElfSection& s = sections[i];
    Put(file, at + 4, s.type, 4);
    Put(file, at + 0x18, s.offset, 8);
    Put(file, at + 0x20, s.size, 8);
    Put(file, at + 0x28, s.link, 4);
    Put(file, at + 0x38, s.entsize, 8);
  }
  return file;
}

// Offsets and sizes near 2^64 must not wrap around into the file: each case would read before
// or after the file's bytes with sums taken modulo 2^64. Found by the zephyr-pack show fuzzer.
TEST(FindElfSymbol, RefusesOffsetsThatWouldWrapAroundWithoutReadingOutsideTheFile) {
  constexpr std::uint64_t kNearEnd = ~std::uint64_t{0} - 0x3F;
  // A symbol table at 0x200 holding one symbol named by string table offset 1, whose value
  // (relative to section 3, with its address 0) is `value`.
  auto withSymbol = [](std::uint64_t stringsOffset, std::uint64_t blockSectionOffset,
                       std::uint64_t value) {
    std::vector<std::uint8_t> file = Elf64(0x100, {{0, 0, 0, 0, 0},
                                                   {2, 0x200, 48, 2, 24},
                                                   {3, stringsOffset, 64, 0, 0},
                                                   {1, blockSectionOffset, 0x10000, 0, 0}});
    Put(file, 0x200 + 24, 1, 4);      // name
    Put(file, 0x200 + 24 + 6, 3, 2);  // section
    Put(file, 0x200 + 24 + 8, value, 8);
    Put(file, 0x200 + 24 + 16, kPackageBlockSize, 8);
    const std::string name = std::string("\0") + pack::kBlockSymbol + "\0";
    if (stringsOffset < 4096) {
      file.resize(std::max<std::size_t>(file.size(), stringsOffset + name.size()));
      std::memcpy(file.data() + stringsOffset, name.data(), name.size());
    }
    return file;
  };
  struct Case {
    const char* name;
    std::vector<std::uint8_t> file;
  };
  const std::vector<Case> cases = {
      {"section headers at an offset near 2^64", Elf64(kNearEnd, {{2, 0, 0, 0, 0}})},
      {"a symbol table at an offset near 2^64",
       Elf64(0x100, {{0, 0, 0, 0, 0}, {2, kNearEnd, 48, 0, 24}})},
      {"a string table at an offset near 2^64", withSymbol(kNearEnd, 0x300, 0)},
      {"a symbol whose bytes start near 2^64", withSymbol(0x280, kNearEnd, 0x10)},
      {"a symbol whose value lands near 2^64", withSymbol(0x280, 0x300, kNearEnd)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(pack::FindElfSymbol(c.file, pack::kBlockSymbol));
    EXPECT_EQ(pack::ElfSectionAt(c.file, 0x40), "");
    std::string error;
    EXPECT_FALSE(pack::LocateBlock(c.file, &error));
    EXPECT_FALSE(error.empty());
  }
}

}  // namespace
