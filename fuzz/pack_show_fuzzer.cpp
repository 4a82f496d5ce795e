// "zephyr-pack show" on arbitrary executables: the fuzzer's bytes as the file, and again as the
// first 64 KiB of a file that carries the sample package block right after them, so that ELF
// headers and symbol tables from the fuzzer can point at a real block. A block that is found
// is copied out.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "package/package_block.h"
#include "platform/testing/fake_machine.h"
#include "tools/locate.h"
#include "tools/package_io.h"
#include "tools/show.h"

namespace {

constexpr std::size_t kFront = 65536;

struct Fixture {
  Fixture() : scoped(&machine), file(kFront + sizeof(PackageBlock)) {
    std::memcpy(file.data() + kFront, &zephyr_package_block, sizeof(PackageBlock));
  }
  platform::testing::FakeMachine machine;
  platform::testing::ScopedMachine scoped;
  std::vector<std::uint8_t> file;
  std::size_t dirty = 0;  // front bytes written by the last input
};

// Finds the block as "show" does; `describe`: presents it too (the block's contents are the
// package fuzzers' concern, and presenting the sample block's images each time is slow).
void Show(const std::vector<std::uint8_t>& file, bool describe) {
  std::string error;
  pack::FindElfSymbol(file, pack::kBlockSymbol);
  pack::ElfSectionAt(file, kFront);
  const auto location = pack::LocateBlock(file, &error);
  if (!location) return;
  pack::LayoutProblem(file, location->offset);
  const auto block = pack::CopyBlock(file, *location);
  if (describe) pack::FormatDescription(pack::DescribeBlock(*block, *location));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixture* fixture = new Fixture;
  Show(std::vector<std::uint8_t>(data, data + size), true);
  // The long file only for ELF headers: finding a block scans all of its 2 MiB.
  if (size < 4 || std::memcmp(data,
                              "\x7f"
                              "ELF",
                              4) != 0)
    return 0;

  const std::size_t front = size < kFront ? size : kFront;
  std::memset(fixture->file.data(), 0, fixture->dirty);
  std::memcpy(fixture->file.data(), data, front);
  fixture->dirty = front;
  Show(fixture->file, false);
  return 0;
}
