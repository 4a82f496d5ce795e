// The simulated ASPI manager.
#include "sim/aspi.h"

#include <atomic>
#include <cstring>

#include "platform/scsi.h"

namespace sim {
namespace {

// Answers adapter and device inquiries on the caller's thread and hands SCSI commands to one
// worker thread, which runs them against the matching drive. SendCommand queues an item and
// returns pending; Run takes it when due, Execute obtains the drive's reply, and Complete fills in
// the request block. A reply that takes time goes back into the queue as a second item with a
// later due time. The mutex guards the queue, the stop flag and the counters, while status bytes
// are published atomically so that a sender can poll them.
constexpr std::uint8_t kSsInvalidCmd = 0x80;
constexpr std::uint8_t kHaStatSelectionTimeout = 0x11;
constexpr std::uint8_t kHaStatTimeout = 0x09;
constexpr std::uint8_t kTargetCheckCondition = 0x02;

// The release order makes every result field written earlier visible to a thread that reads this
// status with acquire order.
void StoreStatus(std::uint8_t* status, std::uint8_t value) {
  std::atomic_ref<std::uint8_t>(*status).store(value, std::memory_order_release);
}

// Pads with spaces and writes no terminator: "SIMULATED ASPI" is 14 characters, so a width of 16
// adds two spaces.
void PutText(std::uint8_t* dest, const char* text, std::size_t width) {
  std::size_t n = std::strlen(text);
  for (std::size_t i = 0; i < width; ++i)
    dest[i] = i < n ? static_cast<std::uint8_t>(text[i]) : ' ';
}

}  // namespace

AspiManager::AspiManager(Clock& clock, std::vector<Target> targets, int hostAdapters,
                         std::uint8_t supportStatus)
    : clock_(clock),
      targets_(std::move(targets)),
      hostAdapters_(hostAdapters),
      supportStatus_(supportStatus) {}

AspiManager::~AspiManager() {
  {
    // Setting the flag under the lock keeps the worker from missing the wake-up between testing
    // stop_ and going to sleep.
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
    changed_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
  // The worker has ended, so no lock is needed. Items still queued are dropped without completion,
  // but their deadlines must be withdrawn from the clock, which outlives this loop.
  for (; !queue_.empty(); queue_.pop()) clock_.RemoveDeadline(queue_.top().due);
}

// The status goes in bits 8 to 15 and the adapter count in the low byte, which is zero unless the
// status is kSsComp.
std::uint32_t AspiManager::SupportInfo() const {
  const std::uint32_t count =
      supportStatus_ == platform::kSsComp ? static_cast<std::uint32_t>(hostAdapters_ & 0xFF) : 0;
  return static_cast<std::uint32_t>(supportStatus_) << 8 | count;
}

Drive* AspiManager::Find(int hostAdapter, int target, int lun) const {
  for (const Target& t : targets_)
    if (t.address.hostAdapter == hostAdapter && t.address.target == target && t.address.lun == lun)
      return t.drive;
  return nullptr;
}

std::size_t AspiManager::Outstanding() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return outstanding_;
}

std::uint32_t AspiManager::SendCommand(void* block) {
  auto* header = static_cast<std::uint8_t*>(block);  // SRB_Cmd, SRB_Status, SRB_HaId, ...
  const std::uint8_t command = header[0];
  const int ha = header[2];

  if (command == platform::kScHaInquiry) {
    auto* srb = static_cast<platform::SrbHaInquiry*>(block);
    // Adapter 0 is answered even when there are no adapters, so a caller can still read a count of
    // zero.
    if (ha >= hostAdapters_ && ha != 0) {
      StoreStatus(&srb->SRB_Status, platform::kSsInvalidHa);
      return platform::kSsInvalidHa;
    }
    srb->HA_Count = static_cast<std::uint8_t>(hostAdapters_);
    srb->HA_SCSI_ID = 7;
    PutText(srb->HA_ManagerId, "SIMULATED ASPI", 16);
    PutText(srb->HA_Identifier, "SIMULATED ATAPI", 16);
    std::memset(srb->HA_Unique, 0, sizeof srb->HA_Unique);
    srb->HA_Unique[6] = 0x01;  // largest transfer 0x00010000 bytes, little-endian at 4..7
    StoreStatus(&srb->SRB_Status, platform::kSsComp);
    return platform::kSsComp;
  }

  if (command == platform::kScGetDevType) {
    auto* srb = static_cast<platform::SrbGetDevType*>(block);
    if (ha >= hostAdapters_) {
      StoreStatus(&srb->SRB_Status, platform::kSsInvalidHa);
      return platform::kSsInvalidHa;
    }
    if (Find(ha, srb->SRB_Target, srb->SRB_Lun) == nullptr) {
      srb->SRB_DeviceType = 0x1F;  // unknown or no device
      StoreStatus(&srb->SRB_Status, platform::kSsNoDevice);
      return platform::kSsNoDevice;
    }
    srb->SRB_DeviceType = platform::kDtypeCdrom;
    StoreStatus(&srb->SRB_Status, platform::kSsComp);
    return platform::kSsComp;
  }

  if (command == platform::kScExecScsiCmd) {
    auto* srb = static_cast<platform::SrbExecScsiCmd*>(block);
    if (ha >= hostAdapters_) {
      StoreStatus(&srb->SRB_Status, platform::kSsInvalidHa);
      return platform::kSsInvalidHa;
    }
    Drive* drive = Find(ha, srb->SRB_Target, srb->SRB_Lun);
    if (drive == nullptr) {
      StoreStatus(&srb->SRB_Status, platform::kSsNoDevice);
      return platform::kSsNoDevice;
    }
    // Pending must be stored before the item is queued; afterwards it could overwrite the final
    // status the worker had already written.
    StoreStatus(&srb->SRB_Status, platform::kSsPending);
    std::lock_guard<std::mutex> lock(mutex_);
    if (stop_) return platform::kSsPending;
    // The worker starts with the first SCSI command; holding the mutex here prevents two senders
    // from starting two.
    if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
    const std::int64_t now = clock_.Nanos();
    queue_.push(Item{now, sequence_++, true, srb, drive, {}});
    clock_.AddDeadline(now);  // a replay's clock waits for the request to be carried out
    ++outstanding_;
    ++generation_;
    changed_.notify_all();
    return platform::kSsPending;
  }

  StoreStatus(&header[1], kSsInvalidCmd);
  return kSsInvalidCmd;
}

void AspiManager::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stop_) {
    if (queue_.empty()) {
      changed_.wait(lock);
      continue;
    }
    const std::int64_t due = queue_.top().due;
    if (due > clock_.Nanos()) {
      const std::uint64_t seen = generation_;
      // A changed generation ends the wait early, because a newly queued item may be due before
      // the one being waited for.
      clock_.WaitUntil(lock, changed_, due, [&] { return stop_ || generation_ != seen; });
      continue;
    }
    Item item = queue_.top();
    queue_.pop();
    // Execute and Complete lock the mutex themselves, so it must be free here.
    lock.unlock();
    if (item.execute) {
      Execute(item);
    } else {
      Complete(item);
    }
    // Removed only after Execute has added any follow-up deadline, so the clock sees no gap
    // between them. Execute changes its own copy, so item.due is still the original value.
    clock_.RemoveDeadline(item.due);
    lock.lock();
  }
}

void AspiManager::Execute(Item item) {
  auto* srb = static_cast<platform::SrbExecScsiCmd*>(item.srb);
  Direction direction = Direction::kNone;
  // If both direction bits are set, neither comparison matches and the command runs with no data
  // and length 0.
  const std::uint8_t flags = srb->SRB_Flags & (platform::kSrbDirIn | platform::kSrbDirOut);
  if (flags == platform::kSrbDirIn) direction = Direction::kIn;
  if (flags == platform::kSrbDirOut) direction = Direction::kOut;
  const std::size_t cdbLength = srb->SRB_CDBLen <= 16 ? srb->SRB_CDBLen : 16;
  std::uint32_t length = direction == Direction::kNone ? 0 : srb->SRB_BufLen;
  item.reply = item.drive->Execute(srb->CDBByte, cdbLength, direction, srb->SRB_BufPointer, length);

  if (item.reply.outcome != Outcome::kNoAnswer && item.reply.durationNanos <= 0) {
    Complete(item);  // an instant command completes without a second turn of the queue
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  const std::int64_t now = clock_.Nanos();
  if (item.reply.outcome == Outcome::kNoAnswer) {
    // The request also stays counted in outstanding_, since only Complete lowers it.
    if (item.reply.giveUpNanos < 0) return;  // never answered: the request stays pending
    item.aborted = true;
    item.due = now + item.reply.giveUpNanos;
  } else {
    // The delay counts from after the drive's reply: at 1000 with a duration of 500, the item is
    // due at 1500.
    item.due = now + item.reply.durationNanos;
  }
  item.execute = false;
  item.sequence = sequence_++;
  queue_.push(item);
  clock_.AddDeadline(item.due);
  // No notification is needed, as this runs on the worker itself, which looks at the queue again
  // on return.
  ++generation_;
}

void AspiManager::Complete(const Item& item) {
  auto* srb = static_cast<platform::SrbExecScsiCmd*>(item.srb);
  std::uint8_t status = platform::kSsComp;
  srb->SRB_HaStat = 0;
  srb->SRB_TargStat = 0;
  if (item.aborted) {
    status = platform::kSsAborted;
    srb->SRB_HaStat = kHaStatTimeout;
  } else if (item.reply.outcome == Outcome::kTransportError) {
    status = platform::kSsErr;
    srb->SRB_HaStat = kHaStatSelectionTimeout;
  } else if (item.reply.outcome == Outcome::kCheckCondition) {
    status = platform::kSsErr;
    srb->SRB_TargStat = kTargetCheckCondition;
    std::uint8_t sense[18] = {};
    sense[0] = 0x70;
    sense[2] = item.reply.sense.key;
    // Fixed-format sense data counts the bytes after byte 7 here: 8 + 10 gives the 18 bytes of the
    // array.
    sense[7] = 10;
    sense[12] = item.reply.sense.asc;
    sense[13] = item.reply.sense.ascq;
    // The sender's length limits the copy: 14 bytes just reach the ASCQ at index 13, while 12
    // would lose both ASC and ASCQ.
    std::size_t n = srb->SRB_SenseLen;
    if (n > sizeof srb->SenseArea) n = sizeof srb->SenseArea;
    std::memcpy(srb->SenseArea, sense, n);
  }
  // Flags and event are read before the final status is stored, because the sender may then reuse
  // the block.
  const bool notify = (srb->SRB_Flags & platform::kSrbEventNotify) != 0;
  const auto event = reinterpret_cast<Clock::Handle>(srb->SRB_PostProc);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Lowered before the status is published, so a sender that sees completion no longer finds
    // this request in Outstanding.
    --outstanding_;
  }
  StoreStatus(&srb->SRB_Status, status);
  // The block may be reused by its sender from here on: only the event is touched.
  if (notify && event != 0) clock_.SetEvent(event);
}

}  // namespace sim
