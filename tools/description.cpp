/*
 * Turns a JSON description into changes to a package block, in a fixed order: key check, texts,
 * one-digit settings, constraints, images and last the handshake switch. Tables of Field entries
 * tie a JSON key to a buffer inside the block, so one loop can check and store many fields. The
 * first step that fails sets the error text and returns false, leaving earlier steps applied.
 * Images are read and checked as a list of PlannedImage before the payload is cleared and rebuilt
 * from it. A text or setting whose key is left out keeps what the block already held.
 */
#include "tools/description.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <random>
#include <span>
#include <vector>

#include "package/package.h"
#include "tools/package_io.h"

namespace pack {
namespace {

using Json = nlohmann::ordered_json;

// Ties a JSON key to its buffer. The pointer goes straight into the caller's block or row, so an
// entry must not outlive it, and storing through it changes the block at once.
struct Field {
  const char* key;
  char* bytes;
  std::size_t size;  // including the NUL that ends the text
};

// Fields of free text. Callers allow size - 1 characters, which leaves room for the closing NUL.
std::vector<Field> TextFields(PackageBlock& b) {
  return {
      {"authorText", b.authorText, sizeof(b.authorText)},
      {"versionText", b.versionText, sizeof(b.versionText)},
      {"contactText", b.contactText, sizeof(b.contactText)},
      {"windowTitle", b.windowTitle, sizeof(b.windowTitle)},
      {"buildDate", b.buildDate, sizeof(b.buildDate)},
      {"identifierText", b.identifierText, sizeof(b.identifierText)},
      {"modelName", b.modelName, sizeof(b.modelName)},
  };
}

// Slots that hold a whole "KEY=digit" entry. The key here serves both as the JSON key and as the
// text before the equals sign, so changing one changes the other.
std::vector<Field> SettingSlots(PackageBlock& b) {
  return {
      {"LANGUAGE", b.languageEntry, sizeof(b.languageEntry)},
      {"CHKDISC", b.chkDiscEntry, sizeof(b.chkDiscEntry)},
      {"N2OMESSAGE", b.n2oMessageEntry, sizeof(b.n2oMessageEntry)},
      {"BOOTCODE", b.bootCodeEntry, sizeof(b.bootCodeEntry)},
      {"REBOOT", b.rebootEntry, sizeof(b.rebootEntry)},
      {"AUTOMODE", b.autoModeEntry, sizeof(b.autoModeEntry)},
      {"CLOSEAP", b.closeApEntry, sizeof(b.closeApEntry)},
      {"WARNING", b.warningEntry, sizeof(b.warningEntry)},
      {"NBWARNING", b.nbWarningEntry, sizeof(b.nbWarningEntry)},
      {"USE_MTKFLASH", b.useMtkFlashEntry, sizeof(b.useMtkFlashEntry)},
      {"HOW_MANY_BIN", b.howManyBinEntry, sizeof(b.howManyBinEntry)},
      {"VISUAL_STYLE", b.visualStyleEntry, sizeof(b.visualStyleEntry)},
      {"HIDDEN_DRIVES", b.hiddenDrivesEntry, sizeof(b.hiddenDrivesEntry)},
  };
}

// Writes `text` NUL-padded into a field.
void Store(char* field, std::size_t size, const std::string& text) {
  // Clearing the whole field first removes the tail of a longer earlier text. A text of exactly
  // size bytes fills the field without a closing NUL and a longer one is cut, so callers that need
  // the NUL check the length beforehand.
  std::memset(field, 0, size);
  std::memcpy(field, text.data(), std::min(text.size(), size));
}

// The bytes of a JSON text that must fit `limit` characters; false with `error` otherwise.
bool TextValue(const Json& value, const std::string& key, std::size_t limit, std::string* bytes,
               std::string* error) {
  if (!value.is_string()) {
    *error = key + ": must be a text";
    return false;
  }
  // The limit below applies to the converted bytes, not to the UTF-8 input: U+00E9 takes two bytes
  // in the JSON file but counts as one character here.
  if (!TextToBytes(value.get<std::string>(), bytes)) {
    *error = key + ": holds a character outside U+0001..U+00FF (texts are single bytes)";
    return false;
  }
  if (bytes->size() > limit) {
    *error = key + ": " + std::to_string(bytes->size()) + " characters, at most " +
             std::to_string(limit) + " fit";
    return false;
  }
  return true;
}

// Refuses keys outside the allowed list, so that a misspelt optional key gives an error instead of
// being passed over. The place named in where goes in front of the message.
bool CheckKeys(const Json& object, const std::string& where,
               std::initializer_list<const char*> allowed, std::string* error) {
  for (const auto& item : object.items()) {
    if (std::none_of(allowed.begin(), allowed.end(),
                     [&item](const char* k) { return item.key() == k; })) {
      *error = where + (where.empty() ? "" : ": ") + "unknown key \"" + item.key() + "\"";
      return false;
    }
  }
  return true;
}

// Fills a row that carries no constraint. Both numbers count from 1, so the first row of the first
// group gets "#FLSH11" and the eighth row of the fourth group "#FLSH48".
void MakePlaceholder(int g, int r, FirmwareConstraint* row) {
  Store(row->fromVersion, sizeof(row->fromVersion),
        "#FLSH" + std::to_string(g) + std::to_string(r));
  Store(row->toVersion, sizeof(row->toVersion), "#");
  Store(row->vendor, sizeof(row->vendor), "#");
  Store(row->product, sizeof(row->product), "#");
}

// Replaces the whole constraint table. A row ends up in one of two states: a placeholder when it
// is null or not listed, or the given texts, with empty ones for the keys left out.
bool ApplyConstraints(const Json& groups, PackageBlock* block, std::string* error) {
  if (!groups.is_array()) {
    *error = "constraints: must be a list of groups";
    return false;
  }
  if (groups.size() > static_cast<std::size_t>(kImageCount)) {
    *error = "constraints: " + std::to_string(groups.size()) + " groups, at most 4";
    return false;
  }
  // Every row is reset before the description is read, so groups and rows it does not list cannot
  // keep constraints from the block's earlier contents.
  for (int g = 1; g <= kImageCount; ++g) {
    for (int r = 1; r <= kRowsPerGroup; ++r)
      MakePlaceholder(g, r, &block->constraints[g - 1][r - 1]);
  }
  for (std::size_t g = 0; g < groups.size(); ++g) {
    const std::string groupKey = "constraints[" + std::to_string(g) + "]";
    if (!groups[g].is_array()) {
      *error = groupKey + ": must be a list of rows";
      return false;
    }
    if (groups[g].size() > static_cast<std::size_t>(kRowsPerGroup)) {
      *error = groupKey + ": " + std::to_string(groups[g].size()) + " rows, at most 8";
      return false;
    }
    for (std::size_t r = 0; r < groups[g].size(); ++r) {
      const Json& row = groups[g][r];
      const std::string rowKey = groupKey + "[" + std::to_string(r) + "]";
      if (row.is_null()) continue;  // stays a placeholder
      if (!row.is_object()) {
        *error = rowKey + ": must be an object or null";
        return false;
      }
      if (!CheckKeys(row, rowKey, {"fromVersion", "toVersion", "vendor", "product"}, error)) {
        return false;
      }
      // Indices count from 0 here, while MakePlaceholder was given numbers from 1; both reach the
      // same rows.
      FirmwareConstraint& target = block->constraints[g][r];
      const Field fields[] = {
          {"fromVersion", target.fromVersion, sizeof(target.fromVersion)},
          {"toVersion", target.toVersion, sizeof(target.toVersion)},
          {"vendor", target.vendor, sizeof(target.vendor)},
          {"product", target.product, sizeof(target.product)},
      };
      for (const Field& f : fields) {
        // Declared inside the loop so that it starts empty for each field; a key that is not given
        // then stores an empty text and not the previous field's value.
        std::string bytes;
        if (row.contains(f.key) &&
            !TextValue(row[f.key], rowKey + "." + f.key, f.size - 1, &bytes, error)) {
          return false;
        }
        Store(f.bytes, f.size, bytes);  // a field not given is empty: no limit
      }
    }
  }
  return true;
}

// Reads a mask table from hexadecimal text, two digits to a byte with the high one first: "3F"
// gives 3 and 15, and 3 << 4 | 15 is 63. Upper and lower case are both accepted, spaces and
// separators are not.
bool ParseMaskTable(const Json& value, const std::string& key,
                    std::array<std::uint8_t, kMaskTableSize>* table, std::string* error) {
  // A value that is not a text becomes an empty string here, because get would throw on it; the
  // next check then refuses it with the same message as a wrong length.
  const std::string hex = value.is_string() ? value.get<std::string>() : std::string();
  if (!value.is_string() || hex.size() != 2 * kMaskTableSize) {
    *error = key + ": must be a text of 2048 hexadecimal digits (1024 bytes)";
    return false;
  }
  auto digit = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < table->size(); ++i) {
    const int high = digit(hex[2 * i]);
    const int low = digit(hex[2 * i + 1]);
    // Checked before the digits are combined, since -1 marks a bad one. The position in the
    // message counts from 0: a bad low digit of byte 5 is character 11.
    if (high < 0 || low < 0) {
      *error = key + ": character " + std::to_string(high < 0 ? 2 * i : 2 * i + 1) +
               " is not a hexadecimal digit";
      return false;
    }
    (*table)[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return true;
}

// One image that has passed its checks, held in memory with its place, version and mask table
// until the whole list is accepted.
struct PlannedImage {
  std::vector<std::uint8_t> bytes;
  std::int64_t start = 0;
  std::string version;
  std::array<std::uint8_t, kMaskTableSize> table{};
  std::string key;  // "images[i] (image n)"
};

// Pads with zeros to ten digits, so 2048 becomes "0000002048" and the start and size entries keep
// a constant length.
std::string Digits10(std::int64_t value) {
  char text[16];
  std::snprintf(text, sizeof(text), "%010lld", static_cast<long long>(value));
  return text;
}

// Works in two passes. The first reads and checks the images and settles their places and mask
// tables without touching the block; the second clears the payload and writes the entries, tables
// and masked images. A refused image therefore leaves the block's payload as it was.
bool ApplyImages(const Json& images, const WriteOptions& options, PackageBlock* block,
                 std::string* error) {
  if (!images.is_array()) {
    *error = "images: must be a list";
    return false;
  }
  if (images.size() > static_cast<std::size_t>(kImageCount)) {
    *error = "images: " + std::to_string(images.size()) + " images, at most 4";
    return false;
  }
  std::random_device device;
  // One generator serves the whole list. With a fixed seed, an image's table still depends on how
  // many earlier images had none of their own, because each of those draws 1024 numbers.
  std::mt19937 generator(options.seed ? *options.seed : device());

  std::vector<PlannedImage> planned;
  std::int64_t next = 0;  // images go back to back unless a start is given
  for (std::size_t i = 0; i < images.size(); ++i) {
    const Json& item = images[i];
    PlannedImage image;
    image.key = "images[" + std::to_string(i) + "] (image " + std::to_string(i + 1) + ")";
    if (!item.is_object()) {
      *error = image.key + ": must be an object";
      return false;
    }
    if (!CheckKeys(item, image.key, {"file", "newVersion", "start", "maskTable"}, error)) {
      return false;
    }
    if (!item.contains("file") || !item["file"].is_string()) {
      *error = image.key + ".file: the image file name is required";
      return false;
    }
    std::filesystem::path path = item["file"].get<std::string>();
    // Absolute names are used as given; the image folder applies to relative ones.
    if (path.is_relative()) path = options.imageDir / path;
    if (!item.contains("newVersion")) {
      *error = image.key + ".newVersion: the new version is required";
      return false;
    }
    if (!TextValue(item["newVersion"], image.key + ".newVersion", 4, &image.version, error)) {
      return false;
    }
    if (image.version.empty()) {
      *error = image.key + ".newVersion: must have 1 to 4 characters";
      return false;
    }
    std::string readError;
    if (!ReadFileBytes(path, &image.bytes, &readError)) {
      *error = image.key + ".file: " + readError;
      return false;
    }
    const std::int64_t size = static_cast<std::int64_t>(image.bytes.size());
    const std::string fileKey = image.key + ".file \"" + path.string() + "\"";
    if (size < kMaskedSpanMinimum) {
      *error = fileKey + ": " + std::to_string(size) + " bytes, shorter than the minimum of " +
               std::to_string(kMaskedSpanMinimum) + " bytes";
      return false;
    }
    if (size % 2048 != 0) {
      *error = fileKey + ": " + std::to_string(size) + " bytes, not a multiple of 2048 bytes";
      return false;
    }
    if (item.contains("start")) {
      const Json& start = item["start"];
      // The type is tested first because get would throw on a text. A number written as 2048.0 is
      // refused too, since the JSON library reads it as floating point.
      if (!start.is_number_integer() || start.get<std::int64_t>() < 0) {
        *error = image.key + ".start: must be a whole number of bytes from 0 to " +
                 std::to_string(kImageSpaceSize);
        return false;
      }
      image.start = start.get<std::int64_t>();
    } else {
      image.start = next;
    }
    // The end is exclusive, so an image may finish exactly at the end of the image space.
    if (image.start + size > kImageSpaceSize) {
      *error = fileKey + ": starting at byte " + std::to_string(image.start) + " it would end at " +
               std::to_string(image.start + size) + ", beyond the image space of " +
               std::to_string(kImageSpaceSize) + " bytes";
      return false;
    }
    for (const PlannedImage& other : planned) {
      const std::int64_t otherEnd = other.start + static_cast<std::int64_t>(other.bytes.size());
      // Two ranges overlap when each starts before the other ends. With [0, 4096) already placed,
      // a start of 4096 passes because 4096 < 4096 is false, while a start of 2048 is refused.
      // Images may be listed in any order of position, so the new one is compared with every
      // earlier one.
      if (image.start < otherEnd && other.start < image.start + size) {
        *error = image.key + ": bytes " + std::to_string(image.start) + ".." +
                 std::to_string(image.start + size - 1) + " overlap " + other.key;
        return false;
      }
    }
    if (item.contains("maskTable")) {
      if (!ParseMaskTable(item["maskTable"], image.key + ".maskTable", &image.table, error)) {
        return false;
      }
    } else {
      // Keeps the low 8 bits of each draw.
      for (auto& b : image.table) b = static_cast<std::uint8_t>(generator());
    }
    // Continues after the image just handled, even when that one had its own start: an image of
    // 65536 bytes at 65536 makes the next default 131072. A default that runs into an earlier
    // image is caught by the overlap check.
    next = image.start + size;
    planned.push_back(std::move(image));
  }

  // The payload and every image entry are rewritten; slots without an image are not in use.
  std::memset(&block->payload, 0, sizeof(block->payload));
  // Runs over all slots, not just the planned ones, so entries of an earlier package do not stay
  // behind in the unused slots. The number n counts from 1 as in the entry names, and the arrays
  // use n - 1.
  for (int n = 1; n <= kImageCount; ++n) {
    const std::string number = std::to_string(n);
    // The pointer stays valid because the list no longer grows.
    const PlannedImage* image =
        n <= static_cast<int>(planned.size()) ? &planned[static_cast<std::size_t>(n - 1)] : nullptr;
    // An unused slot gets zero for both numbers and "N/A " as its version, for example
    // "BIN_START3=0000000000".
    const std::int64_t start = image ? image->start : 0;
    const std::int64_t size = image ? static_cast<std::int64_t>(image->bytes.size()) : 0;
    Store(block->binStartEntries[n - 1], sizeof(block->binStartEntries[0]),
          "BIN_START" + number + "=" + Digits10(start));
    Store(block->binSizeEntries[n - 1], sizeof(block->binSizeEntries[0]),
          "BIN_SIZE" + number + "=" + Digits10(size));
    // Must be stored before MaskImage is called below, because the checksum that keys the mask is
    // worked out from the block.
    Store(block->newFwEntries[n - 1], sizeof(block->newFwEntries[0]),
          "NEW_FW" + number + "=" + (image ? image->version : std::string("N/A ")));
    if (image == nullptr) continue;
    // The table goes into the payload next to the image, so the block carries the same bytes that
    // masked it.
    std::memcpy(block->payload.maskTables[n - 1], image->table.data(), kMaskTableSize);
    std::uint8_t* target = block->payload.imageSpace + start;
    // The plain bytes are copied in first and then masked in place, so the planned copy stays
    // unmasked.
    std::memcpy(target, image->bytes.data(), image->bytes.size());
    // The same transform the program's unmasking applies, keyed by the version's checksum.
    MaskImage(target, static_cast<std::int32_t>(size), image->table.data(),
              NewFwChecksum(n, *block));
  }
  return true;
}

}  // namespace

bool ApplyDescription(const Json& description, const WriteOptions& options, PackageBlock* block,
                      std::string* error) {
  if (!description.is_object()) {
    *error = "the description must be a JSON object";
    return false;
  }
  // Built from the same tables that the loops below use, so a field added to a table is accepted
  // here without a second list to maintain. The pointers are to string literals and outlive the
  // temporary tables.
  std::vector<const char*> allowed;
  for (const Field& f : TextFields(*block)) allowed.push_back(f.key);
  for (const Field& f : SettingSlots(*block)) allowed.push_back(f.key);
  for (const char* k : {"constraints", "images", "handshake"}) allowed.push_back(k);
  for (const auto& item : description.items()) {
    if (std::find_if(allowed.begin(), allowed.end(),
                     [&item](const char* k) { return item.key() == k; }) == allowed.end()) {
      *error = "unknown key \"" + item.key() + "\"";
      return false;
    }
  }

  for (const Field& f : TextFields(*block)) {
    // A key that is not given leaves the block's present text alone, whereas an empty text clears
    // it.
    if (!description.contains(f.key)) continue;
    std::string bytes;
    if (!TextValue(description[f.key], f.key, f.size - 1, &bytes, error)) return false;
    Store(f.bytes, f.size, bytes);
  }

  for (const Field& f : SettingSlots(*block)) {
    if (!description.contains(f.key)) continue;
    const Json& value = description[f.key];
    // The order matters: get is reached only for integers. Values stay within one digit, so 3 for
    // LANGUAGE is stored as "LANGUAGE=3" and 10 is refused.
    if (!value.is_number_integer() || value.get<std::int64_t>() < 0 ||
        value.get<std::int64_t>() > 9) {
      *error = std::string(f.key) + ": must be one digit, 0 to 9, got " + value.dump();
      return false;
    }
    Store(f.bytes, f.size, std::string(f.key) + "=" + std::to_string(value.get<int>()));
  }

  if (description.contains("constraints") &&
      !ApplyConstraints(description["constraints"], block, error)) {
    return false;
  }

  // An empty list still counts as given: it clears the payload, marks the four slots unused and
  // sets the count to 0. Leaving the key out keeps the present images.
  if (description.contains("images")) {
    if (!ApplyImages(description["images"], options, block, error)) return false;
    // An explicit HOW_MANY_BIN was stored by the settings loop and wins; otherwise the count
    // follows the list, so three images give "HOW_MANY_BIN=3".
    if (!description.contains("HOW_MANY_BIN")) {
      Store(block->howManyBinEntry, sizeof(block->howManyBinEntry),
            "HOW_MANY_BIN=" + std::to_string(description["images"].size()));
    }
  }

  // Comes after the texts because it changes one character of the author credit. Storing
  // authorText later would overwrite the switch.
  if (description.contains("handshake")) {
    const Json& value = description["handshake"];
    if (!value.is_boolean()) {
      *error = "handshake: must be true or false";
      return false;
    }
    // Measures the credit as it now stands in the block, whether it came from this description or
    // was there before. The bounded length also copes with a field that has no NUL.
    if (strnlen(block->authorText, sizeof(block->authorText)) != 20) {
      *error =
          "handshake: the author credit must have exactly 20 characters (the 20th is the "
          "switch)";
      return false;
    }
    block->authorText[kUnlockFlagOffset] = value.get<bool>() ? '*' : ']';
  }
  return true;
}

}  // namespace pack
