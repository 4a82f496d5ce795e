// PNG files with stored (uncompressed) deflate blocks: enough for screenshots, no library.
#include "ui/png.h"

#include <array>
#include <cstdio>
#include <cstring>

namespace ui {
namespace {

// Returns the running value without the final inversion, which Chunk applies. The table is built
// on the first call.
std::uint32_t Crc(const std::uint8_t* data, std::size_t size, std::uint32_t crc = 0xFFFFFFFFu) {
  static const std::array<std::uint32_t, 256> table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t n = 0; n < 256; ++n) {
      std::uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  for (std::size_t i = 0; i < size; ++i) crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
  return crc;
}

// Most significant byte first, as PNG wants for lengths, sizes and checksums.
void Put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 24));
  out.push_back(static_cast<std::uint8_t>(v >> 16));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

void Chunk(std::vector<std::uint8_t>& out, const char* type,
           const std::vector<std::uint8_t>& data) {
  Put32(out, static_cast<std::uint32_t>(data.size()));
  // Taken after the length is written, because the CRC covers the type and the data but not the
  // length.
  const std::size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data.begin(), data.end());
  Put32(out, Crc(out.data() + start, out.size() - start) ^ 0xFFFFFFFFu);
}

std::uint32_t Get32(const std::uint8_t* p) {
  return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
         (static_cast<std::uint32_t>(p[2]) << 8) | p[3];
}

constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

}  // namespace

bool WritePng(const std::string& path, int width, int height,
              const std::vector<std::uint8_t>& rgb) {
  if (width <= 0 || height <= 0 ||
      rgb.size() != static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3) {
    return false;
  }
  std::vector<std::uint8_t> raw;
  const std::size_t stride = static_cast<std::size_t>(width) * 3;
  raw.reserve((stride + 1) * height);
  for (int y = 0; y < height; ++y) {
    // Every row starts with its filter byte, so a row takes stride + 1 bytes: a 2 x 2 picture
    // gives 2 * 7 = 14 bytes in `raw`.
    raw.push_back(0);  // no filter
    raw.insert(raw.end(), rgb.begin() + y * stride, rgb.begin() + (y + 1) * stride);
  }
  std::vector<std::uint8_t> z = {0x78, 0x01};
  // Adler-32 of the uncompressed bytes, filter bytes included; it closes the zlib stream after the
  // last block.
  std::uint32_t a = 1, b = 0;
  for (std::uint8_t byte : raw) {
    a = (a + byte) % 65521;
    b = (b + a) % 65521;
  }
  std::size_t done = 0;
  // A stored block holds at most 65535 bytes, since its length field has 16 bits. A 200 x 150
  // picture has 90150 raw bytes and gives blocks of 65535 and 24615, only the second marked as
  // last.
  do {
    const std::size_t n = std::min<std::size_t>(65535, raw.size() - done);
    z.push_back(done + n == raw.size() ? 1 : 0);
    // The length and its complement go low byte first, unlike the numbers written by Put32.
    z.push_back(static_cast<std::uint8_t>(n));
    z.push_back(static_cast<std::uint8_t>(n >> 8));
    z.push_back(static_cast<std::uint8_t>(~n));
    z.push_back(static_cast<std::uint8_t>(~n >> 8));
    z.insert(z.end(), raw.begin() + done, raw.begin() + done + n);
    done += n;
  } while (done < raw.size());
  Put32(z, (b << 16) | a);

  std::vector<std::uint8_t> out(kSignature, kSignature + 8);
  std::vector<std::uint8_t> header;
  Put32(header, static_cast<std::uint32_t>(width));
  Put32(header, static_cast<std::uint32_t>(height));
  // 8 bits per channel, colour type 2 (RGB), then compression, filter method and interlace, all 0.
  // ReadPng checks for this depth, colour type and interlace.
  header.insert(header.end(), {8, 2, 0, 0, 0});
  Chunk(out, "IHDR", header);
  Chunk(out, "IDAT", z);
  Chunk(out, "IEND", {});
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  const bool ok = std::fwrite(out.data(), 1, out.size(), file) == out.size();
  // fclose comes first in the condition so that the file is closed even after a short write; it
  // can also report a failure to write buffered data.
  return std::fclose(file) == 0 && ok;
}

bool ReadPng(const std::string& path, int* width, int* height, std::vector<std::uint8_t>* rgb) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return false;
  std::vector<std::uint8_t> data;
  std::uint8_t buffer[65536];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof(buffer), file)) > 0)
    data.insert(data.end(), buffer, buffer + n);
  std::fclose(file);
  if (data.size() < 8 || std::memcmp(data.data(), kSignature, 8) != 0) return false;
  std::vector<std::uint8_t> z;
  int w = 0, h = 0;
  // 12 bytes is the smallest chunk: length, type and CRC around an empty body.
  for (std::size_t at = 8; at + 12 <= data.size();) {
    const std::uint32_t length = Get32(&data[at]);
    if (at + 12 + length > data.size()) return false;
    const std::string type(reinterpret_cast<const char*>(&data[at + 4]), 4);
    const std::uint8_t* body = &data[at + 8];
    if (type == "IHDR") {
      if (length < 13 || body[8] != 8 || body[9] != 2 || body[12] != 0) return false;
      w = static_cast<int>(Get32(body));
      h = static_cast<int>(Get32(body + 4));
    } else if (type == "IDAT") {
      // The zlib stream may be spread over several IDAT chunks, so the bodies are joined before
      // any block is read.
      z.insert(z.end(), body, body + length);
    }
    at += 12 + length;
  }
  if (w <= 0 || h <= 0 || z.size() < 2) return false;
  std::vector<std::uint8_t> raw;
  // Starts behind the two bytes of the zlib header. Stored blocks end on whole bytes, so the next
  // block header is at `at + 5 + len`.
  for (std::size_t at = 2; at < z.size();) {
    const bool last = (z[at] & 1) != 0;
    if ((z[at] & 6) != 0 || at + 5 > z.size()) return false;  // only stored blocks
    const std::size_t len = z[at + 1] | (z[at + 2] << 8);
    if (at + 5 + len > z.size()) return false;
    raw.insert(raw.end(), z.begin() + at + 5, z.begin() + at + 5 + len);
    at += 5 + len;
    if (last) break;
  }
  const std::size_t stride = static_cast<std::size_t>(w) * 3;
  // This exact match keeps the row slices below within `raw`.
  if (raw.size() != (stride + 1) * h) return false;
  rgb->clear();
  for (int y = 0; y < h; ++y) {
    // Only unfiltered rows are taken. `rgb` may hold some rows by then, while width and height are
    // set only on success.
    if (raw[y * (stride + 1)] != 0) return false;
    rgb->insert(rgb->end(), raw.begin() + y * (stride + 1) + 1,
                raw.begin() + (y + 1) * (stride + 1));
  }
  *width = w;
  *height = h;
  return true;
}

}  // namespace ui
