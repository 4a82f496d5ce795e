// Readers of the package block, the settings and the image selection.
#include "package/package.h"

#include <algorithm>
#include <cstring>

#include "platform/machine.h"
#include "platform/services.h"

// Turns the fixed-position text fields of a package block into numbers, strings and addresses, and
// holds two pieces of global state: the decoded settings and the chosen image. Digits go through
// ReadDigitSetting or ReadDecimalField, and ImageEntryValid judges an image by the start and size
// they give. ImageAddress and SelectImage form an address only after that check. PackageSettings
// is all zeros until DecodePackageSettings runs, and selectedImage is null until the first
// SelectImage or ResetImageSelection.
PackageSettingsRecord PackageSettings = {};

// These four describe one image and are always written together. The pointer leads into the block
// passed to the selecting call, so that block must outlive the selection.
const std::uint8_t* selectedImage = nullptr;
std::int32_t selectedImageStart = 0;
std::int32_t selectedImageSize = 0;
std::int32_t newFwChecksum = 0;

namespace {

// A fixed set rather than isspace, which depends on the C locale and is undefined for negative
// char values.
bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool ValidImageNumber(int n) {
  return n >= 1 && n <= kImageCount;
}

// The value part of an image entry: from `offset` to the end of its slot.
std::span<const char> EntryValue(std::span<const char> slot, std::size_t offset) {
  // subspan does no bounds check, so the offset must not exceed the slot's length.
  return slot.subspan(offset);
}

}  // namespace

int ReadDigitSetting(std::span<const char> entry) {
  // ReadText stops at the NUL or at the slot's end, so length - 1 below stays inside the slot
  // either way.
  const std::size_t length = ReadText(entry).size();
  if (length == 0) return 0;
  // The standard text-to-integer rule over a one-character text gives the digit or 0.
  const char last = entry[length - 1];
  return (last >= '0' && last <= '9') ? last - '0' : 0;
}

std::int32_t ReadDecimalField(std::span<const char> digits) {
  std::size_t i = 0;
  while (i < digits.size() && IsBlank(digits[i])) ++i;
  bool negative = false;
  if (i < digits.size() && (digits[i] == '+' || digits[i] == '-')) {
    negative = digits[i] == '-';
    ++i;
  }
  // Accumulate in 64 bits and stop growing once beyond the 32-bit range.
  std::int64_t value = 0;
  // One more than INT32_MAX, so that "-2147483648" keeps its full magnitude until the sign is
  // applied; the same digits without a sign are clamped to 2147483647 at the end.
  constexpr std::int64_t kLimit = std::int64_t{INT32_MAX} + 1;
  for (; i < digits.size() && digits[i] >= '0' && digits[i] <= '9'; ++i) {
    // With value capped at 2147483648, the next step reaches at most 21474836489, so no number of
    // digits can overflow 64 bits.
    value = std::min<std::int64_t>(value * 10 + (digits[i] - '0'), kLimit);
  }
  if (negative) value = -value;
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(value, INT32_MIN, INT32_MAX));
}

PackageSettingsRecord DecodeSettings(const PackageBlock& block) {
  PackageSettingsRecord s{};
  s.LANGUAGE = ReadDigitSetting(block.languageEntry);
  // The narrowing casts here lose nothing, since ReadDigitSetting returns only 0 to 9.
  s.CHKDISC = static_cast<std::uint8_t>(ReadDigitSetting(block.chkDiscEntry));
  s.N2OMESSAGE = static_cast<std::uint8_t>(ReadDigitSetting(block.n2oMessageEntry));
  s.BOOTCODE = static_cast<std::uint8_t>(ReadDigitSetting(block.bootCodeEntry));
  s.CLOSEAP = static_cast<std::uint8_t>(ReadDigitSetting(block.closeApEntry));
  s.WARNING = ReadDigitSetting(block.warningEntry);
  s.REBOOT = static_cast<std::uint8_t>(ReadDigitSetting(block.rebootEntry));
  s.AUTOMODE = static_cast<std::uint8_t>(ReadDigitSetting(block.autoModeEntry));
  s.HOW_MANY_BIN =
      static_cast<std::uint16_t>(std::min(ReadDigitSetting(block.howManyBinEntry), kImageCount));
  s.VISUAL_STYLE = ReadDigitSetting(block.visualStyleEntry);
  s.HIDDEN_DRIVES = static_cast<std::uint8_t>(ReadDigitSetting(block.hiddenDrivesEntry));
  s.NBWARNING = static_cast<std::uint8_t>(ReadDigitSetting(block.nbWarningEntry));
  s.USE_MTKFLASH = static_cast<std::uint8_t>(ReadDigitSetting(block.useMtkFlashEntry));
  return s;
}

void DecodePackageSettings(const PackageBlock& block) {
  PackageSettings = DecodeSettings(block);
}

std::string ReadText(std::span<const char> field) {
  const auto end = std::find(field.begin(), field.end(), '\0');
  return std::string(field.begin(), end);
}

std::string WindowTitle(const PackageBlock& block) {
  return ReadText(block.windowTitle);
}

std::string ModelName(const PackageBlock& block) {
  return ReadText(block.modelName);
}

const FirmwareConstraint* ConstraintRowAt(int group, int row, const PackageBlock& block) {
  // Both numbers are checked before the subtraction below turns them into array indexes; 0 would
  // otherwise become -1.
  if (group < 1 || group > kImageCount || row < 1 || row > kRowsPerGroup) return nullptr;
  return &block.constraints[group - 1][row - 1];
}

ConstraintRow ReadConstraintRow(int group, int row, const PackageBlock& block) {
  const FirmwareConstraint* r = ConstraintRowAt(group, row, block);
  if (r == nullptr) return {};
  // substr from position 0 accepts a shorter text and returns it whole, so short or empty fields
  // need no special case.
  return {ReadText(r->fromVersion).substr(0, 4), ReadText(r->toVersion).substr(0, 4),
          ReadText(r->vendor).substr(0, 8), ReadText(r->product).substr(0, 16)};
}

bool IsPlaceholderRow(const FirmwareConstraint& row) {
  platform::Locale& locale = platform::Current().locale();
  auto equal = [&locale](const std::string& text, const char* expected) {
    // Both lengths are passed explicitly, so the comparison doesn't look for a NUL.
    return locale.CompareString(text.data(), static_cast<int>(text.size()), expected,
                                static_cast<int>(std::strlen(expected))) == platform::kCstrEqual;
  };
  // The last three texts are cut to one character, so "#1" counts as "#" there, while an empty
  // field doesn't match.
  return equal(ReadText(row.fromVersion).substr(0, 4), "#FLS") &&
         equal(ReadText(row.toVersion).substr(0, 1), "#") &&
         equal(ReadText(row.vendor).substr(0, 1), "#") &&
         equal(ReadText(row.product).substr(0, 1), "#");
}

std::string NewFwText(int n, const PackageBlock& block) {
  if (!ValidImageNumber(n)) return {};
  return ReadText(EntryValue(block.newFwEntries[n - 1], kNewFwValueOffset));
}

std::string NewFwVersion(int n, const PackageBlock& block) {
  return NewFwText(n, block).substr(0, 4);
}

std::int32_t BinStart(int n, const PackageBlock& block) {
  if (!ValidImageNumber(n)) return 0;
  return ReadDecimalField(EntryValue(block.binStartEntries[n - 1], kBinStartValueOffset));
}

std::int32_t BinSize(int n, const PackageBlock& block) {
  if (!ValidImageNumber(n)) return 0;
  return ReadDecimalField(EntryValue(block.binSizeEntries[n - 1], kBinSizeValueOffset));
}

const std::uint8_t* MaskTable(int n, const PackageBlock& block) {
  if (!ValidImageNumber(n)) return nullptr;
  return block.payload.maskTables[n - 1];
}

bool ImageEntryValid(int n, const PackageBlock& block) {
  if (!ValidImageNumber(n)) return false;
  // Held in 64 bits because two values near 2147483647 would overflow a 32-bit sum and could then
  // pass the limit. A size of 0 is accepted, so an entry without digits counts as a valid, empty
  // image.
  const std::int64_t start = BinStart(n, block);
  const std::int64_t size = BinSize(n, block);
  return start >= 0 && size >= 0 && start + size <= kImageSpaceSize;
}

const std::uint8_t* ImageAddress(int n, const PackageBlock& block) {
  if (!ImageEntryValid(n, block)) return nullptr;
  return block.payload.imageSpace + BinStart(n, block);
}

std::int32_t NewFwChecksum(int n, const PackageBlock& block) {
  std::int32_t sum = 0;
  // The cast fixes the sign whatever the platform's char is: byte 0xA7 adds -89. For "KM0M" the
  // sum is 75 + 77 + 48 + 77 = 277, of which unmasking uses the low 8 bits, 21.
  for (char c : NewFwVersion(n, block)) sum += static_cast<std::int8_t>(c);
  return sum;
}

bool HandshakeSwitch(const PackageBlock& block) {
  // Reads the character directly, not through ReadText, so a NUL earlier in the field doesn't hide
  // it.
  return block.authorText[kUnlockFlagOffset] == '*';
}

FlashProcedure FlashProcedureForSize(std::int32_t imageSize) {
  return imageSize == kVendorWriteImageSize ? FlashProcedure::kVendorWrite
                                            : FlashProcedure::kWriteBuffer;
}

int FindInvalidImage(int howManyBin, const PackageBlock& block) {
  // A count of 0 or less leaves nothing to check and gives 0, the same answer as when all images
  // are valid.
  const int inUse = std::clamp(howManyBin, 0, kImageCount);
  for (int n = 1; n <= inUse; ++n) {
    if (!ImageEntryValid(n, block)) return n;
  }
  return 0;
}

void ResetImageSelection(const PackageBlock& block) {
  selectedImage = block.payload.imageSpace;
  selectedImageStart = 0;
  selectedImageSize = 0;
  newFwChecksum = 0;
}

bool SelectImage(int imageIndex, const PackageBlock& block) {
  // The index counts from 0 and image numbers from 1, so -1 becomes 0, which ImageEntryValid
  // rejects.
  const int n = imageIndex + 1;
  if (!ImageEntryValid(n, block)) {
    // Clears the previous choice, so a failed selection can't leave an earlier drive's image in
    // place.
    ResetImageSelection(block);
    return false;
  }
  selectedImageSize = BinSize(n, block);
  selectedImageStart = BinStart(n, block);
  // The check above keeps this start, and start plus size, within the image space.
  selectedImage = block.payload.imageSpace + selectedImageStart;
  newFwChecksum = NewFwChecksum(n, block);
  return true;
}
