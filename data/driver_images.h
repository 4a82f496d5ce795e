// The two port-I/O driver images the program deploys: MTK.SYS (NT family, 17,536 bytes) and
// MTKVXD.VXD (9x family, 23,692 bytes). Each is a generated image of its exact size with a
// recognisable header and, in its last 32 bytes, the SHA-256 of everything before them, so that
// a machine can tell a whole, unchanged deployed file from a truncated or foreign one. The
// layout is documented in docs/port-io.md.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace data {

enum class DriverFamily : std::uint8_t { kNt = 1, k9x = 2 };

// Header: magic, file name (NUL-padded), family, format version, reserved, total size.
inline constexpr char kDriverMagic[8] = {'Z', 'P', 'H', 'Y', 'R', 'D', 'R', 'V'};
inline constexpr std::uint8_t kDriverFormatVersion = 1;
inline constexpr std::size_t kDriverHeaderSize = 32;
inline constexpr std::size_t kDriverChecksumSize = 32;

// The image of a family; the same bytes for the whole process.
std::span<const std::uint8_t> DriverImage(DriverFamily family);

// True when `bytes` is the whole, unchanged image of `family`: its header, size and checksum.
bool IsWholeDriverImage(std::span<const std::uint8_t> bytes, DriverFamily family);

}  // namespace data
