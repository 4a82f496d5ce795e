// The unlock handshake: the answer from the drive's words and challenge, checked against
// answers worked out by hand and against the simulated drive's own check.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>

#include "data/unlock.h"
#include "flash/tests/flash_fixture.h"

namespace flash_test {
namespace {

// The 2-bit code of each operation under the shared constants.
std::uint8_t CodeOf(UnlockOperation operation) {
  for (std::uint8_t code = 0; code < 4; ++code)
    if (kUnlockOperationOfCode[code] == operation) return code;
  ADD_FAILURE() << "operation without a code";
  return 0;
}

// The challenge bytes that select these four operations, in step order.
std::array<std::uint8_t, 2> ChallengeFor(const std::array<UnlockOperation, 4>& ops) {
  const auto c0 = static_cast<std::uint8_t>(CodeOf(ops[0]) << 4 | CodeOf(ops[1]));
  const auto c1 = static_cast<std::uint8_t>(CodeOf(ops[2]) << 4 | CodeOf(ops[3]));
  return {static_cast<std::uint8_t>(c0 ^ kUnlockChallengeMask[0]),
          static_cast<std::uint8_t>(c1 ^ kUnlockChallengeMask[1])};
}

class UnlockTest : public SimDriveTest {
 protected:
  void StartWith(std::array<std::uint16_t, 5> words,
                 std::optional<std::array<std::uint8_t, 2>> challenge) {
    sim::DriveConfig config = PlainDrive();
    config.unlock.words = words;
    config.unlock.challenge = challenge;
    Start(config);
  }
};

TEST_F(UnlockTest, AnswerIsTheLastStepMasked) {
  using Op = UnlockOperation;
  struct Case {
    const char* name;
    std::array<std::uint16_t, 5> words;
    std::array<UnlockOperation, 4> ops;
    std::uint16_t answer;  // worked out by hand
  };
  const Case cases[] = {
      // Every word 0 becomes 1, so the divisions divide by 1.
      {"zero words", {8, 0, 0, 0, 0}, {Op::kDivide, Op::kDivide, Op::kDivide, Op::kDivide}, 8},
      {"all zero", {0, 0, 0, 0, 0}, {Op::kDivide, Op::kMultiply, Op::kDivide, Op::kDivide}, 1},
      // 5 - 5 = 0 becomes 1; 1 * 7 = 7; 7 + 3 = 10; 10 / 2 = 5. (Without the 1: 0, 0, 3, 1.)
      {"zero step", {5, 5, 7, 3, 2}, {Op::kSubtract, Op::kMultiply, Op::kAdd, Op::kDivide}, 5},
      // 3 - 6 wraps to 65533; * 2 keeps 65530; + 9 wraps to 3; / 1 = 3.
      {"wrapping", {3, 6, 2, 9, 1}, {Op::kSubtract, Op::kMultiply, Op::kAdd, Op::kDivide}, 3},
      // 0x1234 * 0x100 keeps 0x3400; / 3 = 0x1155; + 0x10 = 0x1165; - 5 = 0x1160.
      {"low 16 bits",
       {0x1234, 0x0100, 3, 0x10, 5},
       {Op::kMultiply, Op::kDivide, Op::kAdd, Op::kSubtract},
       0x1160},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartWith(c.words, ChallengeFor(c.ops));

    EXPECT_TRUE(device_->UnlockDrive());

    const sim::UnlockRecord unlock = drive_->Unlock();
    EXPECT_TRUE(unlock.answered);
    EXPECT_TRUE(unlock.right);
    const std::array<std::uint8_t, 2> sent = {
        static_cast<std::uint8_t>((c.answer >> 8) ^ kUnlockAnswerMaskHigh),
        static_cast<std::uint8_t>((c.answer & 0xFF) ^ kUnlockAnswerMaskLow)};
    EXPECT_EQ(unlock.received, sent);
    EXPECT_EQ(device_->outBuffer[34], sent[0]);
    EXPECT_EQ(device_->outBuffer[35], sent[1]);
    TearDown();
  }
}

TEST_F(UnlockTest, TheDriveAcceptsAnswersToDrawnChallenges) {
  StartWith({0x1357, 0x2468, 0x0B0D, 0x00F1, 0x0302}, std::nullopt);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(device_->UnlockDrive());
    EXPECT_TRUE(drive_->Unlock().right);
  }
  // The table is read with both parameter bytes 0, then the challenge, then the answer goes out.
  const auto table = Received(sim::kOpVendorFlash, 0x89);
  ASSERT_EQ(table.size(), 20u);
  EXPECT_EQ(table[0].cdb[7], 0);
  EXPECT_EQ(table[0].cdb[8], 0);
  const auto commands = drive_->Commands();
  ASSERT_EQ(commands.size(), 60u);
  EXPECT_EQ(commands[1].cdb[3], 0x00);
  EXPECT_EQ(commands[2].cdb[3], 0x01);
  EXPECT_EQ(commands[2].direction, sim::Direction::kOut);
  EXPECT_EQ(commands[2].dataLength, 128u);
}

TEST_F(UnlockTest, StopsAtTheFirstFailedCommand) {
  struct Case {
    const char* name;
    int failing;  // 1 table, 2 challenge, 3 response
    std::size_t sent;
  };
  for (const Case& c : {Case{"table", 1, 1}, Case{"challenge", 2, 2}, Case{"response", 3, 3}}) {
    SCOPED_TRACE(c.name);
    StartWith({1, 2, 3, 4, 5}, std::nullopt);
    drive_->InjectFault({.kind = sim::FaultKind::kSense,
                         .opcode = sim::kOpVendorFlash,
                         .nth = static_cast<std::uint32_t>(c.failing),
                         .sense = {5, 0x24, 0x00}});
    EXPECT_FALSE(device_->UnlockDrive());
    EXPECT_EQ(Received(sim::kOpVendorFlash).size(), c.sent);
    EXPECT_FALSE(drive_->Unlock().answered);
    TearDown();
  }
}

}  // namespace
}  // namespace flash_test
