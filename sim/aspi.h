// The simulated ASPI manager: host adapter inquiry, device type and SCSI command execution for
// the drives on its host adapters. Inquiry and device type complete within the call; an
// execute request is queued, runs on the manager's own thread, completes after the command's
// machine time and then signals the request's event (when SRB_EVENT_NOTIFY is set). A request
// without an event is completed the same way for its sender to poll.
//
// SRB_Status of a queued request is written by the manager's thread with a release store
// through std::atomic_ref; a sender that polls it, or tests it right after the call, must read
// it with an acquire load through std::atomic_ref, and may read the rest of the block once it
// is no longer SS_PENDING (or once the event is signalled).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

#include "sim/clock.h"
#include "sim/drive.h"

namespace sim {

class AspiManager {
 public:
  struct Target {
    Address address;  // host adapter, target and LUN; the path id is not used
    Drive* drive;
  };
  // `hostAdapters` adapters (HA_Count), `supportStatus` the status GetASPI32SupportInfo
  // reports (1 = SS_COMP). Drives on an adapter number at or above `hostAdapters` are unseen.
  AspiManager(Clock& clock, std::vector<Target> targets, int hostAdapters,
              std::uint8_t supportStatus);
  // Stops the manager's thread; requests still queued are dropped without being completed.
  ~AspiManager();
  AspiManager(const AspiManager&) = delete;
  AspiManager& operator=(const AspiManager&) = delete;

  // GetASPI32SupportInfo: the status in bits 8..15, the host adapter count in bits 0..7.
  std::uint32_t SupportInfo() const;
  // SendASPI32Command: returns the request's status at return (SS_PENDING for a queued one).
  std::uint32_t SendCommand(void* srb);

  // Requests queued or running and not yet completed (a request that is never answered stays).
  std::size_t Outstanding() const;

 private:
  struct Item {
    std::int64_t due;
    std::uint64_t sequence;
    bool execute;  // false: complete
    void* srb;
    Drive* drive;
    Reply reply;
    bool aborted = false;
    bool operator>(const Item& other) const {
      return due != other.due ? due > other.due : sequence > other.sequence;
    }
  };
  Drive* Find(int hostAdapter, int target, int lun) const;
  void Run();
  void Execute(Item item);
  void Complete(const Item& item);

  Clock& clock_;
  const std::vector<Target> targets_;
  const int hostAdapters_;
  const std::uint8_t supportStatus_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::priority_queue<Item, std::vector<Item>, std::greater<Item>> queue_;
  std::uint64_t sequence_ = 0;
  std::uint64_t generation_ = 0;
  std::size_t outstanding_ = 0;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace sim
