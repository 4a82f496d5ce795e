// The command executor and its two transports: the pass-through control code on the NT
// family, the ASPI manager on the 9x family.
#include <atomic>
#include <cstddef>
#include <cstring>
#include <new>

#include "drive/atapi_device.h"
#include "platform/machine.h"
#include "ui/dialogs.h"

// One ASPI request as handed to the manager. The manager writes its status, sense and data
// into the request, possibly after the wait for it has timed out; such a request is kept
// (with its event and data buffer) until it completes, so a late completion never lands in a
// block or buffer that a later command is using.
struct AtapiDevice::AspiRequest {
  // The manager is given the address of this member, so a request must stay where it is until it
  // completes.
  platform::SrbExecScsiCmd srb;
  // Null if no event could be created; completion is then judged from the request status instead.
  platform::Handle event = platform::kNullHandle;
  std::uint8_t* buffer = nullptr;  // data buffer handed over with an orphaned request
  // Links the request into the object's orphan list or, after the object has ended, into the
  // abandoned list.
  AspiRequest* next = nullptr;
};

namespace {

constexpr char kAspiLibrary[] = "WNASPI32";

// Reads the request status the manager may be writing from its own thread.
std::uint8_t LoadSrbStatus(platform::SrbExecScsiCmd& srb) {
  // Acquire order keeps the later reads of sense and data from moving ahead of this status read.
  return std::atomic_ref<std::uint8_t>(srb.SRB_Status).load(std::memory_order_acquire);
}

void ShowAspiError(const char* text, const char* caption) {
  ui::MessageBoxA(text, caption, ui::kMbOk | ui::kMbIconError);
}

// Requests whose object ended before the manager completed them. They stay allocated for the
// life of the process, since the manager may still write into them.
std::atomic<void*> gAbandonedRequests{nullptr};

}  // namespace

// Construction already sends commands to the drives it finds, so creating an object can take as
// long as those commands need.
AtapiDevice::AtapiDevice()
    : passThroughBlock{},
      aspiBlock{},
      aspiSupportInfoEntry(nullptr),
      aspiSendCommandEntry(nullptr),
      driveCount(0),
      aspiModule(platform::kNullHandle),
      currentIndex(kNoDriveSelected),
      vendor{},
      product{},
      revision{},
      vendorSpecific{},
      drives{},
      timeoutSeconds(kDefaultTimeoutSeconds),
      hostAdapter(-1),
      target(-1),
      lun(-1),
      pathId(-1),
      deviceHandle(platform::kInvalidHandle),
      inBuffer(nullptr),
      outBuffer(nullptr),
      inBufferSize(0),
      outBufferSize(0),
      useAspi(false),
      lastError(0),
      status{},
      flashResult(0) {
  // Must precede discovery, which needs the transport choice, the ASPI entry points and the
  // transfer buffers.
  InitTransport();
  DiscoverDrives();
}

AtapiDevice::~AtapiDevice() {
  // Comes first, while the ASPI library is still loaded. Finished requests are freed, and pending
  // ones move to the abandoned list together with their buffers.
  ReclaimOrphans(true);
  // The spare request has completed, so the manager no longer refers to it and it can be deleted.
  delete spareRequest_;
  spareRequest_ = nullptr;
  ReleaseBuffers();
  UnloadAspi();
  CloseDrive();
}

// Overwrites the buffer pointers, module and device handle without releasing them, so it expects
// an object that owns none of these yet.
void AtapiDevice::InitTransport() {
  hostAdapter = -1;
  target = -1;
  lun = -1;
  pathId = -1;
  currentIndex = kNoDriveSelected;
  aspiModule = platform::kNullHandle;
  aspiSupportInfoEntry = nullptr;
  aspiSendCommandEntry = nullptr;
  timeoutSeconds = kDefaultTimeoutSeconds;
  deviceHandle = platform::kInvalidHandle;
  lastError = 0;
  std::memset(vendor, 0, sizeof vendor);
  std::memset(product, 0, sizeof product);
  std::memset(revision, 0, sizeof revision);
  std::memset(vendorSpecific, 0, sizeof vendorSpecific);

  // A failed allocation does not stop construction. The size becomes 0, and ExecuteCommand then
  // refuses every data transfer that needs this buffer.
  inBuffer = new (std::nothrow) std::uint8_t[kTransferBufferSize]();
  inBufferSize = inBuffer != nullptr ? kTransferBufferSize : 0;
  outBuffer = new (std::nothrow) std::uint8_t[kTransferBufferSize]();
  outBufferSize = outBuffer != nullptr ? kTransferBufferSize : 0;

  std::memset(&status, 0, sizeof status);
  flashResult = 0;

  useAspi = !osInfo.IsNT();
  // A failed load leaves the entry points null; the ASPI scan then finds nothing.
  if (useAspi) LoadAspi();
}

void AtapiDevice::ReleaseBuffers() {
  delete[] inBuffer;
  delete[] outBuffer;
  inBuffer = nullptr;
  outBuffer = nullptr;
  inBufferSize = 0;
  outBufferSize = 0;
}

// The entry points lead into the module, so they are cleared with it; TransportReady takes a null
// send entry to mean that ASPI is unavailable.
void AtapiDevice::ReleaseLibrary() {
  platform::Current().modules().FreeLibrary(aspiModule);
  aspiModule = platform::kNullHandle;
  aspiSupportInfoEntry = nullptr;
  aspiSendCommandEntry = nullptr;
}

// Succeeds only if the library loads, both entry points exist and the manager reports itself
// ready. Every failure shows a message and leaves the module and both entry points null.
bool AtapiDevice::LoadAspi() {
  if (aspiModule != platform::kNullHandle) ReleaseLibrary();
  platform::Modules& modules = platform::Current().modules();

  aspiModule = modules.LoadLibrary(kAspiLibrary);
  if (aspiModule == platform::kNullHandle) {
    ShowAspiError("LoadLibrary:\nWNASPI32.DLL not found.", "Error FS 002");
    return false;
  }
  aspiSupportInfoEntry = reinterpret_cast<platform::GetAspi32SupportInfoFn>(
      modules.GetProcAddress(aspiModule, "GetASPI32SupportInfo"));
  if (aspiSupportInfoEntry == nullptr) {
    ReleaseLibrary();
    ShowAspiError("GetProcAddress:\nGetASPI32SupportInfo not fount.", "Error FS 003");
    return false;
  }
  aspiSendCommandEntry = reinterpret_cast<platform::SendAspi32CommandFn>(
      modules.GetProcAddress(aspiModule, "SendASPI32Command"));
  if (aspiSendCommandEntry == nullptr) {
    ReleaseLibrary();
    ShowAspiError("GetProcAddress:\npfnSendASPI32Command not found.", "Error FS 004");
    return false;
  }

  // The status is the second-lowest byte of the result; the lowest byte holds the adapter count. A
  // result of 0x0102 gives status 0x01.
  const std::uint8_t supportStatus =
      static_cast<std::uint8_t>((aspiSupportInfoEntry() >> 8) & 0xFF);
  if (supportStatus == platform::kSsComp) return true;
  switch (supportStatus) {
    case platform::kSsNoAspi:
      ShowAspiError("Could not find the ASPI manager.", "GetASPISupportInfo:");
      break;
    case platform::kSsIllegalMode:
      ShowAspiError("ASPI for Windows does not support real mode.", "GetASPISupportInfo:");
      break;
    case platform::kSsOldManager:
      ShowAspiError("Old ASPI manager.", "GetASPISupportInfo:");
      break;
    default:
      ShowAspiError("Error initializing ASPI.", "GetASPISupportInfo:");
      break;
  }
  // Releasing here also clears the send entry found above, so ScanAspiDrives returns at once.
  ReleaseLibrary();
  return false;
}

void AtapiDevice::UnloadAspi() {
  if (aspiModule != platform::kNullHandle) ReleaseLibrary();
}

// Takes effect with the next command, both as the limit given to the transport and as the
// threshold in RecordTiming.
void AtapiDevice::SetTimeout(std::uint32_t seconds) {
  timeoutSeconds = seconds;
}

// Tests the sense data of the last command that reached a transport. The qualifier (ascq) is not
// compared.
bool AtapiDevice::SenseIs(std::uint8_t senseKey, std::uint8_t asc) const {
  return status.senseKey == senseKey && status.asc == asc;
}

bool AtapiDevice::SenseKeyIs(std::uint8_t senseKey) const {
  return status.senseKey == senseKey;
}

// The high byte comes first: 0x01 followed by 0x2C gives 1 * 256 + 44 = 300. The caller must keep
// offset + 1 inside the input buffer.
std::uint16_t AtapiDevice::InWordBE(int offset) const {
  return static_cast<std::uint16_t>(inBuffer[offset] * 256 + inBuffer[offset + 1]);
}

// Also used when no handle is open, as with ASPI or after a failed selection; it then only resets
// the address and index.
void AtapiDevice::CloseDrive() {
  if (deviceHandle != platform::kInvalidHandle) {
    platform::Current().devices().CloseHandle(deviceHandle);
  }
  hostAdapter = -1;
  target = -1;
  lun = -1;
  pathId = -1;
  deviceHandle = platform::kInvalidHandle;
  currentIndex = kNoDriveSelected;
}

// Stores the handle without closing an earlier one, so SelectDrive calls CloseDrive first. The
// current index is left to the caller.
void AtapiDevice::SetAddress(platform::Handle handle, std::int16_t hostAdapterValue,
                             std::int16_t pathIdValue, std::int16_t targetId,
                             std::int16_t lunValue) {
  deviceHandle = handle;
  hostAdapter = hostAdapterValue;
  pathId = pathIdValue;
  target = targetId;
  lun = lunValue;
}

// ASPI needs an address and the send entry, while pass-through needs only an open handle. After
// CloseDrive neither condition holds.
bool AtapiDevice::TransportReady() const {
  if (useAspi) return hostAdapter != -1 && target != -1 && aspiSendCommandEntry != nullptr;
  return deviceHandle != platform::kInvalidHandle;
}

// The command block must hold at least 12 bytes, since both transports copy that many. A refusal
// returns before `status` is touched, so its sense data still describes the previous command.
bool AtapiDevice::ExecuteCommand(const std::uint8_t* cdb, std::uint8_t direction,
                                 std::int32_t length) {
  if (!TransportReady()) return false;
  // The driver or manager writes or reads `length` bytes of the buffer: never let it go past
  // the end (or use a buffer whose allocation failed).
  if (length < 0) return false;
  // Only a transfer into memory is measured against the input buffer. Commands without data have
  // length 0 and pass even when the buffers are missing.
  if (length > 0 && direction == platform::kScsiDataIn &&
      static_cast<std::uint32_t>(length) > inBufferSize) {
    return false;
  }
  if (length > 0 && direction == platform::kScsiDataOut &&
      static_cast<std::uint32_t>(length) > outBufferSize) {
    return false;
  }
  // The transport follows useAspi, which SelectDrive takes from the chosen entry.
  return useAspi ? ExecuteAspi(cdb, direction, length) : ExecutePassThrough(cdb, direction, length);
}

namespace {

// Returns null when no data moves, whether because the length is 0 or because the direction is
// neither in nor out. OrphanRequest relies on getting the same answer as when the request was
// filled.
std::uint8_t* DataBufferFor(std::uint8_t direction, std::int32_t length, std::uint8_t* in,
                            std::uint8_t* out) {
  if (length == 0) return nullptr;
  if (direction == platform::kScsiDataIn) return in;
  if (direction == platform::kScsiDataOut) return out;
  return nullptr;
}

}  // namespace

// Expects the timer to be stopped already. A command counts as timed out only when it took longer
// than the limit: with a limit of 10 seconds, 10.0 passes and 10.2 does not.
void AtapiDevice::RecordTiming(const std::uint8_t* cdb) {
  std::memcpy(status.lastCdb, cdb, sizeof status.lastCdb);
  status.elapsedSeconds = commandTimer.TotalSeconds();
  status.timedOut = static_cast<double>(timeoutSeconds) < status.elapsedSeconds ? 1 : 0;
}

bool AtapiDevice::ExecutePassThrough(const std::uint8_t* cdb, std::uint8_t direction,
                                     std::int32_t length) {
  // Clears the sense bytes too; otherwise a command that returns no sense would appear to fail
  // with that of the previous one.
  std::memset(&passThroughBlock, 0, sizeof passThroughBlock);
  platform::ScsiPassThroughDirect& request = passThroughBlock.sptd;
  request.Length = sizeof(platform::ScsiPassThroughDirect);
  request.PathId = static_cast<std::uint8_t>(hostAdapter);
  request.TargetId = static_cast<std::uint8_t>(target);
  request.Lun = 0;
  request.CdbLength = 12;
  request.SenseInfoLength = 24;
  request.DataIn = direction;
  request.DataTransferLength = static_cast<std::uint32_t>(length);
  request.TimeOutValue = timeoutSeconds;
  request.DataBuffer = DataBufferFor(direction, length, inBuffer, outBuffer);
  // The offset is counted from the start of the block, which is why request and sense area lie
  // together in one structure.
  request.SenseInfoOffset = offsetof(platform::PassThroughBlock, sense);
  std::memcpy(request.Cdb, cdb, 12);

  commandTimer.Start(true);
  std::uint32_t returned = 0;
  // The same block is input and output, so the driver's transfer count and sense data come back in
  // place.
  const bool called = platform::Current().devices().DeviceIoControl(
      deviceHandle, platform::kIoctlScsiPassThroughDirect, &passThroughBlock,
      sizeof passThroughBlock, &passThroughBlock, sizeof passThroughBlock, &returned);
  commandTimer.Stop();

  RecordTiming(cdb);
  // The driver updates this field to the number of bytes actually moved, which may be less than
  // was asked for.
  status.transferred = static_cast<std::int32_t>(request.DataTransferLength);
  // The sense key is the low four bits of byte 2; the bits above it are flags. A byte of 0x26
  // gives key 6.
  status.senseKey = passThroughBlock.sense[2] & 0x0F;
  status.asc = passThroughBlock.sense[12];
  status.ascq = passThroughBlock.sense[13];
  // The control call can succeed although the drive rejected the command, so the sense key is
  // tested as well.
  if (called && status.senseKey == 0 && status.timedOut == 0) {
    status.completion = kCompletionGood;
    return true;
  }
  status.transferred = 0;
  // A failed call or a time-out takes precedence over sense data. A check condition is reported
  // only when the call went through in time and the drive gave a sense key.
  status.completion =
      (!called || status.timedOut != 0) ? kCompletionFailed : kCompletionCheckCondition;
  return false;
}

bool AtapiDevice::ExecuteAspi(const std::uint8_t* cdb, std::uint8_t direction,
                              std::int32_t length) {
  // Frees requests that have finished since the last command, so late completions do not pile up.
  ReclaimOrphans(false);
  // Reuses the request of the last completed command when there is one. It leaves the spare slot
  // while in use, so an orphaned request cannot be handed out again.
  AspiRequest* request = spareRequest_ != nullptr ? spareRequest_ : new (std::nothrow) AspiRequest;
  if (request == nullptr) return false;
  spareRequest_ = nullptr;

  // This block is the object's own copy. The manager works on the one inside the request, so a
  // late completion cannot change the result read from here.
  std::memset(&aspiBlock, 0, sizeof aspiBlock);
  aspiBlock.SRB_Cmd = platform::kScExecScsiCmd;
  aspiBlock.SRB_HaId = static_cast<std::uint8_t>(hostAdapter);
  aspiBlock.SRB_Flags = direction == platform::kScsiDataIn    ? platform::kSrbDirIn
                        : direction == platform::kScsiDataOut ? platform::kSrbDirOut
                                                              : 0;
  aspiBlock.SRB_Target = static_cast<std::uint8_t>(target);
  aspiBlock.SRB_Lun = static_cast<std::uint8_t>(lun);
  aspiBlock.SRB_BufLen = static_cast<std::uint32_t>(length);
  aspiBlock.SRB_BufPointer = DataBufferFor(direction, length, inBuffer, outBuffer);
  aspiBlock.SRB_SenseLen = platform::kAspiSenseLen;
  aspiBlock.SRB_CDBLen = 12;
  std::memcpy(aspiBlock.CDBByte, cdb, 12);

  commandTimer.Start(true);
  platform::Clock& clock = platform::Current().clock();
  const platform::Handle event = clock.CreateEvent(true, false);
  // Everything is filled in before sending, because the manager may complete the request before
  // the send call returns.
  request->srb = aspiBlock;
  request->event = event;
  request->buffer = nullptr;
  request->next = nullptr;
  // Notification is requested only with a real event; without one the request is sent plain and
  // polled.
  if (event != platform::kNullHandle) {
    request->srb.SRB_Flags |= platform::kSrbEventNotify;
    request->srb.SRB_PostProc = reinterpret_cast<void*>(event);
  }
  aspiSendCommandEntry(&request->srb);

  // A command that finished during the send call needs no wait.
  bool completed = LoadSrbStatus(request->srb) != platform::kSsPending;
  if (!completed) {
    const std::uint64_t timeoutNanos = std::uint64_t{timeoutSeconds} * 1000000000u;
    if (event != platform::kNullHandle) {
      // Computed in 64 bits because 4294968 seconds already exceed 32 bits as milliseconds. The
      // cap just below kInfinite keeps a huge time-out from becoming an endless wait.
      std::uint64_t milliseconds = std::uint64_t{timeoutSeconds} * 1000u;
      if (milliseconds >= platform::kInfinite) milliseconds = platform::kInfinite - 1;
      // The result of the wait is not used; the status read afterwards decides whether the command
      // completed.
      clock.WaitForSingleObject(event, static_cast<std::uint32_t>(milliseconds));
    } else {
      // No event to wait on: poll, bounded by the time-out like the event wait.
      const std::int64_t start = clock.MachineNanos();
      // Compares elapsed time and not a deadline, so a large time-out is not added to the clock
      // value.
      while (LoadSrbStatus(request->srb) == platform::kSsPending &&
             static_cast<std::uint64_t>(clock.MachineNanos() - start) <= timeoutNanos) {
        clock.Sleep(1);
      }
    }
    completed = LoadSrbStatus(request->srb) != platform::kSsPending;
  }

  // The manager is done with the request, so its event is closed, its reply copied back and the
  // request kept as the next spare.
  if (completed) {
    if (event != platform::kNullHandle) clock.CloseEvent(event);
    request->event = platform::kNullHandle;
    aspiBlock = request->srb;
    spareRequest_ = request;
  } else {
    // Still pending: `aspiBlock` keeps the request as filled (status pending, no sense).
    OrphanRequest(request, direction, length);
  }
  commandTimer.Stop();

  RecordTiming(cdb);
  // For a request still pending these bytes are zero from the initial clearing, so it is reported
  // as failed and not as a check condition.
  status.senseKey = aspiBlock.SenseArea[2] & 0x0F;
  status.asc = aspiBlock.SenseArea[12];
  status.ascq = aspiBlock.SenseArea[13];
  // Success needs all three: completion by the manager, no sense key and a finish within the
  // limit. A command that completed late counts as failed.
  if (aspiBlock.SRB_Status == platform::kSsComp && status.senseKey == 0 && status.timedOut == 0) {
    // This is the requested length; no shorter count is read from the manager.
    status.transferred = length;
    status.completion = kCompletionGood;
    return true;
  }
  status.transferred = 0;
  status.completion = (status.senseKey != 0 && status.timedOut == 0) ? kCompletionCheckCondition
                                                                     : kCompletionFailed;
  return false;
}

void AtapiDevice::OrphanRequest(AspiRequest* request, std::uint8_t direction, std::int32_t length) {
  // The manager may still write the reply into, or read the data from, this command's
  // buffer: it goes with the request, and the object carries on with a fresh one.
  std::uint8_t* handedOver = DataBufferFor(direction, length, inBuffer, outBuffer);
  // A command without data has no buffer to give away, so the object keeps both of its own.
  if (handedOver != nullptr) {
    auto* replacement = new (std::nothrow) std::uint8_t[kTransferBufferSize]();
    if (handedOver == outBuffer) {
      // The outgoing data is copied so the caller can send it again without rebuilding it. A
      // replaced input buffer starts zeroed instead.
      if (replacement != nullptr) std::memcpy(replacement, outBuffer, kTransferBufferSize);
      // If the replacement could not be allocated, the pointer is null and the size 0, so later
      // writes are refused until the buffers are set up again.
      outBuffer = replacement;
      outBufferSize = replacement != nullptr ? kTransferBufferSize : 0;
    } else {
      inBuffer = replacement;
      inBufferSize = replacement != nullptr ? kTransferBufferSize : 0;
    }
    request->buffer = handedOver;
  }
  // From here the orphan list owns the request, its event and the buffer handed over.
  request->next = orphans_;
  orphans_ = request;
}

// Checks each orphan without waiting. The normal pass leaves pending requests in the list; the
// final pass, made by the destructor, empties it.
void AtapiDevice::ReclaimOrphans(bool finalPass) {
  platform::Clock* clock = orphans_ != nullptr ? &platform::Current().clock() : nullptr;
  // Points at the link that leads to the current request, so the first and later ones are removed
  // alike. With A, B, C and only B finished, A's link is set to C.
  AspiRequest** link = &orphans_;
  while (*link != nullptr) {
    AspiRequest* request = *link;
    // With an event, only its signal says the manager is done with the request.
    const bool done = request->event != platform::kNullHandle
                          ? clock->WaitForSingleObject(request->event, 0) == platform::kWaitObject0
                          : LoadSrbStatus(request->srb) != platform::kSsPending;
    if (!done && !finalPass) {
      link = &request->next;
      continue;
    }
    *link = request->next;
    // Event, buffer and request are released together, since the manager needs none of them after
    // completion.
    if (done) {
      if (request->event != platform::kNullHandle) clock->CloseEvent(request->event);
      delete[] request->buffer;
      delete request;
    } else {
      // The object ends while the manager still holds the request: keep it for good.
      void* head = gAbandonedRequests.load(std::memory_order_relaxed);
      // Another object may change the list head at the same moment. A failed exchange loads the
      // new head, so the link must be set again on every round before retrying.
      do {
        request->next = static_cast<AspiRequest*>(head);
      } while (!gAbandonedRequests.compare_exchange_weak(head, request, std::memory_order_release,
                                                         std::memory_order_relaxed));
    }
  }
}
