// The package block: the fixed-layout record in the program's initialised data that carries the
// texts, the drive rules, the settings and the masked firmware images of this executable. A
// builder patches it in place after linking, so every field sits at a fixed offset and every
// reader takes its field at that offset; nothing is located by searching.
#pragma once

#include <cstddef>
#include <cstdint>

// One row of the drive rules: NUL-terminated texts, read as at most 4, 4, 8 and 16 characters.
struct FirmwareConstraint {
  char fromVersion[8];  // lowest qualifying revision; empty = no lower limit
  char toVersion[8];    // highest qualifying revision; empty = no upper limit
  char vendor[12];      // qualifying vendor identification; empty = any
  char product[20];     // qualifying product identification; empty = any
};

inline constexpr int kImageCount = 4;        // image entries, mask tables and rule groups
inline constexpr int kRowsPerGroup = 8;      // rule rows per group
inline constexpr int kMaskTableSize = 1024;  // bytes of one mask table
inline constexpr std::int32_t kImageSpaceSize = 2 * 1024 * 1024;
inline constexpr std::size_t kPackageBlockSize = 2103427;

// Masked images and their mask tables; table n-1 belongs to image n.
struct PackagePayload {
  std::uint8_t maskTables[kImageCount][kMaskTableSize];
  std::uint8_t imageSpace[kImageSpaceSize];  // zero where no image lies
};

struct PackageBlock {
  char authorText[21];  // "[...]" of exactly 20 characters; the 20th is the handshake switch
  char versionText[13];
  char contactText[15];
  char windowTitle[64];
  char buildDate[12];
  char identifierText[32];
  char modelName[65];
  char constraintsMarker[16];  // "FW_CONSTRAINTS="
  FirmwareConstraint constraints[kImageCount][kRowsPerGroup];
  // Settings entries "KEY=d", each in a slot of its own size, in block order.
  char hiddenDrivesEntry[16];
  char languageEntry[11];
  char reservedEntry[11];  // same form, not read by the program
  char n2oMessageEntry[13];
  char chkDiscEntry[10];
  char bootCodeEntry[11];
  char rebootEntry[9];
  char autoModeEntry[11];
  char closeApEntry[10];
  char warningEntry[10];
  char nbWarningEntry[12];
  char useMtkFlashEntry[15];
  char howManyBinEntry[15];
  char visualStyleEntry[15];
  char binStartEntries[kImageCount][22];  // "BIN_STARTn=" + 10 decimal digits
  char binSizeEntries[kImageCount][21];   // "BIN_SIZEn=" + 10 decimal digits
  char newFwEntries[kImageCount][16];     // "NEW_FWn=" + 4 characters + 4 NULs
  PackagePayload payload;
};

// Where the value of an image entry starts inside its slot.
inline constexpr std::size_t kBinStartValueOffset = 11;  // after "BIN_STARTn="
inline constexpr std::size_t kBinSizeValueOffset = 10;   // after "BIN_SIZEn="
inline constexpr std::size_t kNewFwValueOffset = 8;      // after "NEW_FWn="
inline constexpr std::size_t kUnlockFlagOffset = 0x013;  // the 20th character of authorText

static_assert(sizeof(FirmwareConstraint) == 48);
static_assert(offsetof(FirmwareConstraint, toVersion) == 8);
static_assert(offsetof(FirmwareConstraint, vendor) == 16);
static_assert(offsetof(FirmwareConstraint, product) == 28);

static_assert(offsetof(PackageBlock, authorText) == 0x000);
static_assert(offsetof(PackageBlock, authorText) + 19 == kUnlockFlagOffset);
static_assert(offsetof(PackageBlock, versionText) == 0x015);
static_assert(offsetof(PackageBlock, contactText) == 0x022);
static_assert(offsetof(PackageBlock, windowTitle) == 0x031);
static_assert(offsetof(PackageBlock, buildDate) == 0x071);
static_assert(offsetof(PackageBlock, identifierText) == 0x07D);
static_assert(offsetof(PackageBlock, modelName) == 0x09D);
static_assert(offsetof(PackageBlock, constraintsMarker) == 0x0DE);
static_assert(offsetof(PackageBlock, constraints) == 0x0EE);
static_assert(sizeof(PackageBlock::constraints[0]) == 384);
static_assert(sizeof(PackageBlock::constraints) == 1536);
static_assert(offsetof(PackageBlock, hiddenDrivesEntry) == 0x6EE);
static_assert(offsetof(PackageBlock, languageEntry) == 0x6FE);
static_assert(offsetof(PackageBlock, reservedEntry) == 0x709);
static_assert(offsetof(PackageBlock, n2oMessageEntry) == 0x714);
static_assert(offsetof(PackageBlock, chkDiscEntry) == 0x721);
static_assert(offsetof(PackageBlock, bootCodeEntry) == 0x72B);
static_assert(offsetof(PackageBlock, rebootEntry) == 0x736);
static_assert(offsetof(PackageBlock, autoModeEntry) == 0x73F);
static_assert(offsetof(PackageBlock, closeApEntry) == 0x74A);
static_assert(offsetof(PackageBlock, warningEntry) == 0x754);
static_assert(offsetof(PackageBlock, nbWarningEntry) == 0x75E);
static_assert(offsetof(PackageBlock, useMtkFlashEntry) == 0x76A);
static_assert(offsetof(PackageBlock, howManyBinEntry) == 0x779);
static_assert(offsetof(PackageBlock, visualStyleEntry) == 0x788);
static_assert(offsetof(PackageBlock, binStartEntries) == 0x797);
static_assert(offsetof(PackageBlock, binStartEntries) + kBinStartValueOffset == 0x7A2);
static_assert(offsetof(PackageBlock, binSizeEntries) == 0x7EF);
static_assert(offsetof(PackageBlock, binSizeEntries) + kBinSizeValueOffset == 0x7F9);
static_assert(offsetof(PackageBlock, newFwEntries) == 0x843);
static_assert(offsetof(PackageBlock, newFwEntries) + kNewFwValueOffset == 0x84B);
static_assert(offsetof(PackageBlock, payload) == 0x883);
static_assert(sizeof(PackagePayload) == 2101248);
static_assert(offsetof(PackagePayload, imageSpace) == 4096);
static_assert(sizeof(PackageBlock) == kPackageBlockSize);
static_assert(alignof(PackageBlock) == 1);

// The block of this executable, holding the sample package until a builder rewrites it. The
// unmangled name lets the package tool find it in a built executable.
extern "C" PackageBlock zephyr_package_block;

// The block every reader uses when none is named.
inline const PackageBlock& Package() {
  return zephyr_package_block;
}
