// Matching the drives against the package's rules, the drive list and its selection, and the
// version line of the selected drive, through start-ups on simulated machines.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "app/frmZephyr.h"
#include "app/tests/app_fixture.h"
#include "app/tests/expected_texts.h"
#include "ui/application.h"

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

namespace apptest {
namespace {

// A locale whose comparison ignores case, unlike byte order: it tells the comparisons that use
// the locale from those that use byte order.
class CaseFoldingLocale : public platform::Locale {
 public:
  // A negative length means that the text ends at its null byte; otherwise exactly that many bytes
  // are compared. With case folded, "km0M" equals "KM0M" here, while in byte order it sorts above
  // it.
  int CompareString(const char* a, int lengthA, const char* b, int lengthB) override {
    std::string x = lengthA < 0 ? std::string(a) : std::string(a, lengthA);
    std::string y = lengthB < 0 ? std::string(b) : std::string(b, lengthB);
    // The cast to unsigned char comes first because tolower is undefined for negative values,
    // which bytes above 127 have where char is signed.
    for (char& ch : x) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    for (char& ch : y) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    const int c = x.compare(y);
    return c < 0 ? platform::kCstrLessThan
                 : (c == 0 ? platform::kCstrEqual : platform::kCstrGreaterThan);
  }
  std::uint32_t AnsiCodePage() override { return 1252; }
};

// A drive the package is made for at its own place: target by letter, so that several fit.
Json V(char letter, const std::string& revision) {
  // D gets target 0, E target 1 and so on up to O with 11, so drives given in letter order are
  // also in address order. Letters before D would give a negative target.
  return Velmora(letter, revision, 1, letter - 'D');
}
// Another drive of any identity.
Json Other(char letter, const std::string& vendor, const std::string& product,
           const std::string& revision) {
  return Drive(letter, vendor, product, revision, 1, letter - 'D');
}
// Gives this drive its target by letter too, since Norvanta's default target 1 would collide with
// V('E').
Json N(char letter) {
  return Norvanta(letter, 1, letter - 'D');
}

// What the matching writes into a drive's record.
struct Marks {
  // A case need not list its drives in order, as each one is looked up by this letter.
  char letter;
  int matched;
  // Without a match the record may still hold the image and up-to-date marks of an earlier one, so
  // these two values say nothing then.
  int imageIndex;  // compared only when matched
  int upToDate;    // compared only when matched
};

// The package holds just the settings a case changes: an empty object keeps the sample's rules and
// its image KM0M.
struct MatchCase {
  const char* name;
  Json package;
  std::vector<Json> drives;
  std::vector<Marks> marks;
  bool caseFoldingLocale = false;
};

// A null argument leaves the key out, so the row sets no condition on that field. With all four
// null the result is an empty object, a row that takes every drive; a JSON null in the place of a
// row is something else, an unfilled row.
Json Row(const char* from, const char* to, const char* vendor, const char* product) {
  Json row = Json::object();
  if (from != nullptr) row["fromVersion"] = from;
  if (to != nullptr) row["toVersion"] = to;
  if (vendor != nullptr) row["vendor"] = vendor;
  if (product != nullptr) row["product"] = product;
  return row;
}

// Both are padded to the full width of the SCSI inquiry fields, 8 and 16 bytes. The trailing blank
// of the vendor is part of what is compared.
const char* const kVendor = "VELMORA ";
const char* const kProduct = "DVDRW ZQX-7410BX";

std::vector<MatchCase> MatchCases() {
  // One group with one row and no revision limits: every drive of this maker and product matches
  // image 0, which leaves the up-to-date mark as the only thing that differs between drives.
  const Json velmoraAnyRevision =
      Json::array({Json::array({Row(nullptr, nullptr, kVendor, kProduct)})});
  // In the first case KM0m fails because "m" sorts above "M" in byte order, and "KM1 " because its
  // third byte is above "0". Against KM20 the mark does not follow plain byte order: KM21, KM30
  // and KM2A count as up to date, but KMA0 does not although "A" sorts above "2", nor does KN21,
  // whose second letter differs.
  return {
      {"sample rules: revisions KM01 to KM0M in byte order, and 0M08",
       Json::object(),
       {V('D', "KM01"), V('E', "KM05"), V('F', "KM0A"), V('G', "KM0L"), V('H', "KM0M"),
        V('I', "KM00"), V('J', "KM0N"), V('K', "0M08"), V('L', "0M07"), V('M', "0M09"),
        V('N', "KM0m"), V('O', "KM1 ")},
       {{'D', 1, 0, 0},
        {'E', 1, 0, 0},
        {'F', 1, 0, 0},
        {'G', 1, 0, 0},
        {'H', 1, 0, 1},
        {'I', 0, 0, 0},
        {'J', 0, 0, 0},
        {'K', 1, 0, 0},
        {'L', 0, 0, 0},
        {'M', 0, 0, 0},
        {'N', 0, 0, 0},
        {'O', 0, 0, 0}}},
      {"sample rules: vendor and product must be equal",
       Json::object(),
       {N('D'), Other('E', kVendor, "DVDRW ZQX-7410B ", "KM01"),
        Other('F', "VELMORB ", kProduct, "KM01"), Other('G', "velmora ", kProduct, "KM01")},
       {{'D', 0, 0, 0}, {'E', 0, 0, 0}, {'F', 0, 0, 0}, {'G', 0, 0, 0}}},
      {"up-to-date digit rule against KM20",
       Json{{"N2OMESSAGE", 1}, {"images", {Image("KM20")}}, {"constraints", velmoraAnyRevision}},
       {V('D', "KM19"), V('E', "KM20"), V('F', "KM21"), V('G', "KMA0"), V('H', "KM30"),
        V('I', "KN21"), V('J', "KM2A"), V('K', "KM1Z")},
       {{'D', 1, 0, 0},
        {'E', 1, 0, 1},
        {'F', 1, 0, 1},
        {'G', 1, 0, 0},
        {'H', 1, 0, 1},
        {'I', 1, 0, 0},
        {'J', 1, 0, 1},
        {'K', 1, 0, 0}}},
      {"N2OMESSAGE 0 and AUTOMODE 0: never up to date",
       Json{{"N2OMESSAGE", 0}, {"images", {Image("KM20")}}, {"constraints", velmoraAnyRevision}},
       {V('D', "KM20"), V('E', "KM21")},
       {{'D', 1, 0, 0}, {'E', 1, 0, 0}}},
      {"AUTOMODE 1 marks up-to-date drives whatever N2OMESSAGE",
       Json{{"N2OMESSAGE", 0},
            {"AUTOMODE", 1},
            {"images", {Image("KM20")}},
            {"constraints", velmoraAnyRevision}},
       {V('D', "KM19"), V('E', "KM20")},
       {{'D', 1, 0, 0}, {'E', 1, 0, 1}}},
      {"only the value 1 marks: N2OMESSAGE 2, AUTOMODE 2",
       Json{{"N2OMESSAGE", 2},
            {"AUTOMODE", 2},
            {"images", {Image("KM20")}},
            {"constraints", velmoraAnyRevision}},
       {V('D', "KM21")},
       {{'D', 1, 0, 0}}},
      {"a group whose first row is unfilled takes every drive for its image",
       Json{{"HOW_MANY_BIN", 2}, {"constraints", Json::array({SampleRules()})}},
       {V('D', "KM05"), N('E'), V('F', "KM0N")},
       {{'D', 1, 0, 0}, {'E', 1, 1, 0}, {'F', 1, 1, 0}}},
      {"no rules at all: every drive qualifies for image 1",
       Json{{"constraints", Json::array()}},
       {N('D'), V('E', "KM0M")},
       {{'D', 1, 0, 0}, {'E', 1, 0, 1}}},
      {"a row of empty fields takes every drive, also after a row that does not",
       Json{{"constraints", Json::array({Json::array(
                                {Row("ZZ00", nullptr, "NOBODY  ", nullptr), Json::object()})})}},
       {N('D'), V('E', "KM01")},
       {{'D', 1, 0, 0}, {'E', 1, 0, 0}}},
      {"an unfilled row after the first takes no drive",
       Json{{"constraints",
             Json::array({Json::array({SampleRules()[0], nullptr, SampleRules()[1]})})}},
       {N('D'), V('E', "KM05"), V('F', "0M08")},
       {{'D', 0, 0, 0}, {'E', 1, 0, 0}, {'F', 1, 0, 0}}},
      {"the first group in order wins; up to date against that group's image",
       Json{{"HOW_MANY_BIN", 2},
            {"images", {Image("KM0M"), Image("KM20")}},
            {"constraints",
             Json::array({Json::array({Row(nullptr, nullptr, kVendor, nullptr)}),
                          Json::array({Row(nullptr, nullptr, kVendor, nullptr),
                                       Row(nullptr, nullptr, "NORVANTA", nullptr)})})}},
       {V('D', "KM05"), N('E'), V('F', "KM21"), V('G', "KM0M")},
       {{'D', 1, 0, 0}, {'E', 1, 1, 0}, {'F', 1, 0, 1}, {'G', 1, 0, 1}}},
      {"groups beyond HOW_MANY_BIN are not tried",
       Json{{"HOW_MANY_BIN", 1},
            {"constraints", Json::array({Json::array({Row(nullptr, nullptr, kVendor, nullptr)}),
                                         Json::array({Json::object()})})}},
       {N('D'), V('E', "KM05")},
       {{'D', 0, 0, 0}, {'E', 1, 0, 0}}},
      {"a shorter limit sorts before the revisions it begins",
       Json{{"constraints", Json::array({Json::array({Row("KM1", nullptr, kVendor, nullptr)}),
                                         Json::array({Row(nullptr, "KM1", kVendor, nullptr)})})},
            {"HOW_MANY_BIN", 2},
            {"images", {Image("KM1A"), Image("KM0Z")}}},
       {V('D', "KM10"), V('E', "KM0Z"), V('F', "KM1 ")},
       {{'D', 1, 0, 0}, {'E', 1, 1, 1}, {'F', 1, 0, 0}}},
      {"locale equality for vendor, product and the up-to-date test; byte order for limits",
       Json{{"N2OMESSAGE", 1},
            {"constraints", Json::array({Json::array({Row("km01", nullptr, kVendor, kProduct)}),
                                         Json::array({Row(nullptr, "KM0M", kVendor, kProduct)}),
                                         Json::array({Row(nullptr, nullptr, kVendor, kProduct)})})},
            {"HOW_MANY_BIN", 3},
            {"images", {Image("KM0M"), Image("KM0N"), Image("KM0P")}}},
       {Other('D', "velmora ", "dvdrw zqx-7410bx", "KM05"), V('E', "km05"), V('F', "KM0a"),
        V('G', "km0M"), V('H', "km00")},
       // Upper case sorts before lower case in byte order: "KM05" is below "km01", "km00" above
       // "KM0M". To the locale "km" equals "KM" and "a" is below "M".
       {{'D', 1, 1, 0}, {'E', 1, 0, 0}, {'F', 1, 2, 0}, {'G', 1, 0, 1}, {'H', 1, 2, 0}},
       true},
  };
}

// Each case is a full start-up: the description goes into the package block, the drives into a
// simulated machine, and the marks are read from the engine's records afterwards. In the last case
// "KM05" is below "km01" and so misses group 0, but is within "KM0M" and takes image 1; "km0M"
// passes "km01", takes image 0 and equals its revision for the locale.
TEST(Matching, MarksEachDriveByTheRules) {
  for (const MatchCase& c : MatchCases()) {
    SCOPED_TRACE(c.name);
    PackageScope package;
    // Made anew for each case, so that the settings of one case do not reach the next.
    Json description = c.package;
    // Set after the copy so that it holds for every case: without the start-up notice, the single
    // scripted answer is left for the message that no drive matches.
    description["WARNING"] = 0;
    package.Apply(description);
    auto machine = Machine(NtMachine(c.drives));
    // Passes every service through to the simulated machine; just the locale is replaced, and only
    // in the case that asks for it.
    WrappedMachine wrapped(machine->machine());
    CaseFoldingLocale folding;
    if (c.caseFoldingLocale) wrapped.localeOverride = &folding;
    // Must come before the start-up, which does the matching and would otherwise use the plain
    // machine. Being declared after the wrapper and the locale, it is also destroyed before them.
    platform::testing::ScopedMachine installed(&wrapped);
    // The answer closes the no-match message in cases such as the second, where no drive
    // qualifies. The message loop is not run: the marks are already set when the window has been
    // constructed.
    Startup<> startup("OK\n");

    for (const Marks& want : c.marks) {
      const DriveRecord* record = startup.Record(want.letter);
      // An assertion that ends the test, because the lines below read through the pointer; the
      // comparisons after it let the other drives be checked.
      ASSERT_NE(record, nullptr) << want.letter;
      // The length 4 is given because the revision is a fixed field that need not end in a null
      // byte.
      SCOPED_TRACE(std::string("drive ") + want.letter + " revision " +
                   std::string(record->revision, 4));
      EXPECT_EQ(record->matched, want.matched);
      if (want.matched == 1) {
        EXPECT_EQ(record->imageIndex, want.imageIndex);
        EXPECT_EQ(record->upToDate, want.upToDate);
      }
    }
  }
}

// A drive that no longer qualifies keeps the image and up-to-date marks of its last match;
// a list rebuilt after its identity changed marks it afresh.
TEST(Matching, RebuildingTheListMarksAfresh) {
  PackageScope package;
  package.Apply(Json{{"WARNING", 0}});
  // With the sample rules KM01 and KM0M are the two ends of the accepted range, and both ends are
  // included.
  auto machine = Machine(NtMachine({V('D', "KM0M"), V('E', "KM01")}));
  Startup<> startup("");
  DriveRecord* d = startup.Record('D');
  ASSERT_NE(d, nullptr);
  // KM0M is both the upper limit and the revision of the image, so this drive qualifies and is up
  // to date.
  EXPECT_EQ(d->matched, 1);
  EXPECT_EQ(d->upToDate, 1);

  // Exactly four bytes are written, without a null byte. The pointer leads into the engine's own
  // record, so the next FillDriveList matches against the changed revision; KM0N lies just above
  // the limit KM0M.
  std::memcpy(d->revision, "KM0N", 4);  // as if the drive now reported a newer revision
  startup.form->FillDriveList();
  EXPECT_EQ(d->matched, 0);
  EXPECT_EQ(d->imageIndex, 0);
  // This 1 is left over from KM0M. Code that reads the mark must look at matched first.
  EXPECT_EQ(d->upToDate, 1);

  // KM05 is inside the range again and older than KM0M, so the new match has to overwrite the old
  // 1 with 0.
  std::memcpy(d->revision, "KM05", 4);
  startup.form->FillDriveList();
  EXPECT_EQ(d->matched, 1);
  EXPECT_EQ(d->upToDate, 0);
}

// ---- The list ----

TEST(DriveList, OneLinePerDriveInAddressOrder) {
  PackageScope package;
  package.Apply(Json{{"WARNING", 0}});
  // The drives are given out of order, and adapter 12 tells numeric order from text order, in
  // which "12" would come before a plain "2" but here must follow 1.
  auto machine = Machine(NtMachine({
      Drive('G', "NORVANTA", "DVD-ROM NV-1652 ", "2.10", 12, 3, 1, 2),
      Velmora('E', "KM01", 1, 0),
      Drive('H', "ACME", "CDRW", "1.0", 0, 5),
  }));
  Startup<> startup("");
  // The columns are fixed: the adapter is two wide, the drive letter stands at index 9, and
  // vendor, product and revision are padded to 8, 16 and 4. NORVANTA fills its field, so the
  // product follows it without a blank.
  const std::vector<std::string> lines = {
      " 0-0-5-0 H:ACME    CDRW             1.0 ",
      " 1-0-0-0 E:VELMORA DVDRW ZQX-7410BX KM01",
      "12-2-3-1 G:NORVANTADVD-ROM NV-1652  2.10",
  };
  EXPECT_THAT(startup.form->cboDrives->Items().Lines(), ElementsAreArray(lines));
  // The text for the no-match message is built from the same lines, each with its newline, the
  // last one included.
  EXPECT_EQ(startup.form->driveListText, lines[0] + "\n" + lines[1] + "\n" + lines[2] + "\n");
  // Each item refers to its drive's record.
  for (int p = 0; p < 3; ++p) {
    // List positions and engine indexes are separate numbers; comboDriveIndex turns the first into
    // the second. The letter at index 9 proves that the line and the record belong together.
    const DriveRecord* record = startup.form->driveObjects[0]->Drive(
        static_cast<unsigned>(startup.form->comboDriveIndex[p]));
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->root[0], lines[p][9]) << "item " << p;
  }
  // Position 1 is drive E, the only one of the three that qualifies.
  EXPECT_EQ(startup.form->cboDrives->ItemIndex(), 1);
}

struct SelectionCase {
  const char* name;
  // With 1 the drives that do not qualify are left out of the list; with 0 they are shown.
  int hiddenDrives;
  std::vector<Json> drives;
  std::vector<char> listed;  // drive letters in list order
  // Counts the lines shown, not the drives of the machine: with E hidden, F is at position 1.
  int selected;              // list position, -1 for none
};

TEST(DriveList, ShowsTheLastQualifyingDriveSelected) {
  const SelectionCase cases[] = {
      {"two qualify: the later one",
       0,
       {V('D', "KM01"), N('E'), V('F', "KM05")},
       {'D', 'E', 'F'},
       2},
      {"two qualify, others hidden", 1, {V('D', "KM01"), N('E'), V('F', "KM05")}, {'D', 'F'}, 1},
      {"the first qualifies", 0, {V('D', "KM01"), N('E')}, {'D', 'E'}, 0},
      {"the one qualifying in the middle", 0, {N('D'), V('E', "0M08"), N('F')}, {'D', 'E', 'F'}, 1},
      {"only the qualifying one shown", 1, {N('D'), V('E', "0M08"), N('F')}, {'E'}, 0},
      {"none qualifies: the first", 0, {N('D'), V('E', "KM0N")}, {'D', 'E'}, 0},
      {"none qualifies, others hidden: an empty list", 1, {N('D'), V('E', "KM0N")}, {}, -1},
  };
  for (const SelectionCase& c : cases) {
    SCOPED_TRACE(c.name);
    PackageScope package;
    package.Apply(Json{{"WARNING", 0}, {"HIDDEN_DRIVES", c.hiddenDrives}});
    auto machine = Machine(NtMachine(c.drives));
    // Answers the no-match message of the last two cases; the others show none, and the answer
    // stays unread.
    Startup<> startup("OK\n");
    TZephyrMain& w = *startup.form;

    std::vector<char> listed;
    // Index 9 is the column of the drive letter. at() throws on a shorter line instead of reading
    // past its end.
    for (const std::string& line : w.cboDrives->Items().Lines()) listed.push_back(line.at(9));
    EXPECT_EQ(listed, c.listed);
    EXPECT_EQ(w.cboDrives->ItemIndex(), c.selected);
    // This case is checked apart, since position -1 must not be used as an index into
    // comboDriveIndex below.
    if (c.listed.empty()) {
      EXPECT_EQ(w.driveListText, "");
      // No message names a drive; the window stays as the language left it.
      const std::vector<Message> messages = Messages(startup.transcript);
      // Ends the test unless there is exactly one message, as messages[0] is read next.
      ASSERT_EQ(messages.size(), 1u);
      EXPECT_EQ(messages[0].text, NoMatch(0, 0, kModelName, ""));
      // The small "i" matters: the caption written for a qualifying drive begins with a capital,
      // so this one shows that the version line was not filled in.
      EXPECT_EQ(w.lblUpdateMsg->Caption(), "it will be updated from");
      EXPECT_EQ(w.driveObjects[0]->CurrentDriveIndex(), kNoDriveSelected);
      continue;
    }
    // The selected drive is the engine's current drive.
    const int selected = c.selected;
    // Goes through the map because hiding drives shifts the positions. The letter is then compared
    // as well, so a wrong map shared by the window and the engine would still show.
    EXPECT_EQ(w.driveObjects[0]->CurrentDriveIndex(), w.comboDriveIndex[selected]);
    const DriveRecord* record =
        w.driveObjects[0]->Drive(static_cast<unsigned>(w.comboDriveIndex[selected]));
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->root[0], c.listed[selected]);
  }
}

// ---- The version line ----

TEST(VersionLine, RefusalInMaroonWithUpdateDisabledInEachLanguage) {
  // The machine's code page changes along with the language, so each expected text is compared as
  // bytes of the encoding in which the program shows it.
  for (const Language& language : {kEnglish, kChinese, kJapanese}) {
    SCOPED_TRACE(language.tag);
    PackageScope package;
    package.Apply(Json{{"WARNING", 0}, {"LANGUAGE", language.number}});
    auto machine = Machine(NtMachine({V('D', "KM01"), N('E')}, language.codePage));
    // No answers are needed: the notice is off and drive D qualifies, so no message waits for one.
    Startup<> startup("");
    TZephyrMain& w = *startup.form;
    const int s = language.slot;

    // Used before and after the refusal. The second use proves that the colour, the hidden labels
    // and the disabled button are all set back, not just the caption.
    auto expectQualifying = [&]() {
      EXPECT_TRUE(w.cmdUpdate->Enabled());
      EXPECT_TRUE(w.lblOldFW->Visible());
      EXPECT_TRUE(w.lblTo->Visible());
      EXPECT_TRUE(w.lblNewFW->Visible());
      EXPECT_EQ(w.lblUpdateMsg->Caption(), Bytes(language, kWillBeUpdated[s]));
      EXPECT_EQ(w.lblUpdateMsg->Font().Color(), ui::kClBlack);
      EXPECT_EQ(w.lblTo->Font().Color(), ui::kClBlack);
      // The old revision comes from the drive, the new one from the sample's image.
      EXPECT_EQ(w.lblOldFW->Caption(), "KM01");
      EXPECT_EQ(w.lblNewFW->Caption(), "KM0M");
      EXPECT_EQ(w.driveObjects[0]->CurrentDriveIndex(), 0);
    };
    expectQualifying();

    // Position 1 is drive E of the other maker. The choice goes the user's way, so the window's
    // own reaction to it does the update.
    w.cboDrives->SelectByUser(1);
    EXPECT_FALSE(w.cmdUpdate->Enabled());
    EXPECT_FALSE(w.lblOldFW->Visible());
    EXPECT_FALSE(w.lblTo->Visible());
    EXPECT_FALSE(w.lblNewFW->Visible());
    EXPECT_EQ(w.lblUpdateMsg->Caption(), Bytes(language, kNotAllowed[s]));
    EXPECT_EQ(w.lblUpdateMsg->Font().Color(), ui::kClMaroon);
    // A refused drive still becomes the engine's current drive; what holds back an update is the
    // disabled button.
    EXPECT_EQ(w.driveObjects[0]->CurrentDriveIndex(), 1);

    w.cboDrives->SelectByUser(0);
    expectQualifying();
  }
}

// Here the same switch is made through typed input, which also fixes the order in which the
// changes are printed.
TEST(VersionLine, FollowsTheUsersChoiceInTheTerminal) {
  PackageScope package;
  package.Apply(Json{{"WARNING", 0}});
  auto machine = Machine(NtMachine({V('D', "0M08"), N('E')}));
  // The terminal counts list items from 1, so "2" is position 1. "Update" is typed while the
  // button is disabled and must be answered with a refusal, after which the loop goes on to read
  // "1".
  Startup<> startup("2\nUpdate\n1\n");
  const std::string shown = startup.Run();
  // The mark ">" shows the selected item. The revision 0M08 is accepted by the second sample rule,
  // which takes that single revision.
  EXPECT_THAT(shown, HasSubstr("   cboDrives: list\n"
                               "     > 1:  1-0-0-0 D:VELMORA DVDRW ZQX-7410BX 0M08\n"
                               "       2:  1-0-1-0 E:NORVANTADVD-ROM NV-1652  2.10\n"));
  EXPECT_THAT(shown, HasSubstr("   lblUpdateMsg: It will be updated from\n"));
  EXPECT_THAT(shown, HasSubstr("   lblOldFW: 0M08\n"));
  EXPECT_THAT(shown, HasSubstr("   lblNewFW: KM0M\n"));
  // The user picks the other drive, tries Update, and picks the first again.
  EXPECT_THAT(shown, HasSubstr("> 2\n"
                               "ZephyrMain.cboDrives: selected 2:  1-0-1-0 E:NORVANTADVD-ROM "
                               "NV-1652  2.10\n"
                               "ZephyrMain.lblNewFW: hidden\n"
                               "ZephyrMain.lblTo: hidden\n"
                               "ZephyrMain.lblUpdateMsg: This drive is not allowed to be updated.\n"
                               "ZephyrMain.cmdUpdate: disabled\n"
                               "ZephyrMain.lblOldFW: hidden\n"
                               "> Update\n"
                               "? \"Update\" is disabled\n"
                               "> 1\n"
                               "ZephyrMain.cboDrives: selected 1:  1-0-0-0 D:VELMORA DVDRW "
                               "ZQX-7410BX 0M08\n"
                               "ZephyrMain.lblNewFW: shown: KM0M\n"
                               "ZephyrMain.lblTo: shown: To\n"
                               "ZephyrMain.lblUpdateMsg: It will be updated from\n"
                               "ZephyrMain.cmdUpdate: enabled\n"
                               "ZephyrMain.lblOldFW: shown: 0M08\n"));
}

}  // namespace
}  // namespace apptest
