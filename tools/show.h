// Presenting a package block: as JSON (texts as in a description, one character per byte) and
// as readable text.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "package/package_block.h"
#include "tools/locate.h"

namespace pack {

// Texts, settings with their decoded values, the 32 rule rows, each image with the SHA-256 of
// its unmasked bytes, the handshake switch, the program's verdict on the package and what it
// still holds of the sample package. Needs an installed machine for the placeholder test.
nlohmann::ordered_json DescribeBlock(const PackageBlock& block, const BlockLocation& location);

// The same as readable text; bytes outside printable ASCII are shown as \xNN.
std::string FormatDescription(const nlohmann::ordered_json& described);

}  // namespace pack
