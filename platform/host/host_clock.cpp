// The clock: CLOCK_MONOTONIC in nanoseconds, sleeps with nanosleep, events on condition
// variables.
#include <time.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>

#include "platform/host/errors.h"
#include "platform/host/host_services.h"

namespace platform::host {

// Supplies a nanosecond counter, sleeping, and events that threads set, reset and wait on through
// handles. The handle table events_ and the counter next_ are guarded by mutex_, while each event
// has its own mutex and condition variable. Find copies the shared pointer and drops the table
// lock before the event's lock is taken, so a long wait does not block other handles.
struct HostClock::Event {
  std::mutex mutex;
  std::condition_variable changed;
  bool manual = true;
  bool signalled = false;
};

HostClock::HostClock() = default;
HostClock::~HostClock() = default;

bool HostClock::QueryPerformanceFrequency(std::int64_t* frequency) {
  if (frequency == nullptr) return Fail(kErrorInvalidParameter);
  *frequency = 1000000000;
  return true;
}

bool HostClock::QueryPerformanceCounter(std::int64_t* count) {
  if (count == nullptr) return Fail(kErrorInvalidParameter);
  *count = MachineNanos();
  return true;
}

std::int64_t HostClock::MachineNanos() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

void HostClock::Sleep(std::uint32_t milliseconds) {
  // Splits into seconds and nanoseconds, as nanosleep wants fewer than 1000000000 of the latter:
  // 2500 ms becomes 2 s and 500000000 ns.
  timespec left{static_cast<time_t>(milliseconds / 1000),
                static_cast<long>(milliseconds % 1000) * 1000000};
  // A signal ends nanosleep early with the remainder in left, so the loop sleeps only what is
  // still due.
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

Handle HostClock::CreateEvent(bool manualReset, bool initialState) {
  auto event = std::make_shared<Event>();
  event->manual = manualReset;
  event->signalled = initialState;
  std::lock_guard<std::mutex> lock(mutex_);
  Handle handle = next_++;
  events_[handle] = std::move(event);
  return handle;
}

std::shared_ptr<HostClock::Event> HostClock::Find(Handle handle) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = events_.find(handle);
  return it == events_.end() ? nullptr : it->second;
}

bool HostClock::SetEvent(Handle handle) {
  std::shared_ptr<Event> event = Find(handle);
  if (event == nullptr) return Fail(kErrorInvalidHandle);
  std::lock_guard<std::mutex> lock(event->mutex);
  event->signalled = true;
  event->changed.notify_all();
  return true;
}

bool HostClock::ResetEvent(Handle handle) {
  std::shared_ptr<Event> event = Find(handle);
  if (event == nullptr) return Fail(kErrorInvalidHandle);
  std::lock_guard<std::mutex> lock(event->mutex);
  event->signalled = false;
  return true;
}

std::uint32_t HostClock::WaitForSingleObject(Handle handle, std::uint32_t milliseconds) {
  std::shared_ptr<Event> event = Find(handle);  // a waiter keeps the event alive
  if (event == nullptr) {
    SetLastError(kErrorInvalidHandle);
    return kWaitFailed;
  }
  std::unique_lock<std::mutex> lock(event->mutex);
  auto ready = [&event] { return event->signalled; };
  // The predicate is tested before blocking, so an event already signalled returns at once and a
  // timeout of 0 merely polls.
  if (milliseconds == kInfinite) {
    event->changed.wait(lock, ready);
  } else if (!event->changed.wait_for(lock, std::chrono::milliseconds(milliseconds), ready)) {
    return kWaitTimeout;
  }
  // An auto-reset event is consumed while its lock is still held. SetEvent wakes all waiters, but
  // the first one through clears the flag and the others find it false and wait on.
  if (!event->manual) event->signalled = false;
  return kWaitObject0;
}

bool HostClock::CloseEvent(Handle handle) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (events_.erase(handle) == 0) return Fail(kErrorInvalidHandle);
  return true;
}

}  // namespace platform::host
