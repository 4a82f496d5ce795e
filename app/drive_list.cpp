// The drive list: each drive is matched against the package's rules, listed, and the version
// line shows what the selected drive would be updated from and to.
#include <cstdio>
#include <cstring>
#include <string>

#include "app/command_line.h"
#include "app/frmZephyr.h"
#include "app/texts.h"
#include "flash/mtk_driver.h"
#include "package/package.h"
#include "platform/machine.h"

namespace {

// A record's text up to its NUL and at most `limit` characters.
std::string Field(const char* text, std::size_t size, std::size_t limit) {
  // Both bounds count: size keeps the scan inside an array that no NUL ends, and limit cuts the
  // text to the part compared or shown, such as 4 characters of a revision.
  std::size_t length = 0;
  while (length < size && length < limit && text[length] != '\0') ++length;
  return std::string(text, length);
}

// Equality under the user-default-locale comparison.
bool LocaleEqual(const std::string& a, const std::string& b) {
  return platform::Current().locale().CompareString(a.c_str(), static_cast<int>(a.size()),
                                                    b.c_str(), static_cast<int>(b.size())) ==
         platform::kCstrEqual;
}

// "Same or greater" under the user-default-locale comparison.
bool LocaleAtLeast(const std::string& a, const std::string& b) {
  const int result = platform::Current().locale().CompareString(
      a.c_str(), static_cast<int>(a.size()), b.c_str(), static_cast<int>(b.size()));
  // Any result other than these two counts as "not at least".
  return result == platform::kCstrEqual || result == platform::kCstrGreaterThan;
}

// Character `position` (1-based) of a text; empty beyond its end.
std::string CharAt(const std::string& text, std::size_t position) {
  // The range test comes first because substr throws when its start lies beyond the end. A short
  // revision therefore yields empty text.
  return position <= text.size() ? text.substr(position - 1, 1) : std::string();
}

bool IsDigitText(const std::string& text) {
  return text.size() == 1 && text[0] >= '0' && text[0] <= '9';
}

// True when a drive with revision R, vendor V and product P matches row (g, r).
bool RowMatches(int group, int row, const std::string& revision, const std::string& vendor,
                const std::string& product) {
  // An empty rule field sets no condition, so a row with all four fields empty matches any drive.
  // Both version bounds are inclusive: with "1.00" to "1.05", revision "1.05" passes and "1.06"
  // does not.
  const ConstraintRow rule = ReadConstraintRow(group, row);
  // At least and at most are plain byte order (a prefix sorts first).
  return (rule.vendor.empty() || LocaleEqual(vendor, rule.vendor)) &&
         (rule.product.empty() || LocaleEqual(product, rule.product)) &&
         (rule.fromVersion.empty() || revision.compare(rule.fromVersion) >= 0) &&
         (rule.toVersion.empty() || revision.compare(rule.toVersion) <= 0);
}

}  // namespace

// i runs from 0 to EngineDriveCount() - 1. On the port-I/O path it goes to PresentDriveItem, while
// ReferencedRecord uses DriveItem, so i and a stored reference must not be exchanged there. On the
// other path both are the same table index. Without an engine the result is null.
DriveRecord* TZephyrMain::EngineRecord(int i) {
  if (PackageSettings.USE_MTKFLASH != 0) {
    return mtkDriver == nullptr ? nullptr : mtkDriver->PresentDriveItem(i);
  }
  AtapiDevice* engine = driveObjects[0];
  return engine == nullptr ? nullptr : engine->Drive(static_cast<unsigned>(i));
}

// k is a value taken from comboDriveIndex, not a position in the list; callers translate the
// position first.
DriveRecord* TZephyrMain::ReferencedRecord(std::int32_t k) {
  if (PackageSettings.USE_MTKFLASH != 0) {
    return mtkDriver == nullptr ? nullptr : mtkDriver->DriveItem(k);
  }
  AtapiDevice* engine = driveObjects[0];
  return engine == nullptr ? nullptr : engine->Drive(static_cast<unsigned>(k));
}

// The position is checked against the array size and the current item count, because FillDriveList
// does not reset entries left by a longer list.
const DriveRecord* TZephyrMain::ListedDrive(int position) {
  if (position < 0 || position >= kMaxRunDrives || position >= cboDrives->Items().Count())
    return nullptr;
  return ReferencedRecord(comboDriveIndex[position]);
}

int TZephyrMain::EngineDriveCount() const {
  if (PackageSettings.USE_MTKFLASH != 0) return mtkDriver == nullptr ? 0 : mtkDriver->DriveCount();
  return driveObjects[0] == nullptr ? 0 : driveObjects[0]->DriveCount();
}

// Compares the first two characters for equality, then the third and fourth by order. "1.05"
// against "1.03" shares the "0", and "5" is at least "3": true. "1.12" against "1.09" compares
// "12" with "09": true. "1.A0" against "1.09" has a third character that is no digit: false, so
// the drive is not called up to date.
bool HasNewRevision(const DriveRecord& record, int group) {
  const std::string revision = Field(record.revision, sizeof record.revision, 4);
  const std::string next = NewFwVersion(group);
  if (!LocaleEqual(revision.substr(0, 2), next.substr(0, 2))) return false;
  const std::string third = CharAt(revision, 3);
  const std::string nextThird = CharAt(next, 3);
  if (LocaleEqual(third, nextThird)) return LocaleAtLeast(CharAt(revision, 4), CharAt(next, 4));
  // Different third characters compare as a two-digit number only when both are digits.
  if (!IsDigitText(third) || !IsDigitText(nextThird)) return false;
  const std::string pair = third + CharAt(revision, 4);
  const std::string nextPair = nextThird + CharAt(next, 4);
  return LocaleAtLeast(pair, nextPair);
}

bool SkippedAsUpToDate(const DriveRecord& record) {
  return UnattendedUpdate() && record.present != 0 && record.matched != 0 &&
         HasNewRevision(record, record.imageIndex + 1);
}

bool DriveUpToDate(const DriveRecord& record, int group) {
  // Unless one of these settings equals 1, the answer is false even for a drive that already has
  // the new revision.
  const bool asked = PackageSettings.N2OMESSAGE == 1 || PackageSettings.AUTOMODE == 1;
  return HasNewRevision(record, group) && asked;
}

void MatchDriveRecord(DriveRecord& record) {
  // Cleared first so that a repeated match does not keep an old result. imageIndex and upToDate
  // are written only on a match, so they may be relied on only while matched is nonzero.
  record.matched = 0;
  if (record.present == 0) return;
  const std::string revision = Field(record.revision, sizeof record.revision, 4);
  const std::string vendor = Field(record.vendor, sizeof record.vendor, 8);
  const std::string product = Field(record.product, sizeof record.product, 16);
  // At most four groups are tried however large HOW_MANY_BIN is, and a count of zero leaves the
  // drive unmatched.
  for (int group = 1; group <= PackageSettings.HOW_MANY_BIN && group <= 4; ++group) {
    bool qualifies = false;
    for (int row = 1; row <= 8 && !qualifies; ++row) {
      const FirmwareConstraint* rule = ConstraintRowAt(group, row);
      // Only row 1 can mark the group as unfilled; rows 2 to 8 are judged by their fields alone.
      // The loop ends at the first row that matches.
      if (row == 1 && rule != nullptr && IsPlaceholderRow(*rule)) {
        qualifies = true;  // an unfilled group takes every drive
      } else {
        qualifies = RowMatches(group, row, revision, vendor, product);
      }
    }
    if (qualifies) {
      record.matched = 1;
      // Groups count from 1 and imageIndex from 0: group 2 is stored as 1, and cboDrivesChange
      // adds the 1 back before it asks for the text.
      record.imageIndex = static_cast<std::uint16_t>(group - 1);
      record.upToDate = DriveUpToDate(record, group) ? 1 : 0;
      return;  // the first group in order wins
    }
  }
}

bool TZephyrMain::DecideUpToDate(const DriveRecord& record, int group) const {
  return DriveUpToDate(record, group);
}

void TZephyrMain::MatchDrives() {
  const int count = EngineDriveCount();
  for (int i = 0; i < count; ++i) {
    DriveRecord* record = EngineRecord(i);
    if (record != nullptr) MatchDriveRecord(*record);
  }
}

void TZephyrMain::FillDriveList() {
  cboDrives->Items().Clear();
  driveListText.clear();
  // Matching has to come before the loop, since the hidden-drive test and the final selection both
  // read matched.
  MatchDrives();
  const int count = EngineDriveCount();
  for (int i = 0; i < count; ++i) {
    const DriveRecord* record = EngineRecord(i);
    if (record == nullptr) continue;
    // Leaving drives out makes list positions differ from i, which is why each listed position
    // needs its own entry in comboDriveIndex.
    if (PackageSettings.HIDDEN_DRIVES != 0 && (record->present == 0 || record->matched == 0))
      continue;
    const std::string vendorProduct =
        Field(record->vendorProduct, sizeof record->vendorProduct, sizeof record->vendorProduct);
    const std::string root = Field(record->root, sizeof record->root, 2);
    const std::string revision = Field(record->revision, sizeof record->revision, 4);
    char line[128];
    // The texts have passed through Field, so the %s conversions get terminated strings. Vendor
    // and product are right-aligned to 24 characters and the revision to 4, which keeps the
    // columns in line; a text longer than the buffer would be cut.
    std::snprintf(line, sizeof line, "%2d-%d-%d-%d %.2s%24s %4s", record->hostAdapter,
                  record->pathId, record->target, record->lun, root.c_str(), vendorProduct.c_str(),
                  revision.c_str());
    driveListText += line;
    driveListText += "\n";
    const int position = cboDrives->Items().Count();
    cboDrives->Items().Add(line);
    // The drive reference: the table index, or the port-I/O item number (channel, device).
    const std::int32_t reference = PackageSettings.USE_MTKFLASH != 0
                                       ? record->hostAdapter * 2 + record->target
                                       : static_cast<std::int32_t>(i);
    // position was read before the Add, so it is the new item's index. On the port-I/O path
    // adapter 1 with target 1 gives reference 3. Items past kMaxRunDrives are listed without a
    // reference, and the functions that take a position refuse them.
    if (position < kMaxRunDrives) comboDriveIndex[position] = reference;
  }
  // The last qualifying drive in list order ends selected; without one, the first item.
  const int items = cboDrives->Items().Count();
  cboDrives->SetItemIndex(0);
  for (int p = 0; p < items && p < kMaxRunDrives; ++p) {
    const DriveRecord* record = ReferencedRecord(comboDriveIndex[p]);
    if (record != nullptr && record->present != 0 && record->matched != 0)
      cboDrives->SetItemIndex(p);
  }
}

void TZephyrMain::cboDrivesChange(ui::Object*) {
  const int p = cboDrives->ItemIndex();
  // With an empty list there is no drive to show: the window stays as it is.
  if (p < 0 || p >= kMaxRunDrives || p >= cboDrives->Items().Count()) return;
  const std::int32_t k = comboDriveIndex[p];
  // The engine's selection moves before the record is judged, so it follows the list even for a
  // drive that does not qualify.
  if (PackageSettings.USE_MTKFLASH != 0) {
    if (mtkDriver == nullptr) return;
    mtkDriver->SelectDrive(k);
  } else {
    if (driveObjects[0] == nullptr) return;
    driveObjects[0]->SelectDrive(static_cast<std::int16_t>(k));
  }
  const DriveRecord* record = ReferencedRecord(k);
  if (record == nullptr) return;
  const int slot = TextSlot(PackageSettings.LANGUAGE);
  // The disabled button and the hidden labels are also signals to the wizard: SyncVersionLabels
  // copies them to its Next button and its own version labels.
  if (record->matched == 0) {
    cmdUpdate->SetEnabled(false);
    lblNewFW->Hide();
    lblOldFW->Hide();
    lblTo->Hide();
    lblUpdateMsg->SetCaption(kRefusalSentence[slot]);
    lblUpdateMsg->Font().SetColor(ui::kClMaroon);
    return;
  }
  // Undoes everything the refusal branch may have set, because the same controls serve the next
  // selection.
  cmdUpdate->SetEnabled(true);
  lblNewFW->Show();
  lblOldFW->Show();
  lblTo->Show();
  lblUpdateMsg->SetCaption(kUpdateSentence[slot]);
  lblUpdateMsg->Font().SetColor(ui::kClBlack);
  lblTo->Font().SetColor(ui::kClBlack);
  lblNewFW->SetCaption(NewFwText(record->imageIndex + 1));
  lblOldFW->SetCaption(Field(record->revision, sizeof record->revision, 4));
}

// Asks only that the drive is present, not that it matched. *revision is left untouched when the
// result is false.
bool TZephyrMain::ItemRevision(std::int32_t item, std::string* revision) {
  if (item < 0 || item >= kMaxRunDrives || item >= cboDrives->Items().Count()) return false;
  const DriveRecord* record = ReferencedRecord(comboDriveIndex[item]);
  if (record == nullptr || record->present == 0) return false;
  *revision = Field(record->revision, sizeof record->revision, 4);
  return true;
}
