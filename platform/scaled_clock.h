// A machine clock that runs `speed` times faster than real time, with the machine's events.
// The simulated machine's clock (sim::Clock) and the unit tests' clock double are both this
// one: the performance counter, sleeps, event time-outs, the drives' busy periods and the user
// interface's timers all follow it, so a run that takes minutes on a real machine takes a
// fraction of a second in a test and keeps the same sequence of commands.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

namespace platform {

class ScaledClock {
 public:
  // `speed` > 0: machine seconds per real second.
  explicit ScaledClock(double speed = 1.0);
  ~ScaledClock();
  ScaledClock(const ScaledClock&) = delete;
  ScaledClock& operator=(const ScaledClock&) = delete;

  // Machine time in nanoseconds since the clock was built; monotonic across speed changes.
  std::int64_t Nanos() const;
  // Real nanoseconds that `machineNanos` of machine time last at the current speed.
  std::int64_t RealNanos(std::int64_t machineNanos) const;
  double Speed() const;
  // Changes the speed from now on; waits in progress follow the new speed at once.
  // A speed of 0 or less is ignored.
  void SetSpeed(double speed);

  // Moves machine time forward by `machineNanos` at once; waits whose time has come end.
  // Lets a test step over a long busy period without waiting for it.
  void Advance(std::int64_t machineNanos);

  // Blocks the calling thread for `machineNanos` of machine time; with instant sleeps, moves
  // machine time on by that much at once instead (as Advance does).
  void Sleep(std::int64_t machineNanos);
  // Instant sleeps make a loop of sleeps take exactly the machine time it asks for, whatever
  // the real cost of sleeping: a test of a loop's bound in machine time runs them so. Waits
  // for events still follow the speed.
  void SetInstantSleeps(bool instant);

  // A replay's clock: machine time passes only while the program waits, never while it works.
  // A thread that comes back from Sleep or WaitForEvent holds the clock still until it sleeps
  // or waits again, or calls BeginIdle, or kLongestHoldNanos of real time have passed; and time
  // that passes during waits stops at the earliest deadline in force (a wait's own, or one set
  // with AddDeadline) until that deadline is removed. A bound the program measures in machine
  // time then counts its sleeps, its waits and the drives' answers only, at any speed and
  // however slow or loaded the computer that replays. Off by default.
  void SetStillWhileWorking(bool still);
  // The calling thread now waits for something other than machine time (input, a message,
  // another thread) until machine time `until` at the latest (< 0: no limit), or ends: its
  // hold ends, and `until` is in force as a wait's deadline is. EndIdle(until) ends that wait:
  // the thread holds the clock again.
  void BeginIdle(std::int64_t until);
  void EndIdle(std::int64_t until);
  // Holding the clock still is a guard against a slow computer, not a lock: a thread that
  // holds it longer without a wait lets time go on.
  static constexpr std::int64_t kLongestHoldNanos = 500'000'000;
  // A deadline machine time does not pass until it is removed: a time the machine itself acts
  // at (a queued completion), so that a slow thread of the machine is never overtaken.
  void AddDeadline(std::int64_t machineNanos);
  void RemoveDeadline(std::int64_t machineNanos);

  // Waits on `cv` (whose mutex `lock` holds) until `ready()` or until machine time reaches
  // `deadline`; a deadline below 0 waits without end. Returns ready(). A speed change reaches
  // such a wait within kForeignWaitSliceNanos of real time.
  static constexpr std::int64_t kForeignWaitSliceNanos = 50'000'000;
  bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                 std::int64_t deadline, const std::function<bool()>& ready);

  // Events, as the machine's services hand them out. Handles are never reused.
  using Handle = std::intptr_t;
  Handle CreateEvent(bool manualReset, bool initialState);
  bool SetEvent(Handle event);
  bool ResetEvent(Handle event);
  // 0 when signalled, 258 after `milliseconds` of machine time (0xFFFFFFFF: no limit),
  // 0xFFFFFFFF for an unknown handle.
  std::uint32_t WaitForEvent(Handle event, std::uint32_t milliseconds);
  bool CloseEvent(Handle event);
  std::size_t OpenEvents() const;

 private:
  struct Event {
    bool manual = true;
    bool signalled = false;
    int waiters = 0;  // threads in WaitForEvent on it
    std::condition_variable changed;
  };
  // What holds the clock still: a thread between two waits, or an event set while a thread
  // waited on it (until that thread has woken).
  using HoldKey = std::pair<bool, std::size_t>;  // {is an event, thread hash or handle}
  static HoldKey ThisThread();
  static HoldKey EventKey(Handle handle);
  void EraseDeadlineLocked(std::int64_t deadline);  // deadline < 0: none
  void EndHoldLocked(std::int64_t realNow, HoldKey key);
  std::int64_t NanosLocked(std::int64_t realNow) const;
  // Ends the holds older than kLongestHoldNanos; time goes on from when the last one ended.
  void ExpireHoldsLocked(std::int64_t realNow) const;
  // Makes the present machine time the base, so that holds and deadlines can change.
  void RebaseLocked(std::int64_t realNow);
  // A wait of the calling thread until `deadline` (< 0: none): its hold ends for the wait and
  // the deadline is in force during it; after it the thread holds the clock again.
  void BeginWaitLocked(std::int64_t realNow, std::int64_t deadline);
  void EndWaitLocked(std::int64_t deadline);
  void ReleaseLocked(std::int64_t realNow);
  // Real nanoseconds to wait for `machineNanos` of machine time, for a wait on a clock cv.
  std::int64_t RealWaitLocked(std::int64_t machineNanos) const;

  mutable std::mutex mutex_;  // guards the time base, the speed, the holds, the events
  // Real time from which machine time passes; a hold that expires moves it (hence mutable).
  mutable std::int64_t baseReal_;
  std::int64_t baseMachine_ = 0;
  double speed_;
  bool instantSleeps_ = false;
  bool stillWhileWorking_ = false;
  // What holds the clock still, with the real time each hold began.
  mutable std::map<HoldKey, std::int64_t> holds_;
  std::multiset<std::int64_t> deadlines_;
  std::condition_variable sleepers_;
  std::map<Handle, std::shared_ptr<Event>> events_;
  Handle nextEvent_ = 0x10000;
};

}  // namespace platform
