// Readers of the package block, the settings decoded from it, the image chosen for a drive and
// the unmasking of an image. Every reader takes its field at a fixed position and stays inside
// that field: a text without its NUL ends at the end of its field.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "package/package_block.h"

// ---- Settings ----

// The one-digit settings, decoded once at start-up; read-only afterwards.
struct PackageSettingsRecord {
  std::int32_t LANGUAGE;       // 1 Traditional Chinese, 2 Japanese, other English
  std::uint8_t CHKDISC;        // 1: check disc and tray before flashing
  std::uint8_t N2OMESSAGE;     // mark and ask about drives already up to date
  std::uint8_t BOOTCODE;       // boot-code variant of the activation command
  std::uint8_t REBOOT;         // offer a restart after success
  std::uint8_t AUTOMODE;       // start the update run when the window is shown
  std::uint8_t CLOSEAP;        // end the program after a successful run
  std::int32_t WARNING;        // 1 or 2: start-up notice; 2 adds the adapter line
  std::uint8_t NBWARNING;      // decoded, not acted on
  std::uint8_t USE_MTKFLASH;   // port-I/O engine instead of drive commands
  std::uint16_t HOW_MANY_BIN;  // images and rule groups in use, 0 (no firmware) .. 4
  std::int32_t VISUAL_STYLE;   // 0 standard, 1 checklist edition, 2 wizard edition
  std::uint8_t HIDDEN_DRIVES;  // list only qualifying drives
};

extern PackageSettingsRecord PackageSettings;

// The value of one settings entry: its last character (the one before its NUL, or the last of
// its slot when the NUL is missing) read as a decimal digit; any other character, or an empty
// entry, gives 0. So "LANGUAGE=12" gives 2 and "WARNING=A" gives 0.
int ReadDigitSetting(std::span<const char> entry);

// The value of a BIN_START or BIN_SIZE entry's digits: leading blanks, an optional sign, then
// decimal digits up to the first other character or the end of the field. A value beyond the
// 32-bit range is clamped to it.
std::int32_t ReadDecimalField(std::span<const char> digits);

// Every setting of `block`, decoded with the widths above. HOW_MANY_BIN above 4 is taken as 4,
// since the block has only four image entries and rule groups.
PackageSettingsRecord DecodeSettings(const PackageBlock& block);

// Decodes `block` into PackageSettings.
void DecodePackageSettings(const PackageBlock& block = Package());

// ---- Readers by fixed position; image and group numbers n, g and rows r count from 1 ----

// A NUL-terminated text that ends at the end of its field when the NUL is missing.
std::string ReadText(std::span<const char> field);

std::string WindowTitle(const PackageBlock& block = Package());
std::string ModelName(const PackageBlock& block = Package());

// Row (g, r) as the matching reads it: texts truncated to 4, 4, 8 and 16 characters. All
// empty when g or r is out of range.
struct ConstraintRow {
  std::string fromVersion;
  std::string toVersion;
  std::string vendor;
  std::string product;
};
ConstraintRow ReadConstraintRow(int group, int row, const PackageBlock& block = Package());

// The row itself, or null when g or r is out of range.
const FirmwareConstraint* ConstraintRowAt(int group, int row,
                                          const PackageBlock& block = Package());

// True for a row no builder filled: fromVersion begins "#FLS" and toVersion, vendor and product
// begin "#", compared for equality with the user-default-locale string comparison.
bool IsPlaceholderRow(const FirmwareConstraint& row);

// The NEW_FW text of image n: whole (for display) and as its first 4 characters (for
// comparison and the checksum). Empty when n is out of range.
std::string NewFwText(int n, const PackageBlock& block = Package());
std::string NewFwVersion(int n, const PackageBlock& block = Package());

// The BIN_START and BIN_SIZE values of image n; 0 when n is out of range.
std::int32_t BinStart(int n, const PackageBlock& block = Package());
std::int32_t BinSize(int n, const PackageBlock& block = Package());

// The 1024-byte mask table of image n; null when n is out of range.
const std::uint8_t* MaskTable(int n, const PackageBlock& block = Package());

// True when image n's start and size are not negative and the image ends inside the image
// space.
bool ImageEntryValid(int n, const PackageBlock& block = Package());

// The first byte of image n in the image space; null when n is out of range or its entry is
// not valid.
const std::uint8_t* ImageAddress(int n, const PackageBlock& block = Package());

// The sum of the characters of image n's 4-character version, each sign-extended from 8 bits.
std::int32_t NewFwChecksum(int n, const PackageBlock& block = Package());

// The handshake switch: the 20th character of the author credit is "*".
bool HandshakeSwitch(const PackageBlock& block = Package());

// The flash procedure an image's size calls for: exactly 131072 bytes are written with the
// vendor download commands, any other size with WRITE BUFFER (the only procedure after which
// the handshake is applied).
enum class FlashProcedure { kVendorWrite, kWriteBuffer };
inline constexpr std::int32_t kVendorWriteImageSize = 131072;
FlashProcedure FlashProcedureForSize(std::int32_t imageSize);

// ---- The package check made at start-up, before any drive is touched ----

// The number of the first image in use (1 .. howManyBin, at most 4) whose entry is not valid,
// or 0 when all are.
int FindInvalidImage(int howManyBin, const PackageBlock& block = Package());

// The message for a package without firmware (HOW_MANY_BIN 0), in the settings language:
// ASCII, Big5 (LANGUAGE 1) or Shift-JIS (LANGUAGE 2) bytes.
const char* NoFirmwareText(std::int32_t language);

// The message refusing a package whose image `image` lies outside the image space, in the
// same manner and code pages.
std::string InvalidImageText(std::int32_t language, int image);

// ---- The image chosen for the drive being prepared ----

extern const std::uint8_t* selectedImage;  // first byte of the chosen image
extern std::int32_t selectedImageStart;    // its BIN_START
extern std::int32_t selectedImageSize;     // its BIN_SIZE
extern std::int32_t newFwChecksum;         // its NEW_FW checksum, the worker's mask byte

// The start values: the first byte of the image space, start and size 0, checksum 0.
void ResetImageSelection(const PackageBlock& block = Package());

// Chooses image imageIndex + 1 (the drive's match). False, with the start values, when the
// index is out of range or the image entry is not valid.
bool SelectImage(int imageIndex, const PackageBlock& block = Package());

// ---- Unmasking ----

inline constexpr std::int32_t kMaskedSpanMinimum = 65536;  // shortest image fully masked

// Removes the mask from `image` in place: 1024 bytes, one in each 1/1024 stretch of the image,
// at an offset 0..63 given by the mask table, are XORed with the low 8 bits of `maskByte` or
// with the table byte. The transform is its own inverse, so the package tool masks with it too.
// Positions beyond the end of an image shorter than 65536 bytes are left out.
void UnmaskImage(std::uint8_t* image, std::int32_t imageSize, const std::uint8_t* maskTable,
                 std::int32_t maskByte);

inline void MaskImage(std::uint8_t* image, std::int32_t imageSize, const std::uint8_t* maskTable,
                      std::int32_t maskByte) {
  UnmaskImage(image, imageSize, maskTable, maskByte);
}
