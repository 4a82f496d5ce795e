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
    std::condition_variable changed;
  };
  std::int64_t NanosLocked(std::int64_t realNow) const;
  // Real nanoseconds to wait for `machineNanos` of machine time, for a wait on a clock cv.
  std::int64_t RealWaitLocked(std::int64_t machineNanos) const;

  mutable std::mutex mutex_;  // guards the time base, the speed and the events
  std::int64_t baseReal_;
  std::int64_t baseMachine_ = 0;
  double speed_;
  bool instantSleeps_ = false;
  std::condition_variable sleepers_;
  std::map<Handle, std::shared_ptr<Event>> events_;
  Handle nextEvent_ = 0x10000;
};

}  // namespace platform
