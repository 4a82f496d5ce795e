/*
 * Turns a package block into a JSON object, and that object into readable text. DescribeBlock does
 * all the reading of the block; FormatDescription works from the JSON alone, so whatever is to be
 * printed must be put there first. The two share their key names and one convention: an image
 * without a digest has a null `sha256` and no `procedure`. Texts and settings are printed in the
 * order in which they were inserted, which ordered_json keeps.
 */
#include "tools/show.h"

#include <cstdio>
#include <vector>

#include "data/sha256.h"
#include "package/package.h"
#include "tools/package_io.h"
#include "tools/sample.h"

namespace pack {
namespace {

using Json = nlohmann::ordered_json;

// JSON strings must be UTF-8, so a field's raw bytes cannot go in as they are; Quoted reverses
// this conversion when printing.
std::string Text(std::span<const char> field) {
  return BytesToText(ReadText(field));
}

// A JSON text quoted, with bytes outside printable ASCII escaped.
std::string Quoted(const Json& text) {
  std::string bytes;
  // When the text cannot be turned back into bytes, its UTF-8 bytes are printed instead, so
  // nothing is dropped.
  if (!TextToBytes(text.get<std::string>(), &bytes)) bytes = text.get<std::string>();
  std::string out = "\"";
  // `c` is unsigned so that a byte such as 0xA4 counts as 164 and prints as \xA4, not as a
  // sign-extended number. The quote and the backslash are escaped as well (\x22 and \x5C), so a
  // bare quote can only end the text and a backslash can only start an escape.
  for (unsigned char c : bytes) {
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      out += static_cast<char>(c);
    } else {
      // An escape takes four characters and the closing NUL, which fits in the eight.
      char escaped[8];
      std::snprintf(escaped, sizeof(escaped), "\\x%02X", c);
      out += escaped;
    }
  }
  return out + "\"";
}

// A text as long as the column or longer still gets one space, so it never runs into the next
// column. With width 16, the 13 characters of HIDDEN_DRIVES get three spaces.
std::string Padded(const std::string& text, std::size_t width) {
  return text.size() >= width ? text + " " : text + std::string(width - text.size(), ' ');
}

// The lines naming what the package still holds of the sample package.
std::string FormatSampleContent(const Json& d) {
  const Json& sample = d["sample"];
  std::string lines;
  if (sample["rules"].get<bool>()) {
    lines += "  drive rules: all 32 rows are the sample package's, for the sample drive only\n";
  }
  for (const Json& number : sample["images"]) {
    // The list holds image numbers, which start at 1, while the array starts at 0: image 1 is
    // d["images"][0]. This holds because DescribeBlock puts every image entry in the array, in
    // order.
    const Json& image = d["images"][number.get<std::size_t>() - 1];
    lines += "  image " + std::to_string(number.get<int>()) + ": the sample image (sha256 " +
             image["sha256"].get<std::string>() + "), not firmware\n";
  }
  for (const Json& key : sample["texts"]) {
    lines += "  " + key.get<std::string>() + ": the sample package's text\n";
  }
  if (lines.empty()) return "Sample package content: none\n";
  return "Sample package content still in this package:\n" + lines;
}

}  // namespace

Json DescribeBlock(const PackageBlock& block, const BlockLocation& location) {
  Json out;
  out["location"] = {
      {"offset", location.offset}, {"symbol", location.bySymbol}, {"section", location.section}};
  out["texts"] = {
      {"authorText", Text(block.authorText)},   {"versionText", Text(block.versionText)},
      {"contactText", Text(block.contactText)}, {"windowTitle", Text(block.windowTitle)},
      {"buildDate", Text(block.buildDate)},     {"identifierText", Text(block.identifierText)},
      {"modelName", Text(block.modelName)},
  };

  const PackageSettingsRecord s = DecodeSettings(block);
  struct Setting {
    const char* key;
    std::span<const char> entry;
    int value;
  };
  // The stored entry is kept beside the decoded value, since the value alone does not show which
  // characters it was read from. A setting missing from this table appears in neither output.
  const Setting settings[] = {
      {"HIDDEN_DRIVES", block.hiddenDrivesEntry, s.HIDDEN_DRIVES},
      {"LANGUAGE", block.languageEntry, s.LANGUAGE},
      {"N2OMESSAGE", block.n2oMessageEntry, s.N2OMESSAGE},
      {"CHKDISC", block.chkDiscEntry, s.CHKDISC},
      {"BOOTCODE", block.bootCodeEntry, s.BOOTCODE},
      {"REBOOT", block.rebootEntry, s.REBOOT},
      {"AUTOMODE", block.autoModeEntry, s.AUTOMODE},
      {"CLOSEAP", block.closeApEntry, s.CLOSEAP},
      {"WARNING", block.warningEntry, s.WARNING},
      {"NBWARNING", block.nbWarningEntry, s.NBWARNING},
      {"USE_MTKFLASH", block.useMtkFlashEntry, s.USE_MTKFLASH},
      {"HOW_MANY_BIN", block.howManyBinEntry, s.HOW_MANY_BIN},
      {"VISUAL_STYLE", block.visualStyleEntry, s.VISUAL_STYLE},
  };
  Json settingsJson = Json::object();
  for (const Setting& setting : settings) {
    settingsJson[setting.key] = {{"entry", Text(setting.entry)}, {"value", setting.value}};
  }
  out["settings"] = settingsJson;
  out["reservedEntry"] = Text(block.reservedEntry);

  Json groups = Json::array();
  for (int g = 1; g <= kImageCount; ++g) {
    Json rows = Json::array();
    for (int r = 1; r <= kRowsPerGroup; ++r) {
      // The row's stored fields are shown, so a placeholder row appears with its own text and is
      // told apart by the flag. Groups and rows count from 1 here, but group 1, row 1 ends up at
      // constraints[0][0].
      const FirmwareConstraint& row = *ConstraintRowAt(g, r, block);
      rows.push_back({{"fromVersion", Text(row.fromVersion)},
                      {"toVersion", Text(row.toVersion)},
                      {"vendor", Text(row.vendor)},
                      {"product", Text(row.product)},
                      {"placeholder", IsPlaceholderRow(row)}});
    }
    groups.push_back(rows);
  }
  out["constraints"] = groups;

  Json images = Json::array();
  // Entries beyond HOW_MANY_BIN are described too, with `inUse` false, so an image's place in the
  // array is its number less one.
  for (int n = 1; n <= kImageCount; ++n) {
    Json image = {{"number", n},
                  {"inUse", n <= s.HOW_MANY_BIN},
                  {"start", BinStart(n, block)},
                  {"size", BinSize(n, block)},
                  {"newVersion", BytesToText(NewFwText(n, block))},
                  {"checksum", NewFwChecksum(n, block)},
                  {"valid", ImageEntryValid(n, block)}};
    const std::int32_t size = BinSize(n, block);
    // Both conditions must hold before ImageAddress is read from: the copy below takes `size`
    // bytes from there.
    if (ImageEntryValid(n, block) && size > 0) {
      // The bytes the program will write: a copy of the image with the mask removed.
      std::vector<std::uint8_t> copy(ImageAddress(n, block), ImageAddress(n, block) + size);
      UnmaskImage(copy.data(), size, MaskTable(n, block), NewFwChecksum(n, block));
      image["sha256"] = digest::Sha256Hex(copy);
      image["procedure"] = FlashProcedureForSize(size) == FlashProcedure::kVendorWrite
                               ? "vendor write"
                               : "write buffer";
    } else {
      image["sha256"] = nullptr;
    }
    images.push_back(image);
  }
  out["images"] = images;
  out["handshake"] = HandshakeSwitch(block);

  // What the package still holds of the sample package: rules for the sample drive only, an
  // image that is not firmware, texts naming the sample drive.
  Json sampleImages = Json::array();
  for (const Json& image : images) {
    // The null test comes first because get<std::string>() throws on a null. Images not in use are
    // compared as well, so a sample image left in an unused entry is still named.
    if (image["sha256"].is_string() && IsSampleImage(image["sha256"].get<std::string>())) {
      sampleImages.push_back(image["number"]);
    }
  }
  out["sample"] = {
      {"rules", HasSampleRules(block)}, {"images", sampleImages}, {"texts", SampleTexts(block)}};

  // The count of zero is handled first, so a package without images cannot reach the "ok" at the
  // end. Otherwise `bad` is the number of an offending image, or 0 when there is none.
  if (s.HOW_MANY_BIN == 0) {
    out["check"] = "no firmware: the program stops at start-up (HOW_MANY_BIN 0)";
  } else if (const int bad = FindInvalidImage(s.HOW_MANY_BIN, block); bad != 0) {
    out["check"] = "image " + std::to_string(bad) +
                   " lies outside the image space: the program refuses the package";
  } else {
    out["check"] = "ok";
  }
  return out;
}

// `d` must have the shape DescribeBlock builds. Reading through a const reference inserts no
// missing key, and operator[] on an absent one is undefined, so a key renamed there must be
// renamed here too.
std::string FormatDescription(const Json& d) {
  std::string out;
  const Json& location = d["location"];
  out += "Package block at file offset " + std::to_string(location["offset"].get<std::size_t>());
  // Both choices leave the parenthesis open so that the section can be added before it is closed,
  // as in "(found by its markers, section .data)".
  out += location["symbol"].get<bool>() ? std::string(" (symbol ") + kBlockSymbol
                                        : std::string(" (found by its markers");
  if (!location["section"].get<std::string>().empty()) {
    out += ", section " + location["section"].get<std::string>();
  }
  out += ")\n\nTexts\n";
  for (const auto& item : d["texts"].items()) {
    out += "  " + Padded(item.key(), 16) + Quoted(item.value()) + "\n";
  }
  out += "\nSettings\n";
  for (const auto& item : d["settings"].items()) {
    out += "  " + Padded(item.key(), 16) + Padded(Quoted(item.value()["entry"]), 20) + "= " +
           std::to_string(item.value()["value"].get<int>()) + "\n";
  }
  out += "  " + Padded("(reserved)", 16) + Quoted(d["reservedEntry"]) + "  not read\n";
  out += "\nConstraint rows (group,row: from to vendor product)\n";
  for (std::size_t g = 0; g < d["constraints"].size(); ++g) {
    for (std::size_t r = 0; r < d["constraints"][g].size(); ++r) {
      const Json& row = d["constraints"][g][r];
      out += "  " + std::to_string(g + 1) + "," + std::to_string(r + 1) + "  " +
             Quoted(row["fromVersion"]) + " " + Quoted(row["toVersion"]) + " " +
             Quoted(row["vendor"]) + " " + Quoted(row["product"]) +
             (row["placeholder"].get<bool>() ? "  placeholder" : "") + "\n";
    }
  }
  out += "\nImages\n";
  for (const Json& image : d["images"]) {
    // Both labels are 12 characters wide, which keeps the columns after them aligned.
    out += "  " + std::to_string(image["number"].get<int>()) +
           (image["inUse"].get<bool>() ? "  in use    " : "  not in use") + "  start " +
           std::to_string(image["start"].get<std::int64_t>()) + "  size " +
           std::to_string(image["size"].get<std::int64_t>()) + "  new version " +
           Quoted(image["newVersion"]) + "  checksum " +
           std::to_string(image["checksum"].get<std::int64_t>()) + "\n";
    // A valid image of size 0 meets neither condition and gets no second line.
    if (!image["valid"].get<bool>()) {
      out += "     outside the image space\n";
    } else if (!image["sha256"].is_null()) {
      out += "     sha256 " + image["sha256"].get<std::string>() + " (unmasked), " +
             image["procedure"].get<std::string>() + "\n";
    }
  }
  out += std::string("\nHandshake switch: ") + (d["handshake"].get<bool>() ? "on" : "off") +
         " (20th character of authorText)\n";
  out += "Package check: " + d["check"].get<std::string>() + "\n";
  out += FormatSampleContent(d);
  return out;
}

}  // namespace pack
