// What a package still holds of the sample package that every fresh build carries: its drive
// rules, its image (zero bytes, not firmware) and the texts the program shows. Rules and images
// only make sense together, so `write` takes neither from the executable being copied; `show`
// names whatever of the sample a package still holds, and `write` warns about shown texts left
// as the sample's in a package with rules of its own. The sample is the block linked into the
// tool itself.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "package/package_block.h"

namespace pack {

// True when all 32 rule rows read, as the matching reads them, as the sample package's rows.
bool HasSampleRules(const PackageBlock& block);

// True when `sha256` (64 lower-case hexadecimal digits of an image as the program writes it,
// unmasked) is the digest of an image of the sample package.
bool IsSampleImage(const std::string& sha256);

// The keys of the texts the program shows ("windowTitle", "modelName") that hold the sample
// package's text.
std::vector<std::string> SampleTexts(const PackageBlock& block);

// False, with `error` naming the missing key, when `description` (an object) does not give
// both "constraints" and "images": neither may be kept from the executable being copied.
bool RequireRulesWithImages(const nlohmann::ordered_json& description, std::string* error);

// The warnings `write` prints for `block`, written from `description`: each shown text that the
// description left as the sample package's while the rules are not the sample's.
std::vector<std::string> SampleTextWarnings(const nlohmann::ordered_json& description,
                                            const PackageBlock& block);

}  // namespace pack
