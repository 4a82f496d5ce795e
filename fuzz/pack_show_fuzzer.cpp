// "zephyr-pack show" on arbitrary executables: the fuzzer's bytes as the file, and again as the
// first 64 KiB of a file that carries the sample package block right after them, so that ELF
// headers and symbol tables from the fuzzer can point at a real block. A block that is found
// is copied out and presented.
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

void Show(const std::vector<std::uint8_t>& file) {
  std::string error;
  pack::FindElfSymbol(file, pack::kBlockSymbol);
  pack::ElfSectionAt(file, kFront);
  const auto location = pack::LocateBlock(file, &error);
  if (!location) return;
  pack::LayoutProblem(file, location->offset);
  const auto block = pack::CopyBlock(file, *location);
  pack::FormatDescription(pack::DescribeBlock(*block, *location));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixture* fixture = new Fixture;
  Show(std::vector<std::uint8_t>(data, data + size));

  const std::size_t front = size < kFront ? size : kFront;
  std::memset(fixture->file.data(), 0, fixture->dirty);
  std::memcpy(fixture->file.data(), data, front);
  fixture->dirty = front;
  Show(fixture->file);
  return 0;
}
