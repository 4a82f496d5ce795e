// Round trips to an instant simulated drive: the cost the simulated machine adds to every
// command the program sends, on each transport.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>

#include "platform/scsi.h"
#include "sim/os/sim_machine.h"

namespace {

using sim::os::SimMachine;

// Puts one drive, E, on adapter 0 at target 0. The disc is in and the power-on unit attention is
// off, so the first TEST UNIT READY already takes the full good path instead of using up an
// attention.
std::unique_ptr<SimMachine> InstantMachine(const char* family, bool aspi) {
  std::string json = std::string(R"({"os": {"family": ")") + family + R"("},)" +
                     (aspi ? R"("aspi": {},)" : "") +
                     R"("drives": [{"letter": "E", "address": {"hostAdapter": 0, "target": 0},
                                     "powerOnUnitAttention": false, "disc": true}]})";
  std::string error;
  return SimMachine::FromJson(json, &error);
}

// Calls the drive directly with no transport between, which makes this the base figure to subtract
// from the transport benchmarks. Each call also appends to the drive's command log, so that cost
// is included.
void BM_DriveModelTestUnitReady(benchmark::State& state) {
  auto machine = InstantMachine("NT", false);
  sim::Drive* drive = machine->DriveByLetter('E');
  const std::uint8_t cdb[12] = {};
  for (auto _ : state) {
    sim::Reply r = drive->Execute(cdb, 12, sim::Direction::kNone, nullptr, 0);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DriveModelTestUnitReady);

// Copies 12 bytes from cdb, so the caller's array must be at least that long. The data buffer is
// only pointed to and must outlive the request.
platform::PassThroughBlock Block(const std::uint8_t* cdb, std::uint8_t direction, void* data,
                                 std::uint32_t length) {
  platform::PassThroughBlock block{};
  block.sptd.Length = sizeof(platform::ScsiPassThroughDirect);
  block.sptd.CdbLength = 12;
  block.sptd.SenseInfoLength = 24;
  block.sptd.DataIn = direction;
  block.sptd.DataTransferLength = length;
  block.sptd.TimeOutValue = 108000;
  block.sptd.DataBuffer = data;
  // An offset from the start of the block, not a pointer, so it stays right when the block is
  // returned by value.
  block.sptd.SenseInfoOffset = offsetof(platform::PassThroughBlock, sense);
  std::memcpy(block.sptd.Cdb, cdb, 12);
  return block;
}

void BM_PassThroughTestUnitReady(benchmark::State& state) {
  auto machine = InstantMachine("NT", false);
  platform::Handle h = machine->devices().CreateFile(
      "\\\\.\\E:", platform::kGenericRead | platform::kGenericWrite, 3, platform::kOpenExisting, 0);
  const std::uint8_t cdb[12] = {};
  for (auto _ : state) {
    // Built anew in each round because the call takes the same block as input and output; the
    // set-up is therefore part of the measured time.
    platform::PassThroughBlock block = Block(cdb, platform::kScsiDataUnspecified, nullptr, 0);
    bool ok = machine->devices().DeviceIoControl(h, platform::kIoctlScsiPassThroughDirect, &block,
                                                 sizeof block, &block, sizeof block, nullptr);
    benchmark::DoNotOptimize(ok);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PassThroughTestUnitReady);

// One 2048-byte chunk written and read back, as the write-buffer flash does 512 times per MiB.
void BM_PassThroughChunkWriteAndReadBack(benchmark::State& state) {
  auto machine = InstantMachine("NT", false);
  platform::Handle h = machine->devices().CreateFile(
      "\\\\.\\E:", platform::kGenericRead | platform::kGenericWrite, 3, platform::kOpenExisting, 0);
  std::uint8_t out[2048], in[2048];
  std::memset(out, 0x5A, sizeof out);
  // Mode 5, buffer 1, offset 00 08 00 and length 00 08 00, both 2048. Byte 9 is 0, so the drive
  // takes it as plain data and not as an activation.
  const std::uint8_t write[12] = {0x3B, 0x05, 0x01, 0, 0x08, 0, 0, 0x08, 0};
  // Mode 1 with the same buffer, offset and length, so it reads back what the write has just
  // stored.
  const std::uint8_t read[12] = {0x3C, 0x01, 0x01, 0, 0x08, 0, 0, 0x08, 0};
  for (auto _ : state) {
    platform::PassThroughBlock w = Block(write, platform::kScsiDataOut, out, 2048);
    platform::PassThroughBlock r = Block(read, platform::kScsiDataIn, in, 2048);
    machine->devices().DeviceIoControl(h, platform::kIoctlScsiPassThroughDirect, &w, sizeof w, &w,
                                       sizeof w, nullptr);
    machine->devices().DeviceIoControl(h, platform::kIoctlScsiPassThroughDirect, &r, sizeof r, &r,
                                       sizeof r, nullptr);
    benchmark::DoNotOptimize(in);
  }
  state.SetItemsProcessed(state.iterations());
  // Counts 2048 bytes for a round although they travel out and back, so the rate is that of
  // verified data.
  state.SetBytesProcessed(state.iterations() * 2048);
}
BENCHMARK(BM_PassThroughChunkWriteAndReadBack);

// An ASPI execute request completed on the manager's thread and waited for on its event.
void BM_AspiTestUnitReadyWithEvent(benchmark::State& state) {
  auto machine = InstantMachine("9x", true);
  platform::Handle module = machine->modules().LoadLibrary("WNASPI32");
  auto send = reinterpret_cast<platform::SendAspi32CommandFn>(
      machine->modules().GetProcAddress(module, "SendASPI32Command"));
  for (auto _ : state) {
    // Adapter, target, LUN and CDB stay zero, which addresses drive E with a TEST UNIT READY.
    platform::SrbExecScsiCmd srb{};
    srb.SRB_Cmd = platform::kScExecScsiCmd;
    srb.SRB_Flags = platform::kSrbEventNotify;
    srb.SRB_SenseLen = platform::kAspiSenseLen;
    srb.SRB_CDBLen = 12;
    // A manual-reset event stays signalled once set, so each round takes a new one; reusing it
    // without a reset would end the next wait at once.
    platform::Handle event = machine->clock().CreateEvent(true, false);
    // With the event flag set, this field carries the event handle instead of a callback address.
    srb.SRB_PostProc = reinterpret_cast<void*>(event);
    send(&srb);
    // The manager's thread may finish before send returns, and then there is nothing left to wait
    // for.
    if (std::atomic_ref<std::uint8_t>(srb.SRB_Status).load(std::memory_order_acquire) ==
        platform::kSsPending)
      machine->clock().WaitForSingleObject(event, platform::kInfinite);
    machine->clock().CloseEvent(event);
  }
  state.SetItemsProcessed(state.iterations());
  // Comes after the loop because send points into this module.
  machine->modules().FreeLibrary(module);
}
BENCHMARK(BM_AspiTestUnitReadyWithEvent);

}  // namespace
