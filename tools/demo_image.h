// Demonstration firmware images: deterministic bytes that carry their revision where the
// simulated drive looks for it ("REV=" at offset 240, the 4 revision characters at 244..247).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pack {

inline constexpr std::size_t kRevisionMarkOffset = 240;
inline constexpr std::size_t kDemoImageMinimum = 248;

// An image of `size` bytes (at least 248) for `revision` (4 characters). The same arguments
// always give the same bytes; different revisions give different bytes.
std::vector<std::uint8_t> MakeDemoImage(const std::string& revision, std::size_t size);

}  // namespace pack
