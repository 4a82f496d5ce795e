// The main window's start-up through the terminal front-end, on simulated machines: the notice
// chosen by edition and warning level in each language, the stops before the window shows, the
// system menu, the window's texts and fonts, the version line's layout at the first showing,
// the automatic start and the wizard hand-over.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "app/frmZephyr.h"
#include "app/tests/app_fixture.h"
#include "app/tests/expected_texts.h"
#include "flash/mtk_driver.h"
#include "platform/types.h"
#include "ui/application.h"
#include "ui/frontend.h"
#include "ui/system_menu.h"

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

namespace apptest {
namespace {

// The loops use four fields of an entry: number goes into the package, codePage sets up the
// simulated machine, tag labels the failure trace, and slot indexes the expected-text tables such
// as kLabel1 and kNoFirmware.
const Language kLanguages[] = {kEnglish, kChinese, kJapanese, kOtherLanguage};

// A package of the sample's rules and image with these settings.
Json Settings(const Language& language, int visualStyle, int warning) {
  return Json{{"LANGUAGE", language.number}, {"VISUAL_STYLE", visualStyle}, {"WARNING", warning}};
}

// Every command any drive of the machine received.
std::size_t CommandsReceived(sim::os::SimMachine& machine) {
  // The sizes are unsigned, so a sum of zero means that no drive got a command. The stop tests
  // rely on this to show that the start-up ended before it touched the hardware.
  std::size_t count = 0;
  for (std::size_t i = 0; i < machine.DriveCount(); ++i)
    count += machine.DriveAt(i)->Commands().size();
  return count;
}

// ---- The notice ----

enum class NoticeKind { kNone, kTwoItems, kThreeItems, kChecklist };

// One pair of settings and the notice it must bring. The language is not part of the case, because
// the choice must come out the same in all of them.
struct NoticeCase {
  int visualStyle;
  int warning;
  NoticeKind notice;
};

// Styles 0 and 2 follow the warning level: 1 gives two items, 2 gives three, and other levels give
// nothing. Style 1 shows the checklist at whatever level, 0 included. Styles 3 and 9 stay silent
// even at level 2.
const NoticeCase kNoticeCases[] = {
    {0, 0, NoticeKind::kNone},      {0, 1, NoticeKind::kTwoItems},  {0, 2, NoticeKind::kThreeItems},
    {0, 3, NoticeKind::kNone},      {0, 9, NoticeKind::kNone},      {1, 0, NoticeKind::kChecklist},
    {1, 1, NoticeKind::kChecklist}, {1, 2, NoticeKind::kChecklist}, {1, 5, NoticeKind::kChecklist},
    {2, 0, NoticeKind::kNone},      {2, 1, NoticeKind::kTwoItems},  {2, 2, NoticeKind::kThreeItems},
    {3, 1, NoticeKind::kNone},      {3, 2, NoticeKind::kNone},      {9, 2, NoticeKind::kNone},
};

// Four languages times fifteen cases make sixty complete start-ups, each with its own package,
// machine and form.
TEST(StartupNotice, ChosenByEditionAndWarningWithTheTextsOfEachLanguage) {
  for (const Language& language : kLanguages) {
    for (const NoticeCase& c : kNoticeCases) {
      SCOPED_TRACE(std::string("LANGUAGE ") + language.tag + ", VISUAL_STYLE " +
                   std::to_string(c.visualStyle) + ", WARNING " + std::to_string(c.warning));
      // The package is declared first and filled before Startup is built, because the start-up
      // runs inside that constructor. Being declared first, it is also destroyed last, after the
      // form and the machine that used it.
      PackageScope package;
      package.Apply(Settings(language, c.visualStyle, c.warning));
      auto machine = Machine(NtMachine({Velmora('E', "KM01")}, language.codePage));
      // The script answers by button caption, and the checklist has OK where the other notices
      // have Yes. In the cases without a notice the line is simply not asked for during the
      // start-up.
      Startup<> startup(c.notice == NoticeKind::kChecklist ? "OK\n" : "Yes\n");

      const std::vector<Message> messages = Messages(startup.transcript);
      EXPECT_FALSE(startup.Ended());
      if (c.notice == NoticeKind::kNone) {
        EXPECT_THAT(messages, IsEmpty());
        continue;
      }
      // An ASSERT, because messages[0] below would read past the end of an empty vector. It leaves
      // the whole test, so the cases after a failing one do not run.
      ASSERT_EQ(messages.size(), 1u);
      EXPECT_EQ(messages[0].head, "dialog warning: Warning");
      if (c.notice == NoticeKind::kChecklist) {
        EXPECT_EQ(messages[0].text, Checklist(language.slot));
        EXPECT_EQ(messages[0].buttons, " [OK] (Enter) [Cancel] (Esc)");
      } else {
        EXPECT_EQ(messages[0].text,
                  Notice(language.slot, kModelName, c.notice == NoticeKind::kThreeItems));
        EXPECT_EQ(messages[0].buttons, " [Yes] (Enter) [No] (Esc)");
      }
    }
  }
}

// The model name in the notice is the package's, whatever it is.
TEST(StartupNotice, NamesThePackagesModel) {
  PackageScope package;
  package.Apply(Json{{"WARNING", 1}, {"modelName", "ACME RW-9"}});
  auto machine = Machine(NtMachine({Velmora('E', "KM01")}));
  Startup<> startup("Yes\n");
  const std::vector<Message> messages = Messages(startup.transcript);
  ASSERT_EQ(messages.size(), 1u);
  // The package sets no LANGUAGE and the expected text is that of slot 0. The false stands for the
  // two-item form, which WARNING 1 selects.
  EXPECT_EQ(messages[0].text, Notice(0, "ACME RW-9", false));
}

// ---- The system menu ----

struct MenuCase {
  // The name only labels the trace. The answer is the line typed at the notice, either a button
  // caption or the key command ":esc", and declined tells whether that answer must end the
  // start-up.
  const char* name;
  int visualStyle;
  int warning;
  const char* answer;
  bool declined;
};

// Both ways of refusing are covered, the second button and Esc, and so are both kinds of notice.
// The last case has no question at all, and its menu must still be cut down as after a Yes.
const MenuCase kMenuCases[] = {
    {"notice answered Yes", 0, 1, "Yes", false},
    {"notice answered No", 0, 2, "No", true},
    {"notice closed with Esc", 0, 1, ":esc", true},
    {"checklist answered OK", 1, 0, "OK", false},
    {"checklist answered Cancel", 1, 2, "Cancel", true},
    {"wizard edition's notice answered No", 2, 1, "No", true},
    {"no notice", 0, 0, "", false},
};

TEST(StartupSystemMenu, LosesSeparatorAndCloseOnlyWhenTheStartGoesOn) {
  for (const MenuCase& c : kMenuCases) {
    SCOPED_TRACE(c.name);
    PackageScope package;
    package.Apply(Settings(kEnglish, c.visualStyle, c.warning));
    auto machine = Machine(NtMachine({Velmora('E', "KM01")}));
    Startup<> startup(std::string(c.answer) + "\n");
    // The form must exist after a declined start too, since its menu is what the rest of the case
    // inspects.
    ASSERT_NE(startup.form, nullptr);
    EXPECT_EQ(startup.Ended(), c.declined);

    // Commands are collected in menu order so that ElementsAre can check both content and order. A
    // separator has command 0, which is the 0u in the longer list below.
    std::vector<std::uint32_t> commands;
    for (const ui::SystemMenu::Item& item : startup.form->Menu().Items()) {
      commands.push_back(item.command);
    }
    if (c.declined) {
      // Untouched: the standard entries, the separator and Close included.
      EXPECT_THAT(commands, ElementsAre(ui::kScRestore, ui::kScMove, ui::kScSize, ui::kScMinimize,
                                        ui::kScMaximize, 0u, ui::kScClose));
      EXPECT_TRUE(startup.form->CanCloseFromFrame());
      // The window never shows.
      EXPECT_THAT(startup.Run(), Not(HasSubstr("== form ZephyrMain")));
    } else {
      EXPECT_THAT(commands, ElementsAre(ui::kScRestore, ui::kScMove, ui::kScSize, ui::kScMinimize,
                                        ui::kScMaximize));
      // The frame's own close must go together with the menu's Close entry; leaving either one
      // would still let the user close the window.
      EXPECT_FALSE(startup.form->CanCloseFromFrame());
      // The user cannot close the window from its frame: the program ends only when the
      // terminal runs out of answers.
      const std::string shown = startup.Run();
      EXPECT_THAT(shown, HasSubstr("== form ZephyrMain"));
      EXPECT_THAT(shown,
                  HasSubstr("> (end of input: the window cannot be closed; the program ends)"));
    }
  }
}

// ---- The main window's texts and fonts ----

struct FontWanted {
  // The font a control must have. Either height or size is non-zero in a row, never both, and the
  // non-zero one decides which measure is compared.
  const char* name;
  int height;  // pixel height as designed (negative), or 0 when a point size is given
  int size;    // points, or 0
  std::uint32_t style;
  std::uint8_t charset;
  ui::Color color;
};

::testing::AssertionResult FontIs(const ui::Control& control, const FontWanted& want) {
  const ui::Font& f = control.Font();
  // A row such as {"MS Gothic", 0, 8, ...} is checked by Size() being 8 and its height is ignored,
  // while {"Arial", -11, 0, ...} is checked by Height() being -11 and its point size is ignored.
  const bool sized = want.size != 0 ? f.Size() == want.size : f.Height() == want.height;
  if (f.Name() == want.name && sized && f.Style() == want.style && f.Charset() == want.charset &&
      f.Color() == want.color) {
    return ::testing::AssertionSuccess();
  }
  // The charset is widened to int because a uint8_t would be streamed as a character. The first
  // std::dec is needed because std::hex stays in force, and the wanted height, size and style
  // would otherwise come out in hexadecimal.
  return ::testing::AssertionFailure()
         << control.Name() << " font is " << f.Name() << " height " << f.Height() << " ("
         << f.Size() << " pt), style " << f.Style() << ", charset " << int{f.Charset()}
         << ", colour " << std::hex << f.Color() << std::dec << "; wanted " << want.name
         << " height " << want.height << " size " << want.size << ", style " << want.style
         << ", charset " << int{want.charset} << ", colour " << std::hex << want.color;
}

TEST(MainWindow, TextsAndFontsOfEachLanguage) {
  for (const Language& language : kLanguages) {
    SCOPED_TRACE(std::string("LANGUAGE ") + language.tag);
    PackageScope package;
    package.Apply(Settings(language, 0, 0));
    auto machine = Machine(NtMachine({Velmora('E', "KM01")}, language.codePage));
    // An empty script is enough here: style 0 with warning 0 brings no notice, and the drive
    // matches, so nothing waits for an answer.
    Startup<> startup("");
    TZephyrMain& w = *startup.form;
    const int s = language.slot;

    // The title is one fixed text for all languages; only the captions below it are translated.
    EXPECT_EQ(w.Caption(), "Flash Program for VELMORA DVDRW ZQX-7410BX");
    // Captions are compared after Bytes has converted the table text for the language. The
    // terminal lines at the end of this test are compared with the table text as it stands.
    EXPECT_EQ(w.Label1->Caption(), Bytes(language, kLabel1[s]));
    EXPECT_EQ(w.lblTo->Caption(), Bytes(language, kTo[s]));
    EXPECT_EQ(w.cmdUpdate->Caption(), Bytes(language, kUpdate[s]));
    EXPECT_EQ(w.cmdClose->Caption(), Bytes(language, kClose[s]));
    // The status area at rest.
    EXPECT_EQ(w.lblMsg->Caption(), "");
    EXPECT_EQ(w.lblPercent->Caption(), "0 %");
    EXPECT_EQ(w.pbar->Position(), 0);
    // The version line of the selected, qualifying drive.
    EXPECT_EQ(w.lblUpdateMsg->Caption(), Bytes(language, kWillBeUpdated[s]));
    // The old version is the revision given to the simulated drive, and the new one is that of the
    // package's image. Two different values make a swap of the labels visible.
    EXPECT_EQ(w.lblOldFW->Caption(), "KM01");
    EXPECT_EQ(w.lblNewFW->Caption(), "KM0M");

    const ui::Color black = ui::kClBlack;
    const ui::Color navy = ui::kClNavy;
    const ui::Color text = ui::kClWindowText;
    // Slot 2 is the only one with its own fonts. Its message label and buttons also lose the bold
    // style, and its buttons are given in points instead of pixels.
    if (s == 2) {
      const std::uint8_t sj = ui::kShiftJisCharset;
      EXPECT_TRUE(FontIs(*w.Label1, {"MS Gothic", -11, 0, 0, sj, black}));
      EXPECT_TRUE(FontIs(*w.lblUpdateMsg, {"MS Gothic", -11, 0, 0, sj, black}));
      EXPECT_TRUE(FontIs(*w.lblTo, {"MS Gothic", -11, 0, 0, sj, black}));
      EXPECT_TRUE(FontIs(*w.lblMsg, {"MS Gothic", -11, 0, 0, sj, navy}));
      EXPECT_TRUE(FontIs(*w.cmdUpdate, {"MS Gothic", 0, 8, 0, sj, text}));
      EXPECT_TRUE(FontIs(*w.cmdClose, {"MS Gothic", 0, 8, 0, sj, text}));
    } else {
      const std::uint8_t d = ui::kDefaultCharset;
      EXPECT_TRUE(FontIs(*w.Label1, {"Arial", -11, 0, 0, d, black}));
      EXPECT_TRUE(FontIs(*w.lblUpdateMsg, {"Arial", -11, 0, 0, d, black}));
      EXPECT_TRUE(FontIs(*w.lblTo, {"Arial", -11, 0, 0, d, black}));
      EXPECT_TRUE(FontIs(*w.lblMsg, {"Tahoma", -11, 0, ui::kFsBold, d, navy}));
      EXPECT_TRUE(FontIs(*w.cmdUpdate, {"Tahoma", -11, 0, ui::kFsBold, d, text}));
      EXPECT_TRUE(FontIs(*w.cmdClose, {"Tahoma", -11, 0, ui::kFsBold, d, text}));
    }
    // The versions and the percentage keep their design fonts in every language.
    for (const ui::Control* c :
         {static_cast<ui::Control*>(w.lblOldFW), static_cast<ui::Control*>(w.lblNewFW),
          static_cast<ui::Control*>(w.lblPercent)}) {
      EXPECT_TRUE(FontIs(*c, {"Tahoma", -11, 0, ui::kFsBold, ui::kDefaultCharset, navy}));
    }
    EXPECT_TRUE(FontIs(*w.cboDrives, {"Courier New", -13, 0, 0, ui::kDefaultCharset, text}));

    // What the user reads in the terminal.
    const std::vector<std::string> lines = MainWindowLines(startup.Run());
    // Guards lines[0]. Only the title is tied to a position; the other lines are looked for with
    // Contains, so the order in which the controls are printed is left free.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "== form ZephyrMain: Flash Program for VELMORA DVDRW ZQX-7410BX");
    EXPECT_THAT(lines, ::testing::Contains(std::string("   Label1: ") + kLabel1[s]));
    EXPECT_THAT(lines, ::testing::Contains(std::string("   lblUpdateMsg: ") + kWillBeUpdated[s]));
    EXPECT_THAT(lines, ::testing::Contains(std::string("   lblTo: ") + kTo[s]));
    EXPECT_THAT(lines, ::testing::Contains(std::string("   cmdUpdate: [") + kUpdate[s] + "]"));
    EXPECT_THAT(lines, ::testing::Contains(std::string("   cmdClose: [") + kClose[s] + "]"));
  }
}

// ---- Stops ----

TEST(StartupStops, NoFirmwareStopsBeforeAnyDriveIsTouched) {
  // The administrator flag is varied because a start-up that tested the rights first would show
  // the access-denied box, not this message, for the second user.
  for (const Language& language : kLanguages) {
    // An administrator's machine, whose drives would answer; and a user without
    // administrator rights, whose rights are not even looked at.
    for (bool administrator : {true, false}) {
      SCOPED_TRACE(std::string("LANGUAGE ") + language.tag +
                   (administrator ? ", administrator" : ", no administrator"));
      PackageScope package;
      package.Apply(Json{{"LANGUAGE", language.number}, {"images", Json::array()}});
      auto machine = Machine(NtMachine({Velmora('E', "KM01")}, language.codePage, administrator));
      Startup<> startup("OK\n");

      EXPECT_TRUE(startup.Ended());
      const std::vector<Message> messages = Messages(startup.transcript);
      ASSERT_EQ(messages.size(), 1u);
      EXPECT_EQ(messages[0].head, "dialog error: Error");
      EXPECT_EQ(messages[0].text, kNoFirmware[language.slot]);
      // The single button answers to both keys, so Esc is printed after Enter without a button of
      // its own.
      EXPECT_EQ(messages[0].buttons, " [OK] (Enter) (Esc)");
      // A null first entry shows that discovery had not begun. The command count below covers the
      // drives themselves, in case something else had reached them.
      EXPECT_EQ(startup.form->driveObjects[0], nullptr);
      EXPECT_EQ(CommandsReceived(machine->machine()), 0u);
      EXPECT_THAT(startup.Run(), Not(HasSubstr("== form ZephyrMain")));
    }
  }
}

// An image entry that reaches past the image space would have the run copy bytes that are not
// the image: the package is refused before any drive is touched.
TEST(StartupStops, ImageOutsideTheImageSpaceStopsBeforeAnyDriveIsTouched) {
  // The image number counts from 1, as the message prints it, so the entry arrays are indexed with
  // image - 1.
  struct Case {
    int howManyBin;
    int image;  // the entry made invalid
    // Both digit strings must be exactly ten characters long, since the memcpy calls below take
    // ten bytes. The terminating null is not copied, so whatever follows the value in the entry
    // stays as it was.
    const char* startDigits;
    const char* sizeDigits;
  };
  // The second row starts at 0, so only its length can be at fault: 2097153 is one more than the
  // 2097152 bytes of the space. The third row has two images in use and spoils the second, which
  // shows that the check goes on past the first entry.
  const Case cases[] = {
      {1, 1, "0002000000", "0001048576"},  // ends 1 MiB past the space
      {1, 1, "0000000000", "0002097153"},  // one byte too long
      {2, 2, "-000000001", "0000065536"},  // negative start
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("image " + std::to_string(c.image) + " start " + c.startDigits + " size " +
                 c.sizeDigits);
    PackageScope package;
    package.Apply(Json{{"WARNING", 0},
                       {"HOW_MANY_BIN", c.howManyBin},
                       {"images", Json::array({Image("KM0M"), Image("KM0N")})}});
    // The package tool refuses such entries; a damaged or hand-made package may still have
    // them.
    std::memcpy(zephyr_package_block.binStartEntries[c.image - 1] + kBinStartValueOffset,
                c.startDigits, 10);
    // Both values are overwritten after Apply and before Startup. Done earlier they would be lost
    // when Apply fills the block, and done later the start-up would have read the valid ones.
    std::memcpy(zephyr_package_block.binSizeEntries[c.image - 1] + kBinSizeValueOffset,
                c.sizeDigits, 10);
    auto machine = Machine(NtMachine({Velmora('E', "KM01")}));
    Startup<> startup("OK\n");

    EXPECT_TRUE(startup.Ended());
    const std::vector<Message> messages = Messages(startup.transcript);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].head, "dialog error: Error");
    EXPECT_EQ(messages[0].text,
              "Invalid F/W image " + std::to_string(c.image) + " in executable !");
    EXPECT_EQ(startup.form->driveObjects[0], nullptr);
    EXPECT_EQ(CommandsReceived(machine->machine()), 0u);
  }
}

// A port-I/O package on a machine whose driver never opens (its setup library lacks an entry
// point): the engine tries five times, the list stays empty and the start-up ends with the
// no-match message; no drive command is sent.
TEST(StartupStops, PortDriverThatNeverOpensListsNoDrive) {
  for (const Language& language : kLanguages) {
    SCOPED_TRACE(std::string("LANGUAGE ") + language.tag);
    PackageScope package;
    package.Apply(Json{{"LANGUAGE", language.number}, {"USE_MTKFLASH", 1}});
    Json description = NtMachine({Velmora('E', "KM01")}, language.codePage);
    description["setupApi"] = {{"missing", {"SetupDiCallClassInstaller"}}};
    auto machine = Machine(description);
    // The time is taken from the machine's clock before Startup is built, because all five
    // attempts happen inside its constructor.
    const std::int64_t start = (*machine)->machineClock().Nanos();
    Startup<> startup("OK\n");

    EXPECT_TRUE(startup.Ended());
    EXPECT_EQ(startup.form->driveObjects[0], nullptr);
    // The driver object must be there even though it never opened, as the next checks read its
    // handle, drive count and error through it.
    ASSERT_NE(startup.form->mtkDriver, nullptr);
    EXPECT_EQ(startup.form->mtkDriver->driver, platform::kInvalidHandle);
    EXPECT_EQ(startup.form->mtkDriver->DriveCount(), 0);
    EXPECT_NE(startup.form->mtkDriver->lastError, 0u);
    // Five attempts have four gaps, and 4 times 1,000,000,000 ns is the limit used. It is a lower
    // bound, so time spent in the attempts themselves does not fail the test.
    EXPECT_GE((*machine)->machineClock().Nanos() - start, 4'000'000'000LL)
        << "four pauses of a second between the five attempts";
    EXPECT_EQ(startup.form->driveListText, "");
    const std::vector<Message> messages = Messages(startup.transcript);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].head, "dialog error: Error");
    // The last argument is the list of drives found, empty here, so the message must be complete
    // without a single drive in it.
    EXPECT_EQ(messages[0].text, NoMatch(language.slot, 0, kModelName, ""));
    EXPECT_EQ(CommandsReceived(machine->machine()), 0u);
  }
}

// Device files that refuse to open for writing with one error code.
class RefusingDevices : public platform::Devices {
 public:
  // The wrapped object is kept by reference and must outlive this one. With the error as a
  // parameter, one class serves both the access-denied and the other refusal.
  RefusingDevices(platform::Devices& inner, std::uint32_t error) : inner_(inner), error_(error) {}
  platform::Handle CreateFile(const char* path, std::uint32_t access, std::uint32_t share,
                              std::uint32_t disposition, std::uint32_t flags) override {
    // Only opens that ask for write access are refused. Read-only opens still reach the inner
    // devices, so the machine otherwise behaves as described.
    if ((access & platform::kGenericWrite) != 0) {
      // Failure is reported the way CreateFile does it, by an invalid handle with the code left as
      // the last error, which is where the engine's lastError gets its 5 or 32.
      platform::SetLastError(error_);
      return platform::kInvalidHandle;
    }
    return inner_.CreateFile(path, access, share, disposition, flags);
  }
  bool DeviceIoControl(platform::Handle device, std::uint32_t code, void* in, std::uint32_t inSize,
                       void* out, std::uint32_t outSize, std::uint32_t* returned) override {
    return inner_.DeviceIoControl(device, code, in, inSize, out, outSize, returned);
  }
  bool CloseHandle(platform::Handle device) override { return inner_.CloseHandle(device); }

 private:
  platform::Devices& inner_;
  std::uint32_t error_;
};

// A machine, an optional refusal laid over it, and the two results to check: the error the engine
// keeps and whether the access-denied box appears.
struct AccessCase {
  const char* name;
  Json machine;
  std::uint32_t refuseWith;   // 0: the machine's own device files
  std::uint32_t engineError;  // the engine's lastError after discovery
  bool denied;
};

TEST(StartupStops, AccessDeniedWithoutAdministratorOrOnError5) {
  // The last argument makes the user no administrator, which on NT is enough to be denied. On the
  // 9x family the same user must get through, so the case proves that the rights test depends on
  // the system.
  Json nineX = NtMachine({Velmora('D', "KM01", 0, 1)}, 1252, false);
  nineX["os"]["family"] = "9x";
  nineX["aspi"] = Json{{"present", true}};
  // The first case is denied by rights alone, as there is no drive to refuse. The third is denied
  // by error 5 alone, as the user is an administrator. The fourth shows that a refusal with
  // another code, 32, does not count as denied.
  const AccessCase cases[] = {
      {"NT, no administrator, no drive: the engine reports nothing", NtMachine({}, 1252, false), 0,
       0, true},
      {"NT, no administrator, the drive refuses with 5",
       NtMachine({Velmora('E', "KM01")}, 1252, false), 0, 5, true},
      {"NT administrator, the drive refuses with 5", NtMachine({Velmora('E', "KM01")}), 5, 5, true},
      {"NT administrator, the drive refuses with 32", NtMachine({Velmora('E', "KM01")}), 32, 32,
       false},
      {"9x, no administrator test", nineX, 0, 0, false},
  };
  for (const AccessCase& c : cases) {
    SCOPED_TRACE(c.name);
    PackageScope package;
    package.Apply(Settings(kEnglish, 0, 0));
    auto machine = Machine(c.machine);
    WrappedMachine wrapped(machine->machine());
    RefusingDevices refusing(machine->machine().devices(), c.refuseWith);
    // With 0 the refusing devices exist but are not put in place, and the wrapper keeps the
    // machine's own device files.
    if (c.refuseWith != 0) wrapped.devicesOverride = &refusing;
    // Installed after the wrapper is set up and before Startup, so that the start-up sees the
    // wrapped devices. Destruction runs in reverse: the form goes first, then this installation,
    // then the objects it points to.
    platform::testing::ScopedMachine installed(&wrapped);
    Startup<> startup("OK\n");

    // Unlike the stops for a missing or invalid image, this one comes after discovery, so an
    // engine exists and its error can be read even when access is denied.
    ASSERT_NE(startup.form->driveObjects[0], nullptr);
    EXPECT_EQ(startup.form->driveObjects[0]->lastError, c.engineError);
    const std::vector<Message> messages = Messages(startup.transcript);
    // The empty test comes first so that messages[0] is not read from an empty vector. A case that
    // is not denied may still show some other message, so only this particular box is ruled out
    // there.
    const bool deniedShown = !messages.empty() && messages[0].text == kAccessDenied[0] &&
                             messages[0].head == "box error: Error ..." &&
                             messages[0].buttons == " [OK] (Enter) (Esc)";
    EXPECT_EQ(deniedShown, c.denied) << startup.transcript;
    if (c.denied) {
      EXPECT_EQ(messages.size(), 1u);
      EXPECT_TRUE(startup.Ended());
      EXPECT_EQ(startup.form->cboDrives->Items().Count(), 0);
    }
  }
}

TEST(StartupStops, AccessDeniedTextOfEachLanguage) {
  for (const Language& language : kLanguages) {
    SCOPED_TRACE(std::string("LANGUAGE ") + language.tag);
    PackageScope package;
    package.Apply(Settings(language, 0, 1));
    auto machine = Machine(NtMachine({Velmora('E', "KM01")}, language.codePage, false));
    Startup<> startup("OK\n");
    EXPECT_TRUE(startup.Ended());
    const std::vector<Message> messages = Messages(startup.transcript);
    // WARNING is 1, which would bring a notice on a start that goes on. A single message therefore
    // also shows that the denial comes before the notice.
    ASSERT_EQ(messages.size(), 1u);
    // This box has a caption for each language, whereas the other stops keep the fixed "Error".
    EXPECT_EQ(messages[0].head, std::string("box error: ") + kErrorCaption[language.slot]);
    EXPECT_EQ(messages[0].text, kAccessDenied[language.slot]);
  }
}

TEST(StartupStops, NoMatchMessageByEditionWithTheDrivesFound) {
  // Drives are listed by address, not in the order the machine is described: Norvanta is given
  // first but stands second. The columns are fixed, so "NORVANTA" fills its eight characters and
  // runs into the product, and "NV-1652" is followed by one space of padding and one separator.
  const std::string list =
      " 0-0-0-0 D:VELMORA DVDRW ZQX-7410BX KM0N\n"
      " 1-0-1-0 F:NORVANTADVD-ROM NV-1652  2.10\n";
  for (const Language& language : kLanguages) {
    // At warning 2, styles 0, 1 and 2 would each show a notice if a drive matched. Having only one
    // message proves that the match is decided first.
    for (int visualStyle : {0, 1, 2, 3}) {
      SCOPED_TRACE(std::string("LANGUAGE ") + language.tag + ", VISUAL_STYLE " +
                   std::to_string(visualStyle));
      PackageScope package;
      package.Apply(Settings(language, visualStyle, 2));
      auto machine =
          Machine(NtMachine({Norvanta('F', 1, 1), Velmora('D', "KM0N", 0, 0)}, language.codePage));
      Startup<> startup("OK\n");

      EXPECT_TRUE(startup.Ended());
      EXPECT_EQ(startup.form->driveListText, list);
      const std::vector<Message> messages = Messages(startup.transcript);
      ASSERT_EQ(messages.size(), 1u) << "no notice before the no-match message";
      EXPECT_EQ(messages[0].head, "dialog error: Error");
      EXPECT_EQ(messages[0].text, NoMatch(language.slot, visualStyle, kModelName, list));
      EXPECT_EQ(messages[0].buttons, " [OK] (Enter) (Esc)");
      // The menu stays as it was.
      EXPECT_TRUE(startup.form->Menu().HasCommand(ui::kScClose));
    }
  }
}

// ---- The first showing ----

TEST(FormShow, VersionLineFollowsTheMeasuredSentence) {
  for (const Language& language : kLanguages) {
    SCOPED_TRACE(std::string("LANGUAGE ") + language.tag);
    PackageScope package;
    package.Apply(Settings(language, 0, 0));
    auto machine = Machine(NtMachine({Velmora('E', "KM01")}, language.codePage));
    Startup<> startup("");
    TZephyrMain& w = *startup.form;
    // Before the showing the versions are where the form was designed.
    EXPECT_EQ(w.lblOldFW->Left(), 187);
    // These design positions are checked so that the test can tell a real move at the showing from
    // labels that were placed earlier.
    EXPECT_EQ(w.lblTo->Left(), 230);
    EXPECT_EQ(w.lblNewFW->Left(), 252);

    // Show is called directly instead of Run, so no terminal input is needed and the labels can be
    // measured as soon as the layout is done.
    w.Show();

    // Each label is as wide as the front-end measures its text.
    for (const ui::Label* label : {w.lblUpdateMsg, w.lblOldFW, w.lblTo, w.lblNewFW}) {
      const ui::TextExtent extent = ui::MeasureText(label->Font(), label->DisplayText(), 0);
      EXPECT_EQ(label->Width(), extent.width) << label->Name();
      EXPECT_EQ(label->Height(), extent.height) << label->Name();
    }
    // The labels form a chain with gaps of 10, starting from the left edge at 11. With widths of
    // 100, 30 and 12 for the sentence, old version and middle word, the sentence ends at 111 and
    // the other three labels start at 121, 161 and 183.
    const int sentenceEnd = 11 + w.lblUpdateMsg->Width();
    EXPECT_EQ(w.lblUpdateMsg->Left(), 11);
    EXPECT_EQ(w.lblOldFW->Left(), sentenceEnd + 10);
    EXPECT_EQ(w.lblTo->Left(), sentenceEnd + 10 + w.lblOldFW->Width() + 10);
    EXPECT_EQ(w.lblNewFW->Left(),
              sentenceEnd + 10 + w.lblOldFW->Width() + 10 + w.lblTo->Width() + 10);
    // Centred on the sentence's middle line, halves rounded toward zero.
    const int middle = 56 + w.lblUpdateMsg->Height() / 2;
    // The two halves are rounded separately. For a sentence 13 high and a label 16 high, the
    // middle is 56 + 6 = 62 and the top 62 - 8 = 54; halving the difference of the heights at once
    // would give 55.
    EXPECT_EQ(w.lblOldFW->Top(), middle - w.lblOldFW->Height() / 2);
    EXPECT_EQ(w.lblTo->Top(), middle - w.lblTo->Height() / 2);
    EXPECT_EQ(w.lblNewFW->Top(), middle - w.lblNewFW->Height() / 2);
  }
}

// In automatic mode the update run starts as the window first shows, before the user does
// anything: here it asks about the drive that already has the package's firmware.
TEST(FormShow, AutomaticModeStartsTheRunAtTheFirstShowing) {
  // The second pass, with the mode off, is the control: the same drive and script must then bring
  // no question.
  for (int automode : {1, 0}) {
    SCOPED_TRACE("AUTOMODE " + std::to_string(automode));
    PackageScope package;
    package.Apply(Json{{"WARNING", 0}, {"AUTOMODE", automode}});
    auto machine = Machine(NtMachine({Velmora('E', "KM0M")}));
    // The "No" is meant for the run's question about the drive that is already up to date, so the
    // run does not go on to write it.
    Startup<> startup("No\n");
    ASSERT_FALSE(startup.Ended());
    const std::string shown = startup.Run();

    // Places in the transcript stand for order in time. The newline before "> " limits the last
    // search to the start of a line, where the terminal shows an answer.
    const std::size_t window = shown.find("== form ZephyrMain");
    const std::size_t question = shown.find("== modal ShowMsg");
    const std::size_t firstAnswer = shown.find("\n> ");
    ASSERT_NE(window, std::string::npos) << shown;
    ASSERT_NE(firstAnswer, std::string::npos) << shown;
    if (automode == 0) {
      EXPECT_EQ(question, std::string::npos) << shown;
      continue;
    }
    // The search result must be checked before the comparisons: npos is the largest value, so the
    // first comparison would pass with no question at all.
    ASSERT_NE(question, std::string::npos) << shown;
    EXPECT_LT(window, question);
    EXPECT_LT(question, firstAnswer);
  }
}

// A window that records the wizard hand-over instead of showing the wizard.
class WizardProbe : public TZephyrMain {
 public:
  using TZephyrMain::TZephyrMain;
  // Static, so that the test can read and reset the records through the class while Startup
  // creates the form itself. They outlive each form, hence the reset at the top of every case.
  static int handOvers;
  static bool visibleAtHandOver;

 protected:
  void ShowWizard() override {
    ++handOvers;
    // Visibility has to be read at the moment of the call, since afterwards the test could no
    // longer tell whether the window was hidden before or after the hand-over.
    visibleAtHandOver = Visible();
    // No wizard opens here that could end the program, so the probe ends the application itself
    // and lets Run return.
    ui::App().Terminate();
  }
};
int WizardProbe::handOvers = 0;
// Starts as true, the wrong answer, so the check for a hidden window passes only if the hand-over
// really recorded it.
bool WizardProbe::visibleAtHandOver = true;

TEST(FormPaint, WizardEditionHandsOverAtTheFirstPaint) {
  struct Case {
    int visualStyle;
    int handOvers;
  };
  // Only style 2 may hand over. Style 1 shows its checklist even at warning 0, and the scripted
  // "OK" is there to get past it; the other three start without a question.
  for (const Case c : {Case{2, 1}, Case{0, 0}, Case{1, 0}, Case{3, 0}}) {
    SCOPED_TRACE("VISUAL_STYLE " + std::to_string(c.visualStyle));
    WizardProbe::handOvers = 0;
    WizardProbe::visibleAtHandOver = true;
    PackageScope package;
    package.Apply(Settings(kEnglish, c.visualStyle, 0));
    auto machine = Machine(NtMachine({Velmora('E', "KM01")}));
    Startup<WizardProbe> startup("OK\n");
    const std::string shown = startup.Run();
    // A count, not a flag, so that a second hand-over on a later paint would fail as well as a
    // missing one.
    EXPECT_EQ(WizardProbe::handOvers, c.handOvers);
    if (c.handOvers > 0) {
      // The main window hides itself first.
      EXPECT_FALSE(WizardProbe::visibleAtHandOver);
      EXPECT_THAT(shown, HasSubstr("== hidden ZephyrMain"));
    }
  }
}

}  // namespace
}  // namespace apptest
