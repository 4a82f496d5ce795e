// The unlock handshake that may follow a write-buffer flash: the drive's table words and its
// challenge give an answer the drive checks.
#include "data/unlock.h"
#include "drive/atapi_device.h"
#include "platform/machine.h"

namespace {

constexpr int kUnlockWords = 5;
constexpr int kUnlockReplySize = 128;
constexpr int kChallengeOffset = 32;  // two challenge bytes in the challenge reply
constexpr int kAnswerOffset = 34;     // high, then low answer byte in the response

std::uint16_t Apply(UnlockOperation operation, std::uint16_t a, std::uint16_t b) {
  switch (operation) {
    case UnlockOperation::kAdd:
      return static_cast<std::uint16_t>(a + b);
    case UnlockOperation::kSubtract:
      return static_cast<std::uint16_t>(a - b);
    case UnlockOperation::kMultiply:
      return static_cast<std::uint16_t>(static_cast<std::uint32_t>(a) * b);
    case UnlockOperation::kDivide:
      return static_cast<std::uint16_t>(a / b);
  }
  return 0;
}

}  // namespace

bool AtapiDevice::UnlockDrive() {
  if (outBuffer == nullptr || outBufferSize < kUnlockReplySize) return false;
  if (!ReadUnlockTable(0, 0)) return false;
  // Words of 0 become 1, so no division below can divide by zero.
  std::uint16_t w[kUnlockWords];
  for (int i = 0; i < kUnlockWords; ++i) {
    w[i] = InWordBE(2 * i);
    if (w[i] == 0) w[i] = 1;
  }

  if (!ReadUnlockChallenge()) return false;
  const std::uint8_t c0 = inBuffer[kChallengeOffset] ^ kUnlockChallengeMask[0];
  const std::uint8_t c1 = inBuffer[kChallengeOffset + 1] ^ kUnlockChallengeMask[1];
  const std::uint8_t selectors[4] = {
      static_cast<std::uint8_t>(c0 >> 4), static_cast<std::uint8_t>(c0 & 0x0F),
      static_cast<std::uint8_t>(c1 >> 4), static_cast<std::uint8_t>(c1 & 0x0F)};

  // Each step works on the previous step's result; a result of 0 becomes 1.
  std::uint16_t r = 1;
  for (int i = 0; i < 4; ++i) {
    r = Apply(kUnlockOperationOfCode[selectors[i] & 3], w[i], w[i + 1]);
    if (r == 0) r = 1;
    w[i + 1] = r;
  }

  // The rest of the response is filler from the runtime's time-seeded generator.
  platform::Random& random = platform::Current().random();
  random.Seed(random.TimeSeconds());
  for (int i = 0; i < kUnlockReplySize; ++i)
    outBuffer[i] = static_cast<std::uint8_t>(random.Next() % 256);
  outBuffer[kAnswerOffset] = static_cast<std::uint8_t>((r >> 8) ^ kUnlockAnswerMaskHigh);
  outBuffer[kAnswerOffset + 1] = static_cast<std::uint8_t>((r & 0xFF) ^ kUnlockAnswerMaskLow);
  return SendUnlockResponse();
}
