// The port-I/O engine: reaches the drives through the port-I/O driver instead of the storage
// stack. This half deploys, registers and opens the driver, wraps its control codes, probes the
// four IDE channels (one drive item per channel and device) and takes the system's CD-ROM
// devices off line and back; the flash sequence is in mtk_flash.cpp.
#pragma once

#include <cstdint>
#include <string>

#include "drive/drive_record.h"
#include "drive/os_info.h"
#include "flash/flash_records.h"
#include "platform/mtk.h"
#include "platform/setupapi.h"
#include "platform/types.h"

class MtkDriver {
 public:
  static constexpr int kSlots = 8;
  static constexpr int kMaxCdromDevices = 8;
  static constexpr int kOpenAttempts = 5;
  static constexpr std::uint32_t kOpenPauseMs = 1000;
  static constexpr int kIdentifyCalls = 101;
  static constexpr std::uint32_t kIdentifyPauseMs = 3;

  MtkDriver();
  ~MtkDriver();
  MtkDriver(const MtkDriver&) = delete;
  MtkDriver& operator=(const MtkDriver&) = delete;

  // Deploys the driver image, opens the driver and, when it opened, probes the drives.
  void InstallDriver();
  // Up to 5 attempts, 1000 ms apart; false with lastError set when the driver never opened.
  bool OpenDriver();
  // Registers the driver service, replacing a stale one from an earlier run (NT family).
  void CreateDriverService();
  // Starts the driver service; the outcome is not used (NT family).
  void StartDriverService();

  // Probes the eight slots and refreshes the items of the slots that answer.
  void DetectDrives();
  // Makes slot `index` (0..7) current and selects its device; the driver's success byte.
  bool SelectDrive(int index);
  // Probes the current slot again and refreshes its item.
  void RefreshCurrentDrive();
  // Number of slots that answered at the last probe.
  int DriveCount() const;
  // The item of slot `index` (0..7), null beyond; the matching writes its marks into it.
  DriveRecord* DriveItem(int index);
  DriveRecord* CurrentDriveItem();
  // Counting the items whose present byte is 1 in slot order, item number n + 1; null when
  // there are fewer.
  DriveRecord* PresentDriveItem(int n);

  // The system's CD-ROM devices off line and back: false when a call failed or a device asks
  // for a restart of the computer (NT family).
  bool FindCdromDevices();
  bool StopCdromDevices();
  bool StartCdromDevices();

  // ---- Control wrappers: each sends nothing and fails without an open driver ----
  std::uint32_t ReadPort(std::uint32_t port);
  bool WritePort(std::uint32_t port, std::uint32_t value);
  // PCI configuration dword at a mechanism-1 address (ports on NT, the driver's codes on 9x).
  std::uint32_t ReadPciConfig(std::uint32_t address);
  bool WritePciConfig(std::uint32_t address, std::uint32_t value);
  bool StopCdrom();
  bool RestartCdrom();
  // Selects the device and polls the identify status up to 101 times, 3 ms apart; true once
  // its done flag is set. The identify block is passed as it is, never cleared in between.
  bool IdentifyDevice(std::uint32_t port, std::uint32_t select, std::uint32_t mode,
                      std::uint32_t partner);
  bool SelectDevice(std::uint32_t port, std::uint32_t select, std::uint32_t mode,
                    std::uint32_t partner);
  bool IdentifyStatus();
  bool StartFlashAccess();
  // Maker and device codes in identification mode 0 (normal) or 1 (alternate).
  bool ReadChipId(std::uint32_t mode, std::uint8_t* maker, std::uint8_t* device);
  bool EraseChip();
  // Programs one 128-byte page with the page-write code (type 0) or byte-program code (type 1).
  bool ProgramPage(std::uint8_t type, std::uint32_t address, const std::uint8_t* page);
  bool ReadChipByte(std::uint32_t address, std::uint8_t* value);
  // 256 chip bytes from `address` into blockBuffer.
  bool ReadChipBlock(std::uint32_t address);
  bool ResetDevice();
  // IDENTIFY data of the current device into `data` (512 bytes).
  bool GetDMAMode(std::uint8_t* data);
  bool SetDMAMode(std::uint8_t transferMode);

  // ---- Driver and drive state ----
  char pathBuffer[260] = {};
  char driverPath[260] = {};
  std::string tempDirectory;
  std::string tempDriverFile;
  platform::Handle driver = platform::kInvalidHandle;
  platform::Handle scsiPort0 = platform::kInvalidHandle;
  platform::Handle scsiPort1 = platform::kInvalidHandle;
  platform::Handle setupLibrary = platform::kNullHandle;
  platform::mtk::IdentifyBlock identifyBlock = {};
  std::uint16_t portBase = 0x1F0;
  std::uint8_t deviceSelect = 0xA0;
  std::int32_t currentIndex = 0;
  OSInfo osInfo;
  std::uint8_t isNT = 0;
  platform::Handle deviceInfoSet = platform::kInvalidHandle;
  platform::SpDevinfoData cdromDevices[kMaxCdromDevices] = {};
  std::int32_t cdromCount = 0;
  std::uint8_t drivePresent[kSlots] = {};
  char identityText[kSlots][25] = {};
  char revisionText[kSlots][5] = {};
  DriveRecord items[kSlots] = {};
  std::uint8_t flashResult = 0;
  std::uint32_t lastError = 0;

  // ---- The flash sequence (mtk_flash.cpp) ----
  static constexpr std::int32_t kImagePageSize = 32768;
  static constexpr int kImagePages = 32;
  static constexpr std::int32_t kMaxImageSize = kImagePageSize * kImagePages;  // 1048576
  // Result codes of flashResult.
  static constexpr std::uint8_t kFlashOk = 0;
  static constexpr std::uint8_t kNotStarted = 1;
  static constexpr std::uint8_t kProgramFailed = 9;
  static constexpr std::uint8_t kEraseFailed = 10;
  static constexpr std::uint8_t kVerifyFailed = 11;
  // The image does not fit the identified chip, or its size is not whole 128-byte pages of at
  // most 1048576 bytes: refused before anything is erased or programmed.
  static constexpr std::uint8_t kImageRefused = 12;
  static constexpr std::uint8_t kUnknownChip = 13;

  // Takes the parameter record of a flash: mode, image pages, sinks.
  void SetParameter(const MTKFLASH_PARAMETER& parameter);
  // The whole sequence on the current slot; its result in flashResult.
  void RunFlash();

  // Steps of the sequence, in their order.
  void DetectSiSChip();
  void RecordPCIData();
  void SetSiSTimming();
  void UpdateMessage();
  void GetDMAModeStep();
  std::uint8_t WriteCmd();
  void RestorePCIData();
  void ResetDeviceStep();
  void SetDMAModeStep();
  // Identifies the flash chip, in normal and then in alternate mode; false when it cannot be
  // read or matches no catalogue entry.
  bool IdentifyChip();
  // Programs the 128-byte page at `address` and reads it back byte by byte, up to 6 attempts;
  // 0, or the code of the last failed attempt (9 or 11).
  std::uint8_t ProgramAndVerifyPage(std::int32_t address);

  std::uint8_t writeMode = 2;
  std::int32_t imageSize = 0;
  std::uint8_t* image[kImagePages] = {};
  std::string dumpFileName;
  std::uint8_t preserve = 0;
  std::int32_t preserveStart = 0;
  std::int32_t preserveLength = 0;
  FlashProgressSink onProgress = nullptr;
  FlashMessageSink onMessage = nullptr;
  std::uint8_t sisFound = 0;
  std::uint32_t sisAddress = 0;
  std::uint32_t savedTiming40 = 0;
  std::uint32_t savedTiming44 = 0;
  std::uint8_t mwdmaMode = 0;
  std::uint8_t mwdmaValid = 0;
  std::uint8_t udmaMode = 0;
  std::uint8_t udmaValid = 0;
  std::uint8_t chipIndex = 69;
  std::uint8_t chipType = 0;
  std::uint8_t alternateIdentify = 0;
  std::uint8_t blockBuffer[platform::mtk::kChipBlockSize] = {};

 private:
  // Sends a step text to the message sink, when there is one.
  void Message(const char* text);
  // The image byte at `address`.
  std::uint8_t ImageByte(std::int32_t address) const;
  // Reads one chip byte, up to 1001 calls 50 ms apart.
  bool ReadChipByteRetried(std::uint32_t address, std::uint8_t* value);
  // Sends one control code; false when there is no driver or the call failed.
  bool Control(std::uint32_t ntCode, std::uint32_t vxdCode, void* in, std::uint32_t inSize,
               void* out, std::uint32_t outSize);
  // The driver's success byte after a code whose output is a 4-byte block.
  bool ControlWithStatus(std::uint32_t ntCode, std::uint32_t vxdCode, void* in,
                         std::uint32_t inSize);
  // Writes the driver image of this family to the temporary copy and the deployed path.
  void DeployDriverFile();
  // Writes the temporary copy of the image without following or replacing a planted link.
  bool WriteTemporaryCopy(const std::uint8_t* image, std::uint32_t size);
  // Opens the SCSI port devices whose DOS device target ends in "0" and "1" (NT family).
  void OpenScsiPorts();
  // Loads the setup library and looks up its five entry points; false when one is missing.
  bool LoadSetupLibrary();
  // Rebuilds slot s's texts and item from identifyBlock.
  void TakeIdentity(int slot);
  // The stop or start of every CD-ROM device found.
  bool ChangeCdromState(std::uint32_t stateChange);
  // The path of the deployed driver file; empty without a system directory.
  std::string DeployedPath();
};
