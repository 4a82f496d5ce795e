// The machine clock: a real monotonic clock scaled by a speed factor, and the machine's events.
#include "sim/clock.h"

#include <chrono>
#include <cmath>

namespace sim {
namespace {

// A steady clock, so a change of the system's date or time cannot move machine time.
std::int64_t RealNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The result codes of the Win32 wait functions. kWaitFailed and kInfinite have the same bits, but
// one is a result and the other an argument.
constexpr std::uint32_t kWaitObject0 = 0;
constexpr std::uint32_t kWaitTimeout = 258;
constexpr std::uint32_t kWaitFailed = 0xFFFFFFFFu;
constexpr std::uint32_t kInfinite = 0xFFFFFFFFu;
// Longest single real wait; keeps the arithmetic far from overflow for "forever" waits.
constexpr std::int64_t kLongestRealWait = 3600LL * 1'000'000'000LL;

}  // namespace

// A zero, negative or NaN speed becomes 1, which keeps the divisions by speed_ valid.
Clock::Clock(double speed) : baseReal_(RealNow()), speed_(speed > 0 ? speed : 1.0) {}

Clock::~Clock() = default;

// Machine time is a base plus the scaled real time since that base: at speed 10, 3 ms of real time
// add 30 ms. The caller holds mutex_.
std::int64_t Clock::NanosLocked(std::int64_t realNow) const {
  return baseMachine_ +
         static_cast<std::int64_t>(std::floor(static_cast<double>(realNow - baseReal_) * speed_));
}

// Rounds up so that a wait does not end just short of its deadline: 10 machine ns at speed 3 give
// 4 real ns. Callers loop, so the one-hour cap only costs another round.
std::int64_t Clock::RealWaitLocked(std::int64_t machineNanos) const {
  if (machineNanos <= 0) return 0;
  double real = std::ceil(static_cast<double>(machineNanos) / speed_);
  if (real > static_cast<double>(kLongestRealWait)) return kLongestRealWait;
  return static_cast<std::int64_t>(real);
}

std::int64_t Clock::Nanos() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return NanosLocked(RealNow());
}

std::int64_t Clock::RealNanos(std::int64_t machineNanos) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<std::int64_t>(static_cast<double>(machineNanos) / speed_);
}

double Clock::Speed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return speed_;
}

void Clock::SetSpeed(double speed) {
  if (!(speed > 0)) return;
  std::lock_guard<std::mutex> lock(mutex_);
  std::int64_t now = RealNow();
  // Moves the base to this moment under the old speed before the new one is stored. Otherwise
  // going from 1 to 4 ten seconds after the base would make the time jump from 10 s to 40 s.
  baseMachine_ = NanosLocked(now);
  baseReal_ = now;
  speed_ = speed;
  // Wakes the sleepers so that they work out their remaining real time again; otherwise they would
  // sleep on at the old speed.
  sleepers_.notify_all();
  for (auto& [handle, event] : events_) event->changed.notify_all();
}

void Clock::Advance(std::int64_t machineNanos) {
  if (machineNanos <= 0) return;
  std::lock_guard<std::mutex> lock(mutex_);
  baseMachine_ += machineNanos;
  sleepers_.notify_all();
  for (auto& [handle, event] : events_) event->changed.notify_all();
}

void Clock::SetInstantSleeps(bool instant) {
  std::lock_guard<std::mutex> lock(mutex_);
  instantSleeps_ = instant;
}

void Clock::Sleep(std::int64_t machineNanos) {
  if (machineNanos <= 0) return;
  std::unique_lock<std::mutex> lock(mutex_);
  if (instantSleeps_) {
    baseMachine_ += machineNanos;
    sleepers_.notify_all();
    for (auto& [handle, event] : events_) event->changed.notify_all();
    return;
  }
  // The deadline is in machine time, so Advance and a change of speed shorten or stretch a sleep
  // already under way.
  const std::int64_t deadline = NanosLocked(RealNow()) + machineNanos;
  for (;;) {
    std::int64_t left = deadline - NanosLocked(RealNow());
    if (left <= 0) return;
    sleepers_.wait_for(lock, std::chrono::nanoseconds(RealWaitLocked(left)));
  }
}

bool Clock::WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                      std::int64_t deadline, const std::function<bool()>& ready) {
  // The lock and condition variable are the caller's, and Advance cannot notify them, so the wait
  // runs in slices and looks at the clock again after each. A negative deadline means none. The
  // caller's mutex is taken before mutex_ and must be a different one.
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

Clock::Handle Clock::CreateEvent(bool manualReset, bool initialState) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto event = std::make_shared<Event>();
  event->manual = manualReset;
  event->signalled = initialState;
  Handle handle = nextEvent_++;
  events_[handle] = std::move(event);
  return handle;
}

bool Clock::SetEvent(Handle handle) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = events_.find(handle);
  if (it == events_.end()) return false;
  it->second->signalled = true;
  // Wakes all waiters even for an auto-reset event: the first to get the mutex clears the flag,
  // and the others find it clear and wait on.
  it->second->changed.notify_all();
  return true;
}

bool Clock::ResetEvent(Handle handle) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = events_.find(handle);
  if (it == events_.end()) return false;
  it->second->signalled = false;
  return true;
}

std::uint32_t Clock::WaitForEvent(Handle handle, std::uint32_t milliseconds) {
  std::unique_lock<std::mutex> lock(mutex_);
  auto it = events_.find(handle);
  if (it == events_.end()) return kWaitFailed;
  std::shared_ptr<Event> event = it->second;  // stays valid if another thread closes it
  const bool forever = milliseconds == kInfinite;
  const std::int64_t deadline =
      NanosLocked(RealNow()) + static_cast<std::int64_t>(milliseconds) * 1'000'000LL;
  // The signal is tested before the deadline, so a signalled event wins even when the time is up,
  // and a time-out of 0 is a plain poll.
  while (!event->signalled) {
    std::int64_t real = kLongestRealWait;
    if (!forever) {
      std::int64_t left = deadline - NanosLocked(RealNow());
      if (left <= 0) return kWaitTimeout;
      real = RealWaitLocked(left);
    }
    event->changed.wait_for(lock, std::chrono::nanoseconds(real));
  }
  if (!event->manual) event->signalled = false;
  return kWaitObject0;
}

// A thread still waiting keeps the event object alive, but SetEvent no longer finds it, so such a
// wait can end only by its time-out.
bool Clock::CloseEvent(Handle handle) {
  std::lock_guard<std::mutex> lock(mutex_);
  return events_.erase(handle) == 1;
}

std::size_t Clock::OpenEvents() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return events_.size();
}

}  // namespace sim
