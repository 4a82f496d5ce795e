// Generated driver images.
#include "data/driver_images.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "data/sha256.h"

namespace data {
namespace {

// Build assembles each image as a 32-byte header, a body and a trailing SHA-256, taking name and
// size from LayoutOf. DriverImage hands out the built bytes, while IsWholeDriverImage checks given
// bytes against the same layout without building an image. A layout change must therefore reach
// both Build and the check.
struct Layout {
  const char* name;
  std::uint32_t size;
};

Layout LayoutOf(DriverFamily family) {
  return family == DriverFamily::kNt ? Layout{"MTK.SYS", 17536} : Layout{"MTKVXD.VXD", 23692};
}

std::vector<std::uint8_t> Build(DriverFamily family) {
  const Layout layout = LayoutOf(family);
  std::vector<std::uint8_t> image(layout.size, 0);
  std::memcpy(image.data(), kDriverMagic, sizeof(kDriverMagic));
  // Copied without its NUL; the zero-filled vector pads the field, so a name may take at most 16
  // bytes.
  std::memcpy(image.data() + 8, layout.name, std::strlen(layout.name));  // 16 bytes at 8..23
  image[24] = static_cast<std::uint8_t>(family);
  image[25] = kDriverFormatVersion;
  // Little-endian: 17536 is 0x4480, stored as 80 44 00 00.
  for (int i = 0; i < 4; ++i) image[28 + i] = static_cast<std::uint8_t>(layout.size >> (8 * i));
  // The body: a fixed text, then a fixed pseudo-random sequence seeded by the family, so that
  // the two images differ everywhere.
  static const char kText[] = "Zephyr port-I/O driver image. Opaque to the program.";
  std::size_t at = kDriverHeaderSize;
  std::memcpy(image.data() + at, kText, sizeof(kText));
  at += sizeof(kText);
  std::uint32_t state = 0x2545F491u * static_cast<std::uint32_t>(family);
  for (; at < layout.size - kDriverChecksumSize; ++at) {
    state = state * 1664525u + 1013904223u;
    // The top byte is used because the low bits of such a generator repeat after short periods.
    image[at] = static_cast<std::uint8_t>(state >> 24);
  }
  digest::Sha256 sha;
  sha.Update(std::span<const std::uint8_t>(image.data(), layout.size - kDriverChecksumSize));
  const std::array<std::uint8_t, 32> sum = sha.Finish();
  std::copy(sum.begin(), sum.end(), image.end() - kDriverChecksumSize);
  return image;
}

}  // namespace

std::span<const std::uint8_t> DriverImage(DriverFamily family) {
  // Both images are built on the first call, whichever family is asked for, and the returned spans
  // view these statics.
  static const std::vector<std::uint8_t> nt = Build(DriverFamily::kNt);
  static const std::vector<std::uint8_t> vxd = Build(DriverFamily::k9x);
  return family == DriverFamily::kNt ? nt : vxd;
}

bool IsWholeDriverImage(std::span<const std::uint8_t> bytes, DriverFamily family) {
  const Layout layout = LayoutOf(family);
  // Must come first: the fixed offsets and the subtraction below rely on this length.
  if (bytes.size() != layout.size) return false;
  if (std::memcmp(bytes.data(), kDriverMagic, sizeof(kDriverMagic)) != 0) return false;
  // The 17th byte stays zero, so strcmp stops even when all 16 name bytes are non-zero.
  char name[17] = {};
  std::memcpy(name, bytes.data() + 8, 16);
  if (std::strcmp(name, layout.name) != 0) return false;
  if (bytes[24] != static_cast<std::uint8_t>(family) || bytes[25] != kDriverFormatVersion) {
    return false;
  }
  digest::Sha256 sha;
  sha.Update(bytes.first(layout.size - kDriverChecksumSize));
  const std::array<std::uint8_t, 32> sum = sha.Finish();
  return std::equal(sum.begin(), sum.end(), bytes.end() - kDriverChecksumSize);
}

}  // namespace data
