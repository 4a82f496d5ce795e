// Which recorded answer of a replayed command trace answers a command. The trace is the user's
// drive's order of commands and its timeline: a command that is the next one recorded gets
// that answer; a repeated poll whose answer changes with time by itself (TEST UNIT READY, GET
// EVENT STATUS NOTIFICATION) gets the answer recorded last at or before the replay's place on
// the trace's clock, so that a wait that polls more or fewer times than the user's still sees
// the drive change when it did; any other command (a read-back asked again among them) leaves
// the recorded order and gets the answer the trace gave last to the same operation before that
// place, or none at all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "sim/drive.h"

namespace sim {

enum class ReplayChoice : std::uint8_t {
  kInOrder,     // the next recorded command
  kByTime,      // a repeated command, answered by the trace's timeline
  kOtherPlace,  // outside the recorded order: the same operation's answer from elsewhere
  kNoAnswer,    // outside the recorded order, and the trace never answered the operation
};

struct ReplayDecision {
  ReplayChoice choice = ReplayChoice::kNoAnswer;
  std::size_t answer = 0;    // index of the recorded answer used (not for kNoAnswer)
  std::size_t expected = 0;  // index of the next recorded command when the command came
  std::size_t passed = 0;    // recorded repeated commands passed by time, never asked
};

// True for the polls whose answers change with time without any command in between: the
// readiness and event polls.
bool ChangesWithTime(std::uint8_t opcode);

// True when `a` is the same operation as the command: the same opcode and direction, and the
// same command block apart from its address and transfer length fields.
bool SameOperation(const RecordedAnswer& a, const std::uint8_t* cdb, std::size_t cdbLength,
                   Direction direction);

class ReplayTimeline {
 public:
  explicit ReplayTimeline(const std::vector<RecordedAnswer>& answers) : answers_(answers) {}

  // Chooses the answer to a command sent at machine time `nowNanos`, and moves on.
  ReplayDecision Next(const std::uint8_t* cdb, std::size_t cdbLength, Direction direction,
                      std::uint32_t length, std::int64_t nowNanos);

  std::size_t next() const { return next_; }  // index of the next recorded command

  // Between two polls, the user's run may spend this much more time than the replay's and
  // still count as polling: more is time the replay did not spend (a dialog read, a slower
  // computer), and the replay catches up with the trace's clock.
  static constexpr std::int64_t kUserTimeNanos = 250'000'000;

 private:
  ReplayDecision Choose(const std::uint8_t* cdb, std::size_t cdbLength, Direction direction,
                        std::uint32_t length, std::int64_t nowNanos);
  std::size_t InForce(const std::uint8_t* cdb, std::size_t cdbLength, Direction direction,
                      std::uint32_t length, std::int64_t traceNow) const;
  bool Exact(std::size_t i, const std::uint8_t* cdb, std::size_t cdbLength, Direction direction,
             std::uint32_t length) const;
  // A recorded command a replay may poll fewer times: TEST UNIT READY or GET EVENT STATUS that
  // reported no unit attention (an event the drive reports once, never passed over).
  bool Passable(std::size_t i) const;
  std::int64_t At(std::size_t i) const;  // recorded start in nanoseconds; < 0 unknown

  const std::vector<RecordedAnswer>& answers_;
  std::size_t next_ = 0;
  // The trace's clock minus the machine's, set at each command answered in order.
  std::int64_t offset_ = 0;
  // When the last command's answer came, on the machine's clock and on the trace's.
  std::int64_t lastMachineEnd_ = 0;
  std::int64_t lastTraceEnd_ = 0;
};

}  // namespace sim
