// What the command path costs on the Linux machine: the SG_IO translation of one pass-through,
// and one pass-through with and without the command trace.
#include <benchmark/benchmark.h>
#include <scsi/sg.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/host/sg_io.h"
#include "platform/scsi.h"
#include "platform/testing/fake_machine.h"
#include "platform/trace.h"

namespace {

platform::PassThroughBlock Request(std::uint8_t* data) {
  platform::PassThroughBlock block{};
  block.sptd.Length = sizeof(platform::ScsiPassThroughDirect);
  block.sptd.CdbLength = 12;
  block.sptd.SenseInfoLength = 24;
  block.sptd.DataIn = platform::kScsiDataIn;
  block.sptd.DataTransferLength = 96;
  block.sptd.TimeOutValue = 108000;
  block.sptd.DataBuffer = data;
  block.sptd.SenseInfoOffset = offsetof(platform::PassThroughBlock, sense);
  block.sptd.Cdb[0] = 0x12;
  block.sptd.Cdb[4] = 96;
  return block;
}

// A drive that answers CHECK CONDITION with sense at once, so the whole reply is read back.
void BM_SgIoTranslation(benchmark::State& state) {
  std::uint8_t data[96];
  const platform::host::SgIoCall answer = [](int, sg_io_hdr* h) {
    h->status = 0x02;
    h->driver_status = 0x08;
    const std::uint8_t sense[18] = {0x70, 0, 0x02, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x3A, 0x00};
    std::memcpy(h->sbp, sense, sizeof(sense));
    h->sb_len_wr = sizeof(sense);
    return 0;
  };
  for (auto _ : state) {
    platform::PassThroughBlock block = Request(data);
    std::uint32_t returned = 0;
    benchmark::DoNotOptimize(platform::host::PassThrough(3, &block, sizeof(block), &block,
                                                         sizeof(block), &returned, answer));
    benchmark::DoNotOptimize(block);
  }
}
BENCHMARK(BM_SgIoTranslation);

class InstantDrive : public platform::Devices {
 public:
  platform::Handle CreateFile(const char*, std::uint32_t, std::uint32_t, std::uint32_t,
                              std::uint32_t) override {
    return 1;
  }
  bool DeviceIoControl(platform::Handle, std::uint32_t, void* in, std::uint32_t, void*,
                       std::uint32_t, std::uint32_t*) override {
    static_cast<platform::PassThroughBlock*>(in)->sptd.ScsiStatus = 0;
    return true;
  }
  bool CloseHandle(platform::Handle) override { return true; }
};

// arg 0: untraced, 1: traced into a file.
void BM_PassThroughCall(benchmark::State& state) {
  platform::testing::FakeMachine fake;
  InstantDrive drive;
  fake.devicesPtr = &drive;
  char path[] = "/tmp/zephyr-trace-bench-XXXXXX";
  int fd = ::mkstemp(path);
  ::close(fd);
  std::unique_ptr<platform::Machine> traced;
  platform::Machine* machine = &fake;
  if (state.range(0) == 1) {
    traced = platform::WrapWithTrace(&fake, path);
    machine = traced.get();
  }
  std::uint8_t data[96];
  platform::Devices& devices = machine->devices();
  for (auto _ : state) {
    platform::PassThroughBlock block = Request(data);
    benchmark::DoNotOptimize(devices.DeviceIoControl(1, platform::kIoctlScsiPassThroughDirect,
                                                     &block, sizeof(block), &block, sizeof(block),
                                                     nullptr));
  }
  traced.reset();
  ::unlink(path);
}
// A fixed count keeps the trace file small (about 150 bytes a line).
BENCHMARK(BM_PassThroughCall)->Arg(0)->Arg(1)->Iterations(200000);

}  // namespace
