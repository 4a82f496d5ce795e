// zephyr-pack's package description: the fuzzer's bytes as the JSON description, applied to a
// copy of the sample package block with two image files at hand (a 64 KiB image and one of the
// vendor download's 128 KiB), checked and warned about as "write" does, then presented as "show"
// presents a block.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "package/package_block.h"
#include "platform/testing/fake_machine.h"
#include "tools/demo_image.h"
#include "tools/description.h"
#include "tools/locate.h"
#include "tools/sample.h"
#include "tools/show.h"

namespace {

struct Fixture {
  Fixture() : scoped(&machine) {
    dir =
        std::filesystem::temp_directory_path() / ("zephyr-fuzz-pack-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    Write("a.bin", pack::MakeDemoImage("KM0M", 65536));
    Write("b.bin", pack::MakeDemoImage("KM0N", 131072));
    Write("c.bin", pack::MakeDemoImage("KM0P", 4096));
  }
  void Write(const char* name, const std::vector<std::uint8_t>& bytes) {
    std::ofstream(dir / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
  }
  std::filesystem::path dir;
  platform::testing::FakeMachine machine;
  platform::testing::ScopedMachine scoped;
  std::unique_ptr<PackageBlock> block{new PackageBlock};
};

Fixture& Setup() {
  static Fixture* fixture = new Fixture;
  static const int registered = std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(fixture->dir, ignored);
  });
  (void)registered;
  return *fixture;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Fixture& fixture = Setup();
  const auto description =
      nlohmann::ordered_json::parse(data, data + size, nullptr, /*allow_exceptions=*/false);
  if (description.is_discarded()) return 0;
  std::memcpy(fixture.block.get(), &zephyr_package_block, sizeof(PackageBlock));
  pack::WriteOptions options;
  options.imageDir = fixture.dir;
  options.seed = 1;
  std::string error;
  if (!pack::ApplyDescription(description, options, fixture.block.get(), &error)) return 0;
  // What "write" checks and warns about after applying it; it writes nothing it refuses.
  if (!pack::RequireRulesWithImages(description, &error)) return 0;
  pack::SampleTextWarnings(description, *fixture.block);
  pack::FormatDescription(pack::DescribeBlock(*fixture.block, pack::BlockLocation{}));
  return 0;
}
