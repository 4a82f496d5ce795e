// The drive access object: the drive table, the current drive, the command executor with its
// two transports (pass-through and the ASPI manager), the catalogue of drive commands and the
// flash procedures. One object per thread that uses it; no locks.
#pragma once

#include <cstdint>

#include "drive/command_status.h"
#include "drive/drive_record.h"
#include "drive/hi_timer.h"
#include "drive/os_info.h"
#include "platform/scsi.h"
#include "platform/types.h"

// Size of each transfer buffer and the most one command may move.
inline constexpr std::uint32_t kTransferBufferSize = 65536;
// Entries of the drive table.
inline constexpr int kMaxDrives = 16;
// `currentIndex` when no drive is selected.
inline constexpr std::int16_t kNoDriveSelected = 127;
// Default command time-out in seconds.
inline constexpr std::uint32_t kDefaultTimeoutSeconds = 108000;

class AtapiDevice {
 public:
  // Chooses the transport, loads the ASPI manager when it is the one, then finds, orders and
  // identifies the drives. No drive is open afterwards.
  AtapiDevice();
  // Frees the buffers, unloads the ASPI manager and closes the current drive.
  ~AtapiDevice();
  AtapiDevice(const AtapiDevice&) = delete;
  AtapiDevice& operator=(const AtapiDevice&) = delete;

  // ---- Command transport ----

  // Sets the initial state, allocates the buffers and, on the 9x family, loads the ASPI manager.
  void InitTransport();
  // Loads "WNASPI32" and checks its support status; shows one of seven messages on failure.
  bool LoadAspi();
  // Releases the ASPI manager when one is loaded.
  void UnloadAspi();
  // Frees both transfer buffers; their sizes become 0.
  void ReleaseBuffers();
  // Sends one 12-byte command to the current drive and records `status`. Direction 0 sends
  // `outBuffer`, 1 receives into `inBuffer`, 2 moves no data. True only for completion 1.
  // A command that cannot be issued (no drive open, no address, no ASPI manager, a transfer
  // larger than its buffer) returns false and leaves `status` as it was.
  bool ExecuteCommand(const std::uint8_t* cdb, std::uint8_t direction, std::int32_t length);
  void SetTimeout(std::uint32_t seconds);
  // The last command's sense key and ASC equal these (ASCQ not compared).
  bool SenseIs(std::uint8_t senseKey, std::uint8_t asc) const;
  bool SenseKeyIs(std::uint8_t senseKey) const;
  // Big-endian 16-bit word of `inBuffer` at `offset`.
  std::uint16_t InWordBE(int offset) const;
  // Closes the current drive's device file and forgets its address; `currentIndex` 127.
  void CloseDrive();
  // Stores the device handle and the address of the current drive.
  void SetAddress(platform::Handle handle, std::int16_t hostAdapter, std::int16_t pathIdValue,
                  std::int16_t targetId, std::int16_t lunValue);

  // ---- Drive commands ----

  bool TestUnitReady();
  bool Inquiry(std::uint8_t cmdDt, std::uint8_t evpd, std::uint8_t pageCode,
               std::uint8_t allocationLength, std::uint8_t control);
  bool StartStopUnit(std::uint8_t immed, std::uint8_t powerCondition, std::uint8_t loadEject,
                     std::uint8_t start);
  bool LoadTray();
  bool EjectTray();
  bool StopUnit();
  bool CloseTrackSession(std::uint8_t immed, std::uint8_t closeFunction, std::uint16_t number,
                         std::uint8_t control);
  bool ReadDiscInformation(std::uint16_t allocationLength, std::uint8_t control);
  bool GetEventStatus(std::uint8_t polled, std::uint8_t classRequest,
                      std::uint16_t allocationLength, std::uint8_t control);
  // READ BUFFER, vendor mode, buffer 1 (24-bit offset and length).
  bool ReadBuffer(std::uint32_t offset, std::uint32_t length);
  // WRITE BUFFER, download and save, buffer 1. Control 80h and A0h send no data.
  bool WriteBuffer(std::uint32_t offset, std::uint32_t length, std::uint8_t control);
  bool DownloadBegin();
  // Sends `length` bytes of `outBuffer` (at most 65534) followed by their 16-bit byte sum.
  bool DownloadBlock(std::uint32_t address, std::uint32_t length);
  bool DownloadEnd(std::uint32_t totalLength);
  // True when the command completed and the 128-byte reply is not all zero.
  bool ReadFlashId();
  bool ReadUnlockTable(std::uint8_t p, std::uint8_t q);
  bool ReadUnlockChallenge();
  bool SendUnlockResponse();

  // ---- Sequences ----

  // TEST UNIT READY until it stops reporting unit attention (or cannot be issued), at most
  // kMaxUnitAttentions times; the drive is then treated as one that stays not ready.
  void ClearUnitAttention();
  // A drive queues at most one unit attention per kind of event (power-on or reset, medium
  // changed, parameters changed, microcode changed, ...): a handful at once. 32 leaves room for
  // any real sequence, while a drive or bridge that reports it to every command cannot hold the
  // discovery, and the user-interface thread with it, for ever.
  static constexpr int kMaxUnitAttentions = 32;
  // Waits while the drive reports becoming ready or unit attention, polling every 300 ms, and
  // ends with one more TEST UNIT READY whose status callers examine. False when `limitSeconds`
  // (> 0) ran out, or when no command can be issued (no drive open); a limit of 0 or less
  // waits without end. True does not mean ready: the drive stopped saying it is getting ready.
  bool WaitReady(std::int32_t limitSeconds);
  // WaitReady(30), then: the final poll reported no medium (02h/3Ah). False when no command
  // could be issued.
  bool IsMediumAbsent();
  bool IsTrayOpen();
  // 0..3 from the disc information, 4 when the command failed.
  std::uint8_t BackgroundFormatStatus();
  // Waits `seconds` while running the calling thread's window messages as they arrive; on a
  // thread without messages it simply waits.
  void DelayPumping(double seconds);

  // ---- Drive discovery ----

  void DiscoverDrives();
  void ScanPassThroughDrives();
  void ScanAspiDrives();
  // Address of the drive at `root` ("E:\"). Port and target -1 when the driver refused.
  bool QueryScsiAddress(const char* root, std::int16_t* port, std::int16_t* pathIdOut,
                        std::int16_t* targetOut, std::int16_t* lunOut);
  // First 40 bytes of the drive's storage device descriptor into `destination`.
  bool QueryStorageDescriptor(const char* root, std::uint8_t* destination);
  // Orders the table by address key, drops the holes; sets `driveCount`.
  void SortDrives();
  // Makes entry `index` the current drive (opens its device file on pass-through).
  bool SelectDrive(std::int16_t index);
  // INQUIRY of the current drive into the object's identity fields.
  bool Identify();
  // Identify, up to 1000 attempts; copies the identity into the current entry.
  bool RefreshIdentity();
  DriveRecord* Drive(unsigned index);
  bool IsDrivePresent(std::int16_t index) const;
  std::int16_t DriveCount() const { return static_cast<std::int16_t>(driveCount); }
  std::int16_t CurrentDriveIndex() const { return currentIndex; }

  // ---- Flash procedures (defined with the flash worker) ----

  bool FlashByVendorWrite(const std::uint8_t* image, std::int32_t size);
  bool FlashByWriteBuffer(const std::uint8_t* image, std::int32_t size, bool bootCode);
  bool WriteAndVerify(const std::uint8_t* image, std::int32_t size);
  bool SendBootProfile();
  static int FindBootProfile(std::uint8_t id0, std::uint8_t id1, std::uint8_t id2,
                             std::uint8_t id3);
  static int BootProfileLength(int index);
  static const std::uint8_t* BootProfileImage(int index);
  bool UnlockDrive();

  // ---- State ----

  HiTimer waitTimer;     // timer of WaitReady and DelayPumping
  HiTimer commandTimer;  // timer of ExecuteCommand
  platform::PassThroughBlock passThroughBlock;
  platform::SrbExecScsiCmd aspiBlock;
  platform::GetAspi32SupportInfoFn aspiSupportInfoEntry;
  platform::SendAspi32CommandFn aspiSendCommandEntry;
  std::uint16_t driveCount;
  platform::Handle aspiModule;
  std::int16_t currentIndex;  // 127 = none selected, -1 = the last SelectDrive failed
  char vendor[9];
  char product[17];
  char revision[5];
  char vendorSpecific[17];
  DriveRecord drives[kMaxDrives];
  std::uint32_t timeoutSeconds;
  std::int16_t hostAdapter;  // address of the current drive; -1 = none
  std::int16_t target;
  std::int16_t lun;
  std::int16_t pathId;
  platform::Handle deviceHandle;  // open device file of the current drive (pass-through)
  std::uint8_t* inBuffer;         // receives data in
  std::uint8_t* outBuffer;        // sent on data out
  std::uint32_t inBufferSize;
  std::uint32_t outBufferSize;
  OSInfo osInfo;
  bool useAspi;              // true = ASPI, false = pass-through
  std::uint32_t lastError;   // error of the last failed open of a drive, 0 = none
  CommandStatus status;      // outcome of the last command issued
  std::uint8_t flashResult;  // result of the last flash on this object, 0 = success

 private:
  struct AspiRequest;

  // The current transport can issue a command now.
  bool TransportReady() const;
  bool ExecutePassThrough(const std::uint8_t* cdb, std::uint8_t direction, std::int32_t length);
  bool ExecuteAspi(const std::uint8_t* cdb, std::uint8_t direction, std::int32_t length);
  // Fills `elapsedSeconds`, `timedOut` and `lastCdb` once the command has ended.
  void RecordTiming(const std::uint8_t* cdb);
  // Hands a request that is still pending to the orphan list, together with the buffer the
  // ASPI manager may still write into or read from; the object carries on with a new buffer.
  void OrphanRequest(AspiRequest* request, std::uint8_t direction, std::int32_t length);
  // Frees the orphaned requests that have completed since.
  void ReclaimOrphans(bool finalPass);
  void ReleaseLibrary();
  // A data-in command whose reply reads as zero beyond what the drive sent.
  bool ReceiveReply(const std::uint8_t* cdb, std::uint32_t length);
  void StartWait();
  double WaitedSeconds();
  void CopyIdentityToEntry(DriveRecord& entry) const;

  AspiRequest* spareRequest_ = nullptr;  // reused for the next ASPI command
  AspiRequest* orphans_ = nullptr;       // requests left pending after a time-out
  std::int64_t waitStartNanos_ = 0;      // machine time of StartWait
};
