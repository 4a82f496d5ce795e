// Removing the mask from a firmware image.
#include "package/package.h"

void UnmaskImage(std::uint8_t* image, std::int32_t imageSize, const std::uint8_t* maskTable,
                 std::int32_t maskByte) {
  if (image == nullptr || maskTable == nullptr || imageSize <= 0) return;
  const auto key = static_cast<std::uint8_t>(static_cast<std::uint32_t>(maskByte) & 0xFFu);
  const std::int32_t stride = imageSize / kMaskTableSize;
  for (std::int32_t i = 0; i < kMaskTableSize; ++i) {
    const std::int64_t p = std::int64_t{stride} * i + (maskTable[i] & 0x3F);
    // In an image shorter than 65536 bytes the last positions can fall past its end.
    if (p >= imageSize) continue;
    const std::int32_t phase = (i + 1) % 7;
    image[p] ^= (phase == 1 || phase == 3) ? key : maskTable[i];
  }
}
