// The machine clock: a real monotonic clock scaled by a speed factor, and the machine's events.
#include "platform/scaled_clock.h"

#include <chrono>
#include <cmath>

namespace platform {
namespace {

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

ScaledClock::ScaledClock(double speed) : baseReal_(RealNow()), speed_(speed > 0 ? speed : 1.0) {}

ScaledClock::~ScaledClock() = default;

std::int64_t ScaledClock::NanosLocked(std::int64_t realNow) const {
  // Saturates at 4e18 ns (127 years) rather than overflow when a speed set in code runs long.
  const double elapsed = std::floor(static_cast<double>(realNow - baseReal_) * speed_);
  const double room = 4e18 - static_cast<double>(baseMachine_);
  if (!(elapsed < room))
    return room > 0 ? baseMachine_ + static_cast<std::int64_t>(room) : baseMachine_;
  return baseMachine_ + static_cast<std::int64_t>(elapsed);
}

std::int64_t ScaledClock::RealWaitLocked(std::int64_t machineNanos) const {
  if (machineNanos <= 0) return 0;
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
  baseMachine_ = NanosLocked(now);
  baseReal_ = now;
  speed_ = speed;
  sleepers_.notify_all();
  for (auto& [handle, event] : events_) event->changed.notify_all();
}

void ScaledClock::Advance(std::int64_t machineNanos) {
  if (machineNanos <= 0) return;
  std::lock_guard<std::mutex> lock(mutex_);
  baseMachine_ += machineNanos;
  sleepers_.notify_all();
  for (auto& [handle, event] : events_) event->changed.notify_all();
}

void ScaledClock::SetInstantSleeps(bool instant) {
  std::lock_guard<std::mutex> lock(mutex_);
  instantSleeps_ = instant;
}

void ScaledClock::Sleep(std::int64_t machineNanos) {
  if (machineNanos <= 0) return;
  std::unique_lock<std::mutex> lock(mutex_);
  if (instantSleeps_) {
    baseMachine_ += machineNanos;
    sleepers_.notify_all();
    for (auto& [handle, event] : events_) event->changed.notify_all();
    return;
  }
  const std::int64_t deadline = NanosLocked(RealNow()) + machineNanos;
  for (;;) {
    std::int64_t left = deadline - NanosLocked(RealNow());
    if (left <= 0) return;
    sleepers_.wait_for(lock, std::chrono::nanoseconds(RealWaitLocked(left)));
  }
}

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
  it->second->signalled = true;
  it->second->changed.notify_all();
  return true;
}

bool ScaledClock::ResetEvent(Handle handle) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = events_.find(handle);
  if (it == events_.end()) return false;
  it->second->signalled = false;
  return true;
}

std::uint32_t ScaledClock::WaitForEvent(Handle handle, std::uint32_t milliseconds) {
  std::unique_lock<std::mutex> lock(mutex_);
  auto it = events_.find(handle);
  if (it == events_.end()) return kWaitFailed;
  std::shared_ptr<Event> event = it->second;  // stays valid if another thread closes it
  const bool forever = milliseconds == kInfinite;
  const std::int64_t deadline =
      NanosLocked(RealNow()) + static_cast<std::int64_t>(milliseconds) * 1'000'000LL;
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

bool ScaledClock::CloseEvent(Handle handle) {
  std::lock_guard<std::mutex> lock(mutex_);
  return events_.erase(handle) == 1;
}

std::size_t ScaledClock::OpenEvents() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return events_.size();
}

}  // namespace platform
