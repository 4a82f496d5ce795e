// Constants of the unlock handshake that follows a write-buffer flash. The drive's firmware
// holds the same values: it derives the answer it expects from the same unlock table words and
// challenge bytes, so both sides must use exactly these masks and this operation assignment.
#pragma once

#include <cstdint>

// The arithmetic step chosen by a 2-bit operation code.
enum class UnlockOperation : std::uint8_t { kAdd, kSubtract, kMultiply, kDivide };

// XORed into challenge bytes 32 and 33 of the challenge reply before they are split into the
// four selectors.
inline constexpr std::uint8_t kUnlockChallengeMask[2] = {0x6B, 0xD2};

// XORed into the high and the low byte of the answer before it is sent.
inline constexpr std::uint8_t kUnlockAnswerMaskHigh = 0x3C;
inline constexpr std::uint8_t kUnlockAnswerMaskLow = 0xA5;

// Operation of each 2-bit code (the low two bits of a selector), indexed by the code.
inline constexpr UnlockOperation kUnlockOperationOfCode[4] = {
    UnlockOperation::kSubtract,  // 0
    UnlockOperation::kMultiply,  // 1
    UnlockOperation::kAdd,       // 2
    UnlockOperation::kDivide,    // 3
};
