// SHA-256 of a byte string (FIPS 180-4), naming firmware images in reports and
// machine states.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace digest {

class Sha256 {
 public:
  Sha256();
  void Update(std::span<const std::uint8_t> data);
  std::array<std::uint8_t, 32> Finish();

 private:
  void Block(const std::uint8_t* block);
  std::array<std::uint32_t, 8> state_;
  std::array<std::uint8_t, 64> buffer_{};
  std::size_t buffered_ = 0;
  std::uint64_t length_ = 0;  // bytes hashed so far
};

// A digest as 64 lower-case hexadecimal digits.
std::string Hex(const std::array<std::uint8_t, 32>& digest);
// The digest of `data` as 64 lower-case hexadecimal digits.
std::string Sha256Hex(std::span<const std::uint8_t> data);

}  // namespace digest
