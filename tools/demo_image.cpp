/*
 * Builds a repeatable pseudo-random image in steps of 8 bytes, then writes the revision mark over
 * it.
 */
#include "tools/demo_image.h"

#include <cstring>

namespace pack {

std::vector<std::uint8_t> MakeDemoImage(const std::string& revision, std::size_t size) {
  // FNV-1a of the revision and size seeds a splitmix64 sequence.
  std::uint64_t state = 0xcbf29ce484222325ull;
  for (unsigned char c : revision) state = (state ^ c) * 0x100000001b3ull;
  state ^= size;
  std::vector<std::uint8_t> image(size);
  for (std::size_t i = 0; i < size; i += 8) {
    state += 0x9e3779b97f4a7c15ull;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    z ^= z >> 31;
    // Takes the low byte first and stops at the image's end: a size of 250 uses 2 bytes of its
    // last word.
    for (std::size_t j = 0; j < 8 && i + j < size; ++j) {
      image[i + j] = static_cast<std::uint8_t>(z >> (8 * j));
    }
  }
  // Both marks end at byte 248, hence the size check.
  if (size >= kDemoImageMinimum && revision.size() == 4) {
    std::memcpy(image.data() + kRevisionMarkOffset, "REV=", 4);
    std::memcpy(image.data() + kRevisionMarkOffset + 4, revision.data(), 4);
  }
  return image;
}

}  // namespace pack
