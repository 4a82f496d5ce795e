// SHA-256 against the standard's test vectors, fed whole and in pieces.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "data/sha256.h"

namespace {

// The span borrows the string's bytes, so the string must outlive its use.
std::span<const std::uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

struct Vector {
  std::string message;
  const char* digest;
};

// The last message is 15625 full blocks of 64 bytes, so its padding takes a block of its own.
const Vector kVectors[] = {
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

TEST(Sha256, MatchesTheStandardVectors) {
  for (const Vector& v : kVectors) {
    EXPECT_EQ(digest::Sha256Hex(Bytes(v.message)), v.digest) << v.message.substr(0, 16);
  }
}

TEST(Sha256, GivesTheSameDigestWhateverThePieces) {
  const Vector& v = kVectors[2];  // 56 bytes: padding spills into a second block
  // Pieces of 3 leave a final piece of 2 bytes and pieces of 55 a final one of 1; from 56 up the
  // message goes in whole.
  for (std::size_t piece : {1u, 3u, 55u, 56u, 63u, 64u, 65u}) {
    digest::Sha256 hash;
    for (std::size_t i = 0; i < v.message.size(); i += piece) {
      // The temporary string lives until Update returns, which keeps the span valid.
      hash.Update(Bytes(v.message.substr(i, piece)));
    }
    EXPECT_EQ(digest::Hex(hash.Finish()), v.digest) << "pieces of " << piece;
  }
}

}  // namespace
