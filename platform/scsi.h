// Records exchanged with drives through the pass-through control codes and the ASPI manager.
// They are byte-exact: a record that holds a pointer follows the host's pointer width, every
// other field keeps its place and size.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

// Control codes of the drive device files.
inline constexpr std::uint32_t kIoctlScsiPassThroughDirect = 0x4D014;
inline constexpr std::uint32_t kIoctlScsiGetAddress = 0x41018;
inline constexpr std::uint32_t kIoctlStorageQueryProperty = 0x2D1400;

// Direction codes of a command (DataIn of the pass-through block).
inline constexpr std::uint8_t kScsiDataOut = 0;
inline constexpr std::uint8_t kScsiDataIn = 1;
inline constexpr std::uint8_t kScsiDataUnspecified = 2;

// The pass-through request: the command, its buffer and where the sense goes.
struct ScsiPassThroughDirect {
  std::uint16_t Length;  // size of this structure
  std::uint8_t ScsiStatus;
  std::uint8_t PathId;
  std::uint8_t TargetId;
  std::uint8_t Lun;
  std::uint8_t CdbLength;
  std::uint8_t SenseInfoLength;
  std::uint8_t DataIn;
  std::uint32_t DataTransferLength;
  std::uint32_t TimeOutValue;  // seconds
  void* DataBuffer;
  std::uint32_t SenseInfoOffset;  // from the start of this structure
  std::uint8_t Cdb[16];
};

// The request as sent: the structure, a 32-bit filler and a 32-byte sense buffer.
struct PassThroughBlock {
  ScsiPassThroughDirect sptd;
  std::uint32_t filler;
  std::uint8_t sense[32];
};

#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(ScsiPassThroughDirect) == 44);
static_assert(offsetof(PassThroughBlock, sense) == 48);
static_assert(sizeof(PassThroughBlock) == 80);
#else
// 64-bit: the pointer moves to offset 24 and grows by 4, as on 64-bit Windows.
static_assert(sizeof(ScsiPassThroughDirect) == 56);
static_assert(offsetof(PassThroughBlock, sense) == 60);
static_assert(sizeof(PassThroughBlock) == 96);
#endif
static_assert(offsetof(ScsiPassThroughDirect, DataTransferLength) == 12);
static_assert(offsetof(ScsiPassThroughDirect, TimeOutValue) == 16);

// Reply of kIoctlScsiGetAddress.
struct ScsiAddress {
  std::uint32_t Length;
  std::uint8_t PortNumber;
  std::uint8_t PathId;
  std::uint8_t TargetId;
  std::uint8_t Lun;
};
static_assert(sizeof(ScsiAddress) == 8);

// Input of kIoctlStorageQueryProperty (all zero: device property, standard query).
struct StoragePropertyQuery {
  std::uint32_t PropertyId;
  std::uint32_t QueryType;
  std::uint8_t AdditionalParameters[1];
};

// The first 40 bytes of the storage device descriptor the query returns.
struct StorageDeviceDescriptor {
  std::uint32_t Version;
  std::uint32_t Size;
  std::uint8_t DeviceType;
  std::uint8_t DeviceTypeModifier;
  std::uint8_t RemovableMedia;
  std::uint8_t CommandQueueing;
  std::uint32_t VendorIdOffset;
  std::uint32_t ProductIdOffset;
  std::uint32_t ProductRevisionOffset;
  std::uint32_t SerialNumberOffset;
  std::uint32_t BusType;
  std::uint32_t RawPropertiesLength;
  std::uint8_t RawDeviceProperties[4];
};
static_assert(sizeof(StorageDeviceDescriptor) == 40);

// ---- ASPI manager ("WNASPI32") ----

inline constexpr std::uint8_t kScHaInquiry = 0x00;
inline constexpr std::uint8_t kScGetDevType = 0x01;
inline constexpr std::uint8_t kScExecScsiCmd = 0x02;

inline constexpr std::uint8_t kSsPending = 0x00;
inline constexpr std::uint8_t kSsComp = 0x01;
inline constexpr std::uint8_t kSsAborted = 0x02;
inline constexpr std::uint8_t kSsErr = 0x04;
inline constexpr std::uint8_t kSsInvalidHa = 0x81;
inline constexpr std::uint8_t kSsNoDevice = 0x82;
inline constexpr std::uint8_t kSsOldManager = 0xE1;
inline constexpr std::uint8_t kSsIllegalMode = 0xE2;
inline constexpr std::uint8_t kSsNoAspi = 0xE3;

inline constexpr std::uint8_t kSrbDirIn = 0x08;
inline constexpr std::uint8_t kSrbDirOut = 0x10;
inline constexpr std::uint8_t kSrbEventNotify = 0x40;

inline constexpr std::uint8_t kDtypeCdrom = 0x05;
inline constexpr std::size_t kAspiSenseLen = 14;

#pragma pack(push, 1)
struct SrbHaInquiry {
  std::uint8_t SRB_Cmd;
  std::uint8_t SRB_Status;
  std::uint8_t SRB_HaId;
  std::uint8_t SRB_Flags;
  std::uint32_t SRB_Hdr_Rsvd;
  std::uint8_t HA_Count;
  std::uint8_t HA_SCSI_ID;
  std::uint8_t HA_ManagerId[16];
  std::uint8_t HA_Identifier[16];
  std::uint8_t HA_Unique[16];
  std::uint16_t HA_Rsvd1;
};

struct SrbGetDevType {
  std::uint8_t SRB_Cmd;
  std::uint8_t SRB_Status;
  std::uint8_t SRB_HaId;
  std::uint8_t SRB_Flags;
  std::uint32_t SRB_Hdr_Rsvd;
  std::uint8_t SRB_Target;
  std::uint8_t SRB_Lun;
  std::uint8_t SRB_DeviceType;
  std::uint8_t SRB_Rsvd1;
};

struct SrbExecScsiCmd {
  std::uint8_t SRB_Cmd;
  std::uint8_t SRB_Status;
  std::uint8_t SRB_HaId;
  std::uint8_t SRB_Flags;
  std::uint32_t SRB_Hdr_Rsvd;
  std::uint8_t SRB_Target;
  std::uint8_t SRB_Lun;
  std::uint16_t SRB_Rsvd1;
  std::uint32_t SRB_BufLen;
  std::uint8_t* SRB_BufPointer;
  std::uint8_t SRB_SenseLen;
  std::uint8_t SRB_CDBLen;
  std::uint8_t SRB_HaStat;
  std::uint8_t SRB_TargStat;
  void* SRB_PostProc;  // the event handle (platform::Handle) when kSrbEventNotify is set
  std::uint8_t SRB_Rsvd2[20];
  std::uint8_t CDBByte[16];
  std::uint8_t SenseArea[kAspiSenseLen + 2];
};
#pragma pack(pop)

static_assert(sizeof(SrbHaInquiry) == 60);
static_assert(sizeof(SrbGetDevType) == 12);
static_assert(sizeof(SrbExecScsiCmd) == 80 + 2 * (sizeof(void*) - 4));
static_assert(offsetof(SrbExecScsiCmd, SRB_BufPointer) == 16);

// Entry points of the ASPI manager, looked up by name after loading "WNASPI32".
using GetAspi32SupportInfoFn = std::uint32_t (*)();
using SendAspi32CommandFn = std::uint32_t (*)(void* srb);

}  // namespace platform
