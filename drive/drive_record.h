// One entry of a drive table: identity, root path, flash identity, address and match marks.
// The port-I/O engine keeps its drive items in the same record.
#pragma once

#include <cstddef>
#include <cstdint>

struct DriveRecord {
  std::uint8_t storageDescriptor[40];  // first 40 bytes of the storage device descriptor
  char vendorProduct[32];              // vendor (8) then product (16), rest zero, no terminator
  char vendor[9];                      // INQUIRY vendor + NUL
  char product[17];                    // INQUIRY product + NUL
  char revision[5];                    // INQUIRY revision (the firmware version) + NUL
  char vendorSpecific[17];             // INQUIRY bytes 36..51 + NUL
  char root[4];                        // "E:\" + NUL; empty for drives found through ASPI
  std::uint8_t flashId[4];             // first 4 bytes of the flash identity reply
  std::int16_t hostAdapter;            // host adapter or port number (or a substitute)
  std::int16_t target;
  std::int16_t lun;
  std::int16_t pathId;
  std::uint8_t present;      // 1 = the entry is a drive
  std::uint8_t matched;      // 1 = the drive qualifies for an image of the package
  std::uint8_t viaAspi;      // 1 = found by the ASPI scan
  std::uint16_t imageIndex;  // image the drive qualifies for
  std::uint16_t upToDate;    // 1 = the drive already has that firmware or a newer one
};

static_assert(offsetof(DriveRecord, storageDescriptor) == 0);
static_assert(offsetof(DriveRecord, vendorProduct) == 40);
static_assert(offsetof(DriveRecord, vendor) == 72);
static_assert(offsetof(DriveRecord, product) == 81);
static_assert(offsetof(DriveRecord, revision) == 98);
static_assert(offsetof(DriveRecord, vendorSpecific) == 103);
static_assert(offsetof(DriveRecord, root) == 120);
static_assert(offsetof(DriveRecord, flashId) == 124);
static_assert(offsetof(DriveRecord, hostAdapter) == 128);
static_assert(offsetof(DriveRecord, target) == 130);
static_assert(offsetof(DriveRecord, lun) == 132);
static_assert(offsetof(DriveRecord, pathId) == 134);
static_assert(offsetof(DriveRecord, present) == 136);
static_assert(offsetof(DriveRecord, matched) == 137);
static_assert(offsetof(DriveRecord, viaAspi) == 138);
static_assert(offsetof(DriveRecord, imageIndex) == 140);
static_assert(offsetof(DriveRecord, upToDate) == 142);
static_assert(sizeof(DriveRecord) == 144);
