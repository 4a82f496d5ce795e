// The package block: the fuzzer's bytes overwrite the block from its start (texts, rules,
// settings, image entries, mask tables); then the settings are decoded, every reader runs, the
// start-up's package check and the image selection, each selected image is unmasked in place
// and masked back, and a fixed set of drive records is matched against the rules.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "app/frmZephyr.h"
#include "drive/drive_record.h"
#include "package/package.h"
#include "package/package_block.h"
#include "platform/testing/fake_machine.h"

namespace {

// Everything before the image space: the part of the block a fuzzer can usefully change.
constexpr std::size_t kHeadSize =
    offsetof(PackageBlock, payload) + sizeof(PackagePayload::maskTables);

DriveRecord Record(const char* vendor, const char* product, const char* revision) {
  DriveRecord record{};
  std::strncpy(record.vendor, vendor, sizeof record.vendor - 1);
  std::strncpy(record.product, product, sizeof record.product - 1);
  std::strncpy(record.revision, revision, sizeof record.revision - 1);
  record.present = 1;
  return record;
}

struct Fixture {
  Fixture() : saved(new std::uint8_t[kHeadSize]), scoped(&machine) {
    std::memcpy(saved.get(), &zephyr_package_block, kHeadSize);
  }
  std::unique_ptr<std::uint8_t[]> saved;
  platform::testing::FakeMachine machine;
  platform::testing::ScopedMachine scoped;
};

Fixture& Setup() {
  static Fixture* fixture = new Fixture;
  return *fixture;
}

void Consume(const std::string& text) {
  // Reading every byte lets the sanitizer see a text that ran past its field.
  volatile std::size_t sum = 0;
  for (char c : text) sum = sum + static_cast<unsigned char>(c);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Fixture& fixture = Setup();
  PackageBlock& block = zephyr_package_block;
  auto* bytes = reinterpret_cast<std::uint8_t*>(&block);
  std::memcpy(bytes, fixture.saved.get(), kHeadSize);
  std::memcpy(bytes, data, size < kHeadSize ? size : kHeadSize);

  DecodePackageSettings(block);
  const PackageSettingsRecord& settings = PackageSettings;
  Consume(WindowTitle(block));
  Consume(ModelName(block));
  for (int g = 0; g <= kImageCount + 1; ++g) {
    for (int r = 0; r <= kRowsPerGroup + 1; ++r) {
      const ConstraintRow row = ReadConstraintRow(g, r, block);
      Consume(row.fromVersion + row.toVersion + row.vendor + row.product);
      if (const FirmwareConstraint* at = ConstraintRowAt(g, r, block)) IsPlaceholderRow(*at);
    }
    Consume(NewFwText(g, block));
    Consume(NewFwVersion(g, block));
    NewFwChecksum(g, block);
    FlashProcedureForSize(BinSize(g, block));
    BinStart(g, block);
    if (const std::uint8_t* table = MaskTable(g, block)) {
      volatile std::uint8_t first = table[0], last = table[kMaskTableSize - 1];
      (void)first;
      (void)last;
    }
    ImageEntryValid(g, block);
    ImageAddress(g, block);
  }
  HandshakeSwitch(block);

  // The start-up's check, then the image each group would select, unmasked and masked back.
  const int invalid = FindInvalidImage(settings.HOW_MANY_BIN, block);
  Consume(NoFirmwareText(settings.LANGUAGE));
  Consume(InvalidImageText(settings.LANGUAGE, invalid));
  for (int index = -1; index <= kImageCount; ++index) {
    if (!SelectImage(index, block)) continue;
    auto* image = const_cast<std::uint8_t*>(selectedImage);
    const std::uint8_t* table = MaskTable(index + 1, block);
    UnmaskImage(image, selectedImageSize, table, newFwChecksum);
    MaskImage(image, selectedImageSize, table, newFwChecksum);
  }
  ResetImageSelection(block);

  // Matching reads the program's own block and settings, as the drive list does.
  static DriveRecord records[] = {
      Record("VELMORA ", "DVDRW ZQX-7410BX", "KM01"),
      Record("VELMORA ", "DVDRW ZQX-7410BX", "KM0M"),
      Record("VELMORA ", "DVDRW ZQX-7410BX", "0000"),
      Record("NORVANTA", "DVD-ROM NX-16", "1.00"),
      Record("", "", ""),
      Record("#", "#", "#FLS"),
      Record("velmora ", "dvdrw zqx-7410bx", "KM99"),
  };
  for (DriveRecord& record : records) MatchDriveRecord(record);
  return 0;
}
