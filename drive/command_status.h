// Outcome of the last drive command that was actually issued.
#pragma once

#include <cstddef>
#include <cstdint>

// Values of CommandStatus::completion.
inline constexpr std::uint8_t kCompletionFailed = 0;  // transport failure or time-out
inline constexpr std::uint8_t kCompletionGood = 1;
inline constexpr std::uint8_t kCompletionCheckCondition = 2;  // sense data with a non-zero key

struct CommandStatus {
  std::uint8_t completion;   // kCompletion... above
  std::uint8_t senseKey;     // low 4 bits of sense byte 2
  std::uint8_t asc;          // sense byte 12
  std::uint8_t ascq;         // sense byte 13
  double elapsedSeconds;     // duration measured by the command timer
  std::int32_t transferred;  // bytes moved; 0 unless completion is good
  std::uint8_t timedOut;     // 1 when elapsedSeconds exceeded the time-out
  std::uint8_t lastCdb[12];  // the command block as sent
};

static_assert(offsetof(CommandStatus, completion) == 0);
static_assert(offsetof(CommandStatus, senseKey) == 1);
static_assert(offsetof(CommandStatus, asc) == 2);
static_assert(offsetof(CommandStatus, ascq) == 3);
static_assert(offsetof(CommandStatus, elapsedSeconds) == 8);
static_assert(offsetof(CommandStatus, transferred) == 16);
static_assert(offsetof(CommandStatus, timedOut) == 20);
static_assert(offsetof(CommandStatus, lastCdb) == 21);
static_assert(sizeof(CommandStatus) == 40);
