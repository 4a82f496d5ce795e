// The machine clock: a real monotonic clock scaled by a speed factor, and the machine's events.
#include "platform/scaled_clock.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace platform {
namespace {

// Turns steady real time into machine time as baseMachine_ plus the real time since baseReal_
// multiplied by the speed. NanosLocked does that sum, and RebaseLocked folds the result into the
// base before a speed, hold or deadline changes, so the change affects later time only. Sleep and
// WaitForEvent compute a machine deadline, wait in real time on a condition variable and read the
// clock again after each wake. In still mode they also drop the thread's hold on entry and take it
// again on return. Methods ending in Locked expect mutex_ to be held.
std::int64_t RealNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

constexpr std::uint32_t kWaitObject0 = 0;
constexpr std::uint32_t kWaitTimeout = 258;
constexpr std::uint32_t kWaitFailed = 0xFFFFFFFFu;
constexpr std::uint32_t kInfinite = 0xFFFFFFFFu;
// Longest single real wait; keeps the arithmetic far from overflow for "forever" waits.
constexpr std::int64_t kLongestRealWait = 3600LL * 1'000'000'000LL;

}  // namespace

// The comparison is also false for NaN, so a NaN speed becomes 1.0 as well.
ScaledClock::ScaledClock(double speed) : baseReal_(RealNow()), speed_(speed > 0 ? speed : 1.0) {}

ScaledClock::~ScaledClock() = default;

void ScaledClock::ExpireHoldsLocked(std::int64_t realNow) const {
  if (holds_.empty()) return;
  std::int64_t ended = baseReal_;
  for (auto it = holds_.begin(); it != holds_.end();) {
    if (realNow - it->second >= kLongestHoldNanos) {
      // Time resumes where the last hold ran out, not at this call: a hold begun at real 1.0 s
      // ends at 1.5 s, so a first reading at 1.7 s counts 0.2 s times the speed.
      ended = std::max(ended, it->second + kLongestHoldNanos);
      it = holds_.erase(it);
    } else {
      ++it;
    }
  }
  if (holds_.empty()) baseReal_ = ended;
}

std::int64_t ScaledClock::NanosLocked(std::int64_t realNow) const {
  ExpireHoldsLocked(realNow);
  // Holds are put in right after a rebase, so baseMachine_ is the moment at which time stopped.
  if (!holds_.empty()) return baseMachine_;
  // Saturates at 4e18 ns (127 years) rather than overflow when a speed set in code runs long.
  double elapsed =
      std::floor(static_cast<double>(std::max<std::int64_t>(0, realNow - baseReal_)) * speed_);
  if (stillWhileWorking_ && !deadlines_.empty()) {
    const double room = static_cast<double>(*deadlines_.begin() - baseMachine_);
    // Time stops at the earliest deadline. Advance can carry the base past it, which makes room
    // negative; the floor of 0 then keeps time from running backwards.
    elapsed = std::min(elapsed, std::max(0.0, room));
  }
  const double room = 4e18 - static_cast<double>(baseMachine_);
  if (!(elapsed < room))
    return room > 0 ? baseMachine_ + static_cast<std::int64_t>(room) : baseMachine_;
  return baseMachine_ + static_cast<std::int64_t>(elapsed);
}

std::int64_t ScaledClock::RealWaitLocked(std::int64_t machineNanos) const {
  if (machineNanos <= 0) return 0;
  // Rounded up so that a wait does not shrink to nothing: 1 ns at speed 3 gives 1 real ns, not 0.
  // Cutting long waits short is harmless because callers loop until their deadline.
  double real = std::ceil(static_cast<double>(machineNanos) / speed_);
  if (real > static_cast<double>(kLongestRealWait)) return kLongestRealWait;
  return static_cast<std::int64_t>(real);
}

std::int64_t ScaledClock::Nanos() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return NanosLocked(RealNow());
}

std::int64_t ScaledClock::RealNanos(std::int64_t machineNanos) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<std::int64_t>(static_cast<double>(machineNanos) / speed_);
}

double ScaledClock::Speed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return speed_;
}

void ScaledClock::SetSpeed(double speed) {
  if (!(speed > 0)) return;
  std::lock_guard<std::mutex> lock(mutex_);
  std::int64_t now = RealNow();
  // Read while speed_ still has its old value: 2 real seconds at speed 10 are banked as 20 machine
  // seconds before the new speed applies. Waiters are then woken because their real wait lengths
  // were worked out with the old speed.
  baseMachine_ = NanosLocked(now);
  baseReal_ = now;
  speed_ = speed;
  sleepers_.notify_all();
  for (auto& [handle, event] : events_) event->changed.notify_all();
}

void ScaledClock::Advance(std::int64_t machineNanos) {
  if (machineNanos <= 0) return;
  std::lock_guard<std::mutex> lock(mutex_);
  // Only the machine base moves, so the step takes effect even while a hold or a deadline stops
  // the clock, and real time since baseReal_ still counts on top.
  baseMachine_ += machineNanos;
  sleepers_.notify_all();
  for (auto& [handle, event] : events_) event->changed.notify_all();
}

void ScaledClock::RebaseLocked(std::int64_t realNow) {
  baseMachine_ = NanosLocked(realNow);
  baseReal_ = realNow;
}

ScaledClock::HoldKey ScaledClock::ThisThread() {
  return {false, std::hash<std::thread::id>{}(std::this_thread::get_id())};
}

ScaledClock::HoldKey ScaledClock::EventKey(Handle handle) {
  // The flag in the key keeps a handle apart from a thread hash of the same number.
  return {true, static_cast<std::size_t>(handle)};
}

void ScaledClock::EraseDeadlineLocked(std::int64_t deadline) {
  auto it = deadlines_.find(deadline);  // one of equal deadlines: each wait put in its own
  if (it != deadlines_.end()) deadlines_.erase(it);
}

void ScaledClock::EndHoldLocked(std::int64_t realNow, HoldKey key) {
  if (!stillWhileWorking_) return;
  // Rebasing while the hold is still in place moves baseReal_ to now without adding machine time.
  // If the hold were erased first, a 30 ms hold would show up as 30 ms times the speed.
  RebaseLocked(realNow);
  holds_.erase(key);
}

void ScaledClock::ReleaseLocked(std::int64_t realNow) {
  EndHoldLocked(realNow, ThisThread());
}

void ScaledClock::BeginWaitLocked(std::int64_t realNow, std::int64_t deadline) {
  if (!stillWhileWorking_) return;
  ReleaseLocked(realNow);
  if (deadline >= 0) deadlines_.insert(deadline);
}

void ScaledClock::EndWaitLocked(std::int64_t deadline) {
  if (!stillWhileWorking_) return;
  const std::int64_t now = RealNow();
  // Rebased before the deadline goes: a thread due at 100 ms that wakes at what would be 130 ms
  // banks 100 ms, and the late 30 ms are dropped.
  RebaseLocked(now);
  EraseDeadlineLocked(deadline);
  holds_[ThisThread()] = now;
}

void ScaledClock::SetStillWhileWorking(bool still) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Banks time under the old mode's rules before the switch. The collections are emptied when
  // turning off because the calls that would remove their entries return early in that mode.
  RebaseLocked(RealNow());
  stillWhileWorking_ = still;
  if (!still) {
    holds_.clear();
    deadlines_.clear();
  }
}

void ScaledClock::BeginIdle(std::int64_t until) {
  std::lock_guard<std::mutex> lock(mutex_);
  BeginWaitLocked(RealNow(), until);
}

void ScaledClock::EndIdle(std::int64_t until) {
  std::lock_guard<std::mutex> lock(mutex_);
  EndWaitLocked(until);
}

void ScaledClock::AddDeadline(std::int64_t machineNanos) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!stillWhileWorking_) return;
  // Without this, a deadline already past would pull time back: with base 0, present time 50 and
  // deadline 30, the next reading would be 30. After the rebase it stays at 50.
  RebaseLocked(RealNow());
  deadlines_.insert(machineNanos);
}

void ScaledClock::RemoveDeadline(std::int64_t machineNanos) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!stillWhileWorking_) return;
  RebaseLocked(RealNow());
  EraseDeadlineLocked(machineNanos);
}

void ScaledClock::SetInstantSleeps(bool instant) {
  std::lock_guard<std::mutex> lock(mutex_);
  instantSleeps_ = instant;
}

void ScaledClock::Sleep(std::int64_t machineNanos) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (machineNanos <= 0) {
    // Still a wait: a replay's command that takes no time leaves its caller holding the clock.
    EndWaitLocked(-1);
    return;
  }
  if (instantSleeps_) {
    baseMachine_ += machineNanos;
    sleepers_.notify_all();
    for (auto& [handle, event] : events_) event->changed.notify_all();
    return;
  }
  const std::int64_t now = RealNow();
  const std::int64_t deadline = NanosLocked(now) + machineNanos;
  BeginWaitLocked(now, deadline);
  // Wakes can come early, and another thread's hold or an earlier deadline can stop the clock, so
  // the time left is worked out afresh on each pass.
  for (;;) {
    std::int64_t left = deadline - NanosLocked(RealNow());
    if (left <= 0) break;
    sleepers_.wait_for(lock, std::chrono::nanoseconds(RealWaitLocked(left)));
  }
  EndWaitLocked(deadline);
}

// Locks are taken in the order caller's mutex, then mutex_, and ready() runs without mutex_. The
// clock does not notify a foreign cv, hence the slices: 200 ms left at speed 10 waits 20 real ms,
// at speed 1 it waits 50 and looks again. Holds and deadlines are left as they are.
bool ScaledClock::WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                            std::int64_t deadline, const std::function<bool()>& ready) {
  for (;;) {
    if (ready()) return true;
    std::int64_t slice = kForeignWaitSliceNanos;
    if (deadline >= 0) {
      std::int64_t left = deadline - Nanos();
      if (left <= 0) return ready();
      std::int64_t real;
      {
        std::lock_guard<std::mutex> clockLock(mutex_);
        real = RealWaitLocked(left);
      }
      if (real < slice) slice = real;
    }
    cv.wait_for(lock, std::chrono::nanoseconds(slice));
  }
}

ScaledClock::Handle ScaledClock::CreateEvent(bool manualReset, bool initialState) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto event = std::make_shared<Event>();
  event->manual = manualReset;
  event->signalled = initialState;
  Handle handle = nextEvent_++;
  events_[handle] = std::move(event);
  return handle;
}

bool ScaledClock::SetEvent(Handle handle) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = events_.find(handle);
  if (it == events_.end()) return false;
  Event& event = *it->second;
  // With no waiter, no thread would wake to end the hold, so none is taken.
  if (stillWhileWorking_ && !event.signalled && event.waiters > 0) {
    // The waiter is about to work: time stays until it has woken.
    const std::int64_t now = RealNow();
    RebaseLocked(now);
    holds_[EventKey(handle)] = now;
  }
  event.signalled = true;
  event.changed.notify_all();
  return true;
}

bool ScaledClock::ResetEvent(Handle handle) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = events_.find(handle);
  if (it == events_.end()) return false;
  it->second->signalled = false;
  // A waiter that wakes to find the event reset goes on waiting, so the hold taken for its wake
  // must not keep time stopped.
  EndHoldLocked(RealNow(), EventKey(handle));
  return true;
}

std::uint32_t ScaledClock::WaitForEvent(Handle handle, std::uint32_t milliseconds) {
  std::unique_lock<std::mutex> lock(mutex_);
  auto it = events_.find(handle);
  if (it == events_.end()) return kWaitFailed;
  std::shared_ptr<Event> event = it->second;  // stays valid if another thread closes it
  // Signalled already: no wait, and a thread that holds the clock goes on holding it.
  const bool waits = !event->signalled;
  const bool forever = milliseconds == kInfinite;
  std::int64_t deadline = -1;
  std::uint32_t result = kWaitObject0;
  if (waits) {
    const std::int64_t now = RealNow();
    // The count is widened to 64 bits before the multiplication, since 5000 ms in nanoseconds
    // already exceeds 32 bits.
    if (!forever)
      deadline = NanosLocked(now) + static_cast<std::int64_t>(milliseconds) * 1'000'000LL;
    BeginWaitLocked(now, deadline);
    ++event->waiters;
    while (!event->signalled) {
      std::int64_t real = kLongestRealWait;
      if (!forever) {
        std::int64_t left = deadline - NanosLocked(RealNow());
        if (left <= 0) {
          result = kWaitTimeout;
          break;
        }
        real = RealWaitLocked(left);
      }
      event->changed.wait_for(lock, std::chrono::nanoseconds(real));
    }
    --event->waiters;
  }
  // An auto-reset event is consumed under the same lock that saw it signalled, so one waiter
  // passes per signal; the others woken by notify_all find it cleared and wait on.
  if (result == kWaitObject0 && !event->manual) event->signalled = false;
  EndWaitLocked(deadline);
  // Erased after EndWaitLocked, whose rebase needs this hold in place to leave out the time
  // between SetEvent and the wake. By now the thread's own hold has taken over.
  if (stillWhileWorking_) holds_.erase(EventKey(handle));
  return result;
}

bool ScaledClock::CloseEvent(Handle handle) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Ends a hold left by SetEvent, which would otherwise stop time until it expired. Threads still
  // waiting keep the event object alive through their own shared pointer.
  EndHoldLocked(RealNow(), EventKey(handle));
  return events_.erase(handle) == 1;
}

std::size_t ScaledClock::OpenEvents() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return events_.size();
}

}  // namespace platform
