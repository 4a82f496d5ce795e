// The port-I/O driver's device names, control codes and blocks, as the engine sends them and
// every implementation of the driver (the simulated one, the Linux one, test doubles) answers
// them. Integers are 32-bit little-endian; "success byte" means the first byte of an output
// block unless a block says otherwise. A block that holds a pointer follows the host's pointer
// width; every other field keeps its place and size.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform::mtk {

// Device names: the NT family's driver, the 9x family's virtual device driver.
inline constexpr const char* kNtDeviceName = "\\\\.\\MtkSys";
inline constexpr const char* kVxdDeviceName = "\\\\.\\mtkvxd.vxd";
// The driver service of the NT family.
inline constexpr const char* kServiceName = "MTK";
inline constexpr const char* kServiceDisplayName = "Media Technology Kernel Driver";
inline constexpr const char* kServiceBinaryPath = "System32\\Drivers\\mtk.sys";
// Deployed file names and image sizes.
inline constexpr const char* kNtDriverFile = "MTK.SYS";
inline constexpr const char* kVxdDriverFile = "MTKVXD.VXD";
inline constexpr std::uint32_t kNtDriverSize = 17536;
inline constexpr std::uint32_t kVxdDriverSize = 23692;

// NT codes: device type 0x9500, function 0x900 + n, buffered, any access.
constexpr std::uint32_t NtCode(std::uint32_t function) {
  return (0x9500u << 16) | (function << 2);
}
inline constexpr std::uint32_t kNtReadPort = NtCode(0x900);
inline constexpr std::uint32_t kNtWritePort = NtCode(0x901);
inline constexpr std::uint32_t kNtSelectDevice = NtCode(0x905);
inline constexpr std::uint32_t kNtReadChipByte = NtCode(0x907);
inline constexpr std::uint32_t kNtProgramPageWrite = NtCode(0x909);
inline constexpr std::uint32_t kNtReadChipId = NtCode(0x90A);
inline constexpr std::uint32_t kNtEraseChip = NtCode(0x90B);
inline constexpr std::uint32_t kNtResetDevice = NtCode(0x90D);
inline constexpr std::uint32_t kNtStartFlashAccess = NtCode(0x90E);
inline constexpr std::uint32_t kNtGetDmaMode = NtCode(0x90F);
inline constexpr std::uint32_t kNtSetDmaMode = NtCode(0x910);
inline constexpr std::uint32_t kNtProgramByteProgram = NtCode(0x911);
inline constexpr std::uint32_t kNtIdentifyStatus = NtCode(0x912);
inline constexpr std::uint32_t kNtReadChipBlock = NtCode(0x917);
static_assert(kNtReadPort == 0x95002400 && kNtWritePort == 0x95002404);
static_assert(kNtSelectDevice == 0x95002414 && kNtReadChipByte == 0x9500241C);
static_assert(kNtProgramPageWrite == 0x95002424 && kNtReadChipId == 0x95002428);
static_assert(kNtEraseChip == 0x9500242C && kNtResetDevice == 0x95002434);
static_assert(kNtStartFlashAccess == 0x95002438 && kNtGetDmaMode == 0x9500243C);
static_assert(kNtSetDmaMode == 0x95002440 && kNtProgramByteProgram == 0x95002444);
static_assert(kNtIdentifyStatus == 0x95002448 && kNtReadChipBlock == 0x9500245C);

// 9x codes: plain numbers.
inline constexpr std::uint32_t kVxdReadPciConfig = 0x1000;
inline constexpr std::uint32_t kVxdWritePciConfig = 0x1001;
inline constexpr std::uint32_t kVxdStopCdrom = 0x1003;
inline constexpr std::uint32_t kVxdRestartCdrom = 0x1004;
inline constexpr std::uint32_t kVxdProgramPageWrite = 0x1006;
inline constexpr std::uint32_t kVxdSelectDevice = 0x1009;
inline constexpr std::uint32_t kVxdReadChipByte = 0x100A;
inline constexpr std::uint32_t kVxdReadChipId = 0x100B;
inline constexpr std::uint32_t kVxdEraseChip = 0x100C;
inline constexpr std::uint32_t kVxdStartFlashAccess = 0x100E;
inline constexpr std::uint32_t kVxdResetDevice = 0x100F;
inline constexpr std::uint32_t kVxdGetDmaMode = 0x1010;
inline constexpr std::uint32_t kVxdSetDmaMode = 0x1011;
inline constexpr std::uint32_t kVxdProgramByteProgram = 0x1012;
inline constexpr std::uint32_t kVxdIdentifyStatus = 0x1013;
inline constexpr std::uint32_t kVxdReadChipBlock = 0x1018;

// PCI configuration ports of mechanism 1 (NT family, through the port codes).
inline constexpr std::uint32_t kPciAddressPort = 0xCF8;
inline constexpr std::uint32_t kPciDataPort = 0xCFC;
// Width code of the port codes: a 32-bit access.
inline constexpr std::uint32_t kPortWidthDword = 3;

// ReadPort / WritePort input (16 bytes); the output is 4 bytes (the value read).
struct PortBlock {
  std::uint32_t port;
  std::uint32_t value;
  std::uint32_t width;
  std::uint32_t reserved;
};
static_assert(sizeof(PortBlock) == 16);

// ReadPciConfig / WritePciConfig (8 bytes); a read stores the register in `value`.
struct PciBlock {
  std::uint32_t address;
  std::uint32_t value;
};
static_assert(sizeof(PciBlock) == 8);

// SelectDevice input (16 bytes): base port, device-select byte, mode, partner flag.
struct SelectBlock {
  std::uint32_t basePort;
  std::uint32_t deviceSelect;
  std::uint32_t mode;
  std::uint32_t partner;
};
static_assert(sizeof(SelectBlock) == 16);

// ReadChipByte, in and out (16 bytes): the byte in the low byte of `value`, success in the
// low byte of `status`.
struct ChipByteBlock {
  std::uint32_t address;
  std::uint32_t value;
  std::uint32_t one;  // 1
  std::uint32_t status;
};
static_assert(sizeof(ChipByteBlock) == 16);

// ReadChipId, in and out (16 bytes): maker and device codes in the low bytes of the first two
// integers, identification mode (0 normal, 1 alternate), success in byte 12.
struct ChipIdBlock {
  std::uint32_t maker;
  std::uint32_t device;
  std::uint32_t mode;
  std::uint32_t status;
};
static_assert(sizeof(ChipIdBlock) == 16);
static_assert(offsetof(ChipIdBlock, status) == 12);

inline constexpr std::uint32_t kPageSize = 128;

// ProgramPage input (140 bytes): address, 4 zero bytes, the page, 4 zero bytes.
struct PageBlock {
  std::uint32_t address;
  std::uint32_t reserved;
  std::uint8_t data[kPageSize];
  std::uint32_t trailer;
};
static_assert(sizeof(PageBlock) == 140);
static_assert(offsetof(PageBlock, data) == 8);

inline constexpr std::uint32_t kChipBlockSize = 256;

// ReadChipBlock input: address, 132 zero bytes, then the address of the engine's 256-byte
// buffer (140 bytes with a 32-bit pointer; the wider pointer of a 64-bit host makes it 144).
struct ChipBlockRequest {
  std::uint32_t address;
  std::uint8_t reserved[132];
  std::uint8_t* buffer;
};
static_assert(offsetof(ChipBlockRequest, buffer) == 136);
static_assert(sizeof(ChipBlockRequest) == 136 + sizeof(void*));

// The identify-status block (520 bytes): the device's INQUIRY reply in 0..511, the done flag,
// the device kind (2: an ATAPI device answered).
struct IdentifyBlock {
  std::uint8_t reply[512];
  std::uint32_t done;
  std::uint32_t kind;
};
static_assert(sizeof(IdentifyBlock) == 520);
inline constexpr std::uint32_t kDeviceKindAtapi = 2;

// GetDMAMode, in and out (520 bytes): IDENTIFY (PACKET) DEVICE data in 0..511 (words, low byte
// first), success in byte 512. SetDMAMode input: byte 0 = 3 (set transfer mode), byte 1 = the
// transfer mode value, the rest 0; success in output byte 0.
struct DmaBlock {
  std::uint8_t data[512];
  std::uint8_t status;
  std::uint8_t reserved[7];
};
static_assert(sizeof(DmaBlock) == 520);
inline constexpr std::uint8_t kSetTransferMode = 3;

// Offsets in IDENTIFY data of the selected multiword DMA (word 63) and Ultra DMA (word 88)
// modes: the high byte of each word.
inline constexpr std::size_t kIdentifyMwdmaSelected = 127;
inline constexpr std::size_t kIdentifyUdmaSelected = 177;

// A mechanism-1 configuration address.
constexpr std::uint32_t PciAddress(std::uint32_t bus, std::uint32_t device, std::uint32_t function,
                                   std::uint32_t reg) {
  return 0x80000000u | (bus << 16) | (device << 11) | (function << 8) | reg;
}
static_assert(PciAddress(0, 31, 1, 0) == 0x8000F900);

}  // namespace platform::mtk
