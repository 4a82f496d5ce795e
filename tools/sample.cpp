/*
 * Compares a package block with `zephyr_package_block`, the sample linked into the tool, to tell
 * which rules, images and texts are still the sample's. Rules and texts are compared as the
 * program's readers return them, images by the SHA-256 of their unmasked bytes. One table of shown
 * texts drives both the list of matching keys and the warnings, so an entry added there reaches
 * both. Apart from these comparisons, RequireRulesWithImages looks only at a description and never
 * at a block.
 */
#include "tools/sample.h"

#include <vector>

#include "data/sha256.h"
#include "package/package.h"

namespace pack {
namespace {

struct ShownText {
  const char* key;
  std::string (*read)(const PackageBlock&);
  const char* where;  // where the program shows it
};

const ShownText kShownTexts[] = {
    {"windowTitle", [](const PackageBlock& b) { return WindowTitle(b); },
     "as its window's caption"},
    {"modelName", [](const PackageBlock& b) { return ModelName(b); },
     "in its start-up notices and its no-match message"},
};

// The digests of the sample package's images in use, worked out once.
const std::vector<std::string>& SampleImageDigests() {
  static const std::vector<std::string> digests = [] {
    std::vector<std::string> out;
    const PackageBlock& sample = zephyr_package_block;
    const int inUse = DecodeSettings(sample).HOW_MANY_BIN;
    for (int n = 1; n <= inUse; ++n) {
      const std::int32_t size = BinSize(n, sample);
      // The entry is checked before its address is used, so an image outside the image space, or
      // an empty one, adds no digest.
      if (!ImageEntryValid(n, sample) || size <= 0) continue;
      // UnmaskImage changes the bytes it is given, so it gets a copy and the linked sample stays
      // masked.
      std::vector<std::uint8_t> copy(ImageAddress(n, sample), ImageAddress(n, sample) + size);
      UnmaskImage(copy.data(), size, MaskTable(n, sample), NewFwChecksum(n, sample));
      out.push_back(digest::Sha256Hex(copy));
    }
    return out;
  }();
  return digests;
}

bool SameRow(const ConstraintRow& a, const ConstraintRow& b) {
  return a.fromVersion == b.fromVersion && a.toVersion == b.toVersion && a.vendor == b.vendor &&
         a.product == b.product;
}

}  // namespace

bool HasSampleRules(const PackageBlock& block) {
  for (int g = 1; g <= kImageCount; ++g) {
    for (int r = 1; r <= kRowsPerGroup; ++r) {
      if (!SameRow(ReadConstraintRow(g, r, block), ReadConstraintRow(g, r, zephyr_package_block)))
        return false;
    }
  }
  return true;
}

bool IsSampleImage(const std::string& sha256) {
  for (const std::string& d : SampleImageDigests()) {
    if (d == sha256) return true;
  }
  return false;
}

std::vector<std::string> SampleTexts(const PackageBlock& block) {
  std::vector<std::string> keys;
  for (const ShownText& t : kShownTexts) {
    if (t.read(block) == t.read(zephyr_package_block)) keys.push_back(t.key);
  }
  return keys;
}

bool RequireRulesWithImages(const nlohmann::ordered_json& description, std::string* error) {
  // Only the presence of the keys counts: an empty array or a null passes. `error` is written only
  // on failure.
  const bool rules = description.contains("constraints");
  const bool images = description.contains("images");
  if (rules && images) return true;
  const std::string missing = !rules && !images ? "constraints and images"
                              : rules           ? "images"
                                                : "constraints";
  *error = missing +
           ": missing; \"constraints\" and \"images\" are given together, since the rules choose "
           "the drives each image is written into: neither is kept from the executable "
           "(\"images\": [] makes a package without firmware)";
  return false;
}

std::vector<std::string> SampleTextWarnings(const nlohmann::ordered_json& description,
                                            const PackageBlock& block) {
  std::vector<std::string> warnings;
  // Texts left as the sample's are reported only once the rules differ; until then the list stays
  // empty.
  if (HasSampleRules(block)) return warnings;
  for (const ShownText& t : kShownTexts) {
    // A key given in the description brings no warning, even when its text equals the sample's.
    if (description.contains(t.key)) continue;
    const std::string text = t.read(block);
    if (text != t.read(zephyr_package_block)) continue;
    warnings.push_back(std::string(t.key) + " is still the sample package's \"" + text +
                       "\" while the drive rules are this package's; the program shows it " +
                       t.where + " (give \"" + t.key + "\" in the description)");
  }
  return warnings;
}

}  // namespace pack
