#include "tools/package_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "platform/file_safety.h"

namespace pack {

bool ReadFileBytes(const std::filesystem::path& path, std::vector<std::uint8_t>* bytes,
                   std::string* error) {
  std::error_code ec;
  if (std::filesystem::exists(path, ec) && !std::filesystem::is_regular_file(path, ec)) {
    *error = path.string() + ": not a regular file";
    return false;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = path.string() + ": cannot open: " + std::strerror(errno);
    return false;
  }
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  in.seekg(0, std::ios::beg);
  if (size < 0) {
    *error = path.string() + ": cannot tell its size";
    return false;
  }
  bytes->resize(static_cast<std::size_t>(size));
  in.read(reinterpret_cast<char*>(bytes->data()), size);
  if (in.gcount() != size) {
    *error = path.string() + ": read error";
    return false;
  }
  return true;
}

bool WriteFileAtomically(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes,
                         std::filesystem::perms mode, std::string* error) {
  if (platform::ReplaceFile(path.string(), bytes.data(), bytes.size(),
                            static_cast<unsigned>(mode) & 07777))
    return true;
  *error = path.string() + ": cannot replace the file: " + std::strerror(errno);
  return false;
}

std::unique_ptr<PackageBlock> CopyBlock(const std::vector<std::uint8_t>& file,
                                        const BlockLocation& location) {
  auto block = std::make_unique<PackageBlock>();
  std::memcpy(block.get(), file.data() + location.offset, sizeof(PackageBlock));
  return block;
}

void StoreBlock(const PackageBlock& block, const BlockLocation& location,
                std::vector<std::uint8_t>* file) {
  std::memcpy(file->data() + location.offset, &block, sizeof(PackageBlock));
}

std::string BytesToText(const std::string& bytes) {
  std::string text;
  for (unsigned char b : bytes) {
    if (b < 0x80) {
      text += static_cast<char>(b);
    } else {
      text += static_cast<char>(0xC0 | (b >> 6));
      text += static_cast<char>(0x80 | (b & 0x3F));
    }
  }
  return text;
}

bool TextToBytes(const std::string& utf8, std::string* bytes) {
  bytes->clear();
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    const auto b = static_cast<unsigned char>(utf8[i]);
    if (b == 0) return false;
    if (b < 0x80) {
      *bytes += static_cast<char>(b);
      continue;
    }
    // Two-byte sequences up to U+00FF only: C2 or C3 followed by a continuation byte.
    if ((b != 0xC2 && b != 0xC3) || i + 1 >= utf8.size()) return false;
    const auto next = static_cast<unsigned char>(utf8[i + 1]);
    if ((next & 0xC0) != 0x80) return false;
    *bytes += static_cast<char>(((b & 0x03) << 6) | (next & 0x3F));
    ++i;
  }
  return true;
}

}  // namespace pack
