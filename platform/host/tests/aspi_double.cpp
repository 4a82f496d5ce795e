// A stand-in ASPI manager with one host adapter and one optical drive at target 2, completing
// every request before it returns. Loaded from a search directory by the module tests.
#include <cstdint>
#include <cstring>

#include "platform/scsi.h"

extern "C" {

__attribute__((visibility("default"))) std::uint32_t GetASPI32SupportInfo() {
  return (platform::kSsComp << 8) | 1;
}

__attribute__((visibility("default"))) std::uint32_t SendASPI32Command(void* request) {
  auto* bytes = static_cast<std::uint8_t*>(request);
  switch (bytes[0]) {
    case platform::kScHaInquiry: {
      auto* srb = static_cast<platform::SrbHaInquiry*>(request);
      srb->HA_Count = 1;
      srb->SRB_Status = srb->SRB_HaId == 0 ? platform::kSsComp : platform::kSsInvalidHa;
      break;
    }
    case platform::kScGetDevType: {
      auto* srb = static_cast<platform::SrbGetDevType*>(request);
      bool drive = srb->SRB_HaId == 0 && srb->SRB_Target == 2 && srb->SRB_Lun == 0;
      srb->SRB_DeviceType = drive ? platform::kDtypeCdrom : 0x1F;
      srb->SRB_Status = drive ? platform::kSsComp : platform::kSsNoDevice;
      break;
    }
    case platform::kScExecScsiCmd: {
      // Every command fails with ILLEGAL REQUEST / INVALID COMMAND OPERATION CODE.
      auto* srb = static_cast<platform::SrbExecScsiCmd*>(request);
      std::memset(srb->SenseArea, 0, sizeof(srb->SenseArea));
      srb->SenseArea[0] = 0x70;
      srb->SenseArea[2] = 0x05;
      srb->SenseArea[12] = 0x20;
      srb->SRB_TargStat = 0x02;
      srb->SRB_Status = platform::kSsErr;
      break;
    }
    default:
      bytes[1] = platform::kSsInvalidHa;
      break;
  }
  return bytes[1];
}
}
