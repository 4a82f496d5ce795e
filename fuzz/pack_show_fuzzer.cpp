// "zephyr-pack show" on arbitrary executables: the fuzzer's bytes as the file, and again, for an
// ELF input, as the first 4 KiB of a small synthetic executable that carries a package block
// right after them, so that ELF headers and symbol tables from the fuzzer can point at a real
// block. That block is the sample's head (texts, rules, entries, mask tables) with an image space
// of a few KiB instead of 2 MiB, and image 1 shrunk to fit it: the tool's search takes the
// block's size as a parameter, and the target takes it from the file, as the size of the
// input's block symbol (within 64 KiB of the head) or else the default. Nothing of megabytes is
// copied or scanned per input. A block that is found is copied out, and presented when it was
// found at a place (offset, by symbol or marker, section) not presented before: the block's
// contents are the package fuzzers' concern, its place is this one's.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "package/package_block.h"
#include "platform/testing/fake_machine.h"
#include "tools/locate.h"
#include "tools/show.h"

namespace {

constexpr std::size_t kFront = 4096;
constexpr std::size_t kDefaultImageSpace = 8192;
constexpr std::size_t kLargestImageSpace = 65536;
constexpr const char kImageSize[] = "0000002048";  // image 1's size, written into BIN_SIZE1

struct Fixture {
  Fixture() : scoped(&machine), head(pack::BlockHeadSize()) {
    file.assign(kFront + head + kLargestImageSpace, 0);
    std::memcpy(file.data() + kFront, &zephyr_package_block, head);
    // BIN_SIZE1's digits: image 1 fits the small image space.
    std::memcpy(file.data() + kFront + offsetof(PackageBlock, binSizeEntries) + 10, kImageSize, 10);
  }
  platform::testing::FakeMachine machine;
  platform::testing::ScopedMachine scoped;
  std::size_t head;
  std::vector<std::uint8_t> file;  // front, block head, the largest image space; all but the
                                   // front stays as built
  std::size_t dirty = 0;           // front bytes written by the last input
  std::unique_ptr<PackageBlock> block = std::make_unique<PackageBlock>();  // image space zero
  std::set<std::tuple<std::size_t, bool, std::string>> presented;          // places of blocks
};

// The block size the input's symbol names when it is within the small sizes, else the default.
std::size_t BlockSize(std::span<const std::uint8_t> input, std::size_t head) {
  const auto symbol = pack::FindElfSymbol(input, pack::kBlockSymbol);
  if (symbol && symbol->size >= head && symbol->size <= head + kLargestImageSpace) {
    return static_cast<std::size_t>(symbol->size);
  }
  return head + kDefaultImageSpace;
}

// Finds the block as "show" does and presents it.
void Show(Fixture& fixture, std::span<const std::uint8_t> file, std::size_t blockSize) {
  std::string error;
  pack::ElfSectionAt(file, kFront);
  const auto location = pack::LocateBlock(file, &error, blockSize);
  if (!location) return;
  // The block's bytes over a full block whose image space is zero beyond them.
  std::memcpy(fixture.block.get(), file.data() + location->offset, blockSize);
  if (fixture.presented.size() >= 4096) fixture.presented.clear();  // bounded memory
  if (fixture.presented.emplace(location->offset, location->bySymbol, location->section).second) {
    pack::FormatDescription(pack::DescribeBlock(*fixture.block, *location));
  }
  std::memset(reinterpret_cast<std::uint8_t*>(fixture.block.get()) + fixture.head, 0,
              blockSize - fixture.head);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixture* fixture = new Fixture;
  const std::span<const std::uint8_t> input(data, size);
  const std::size_t blockSize = BlockSize(input, fixture->head);
  Show(*fixture, input, blockSize);
  if (size < 4 || std::memcmp(data,
                              "\x7f"
                              "ELF",
                              4) != 0)
    return 0;

  const std::size_t front = std::min(size, kFront);
  std::memset(fixture->file.data(), 0, fixture->dirty);
  std::memcpy(fixture->file.data(), data, front);
  fixture->dirty = front;
  Show(*fixture, std::span<const std::uint8_t>(fixture->file).first(kFront + blockSize), blockSize);
  return 0;
}
