// Port-I/O driver replies: every control call of the engine is answered from the fuzzer's bytes
// (the call fails, or succeeds with its output block filled from the bytes), on the NT or the 9x
// family. The run probes the IDE places (identify), selects a slot and runs the whole flash
// sequence: DMA mode, chip identity, erase, the page loop with its read-back, the restores.
// When the bytes run out every call fails, as a driver that stopped answering does.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "flash/flash_records.h"
#include "flash/mtk_driver.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/virtual_clock.h"
#include "platform/mtk.h"

namespace {

namespace mtk = platform::mtk;

class FuzzDriver : public platform::Devices {
 public:
  explicit FuzzDriver(fuzz::Input& in) : in_(in) {}

  platform::Handle CreateFile(const char*, std::uint32_t, std::uint32_t, std::uint32_t,
                              std::uint32_t) override {
    return 0x77;
  }
  bool CloseHandle(platform::Handle) override { return true; }

  bool DeviceIoControl(platform::Handle, std::uint32_t code, void* in, std::uint32_t inSize,
                       void* out, std::uint32_t outSize, std::uint32_t* returned) override {
    if (in_.Empty()) return false;
    const std::uint8_t flags = in_.Byte();
    if ((flags & 0x01) != 0) return false;
    // The 9x driver answers a PCI read in the request block itself.
    if (code == mtk::kVxdReadPciConfig && in != nullptr) in_.Fill(in, inSize);
    if (out != nullptr) {
      if ((flags & 0x02) != 0) {
        in_.Fill(out, outSize);
      } else if (outSize > 0) {
        // A short answer: only the status byte, the rest of the block as it was.
        static_cast<std::uint8_t*>(out)[0] = in_.Byte();
      }
    }
    if (returned != nullptr) *returned = outSize;
    return true;
  }

 private:
  fuzz::Input& in_;
};

void OnProgress(int) {}
void OnMessage(const char*) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const std::uint8_t setup = in.Byte();
  const std::uint8_t sizeCode = in.Byte();

  // Machine time moves on at once in the engine's pauses and retries, and is measured exactly.
  fuzz::VirtualMachine machine;
  platform::testing::ScopedMachine installed(&machine);
  FuzzDriver driver(in);
  machine.devicesPtr = &driver;
  machine.securityFake.platformId =
      (setup & 0x01) != 0 ? platform::kVerPlatformWin32Windows : platform::kVerPlatformWin32Nt;

  // Image sizes from one page to 32 KiB, including sizes that are no whole number of pages.
  const std::int32_t imageSize = 1 + static_cast<std::int32_t>(sizeCode) * 128 + (setup >> 5);
  std::vector<std::uint8_t> image(static_cast<std::size_t>(imageSize));
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 13);

  const std::int64_t start = machine.clock().MachineNanos();
  MtkDriver engine;
  engine.driver = 0x77;
  engine.DetectDrives();
  engine.SelectDrive((setup >> 1) & 0x07);
  MTKFLASH_PARAMETER parameter;
  parameter.image = image.data();
  parameter.imageSize = imageSize;
  parameter.write = (setup & 0x10) != 0 ? 0 : 1;
  parameter.onProgress = OnProgress;
  parameter.onMessage = OnMessage;
  engine.SetParameter(parameter);
  engine.RunFlash();
  // The bound of docs/waits.md: probing, the steps before the chip, the erase and the restores
  // take at most 6000 s of pauses, each page at most 79800 s.
  const std::int64_t pages = (imageSize + 127) / 128;
  const std::int64_t boundSeconds = 6000 + pages * 79800;
  if (machine.clock().MachineNanos() - start > boundSeconds * 1'000'000'000) __builtin_trap();
  for (int i = 0; i < 8; ++i) engine.DriveItem(i);
  return 0;
}
