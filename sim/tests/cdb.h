// Command blocks as the updater sends them, for driving the simulated drive in tests.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace sim::testing {

using Cdb = std::array<std::uint8_t, 12>;

// A Cdb has twelve bytes; aggregate initialisation sets those left out of the braces to zero, and
// the short lists of the other builders rely on that.
inline Cdb TestUnitReadyCdb() {
  return {0x00};
}
inline Cdb InquiryCdb(std::uint8_t allocation, std::uint8_t evpd = 0) {
  return {0x12, evpd, 0, 0, allocation};
}
// Byte 4 packs loadEject as bit 1 and start as bit 0: stop is 0, spin up 1, eject 2, load 3.
inline Cdb StartStopCdb(bool immed, bool loadEject, bool start) {
  return {0x1B, static_cast<std::uint8_t>(immed ? 1 : 0), 0, 0,
          static_cast<std::uint8_t>((loadEject ? 2 : 0) | (start ? 1 : 0))};
}
// The allocation goes high byte first into bytes 7 and 8. The default class mask 0x10 is bit 4,
// matching the class 0x04 that the drive test expects in the reply.
inline Cdb EventStatusCdb(std::uint16_t allocation, bool polled = true,
                          std::uint8_t classes = 0x10) {
  return {0x4A,
          static_cast<std::uint8_t>(polled ? 1 : 0),
          0,
          0,
          classes,
          0,
          0,
          static_cast<std::uint8_t>(allocation >> 8),
          static_cast<std::uint8_t>(allocation)};
}
inline Cdb DiscInformationCdb(std::uint16_t allocation) {
  return {0x51,
          0,
          0,
          0,
          0,
          0,
          0,
          static_cast<std::uint8_t>(allocation >> 8),
          static_cast<std::uint8_t>(allocation)};
}
inline Cdb CloseTrackSessionCdb() {
  return {0x5B};
}
// Offset and length are 24 bits, high byte first, so 0x80000 becomes 08 00 00 and bits above 23
// are dropped. A zero length with control 0x80 or 0xA0 is how the drive tests activate the buffer.
inline Cdb WriteBufferCdb(std::uint32_t offset, std::uint32_t length, std::uint8_t control) {
  return {0x3B,
          0x05,
          0x01,
          static_cast<std::uint8_t>(offset >> 16),
          static_cast<std::uint8_t>(offset >> 8),
          static_cast<std::uint8_t>(offset),
          static_cast<std::uint8_t>(length >> 16),
          static_cast<std::uint8_t>(length >> 8),
          static_cast<std::uint8_t>(length),
          control};
}
inline Cdb ReadBufferCdb(std::uint32_t offset, std::uint32_t length) {
  return {0x3C,
          0x01,
          0x01,
          static_cast<std::uint8_t>(offset >> 16),
          static_cast<std::uint8_t>(offset >> 8),
          static_cast<std::uint8_t>(offset),
          static_cast<std::uint8_t>(length >> 16),
          static_cast<std::uint8_t>(length >> 8),
          static_cast<std::uint8_t>(length)};
}
inline Cdb DownloadBeginCdb() {
  return {0xF2, 0x01};
}
inline Cdb DownloadBlockCdb(std::uint32_t address, std::uint16_t length) {
  // The block goes out with its two sum bytes, so the CDB counts them: 4096 becomes 4098, sent as
  // 10 02. A length above 65533 would wrap.
  const std::uint16_t sent = static_cast<std::uint16_t>(length + 2);
  return {0xF2,
          0x03,
          static_cast<std::uint8_t>(address >> 24),
          static_cast<std::uint8_t>(address >> 16),
          static_cast<std::uint8_t>(address >> 8),
          static_cast<std::uint8_t>(address),
          0,
          0,
          static_cast<std::uint8_t>(sent >> 8),
          static_cast<std::uint8_t>(sent)};
}
inline Cdb DownloadEndCdb(std::uint32_t total) {
  return {0xF2,
          0x04,
          0,
          0,
          0,
          0,
          static_cast<std::uint8_t>(total >> 24),
          static_cast<std::uint8_t>(total >> 16),
          static_cast<std::uint8_t>(total >> 8),
          static_cast<std::uint8_t>(total),
          0,
          0x01};
}
inline Cdb FlashIdCdb() {
  return {0xDF, 0x11};
}
inline Cdb UnlockTableCdb() {
  return {0xDF, 0x89};
}
inline Cdb UnlockChallengeCdb() {
  return {0xDF, 0x00, 0x0A, 0x00};
}
inline Cdb UnlockResponseCdb() {
  return {0xDF, 0x00, 0x0A, 0x01};
}

// `data` followed by its 16-bit byte sum, low byte first, as a download block carries it.
inline std::vector<std::uint8_t> WithSum(std::vector<std::uint8_t> data) {
  std::uint16_t sum = 0;
  // The cast keeps the sum modulo 65536: 4096 bytes of FF add up to FF000, leave F000 and are
  // appended as 00 F0.
  for (std::uint8_t b : data) sum = static_cast<std::uint16_t>(sum + b);
  data.push_back(static_cast<std::uint8_t>(sum));
  data.push_back(static_cast<std::uint8_t>(sum >> 8));
  return data;
}

// A firmware image of `size` bytes that carries `revision` by the revision convention.
inline std::vector<std::uint8_t> ImageWithRevision(std::size_t size, const char* revision,
                                                   std::uint8_t seed = 1) {
  // The size must be at least 248, since the revision ends at byte 247, and `revision` must supply
  // four characters.
  std::vector<std::uint8_t> image(size);
  // The shifted index changes the pattern from one 256-byte page to the next, so misplaced chunks
  // show: byte 0 is 1, byte 256 is 2.
  for (std::size_t i = 0; i < size; ++i)
    image[i] = static_cast<std::uint8_t>(i * 131 + seed + (i >> 8));
  const char marker[] = "REV=";
  for (int i = 0; i < 4; ++i) {
    image[240 + i] = static_cast<std::uint8_t>(marker[i]);
    image[244 + i] = static_cast<std::uint8_t>(revision[i]);
  }
  return image;
}

}  // namespace sim::testing
