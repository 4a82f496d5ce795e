// Reading a package block out of an executable's bytes, writing it back, and the texts of a
// description: each character U+0001..U+00FF of a JSON text stands for one byte of the
// block's single-byte texts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "package/package_block.h"
#include "tools/locate.h"

namespace pack {

// A whole file's bytes; false and `error` when it cannot be read.
bool ReadFileBytes(const std::filesystem::path& path, std::vector<std::uint8_t>* bytes,
                   std::string* error);

// Writes `bytes` to `path` through a temporary file in the same directory that is renamed
// over it, with permission bits `mode`.
bool WriteFileAtomically(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes,
                         std::filesystem::perms mode, std::string* error);

// A copy of the block at `location` in `file`.
std::unique_ptr<PackageBlock> CopyBlock(const std::vector<std::uint8_t>& file,
                                        const BlockLocation& location);

// Puts `block` back at `location` of `file`.
void StoreBlock(const PackageBlock& block, const BlockLocation& location,
                std::vector<std::uint8_t>* file);

// Block bytes as a JSON text (byte b becomes the character U+00bb).
std::string BytesToText(const std::string& bytes);

// A JSON text as block bytes; false when it holds a character outside U+0001..U+00FF.
bool TextToBytes(const std::string& utf8, std::string* bytes);

}  // namespace pack
