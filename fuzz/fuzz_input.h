// The fuzzer's bytes read front to back; once they run out every read gives zero, so a target
// always ends on a deterministic tail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace fuzz {

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  bool Empty() const { return position_ >= size_; }
  std::size_t Left() const { return Empty() ? 0 : size_ - position_; }

  std::uint8_t Byte() { return Empty() ? 0 : data_[position_++]; }
  std::uint16_t Word() {
    const std::uint16_t low = Byte();
    return static_cast<std::uint16_t>(low | (Byte() << 8));
  }
  std::uint32_t Dword() {
    const std::uint32_t low = Word();
    return low | (static_cast<std::uint32_t>(Word()) << 16);
  }
  // Up to `count` bytes (fewer at the end).
  std::vector<std::uint8_t> Bytes(std::size_t count) {
    const std::size_t n = count < Left() ? count : Left();
    std::vector<std::uint8_t> out(data_ + position_, data_ + position_ + n);
    position_ += n;
    return out;
  }
  // Copies up to `count` bytes into `out`, zero-filling the rest.
  void Fill(void* out, std::size_t count) {
    const std::size_t n = count < Left() ? count : Left();
    if (n > 0) std::memcpy(out, data_ + position_, n);
    if (n < count) std::memset(static_cast<std::uint8_t*>(out) + n, 0, count - n);
    position_ += n;
  }
  // Everything not read yet.
  std::string Rest() {
    std::string out(reinterpret_cast<const char*>(data_) + position_, Left());
    position_ = size_;
    return out;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t position_ = 0;
};

}  // namespace fuzz
