// Which recorded answer answers a replayed command: the recorded order, the trace's timeline
// for repeated polls, the same operation's answer from elsewhere, or none.
#include "sim/replay_timeline.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/tests/cdb.h"

namespace sim {
namespace {

using testing::Cdb;

constexpr std::int64_t kMs = 1'000'000;

// One recorded command, by kind: "tur", "gesn", "inq", "eject", "wb <offset>", "rb <offset>",
// "activate" (WRITE BUFFER with the activation control byte).
struct Step {
  const char* kind;
  double at;         // recorded start, seconds; < 0 unknown
  Sense sense = {};  // key 0: good
};

Cdb CdbOf(const std::string& kind) {
  if (kind == "tur") return testing::TestUnitReadyCdb();
  if (kind == "gesn") return testing::EventStatusCdb(8);
  if (kind == "inq") return testing::InquiryCdb(96);
  if (kind == "activate") return testing::WriteBufferCdb(0, 2048, 0x80);
  if (kind == "eject") return testing::StartStopCdb(false, true, false);
  const std::uint32_t offset = static_cast<std::uint32_t>(std::stoul(kind.substr(3), nullptr, 0));
  if (kind.rfind("wb ", 0) == 0) return testing::WriteBufferCdb(offset, 2048, 0);
  return testing::ReadBufferCdb(offset, 2048);
}

Direction DirectionOf(const std::string& kind) {
  if (kind == "tur" || kind == "eject") return Direction::kNone;
  if (kind.rfind("wb", 0) == 0 || kind == "activate") return Direction::kOut;
  return Direction::kIn;
}

std::uint32_t LengthOf(const std::string& kind) {
  if (kind == "tur" || kind == "eject") return 0;
  if (kind == "gesn") return 8;
  if (kind == "inq") return 96;
  return 2048;
}

// A command the replay sends, at machine time `ms`, and what must answer it.
struct Asked {
  const char* kind;
  std::int64_t ms;
  ReplayChoice choice;
  std::size_t answer;  // index into the recorded steps (ignored for kNoAnswer)
  std::size_t passed;
};

struct TimelineCase {
  const char* name;
  std::vector<Step> recorded;
  std::vector<Asked> asked;
};

constexpr Sense kUa{6, 0x29, 0};
constexpr Sense kNr{2, 0x04, 0x01};
constexpr Sense kRefused{5, 0x24, 0};
constexpr auto kOrder = ReplayChoice::kInOrder;
constexpr auto kTime = ReplayChoice::kByTime;
constexpr auto kOther = ReplayChoice::kOtherPlace;
constexpr auto kNone = ReplayChoice::kNoAnswer;

const TimelineCase kCases[] = {
    {"InStepWithTheTrace",
     {{"inq", 1.0}, {"tur", 1.1, kNr}, {"tur", 1.4}, {"wb 0", 1.5}},
     {{"inq", 1000, kOrder, 0, 0},
      {"tur", 1100, kOrder, 1, 0},
      {"tur", 1400, kOrder, 2, 0},
      {"wb 0", 1500, kOrder, 3, 0}}},
    // Each poll of the replay comes later than the user's: the answer recorded last at or
    // before it; the polls between are passed by time.
    {"SlowerPollsSeeTheDriveBecomeReadyWhenItDid",
     {{"tur", 1.0, kUa},
      {"tur", 1.1, kNr},
      {"tur", 1.4, kNr},
      {"tur", 1.7, kNr},
      {"tur", 2.0},
      {"inq", 2.1}},
     {{"tur", 1000, kOrder, 0, 0},
      {"tur", 1500, kTime, 2, 1},
      {"tur", 2050, kTime, 4, 1},
      {"inq", 2300, kOrder, 5, 0}}},
    // A unit attention is an event: a late poll still gets it, never the poll after it.
    {"AUnitAttentionIsNeverPassed",
     {{"tur", 1.0, kNr}, {"tur", 1.2, kUa}, {"tur", 1.3, kNr}, {"tur", 1.5}},
     {{"tur", 1000, kOrder, 0, 0},
      {"tur", 2000, kOrder, 1, 0},
      {"tur", 2100, kOrder, 2, 0},
      {"tur", 2400, kOrder, 3, 0}}},
    // The user read a dialog for ten seconds: the replay, there at once, takes the recorded
    // polls in order and catches up with the trace's clock.
    {"AnEarlierReplayKeepsTheRecordedOrder",
     {{"inq", 0.1}, {"tur", 10.0, kNr}, {"tur", 10.3}, {"wb 0", 10.4}},
     {{"inq", 100, kOrder, 0, 0},
      {"tur", 200, kOrder, 1, 0},
      {"tur", 520, kOrder, 2, 0},
      {"wb 0", 600, kOrder, 3, 0}}},
    // The replay polls every 200 ms where the user's run polled every 310 ms: the answer in
    // force at each poll, and the drive ready when it was. A poll after the INQUIRY, which the
    // user's run never sent, leaves the order.
    {"MorePollsThanTheUsersGetTheAnswerInForce",
     {{"tur", 1.0, kNr}, {"tur", 1.31, kNr}, {"tur", 1.62}, {"inq", 1.7}},
     {{"tur", 1000, kOrder, 0, 0},
      {"tur", 1200, kTime, 0, 0},
      {"tur", 1400, kOrder, 1, 0},
      {"tur", 1600, kTime, 1, 0},
      {"tur", 1800, kOrder, 2, 0},
      {"inq", 1900, kOrder, 3, 0},
      {"tur", 2000, kOther, 2, 0}}},
    // A poll never gets an answer recorded after a command the replay has not sent yet: the
    // eject is what made the drive not ready.
    {"NoAnswerFromBeyondTheNextCommand",
     {{"tur", 1.0}, {"eject", 1.1}, {"tur", 1.15, kNr}, {"tur", 1.4}},
     {{"tur", 1000, kOrder, 0, 0},
      {"tur", 1200, kTime, 0, 0},
      {"eject", 1250, kOrder, 1, 0},
      {"tur", 1300, kOrder, 2, 0},
      {"tur", 1600, kOrder, 3, 0}}},
    // The first poll after the write comes earlier than the user's: the drive's answer then is
    // the one recorded after the write, never one from before it.
    {"NoAnswerFromBeforeTheLastCommand",
     {{"tur", 1.0}, {"wb 0", 1.1}, {"tur", 2.1, kNr}, {"tur", 2.4}},
     {{"tur", 1000, kOrder, 0, 0},
      {"wb 0", 1100, kOrder, 1, 0},
      {"tur", 2000, kOrder, 2, 0},
      {"tur", 2100, kTime, 2, 0},
      {"tur", 2300, kOrder, 3, 0}}},
    {"FewerPollsThenTheNextCommand",
     {{"tur", 1.0, kNr}, {"gesn", 1.3}, {"tur", 1.6}, {"inq", 1.7}},
     {{"tur", 1000, kOrder, 0, 0}, {"inq", 1100, kOrder, 3, 2}}},
    // Outside the order: the answer the trace gave last to the same operation at any address;
    // an operation it never shows, WRITE BUFFER with another control byte included, gets none.
    {"OutsideTheOrderTheSameOperationsLastAnswer",
     {{"wb 0", 1.0}, {"rb 0", 1.1, kRefused}, {"wb 0x800", 1.2}, {"rb 0x800", 1.3, kRefused}},
     {{"wb 0", 1000, kOrder, 0, 0},
      {"rb 0", 1100, kOrder, 1, 0},
      {"wb 0x800", 1200, kOrder, 2, 0},
      {"wb 0x1000", 1300, kOther, 2, 0},
      {"rb 0x1000", 1400, kOther, 1, 0},
      {"activate", 1500, kNone, 0, 0},
      {"rb 0x800", 1600, kOrder, 3, 0},
      {"inq", 1700, kNone, 0, 0}}},
    {"AnOperationFirstRecordedLaterGetsThatAnswer",
     {{"inq", 1.0}, {"wb 0", 2.0, kRefused}},
     {{"wb 0x800", 500, kOther, 1, 0}, {"inq", 1000, kOrder, 0, 0}}},
    // A machine file without times: the order alone.
    {"WithoutTimesTheOrderAlone",
     {{"tur", -1, kNr}, {"tur", -1}, {"inq", -1}},
     {{"tur", 5000, kOrder, 0, 0},
      {"tur", 9000, kOrder, 1, 0},
      {"tur", 9500, kTime, 1, 0},
      {"inq", 9600, kOrder, 2, 0}}},
};

class ReplayTimelineTest : public ::testing::TestWithParam<TimelineCase> {};

TEST_P(ReplayTimelineTest, ChoosesTheAnswer) {
  const TimelineCase& c = GetParam();
  std::vector<RecordedAnswer> answers;
  for (const Step& s : c.recorded) {
    RecordedAnswer a;
    const Cdb cdb = CdbOf(s.kind);
    a.cdb.assign(cdb.begin(), cdb.end());
    a.direction = DirectionOf(s.kind);
    a.length = LengthOf(s.kind);
    a.at = s.at;
    a.outcome = s.sense.key == 0 ? Outcome::kGood : Outcome::kCheckCondition;
    a.sense = s.sense;
    answers.push_back(a);
  }
  ReplayTimeline timeline(answers);
  for (std::size_t i = 0; i < c.asked.size(); ++i) {
    const Asked& asked = c.asked[i];
    SCOPED_TRACE("command " + std::to_string(i + 1) + ": " + asked.kind);
    const Cdb cdb = CdbOf(asked.kind);
    const ReplayDecision d = timeline.Next(cdb.data(), cdb.size(), DirectionOf(asked.kind),
                                           LengthOf(asked.kind), asked.ms * kMs);
    EXPECT_EQ(static_cast<int>(d.choice), static_cast<int>(asked.choice));
    if (asked.choice != kNone) {
      EXPECT_EQ(d.answer, asked.answer);
    }
    EXPECT_EQ(d.passed, asked.passed);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ReplayTimelineTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<TimelineCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace sim
