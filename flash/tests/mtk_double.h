// A port-I/O driver double for the engine's table tests: an IDE controller with drives at
// chosen places, a tiny flash chip behind the current drive, PCI configuration space, the
// drive's DMA modes, and a record of every control call. Each status call rewrites its whole
// output block, as a driver's buffered output does. With a timeline, every call is also written
// there by name (and every PCI register write as "pci write"), beside what the test's clock and
// sinks write, so that a test sees the order of calls, pauses and step texts.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/devices.h"
#include "platform/mtk.h"

namespace mtktest {

namespace mtk = platform::mtk;

// One control call in order of arrival. `in` is a copy, because the caller's block need not
// outlive the call; it is empty when the call had no input or blocks are not logged.
struct Call {
  std::uint32_t code;
  std::vector<std::uint8_t> in;
};

// State of the simulated flash chip. Tests replace its fields before a run, and the double's erase
// and program calls change `contents`.
struct Chip {
  std::uint8_t maker = 0xDA, device = 0x46;
  bool alternateOnly = false;  // answers its codes only in alternate identification
  bool byteProgram = false;    // programming clears bits; an erase sets every byte to FFh
  // Must not be empty: addresses are taken modulo its size. With 65536 bytes, address 65536 lands
  // on byte 0 again, as on a chip too small for the image.
  std::vector<std::uint8_t> contents = std::vector<std::uint8_t>(65536, 0xFF);
  // Counts down only on successful reads of `flakyAddress`; the stored byte itself stays intact,
  // so a later read gives the true value.
  int flakyReadsLeft = 0;  // reads that return the byte with its low bit flipped
  std::uint32_t flakyAddress = 0;
};

// Stands in for the driver behind `platform::Devices`. DeviceIoControl records a call and then
// acts on shared state: a selection picks the place that later identify calls answer for, and chip
// calls work only after flash access was started. Failures come in two kinds: `refuseAll` makes
// the call itself return false, while `fails` lets it return true with a zero success byte or
// status. The port, PCI, CD-ROM and identify calls ignore `fails`.
class DriverDouble : public platform::Devices {
 public:
  struct Place {
    // Copied whole into the identify reply from byte 8 on, so it must fit there.
    std::string inquiry;  // vendor (8), product (16), revision (4); empty: no device
    // The number of the status call, counted from the last selection, that first brings the
    // answer; 1 answers at once.
    int identifyCalls = 1;
  };
  // Indexed by 2 * channel + device: place 3 is device 1 on the second channel, port 170h.
  std::array<Place, 8> places;
  std::vector<Call> calls;
  bool logBlocks = true;  // false: record codes only (large images)
  // True when the nth call (1-based, per code) must fail with success byte 0.
  std::function<bool(std::uint32_t code, int nth)> fails;
  bool refuseAll = false;  // every DeviceIoControl returns false
  // Not owned; the test's vector must live as long as calls can arrive.
  std::vector<std::string>* timeline = nullptr;

  Chip chip;
  // Gate for chip identity, erase, program and byte read. A device reset does not close it again.
  bool flashStarted = false;
  int erases = 0;
  // Refused and failing calls count too. The `nth` given to `fails` comes from here, so clearing
  // the map restarts that numbering at 1.
  std::map<std::uint32_t, int> counts;  // calls per code

  std::map<std::uint32_t, std::uint32_t> pci;  // configuration address -> register
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pciWrites;

  // Handed out whole on each successful DMA mode read; all zero unless a test fills it, which
  // means no mode selected.
  std::array<std::uint8_t, 512> identify{};  // IDENTIFY data of the drive
  std::vector<std::uint8_t> transferModes;   // SET FEATURES values received
  int resets = 0;
  std::vector<std::uint32_t> cdromCodes;  // 9x StopCdrom / RestartCdrom, in order

  platform::Handle CreateFile(const char*, std::uint32_t, std::uint32_t, std::uint32_t,
                              std::uint32_t) override {
    // The same nonzero value tests put straight into an engine's `driver`. The double never looks
    // at the handle, so either way of opening works.
    return 0x77;
  }
  bool CloseHandle(platform::Handle) override { return true; }

  bool DeviceIoControl(platform::Handle, std::uint32_t code, void* in, std::uint32_t inSize,
                       void* out, std::uint32_t outSize, std::uint32_t*) override {
    const auto* bytes = static_cast<const std::uint8_t*>(in);
    // Recording comes before any decision about the outcome, so refused calls are visible to tests
    // as well. The null check avoids building a range from a missing input block.
    calls.push_back({code, logBlocks && in != nullptr
                               ? std::vector<std::uint8_t>(bytes, bytes + inSize)
                               : std::vector<std::uint8_t>()});
    const int nth = ++counts[code];
    if (timeline != nullptr) timeline->push_back(Name(code));
    // Returns before the output is touched, so a caller that ignores the return value would read
    // its own old bytes.
    if (refuseAll) return false;
    auto* status = static_cast<std::uint8_t*>(out);
    // An unset `fails` must be tested first, since calling an empty std::function throws.
    const bool failing = fails && fails(code, nth);
    switch (code) {
      case mtk::kNtSelectDevice:
      case mtk::kVxdSelectDevice: {
        mtk::SelectBlock select;
        std::memcpy(&select, in, sizeof select);
        static const std::uint32_t kPorts[] = {0x1F0, 0x170, 0x1E8, 0x168};
        // Cleared first, so a port and device pair outside the table selects nothing and identify
        // calls find no drive. For 170h with B0h the loop stops at no early point but sets only s
        // = 3: 3 / 2 = 1 is port 170h, and odd means B0h.
        selected_ = -1;
        for (int s = 0; s < 8; ++s) {
          if (kPorts[s / 2] == select.basePort &&
              (s % 2 == 0 ? 0xA0u : 0xB0u) == select.deviceSelect) {
            selected_ = s;
          }
        }
        // Each selection restarts the wait for `identifyCalls`. This and the selection itself
        // happen even when the call is told to fail.
        statusCalls_ = 0;
        status[0] = failing ? 0 : 1;
        return true;
      }
      case mtk::kNtIdentifyStatus:
      case mtk::kVxdIdentifyStatus: {
        // Starts zeroed, so a status call that comes too early, or for an empty place, reports
        // `done` as 0 and no stale reply.
        mtk::IdentifyBlock block{};
        const Place* place = selected_ >= 0 ? &places[selected_] : nullptr;
        // The order of the conditions keeps the counter still for empty places. With
        // `identifyCalls` 101, the first 100 calls report not done and the 101st answers.
        if (place != nullptr && !place->inquiry.empty() && ++statusCalls_ >= place->identifyCalls) {
          // Laid out like standard INQUIRY data: device type 5 for a CD/DVD drive in byte 0,
          // vendor text from byte 8.
          block.reply[0] = 0x05;
          std::memcpy(block.reply + 8, place->inquiry.data(), place->inquiry.size());
          block.done = 1;
          block.kind = mtk::kDeviceKindAtapi;
        }
        std::memcpy(out, &block, sizeof block);
        return true;
      }
      case mtk::kNtReadPort: {
        mtk::PortBlock block;
        std::memcpy(&block, in, sizeof block);
        // A data port read is answered for the latched address; every other port reads as all
        // ones.
        std::uint32_t value = block.port == mtk::kPciDataPort ? ReadPci(latched_) : 0xFFFFFFFFu;
        std::memcpy(out, &value, 4);
        return true;
      }
      case mtk::kNtWritePort: {
        mtk::PortBlock block;
        std::memcpy(&block, in, sizeof block);
        // The NT side of PCI access: the first write only stores the address, and a following data
        // port access uses it.
        if (block.port == mtk::kPciAddressPort) latched_ = block.value;
        if (block.port == mtk::kPciDataPort) WritePci(latched_, block.value);
        return true;
      }
      case mtk::kVxdReadPciConfig: {
        mtk::PciBlock block;
        std::memcpy(&block, in, sizeof block);
        block.value = ReadPci(block.address);
        // The value goes back through the input block, not `out`, so the caller must look for it
        // in the block it sent.
        std::memcpy(in, &block, sizeof block);
        return true;
      }
      case mtk::kVxdWritePciConfig: {
        mtk::PciBlock block;
        std::memcpy(&block, in, sizeof block);
        WritePci(block.address, block.value);
        return true;
      }
      case mtk::kVxdStopCdrom:
      case mtk::kVxdRestartCdrom:
        cdromCodes.push_back(code);
        return true;
      case mtk::kNtStartFlashAccess:
      case mtk::kVxdStartFlashAccess:
        // A failing start does not undo an earlier good one.
        flashStarted = flashStarted || !failing;
        status[0] = failing ? 0 : 1;
        return true;
      case mtk::kNtReadChipId:
      case mtk::kVxdReadChipId: {
        mtk::ChipIdBlock block;
        std::memcpy(&block, in, sizeof block);
        // An `alternateOnly` chip asked in another mode gives FFh/FFh with status 1: the call
        // worked, but no chip answered. Callers must judge the codes, not only the status.
        const bool answers = flashStarted && !failing && (block.mode == 1 || !chip.alternateOnly);
        block.maker = answers ? chip.maker : 0xFF;
        block.device = answers ? chip.device : 0xFF;
        block.status = flashStarted && !failing ? 1 : 0;
        std::memcpy(out, &block, sizeof block);
        return true;
      }
      case mtk::kNtEraseChip:
      case mtk::kVxdEraseChip:
        // Without flash access the erase changes nothing and reports 0; `erases` therefore counts
        // only those that took effect.
        if (flashStarted && !failing) {
          ++erases;
          std::fill(chip.contents.begin(), chip.contents.end(), 0xFF);
        }
        status[0] = flashStarted && !failing ? 1 : 0;
        return true;
      case mtk::kNtProgramPageWrite:
      case mtk::kVxdProgramPageWrite:
      case mtk::kNtProgramByteProgram:
      case mtk::kVxdProgramByteProgram: {
        mtk::PageBlock block;
        std::memcpy(&block, in, sizeof block);
        const bool byteCode =
            code == mtk::kNtProgramByteProgram || code == mtk::kVxdProgramByteProgram;
        if (flashStarted && !failing) {
          for (std::uint32_t i = 0; i < mtk::kPageSize; ++i) {
            std::uint8_t& cell = chip.contents[(block.address + i) % chip.contents.size()];
            // Byte programming can only clear bits: 33h over a cell of 5Ah leaves 12h, so data is
            // right only over an erased FFh cell. A page write replaces the byte whatever was
            // there.
            cell = byteCode ? static_cast<std::uint8_t>(cell & block.data[i]) : block.data[i];
          }
        }
        status[0] = flashStarted && !failing ? 1 : 0;
        return true;
      }
      case mtk::kNtReadChipByte:
      case mtk::kVxdReadChipByte: {
        mtk::ChipByteBlock block;
        std::memcpy(&block, in, sizeof block);
        if (flashStarted && !failing) {
          std::uint8_t value = chip.contents[block.address % chip.contents.size()];
          // Compares the address as sent, before wrapping, so a flaky address beyond the chip's
          // size matches only itself.
          if (chip.flakyReadsLeft > 0 && block.address == chip.flakyAddress) {
            --chip.flakyReadsLeft;
            value ^= 0x01;
          }
          block.value = value;
          block.status = 1;
        }
        // On failure the block goes back as it came, with neither value nor status set here.
        std::memcpy(out, &block, sizeof block);
        return true;
      }
      case mtk::kNtResetDevice:
      case mtk::kVxdResetDevice:
        if (!failing) ++resets;
        status[0] = failing ? 0 : 1;
        return true;
      case mtk::kNtGetDmaMode:
      case mtk::kVxdGetDmaMode: {
        // A zeroed block on failure keeps old mode bytes from passing for fresh ones.
        mtk::DmaBlock block{};
        if (!failing) {
          std::memcpy(block.data, identify.data(), identify.size());
          block.status = 1;
        }
        std::memcpy(out, &block, sizeof block);
        return true;
      }
      case mtk::kNtSetDmaMode:
      case mtk::kVxdSetDmaMode: {
        if (!failing) transferModes.push_back(static_cast<const std::uint8_t*>(in)[1]);
        status[0] = failing ? 0 : 1;
        return true;
      }
      default:
        // Codes without a case, ReadChipBlock among them, succeed without doing anything; a block
        // read leaves the engine's buffer unfilled.
        if (outSize >= 1 && out != nullptr) status[0] = failing ? 0 : 1;
        return true;
    }
  }

  int Count(std::uint32_t code) const {
    // Uses find because operator[] would insert an entry and cannot be called on a const map.
    auto it = counts.find(code);
    return it == counts.end() ? 0 : it->second;
  }

  // The operation a code of either family stands for.
  static std::string Name(std::uint32_t code) {
    // Both families' codes share one name, and so do both programming modes, so one expected
    // timeline can serve NT and 9x.
    static const std::map<std::uint32_t, const char*> kNames = {
        {mtk::kNtReadPort, "ReadPort"},
        {mtk::kNtWritePort, "WritePort"},
        {mtk::kVxdReadPciConfig, "ReadPciConfig"},
        {mtk::kVxdWritePciConfig, "WritePciConfig"},
        {mtk::kVxdStopCdrom, "StopCdrom"},
        {mtk::kVxdRestartCdrom, "RestartCdrom"},
        {mtk::kNtSelectDevice, "SelectDevice"},
        {mtk::kVxdSelectDevice, "SelectDevice"},
        {mtk::kNtIdentifyStatus, "IdentifyStatus"},
        {mtk::kVxdIdentifyStatus, "IdentifyStatus"},
        {mtk::kNtStartFlashAccess, "StartFlashAccess"},
        {mtk::kVxdStartFlashAccess, "StartFlashAccess"},
        {mtk::kNtReadChipId, "ReadChipId"},
        {mtk::kVxdReadChipId, "ReadChipId"},
        {mtk::kNtEraseChip, "EraseChip"},
        {mtk::kVxdEraseChip, "EraseChip"},
        {mtk::kNtProgramPageWrite, "ProgramPage"},
        {mtk::kVxdProgramPageWrite, "ProgramPage"},
        {mtk::kNtProgramByteProgram, "ProgramPage"},
        {mtk::kVxdProgramByteProgram, "ProgramPage"},
        {mtk::kNtReadChipByte, "ReadChipByte"},
        {mtk::kVxdReadChipByte, "ReadChipByte"},
        {mtk::kNtResetDevice, "ResetDevice"},
        {mtk::kVxdResetDevice, "ResetDevice"},
        {mtk::kNtGetDmaMode, "GetDMAMode"},
        {mtk::kVxdGetDmaMode, "GetDMAMode"},
        {mtk::kNtSetDmaMode, "SetDMAMode"},
        {mtk::kVxdSetDmaMode, "SetDMAMode"},
        {mtk::kNtReadChipBlock, "ReadChipBlock"},
        {mtk::kVxdReadChipBlock, "ReadChipBlock"},
    };
    auto it = kNames.find(code);
    return it != kNames.end() ? it->second : "code " + std::to_string(code);
  }

 private:
  std::uint32_t ReadPci(std::uint32_t address) const {
    auto it = pci.find(address);
    return it == pci.end() ? 0xFFFFFFFFu : it->second;  // no such function: all ones
  }
  void WritePci(std::uint32_t address, std::uint32_t value) {
    // Comes after the call's own entry. On NT the address write logs only "WritePort", the data
    // write "WritePort" and then "pci write".
    if (timeline != nullptr) timeline->push_back("pci write");
    pciWrites.emplace_back(address, value);
    // Stored as well as logged, so later reads return the new value and a restore can be seen.
    pci[address] = value;
  }

  int selected_ = -1;
  int statusCalls_ = 0;
  // Last address written to the PCI address port; it stays until the next such write.
  std::uint32_t latched_ = 0;
};

// Little-endian bytes of 32-bit words, as the driver's blocks hold them.
inline std::vector<std::uint8_t> Words(std::initializer_list<std::uint32_t> words) {
  // Lowest byte first: 0x4080 becomes 80 40 00 00.
  std::vector<std::uint8_t> bytes;
  for (std::uint32_t w : words)
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(w >> (8 * i)));
  return bytes;
}

}  // namespace mtktest
