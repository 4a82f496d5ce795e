// Stopwatch on the machine's high-resolution performance counter.
#pragma once

#include <cstdint>

class HiTimer {
 public:
  // Reads the counter frequency and measures the cost of one empty Start/Stop pair.
  HiTimer();
  // Stops a running timer.
  ~HiTimer();
  HiTimer(const HiTimer&) = delete;
  HiTimer& operator=(const HiTimer&) = delete;

  // Starts a run; with `reset` the accumulated counts are cleared first.
  void Start(bool reset);
  // Ends the current run and adds its counts (less the overhead) to `accumulated`.
  void Stop();
  // Stops a running timer and clears the accumulated counts.
  void Reset();
  // Seconds of the current run so far; 0.0 when not running.
  double RunningSeconds();
  // Seconds accumulated over the runs since the last Reset; read while stopped.
  double TotalSeconds() const;

  std::int64_t frequency;    // counts per second
  std::int64_t startCount;   // counter value at Start; 0 = not running
  std::int64_t stopCount;    // counter value at the last Stop or RunningSeconds
  std::int64_t accumulated;  // counts since the last Reset
  std::int64_t overhead;     // counts of one empty Start/Stop pair
  bool unavailable;          // no performance counter: every operation does nothing

 private:
  static std::int64_t Now();
};
