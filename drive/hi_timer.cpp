// Stopwatch on the machine's performance counter.
#include "drive/hi_timer.h"

#include "platform/machine.h"

std::int64_t HiTimer::Now() {
  std::int64_t count = 0;
  platform::Current().clock().QueryPerformanceCounter(&count);
  return count;
}

HiTimer::HiTimer()
    : frequency(0), startCount(0), stopCount(0), accumulated(0), overhead(0), unavailable(false) {
  if (!platform::Current().clock().QueryPerformanceFrequency(&frequency) || frequency <= 0) {
    // A zero frequency would make every reading a division by zero: treat it as no counter.
    unavailable = true;
    return;
  }
  // Calibrate: one empty run measures what Start and Stop themselves cost.
  startCount = Now();
  Stop();
  overhead = accumulated;
  startCount = 0;
  stopCount = 0;
  accumulated = 0;
}

HiTimer::~HiTimer() {
  if (!unavailable && startCount != 0) Stop();
}

void HiTimer::Start(bool reset) {
  if (unavailable) return;
  if (reset) Reset();
  startCount = Now();
}

void HiTimer::Stop() {
  if (unavailable) return;
  stopCount = Now();
  accumulated += stopCount - startCount - overhead;
  startCount = 0;
}

void HiTimer::Reset() {
  if (startCount != 0) Stop();
  accumulated = 0;
}

double HiTimer::RunningSeconds() {
  if (unavailable || startCount == 0) return 0.0;
  stopCount = Now();
  return static_cast<double>(static_cast<long double>(stopCount - startCount - overhead) /
                             static_cast<long double>(frequency));
}

double HiTimer::TotalSeconds() const {
  if (unavailable) return 0.0;
  return static_cast<double>(static_cast<long double>(accumulated) /
                             static_cast<long double>(frequency));
}
