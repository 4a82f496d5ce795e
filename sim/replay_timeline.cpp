// Choosing a recorded answer: the recorded order first, the timeline for repeated commands,
// then the same operation's answer from elsewhere in the trace.
#include "sim/replay_timeline.h"

#include <algorithm>

namespace sim {
namespace {

// The command block's address and transfer length fields, [from, to), which the same
// operation may carry with other values.
struct Span {
  std::size_t from = 0, to = 0;
};

Span VariableFields(std::uint8_t opcode, std::uint8_t byte1) {
  switch (opcode) {
    case kOpWriteBuffer:
    case kOpReadBuffer:
      return {3, 9};  // buffer offset and length
    case kOpInquiry:
      return {3, 5};  // allocation length
    case kOpGetEventStatus:
    case kOpReadDiscInformation:
      return {7, 9};  // allocation length
    case kOpVendorDownload:
      return byte1 == 0x03 ? Span{2, 10} : Span{2, 12};  // block address and length; the total
    default:
      return {};
  }
}

}  // namespace

bool ChangesWithTime(std::uint8_t opcode) {
  return opcode == kOpTestUnitReady || opcode == kOpGetEventStatus;
}

bool SameOperation(const RecordedAnswer& a, const std::uint8_t* cdb, std::size_t cdbLength,
                   Direction direction) {
  if (cdbLength == 0 || a.cdb.size() != cdbLength || a.cdb[0] != cdb[0] || a.direction != direction)
    return false;
  const Span skip = VariableFields(cdb[0], cdbLength > 1 ? cdb[1] : 0);
  for (std::size_t i = 1; i < cdbLength; ++i)
    if ((i < skip.from || i >= skip.to) && a.cdb[i] != cdb[i]) return false;
  return true;
}

bool ReplayTimeline::Exact(std::size_t i, const std::uint8_t* cdb, std::size_t cdbLength,
                           Direction direction, std::uint32_t length) const {
  const RecordedAnswer& a = answers_[i];
  return a.cdb.size() == cdbLength && std::equal(a.cdb.begin(), a.cdb.end(), cdb) &&
         a.direction == direction && a.length == length;
}

bool ReplayTimeline::Passable(std::size_t i) const {
  const RecordedAnswer& a = answers_[i];
  const bool unitAttention = a.outcome == Outcome::kCheckCondition && a.sense.key == 6;
  return ChangesWithTime(a.cdb[0]) && !unitAttention;
}

std::int64_t ReplayTimeline::At(std::size_t i) const {
  const double at = answers_[i].at;
  return at < 0 ? -1 : static_cast<std::int64_t>(at * 1e9);
}

ReplayDecision ReplayTimeline::Next(const std::uint8_t* cdb, std::size_t cdbLength,
                                    Direction direction, std::uint32_t length,
                                    std::int64_t nowNanos) {
  ReplayDecision d = Choose(cdb, cdbLength, direction, length, nowNanos);
  const std::int64_t seconds =
      d.choice == ReplayChoice::kNoAnswer
          ? 0
          : static_cast<std::int64_t>(std::max(0.0, answers_[d.answer].seconds) * 1e9);
  lastMachineEnd_ = nowNanos + seconds;
  lastTraceEnd_ = nowNanos + offset_ + seconds;
  return d;
}

// The recorded poll like this one in force at `traceNow`, among the polls just before the next
// recorded command (what comes after it waits for the commands that lead there; what came
// before another command answered for the drive as it was then): the last one recorded at or
// before `traceNow`, else the last one; answers_.size() when there is none.
std::size_t ReplayTimeline::InForce(const std::uint8_t* cdb, std::size_t cdbLength,
                                    Direction direction, std::uint32_t length,
                                    std::int64_t traceNow) const {
  const std::size_t none = answers_.size();
  std::size_t last = none, inTime = none;
  for (std::size_t i = std::min(next_, none); i-- > 0 && Passable(i);) {
    if (!Exact(i, cdb, cdbLength, direction, length)) continue;
    if (last == none) last = i;
    if (inTime == none && At(i) <= traceNow) inTime = i;
  }
  return inTime != none ? inTime : last;
}

ReplayDecision ReplayTimeline::Choose(const std::uint8_t* cdb, std::size_t cdbLength,
                                      Direction direction, std::uint32_t length,
                                      std::int64_t nowNanos) {
  ReplayDecision d;
  d.expected = next_;
  const std::size_t n = answers_.size();
  const std::int64_t traceNow = nowNanos + offset_;
  const bool timed = cdbLength > 0 && ChangesWithTime(cdb[0]);

  // The next recorded command, after any polls the replay did not repeat.
  std::size_t k = next_;
  while (k < n && !Exact(k, cdb, cdbLength, direction, length) && Passable(k)) ++k;
  if (k < n && Exact(k, cdb, cdbLength, direction, length)) {
    std::size_t chosen = k;
    if (Passable(k) && At(k) >= 0 && At(k) < traceNow) {
      // Later than the user's run: the last of these polls recorded at or before now.
      for (std::size_t i = k + 1; i < n && Passable(i) && At(i) >= 0 && At(i) <= traceNow; ++i)
        if (Exact(i, cdb, cdbLength, direction, length)) chosen = i;
    } else if (Passable(k) && At(k) > traceNow &&
               (At(k) - lastTraceEnd_) - (nowNanos - lastMachineEnd_) <= kUserTimeNanos) {
      // Polling faster than the user's run: the answer in force now, until the recorded
      // poll's time comes.
      const std::size_t inForce = InForce(cdb, cdbLength, direction, length, traceNow);
      if (inForce < n) {
        d.choice = ReplayChoice::kByTime;
        d.answer = inForce;
        return d;
      }
      offset_ = At(k) - nowNanos;
    } else if (At(k) >= 0) {
      // In step with the user's run again: whatever the user's run spent between commands
      // and the replay did not (reading a dialog) is passed at once.
      offset_ = At(k) - nowNanos;
    }
    d.choice = chosen == k ? ReplayChoice::kInOrder : ReplayChoice::kByTime;
    d.answer = chosen;
    d.passed = chosen - next_;
    next_ = chosen + 1;
    return d;
  }

  // A poll repeated more often than the user's: the answer in force now.
  if (timed) {
    const std::size_t inForce = InForce(cdb, cdbLength, direction, length, traceNow);
    if (inForce < n) {
      d.choice = ReplayChoice::kByTime;
      d.answer = inForce;
      return d;
    }
  }

  // Outside the recorded order: the answer the trace gave last to the same operation before
  // this place, else the first one after it.
  for (std::size_t i = std::min(next_, n); i-- > 0;) {
    if (SameOperation(answers_[i], cdb, cdbLength, direction)) {
      d.choice = ReplayChoice::kOtherPlace;
      d.answer = i;
      return d;
    }
  }
  for (std::size_t i = next_; i < n; ++i) {
    if (SameOperation(answers_[i], cdb, cdbLength, direction)) {
      d.choice = ReplayChoice::kOtherPlace;
      d.answer = i;
      return d;
    }
  }
  d.choice = ReplayChoice::kNoAnswer;
  return d;
}

}  // namespace sim
