// Writing a package described in JSON into a package block (the format is in
// docs/package-format.md). Anything that does not fit the block's layout is refused with a
// message that names the key and the limit.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "package/package_block.h"

namespace pack {

struct WriteOptions {
  std::filesystem::path imageDir;     // where relative image file names are resolved
  std::optional<std::uint32_t> seed;  // generated mask tables from this seed, else at random
};

// Applies `description` to `block`. On a refusal returns false with `error` set; `block` may
// then be partly changed and must not be used.
bool ApplyDescription(const nlohmann::ordered_json& description, const WriteOptions& options,
                      PackageBlock* block, std::string* error);

}  // namespace pack
