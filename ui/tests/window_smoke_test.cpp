// The window front-end under Xvfb: a form with every kind of control, in English, Traditional
// Chinese and Japanese, is shown and captured; the pictures must exist and hold a drawn form.
// Skipped when Xvfb is not installed.
#include <fontconfig/fontconfig.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/testing/fake_machine.h"
#include "ui/codepage.h"
#include "ui/frontend.h"
#include "ui/png.h"
#include "ui/screenshot.h"
#include "ui/ui.h"
#include "ui/window/window_frontend.h"

namespace ui {
namespace {

// Runs the window front-end against an Xvfb server that is started once for the whole suite and
// stopped after it. Before each test the environment is pointed at that server and App() is reset
// and initialized again, so tests share the server but not the application's state. Forms are
// shown, given some turns of the message loop, saved as PNG files and read back, and the pixels
// are then judged by size, ink and number of colours. Further tests ask fontconfig whether the
// chosen family has the needed glyphs, answer a dialog through posted tasks and compare label
// widths.
std::string FindProgram(const char* name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  // For "/usr/bin:/bin" the first piece ends at 8, so the second starts at 9 and has no colon
  // after it.
  while (start <= dirs.size()) {
    const std::size_t end = dirs.find(':', start);
    const std::string candidate =
        dirs.substr(start, end == std::string::npos ? std::string::npos : end - start) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    // The last piece must leave the loop here, because npos + 1 wraps to 0 and would start the
    // search over.
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return {};
}

class WindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const std::string xvfb = FindProgram("Xvfb");
    if (xvfb.empty()) return;
    // The process id spreads the first number over 90 to 139, so test programs running side by
    // side tend to try different displays. Process 1234 starts at 90 + 34 = 124. The loop ends
    // once a server is up or at 200.
    for (int display = 90 + getpid() % 50; display < 200 && server_ <= 0; ++display) {
      const std::string socket = "/tmp/.X11-unix/X" + std::to_string(display);
      const std::string lock = "/tmp/.X" + std::to_string(display) + "-lock";
      // A socket or a lock file means that another server has, or had, this number, so the next
      // one is tried.
      if (::access(socket.c_str(), F_OK) == 0 || ::access(lock.c_str(), F_OK) == 0) continue;
      const pid_t pid = fork();
      if (pid == 0) {
        const std::string name = std::string(":").append(std::to_string(display));
        execl(xvfb.c_str(), "Xvfb", name.c_str(), "-screen", "0", "1280x1024x24", "-nolisten",
              "tcp", static_cast<char*>(nullptr));
        // Reached only if execl failed. _exit leaves without running the exit handlers and stream
        // buffers that the child copied from the test program.
        _exit(127);
      }
      // The server is ready for clients when its socket appears. The wait is limited to 100 times
      // 50 ms, about 5 seconds.
      for (int i = 0; i < 100 && ::access(socket.c_str(), F_OK) != 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      if (::access(socket.c_str(), F_OK) == 0) {
        server_ = pid;
        display_ = std::string(":").append(std::to_string(display));
      } else {
        // No socket in time: the child is ended and reaped before the next number is tried, so no
        // stray process is left.
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
      }
    }
  }

  static void TearDownTestSuite() {
    // The application is reset while the server still runs, so its windows do not outlive the
    // display they are on.
    App().Reset();
    if (server_ > 0) {
      kill(server_, SIGTERM);
      waitpid(server_, nullptr, 0);
      server_ = 0;
    }
  }

  void SetUp() override {
    // SetUpTestSuite returns quietly when the program is missing, so the skip is decided here. A
    // server that is installed but did not start is a failure instead.
    if (FindProgram("Xvfb").empty()) GTEST_SKIP() << "Xvfb is not installed";
    ASSERT_GT(server_, 0) << "Xvfb did not start";
    // The variables must be set before Initialize below, and the assertion on Name() confirms that
    // the window front-end was the one chosen.
    setenv("DISPLAY", display_.c_str(), 1);
    setenv("ZEPHYR_UI", "window", 1);
    const char* build = std::getenv("ZEPHYR_BUILD_DIR");
    shots_ = std::string(build != nullptr ? build : "/tmp") + "/ui-screenshots";
    ::mkdir(shots_.c_str(), 0755);
    setenv("ZEPHYR_SCREENSHOTS", shots_.c_str(), 1);
    App().Reset();
    char arg0[] = "zephyr";
    char* argv[] = {arg0, nullptr};
    App().Initialize(1, argv);
    ASSERT_NE(App().frontEnd(), nullptr);
    ASSERT_STREQ(App().frontEnd()->Name(), "window");
  }

  void TearDown() override { App().Reset(); }

  // Runs the loop until the screen shows what the program did.
  static void Settle() {
    // The number of rounds is fixed, so this returns whether or not messages keep arriving.
    for (int i = 0; i < 20; ++i) {
      App().ProcessMessages();
      App().WaitMessage(10'000'000);
    }
  }

  // Static because the server is shared by tests that each get their own fixture object. Zero
  // means that no server is running, which the start loop, SetUp and the teardown all test.
  static pid_t server_;
  static std::string display_;
  std::string shots_;
  // Must be declared before scoped_, which takes its address. Members are destroyed in reverse
  // order, so scoped_ goes while the machine still exists.
  platform::testing::FakeMachine machine_;
  platform::testing::ScopedMachine scoped_{&machine_};
};

pid_t WindowTest::server_ = 0;
std::string WindowTest::display_;

// One row of test data. The captions are raw bytes in the code page that belongs to charset, and
// utf8 repeats the label for the glyph test, so the two have to be changed together.
struct Language {
  const char* name;
  std::uint8_t charset;
  const char* fontName;
  const char* label;  // in the language's code page
  const char* button;
  const char* item;
  const char* utf8;  // the label as UTF-8
};

// "請選擇您要更新的光碟機" and "確定" in Big5; "対象ドライブを選択して下さい。" and "はい" in
// Shift-JIS.
const Language kLanguages[] = {
    {"english", kAnsiCharset, "Tahoma", "Please select target drive", "&Yes", "E: VELMORA KM01",
     "Please select target drive"},
    {"chinese", kChineseBig5Charset, "Tahoma",
     "\xBD\xD0\xBF\xEF\xBE\xDC\xB1\x7A\xAD\x6E\xA7\xF3\xB7\x73\xAA\xBA\xA5\xFA\xBA\xD0\xBE\xF7",
     "\xBD\x54\xA9\x77", "E: VELMORA KM01", "請選擇您要更新的光碟機"},
    {"japanese", kShiftJisCharset, "MS Gothic",
     "\x91\xCE\x8F\xDB\x83\x68\x83\x89\x83\x43\x83\x75\x82\xF0\x91\x49\x91\xF0\x82\xB5\x82\xC4"
     "\x89\xBA\x82\xB3\x82\xA2\x81\x42",
     "\x82\xCD\x82\xA2", "E: VELMORA KM01", "対象ドライブを選択して下さい。"},
};

// A form with every kind of control.
Form* MakeEveryControlForm(const Language& language) {
  // The form's name is also the file name of the automatic picture, so the test later looks for
  // files such as Every_english.png.
  auto* form = new Form(&App(), std::string("Every_") + language.name);
  form->SetCaption("Zephyr");
  form->SetBorderStyle(BorderStyle::kSingle);
  form->SetBorderIcons(kBiSystemMenu);
  form->SetClientSize(466, 300);
  auto setFont = [&](Control* c, bool bold) {
    c->Font().SetName(language.fontName);
    c->Font().SetHeight(-12);
    c->Font().SetCharset(language.charset);
    c->Font().SetStyle(bold ? kFsBold : 0);
  };
  auto* heading = new Label(form, "Label1");
  setFont(heading, false);
  heading->SetBounds(12, 4, 128, 14);
  heading->SetCaption(language.label);
  auto* list = new ComboBox(form, "cboDrives");
  list->Font().SetName("Courier New");
  list->Font().SetHeight(-13);
  list->SetBounds(8, 24, 353, 24);
  list->Items().Add(language.item);
  list->Items().Add("F: OTHER/DRIVE & | XY12");
  list->SetItemIndex(0);
  auto* yes = new BitBtn(form, "cmdYes");
  // SetKind brings a caption of its own, which cmdClose below relies on, so the translated caption
  // has to be set after it.
  yes->SetKind(BitBtnKind::kYes);
  setFont(yes, true);
  yes->SetCaption(language.button);
  yes->SetBounds(368, 24, 93, 25);
  auto* close = new BitBtn(form, "cmdClose");
  close->SetKind(BitBtnKind::kClose);
  close->SetBounds(368, 52, 93, 25);
  auto* plain = new Button(form, "btnNext");
  plain->SetCaption("&Next>");
  plain->SetEnabled(false);
  plain->SetBounds(268, 52, 75, 20);
  auto* bevel = new Bevel(form, "Bevel1");
  bevel->SetShape(BevelShape::kFrame);
  bevel->SetBounds(8, 84, 453, 49);
  auto* message = new Label(form, "lblMsg");
  message->Font().SetName("Tahoma");
  message->Font().SetStyle(kFsBold);
  message->Font().SetColor(kClNavy);
  message->SetBounds(16, 92, 50, 13);
  message->SetCaption("Programming ....");
  auto* bar = new ProgressBar(form, "pbar");
  bar->SetBounds(16, 112, 397, 13);
  bar->SetPosition(60);
  auto* group = new GroupBox(form, "GroupBox1");
  group->SetCaption("FW Information");
  group->SetBounds(8, 140, 220, 70);
  auto* inGroup = new Label(form, "Label3");
  inGroup->SetParent(group);
  setFont(inGroup, false);
  inGroup->SetBounds(13, 24, 50, 13);
  inGroup->SetCaption(language.label);
  auto* panel = new Panel(form, "panLogo");
  panel->SetColor(kClWhite);
  panel->SetBevelOuter(BevelCut::kNone);
  panel->SetBorderStyle(BorderStyle::kSingle);
  panel->SetBounds(236, 140, 60, 70);
  auto* icon = new Image(form, "Image1");
  icon->SetParent(panel);
  // Centred in the 60 by 70 panel: (60 - 32) / 2 = 14 and (70 - 32) / 2 = 19, measured from the
  // panel and not from the form.
  icon->SetBounds(14, 19, 32, 32);
  icon->SetPicture(MakeStockIcon(StockIcon::kWarning));
  auto* memo = new Memo(form, "memShowMsg");
  memo->SetReadOnly(true);
  memo->SetScrollBars(ScrollBars::kVertical);
  memo->SetColor(kCl3DLight);
  memo->SetBounds(304, 140, 150, 70);
  memo->Lines().Add("The firmware version reported by the drive KM01 does");
  memo->Lines().Add("not match the expected version(KM0M).");
  return form;
}

// Share of pixels that differ from the most common colour, and the number of colours.
void Ink(const std::vector<std::uint8_t>& rgb, double* share, std::size_t* colours) {
  std::map<std::uint32_t, std::size_t> counts;
  for (std::size_t i = 0; i + 2 < rgb.size(); i += 3) {
    // Packs the three bytes into one key, so 0x12, 0x34, 0x56 count as colour 0x123456. If 90 of
    // 100 pixels share one colour, the share below comes out as 0.1.
    ++counts[(static_cast<std::uint32_t>(rgb[i]) << 16) | (rgb[i + 1] << 8) | rgb[i + 2]];
  }
  std::size_t most = 0;
  for (const auto& [colour, count] : counts) most = std::max(most, count);
  *share = 1.0 - static_cast<double>(most) / static_cast<double>(rgb.size() / 3);
  *colours = counts.size();
}

TEST_F(WindowTest, EveryControlInEachLanguageIsShownAndCaptured) {
  machine_.localeFake.codePage = 950;  // captions in Big5 where the machine is Chinese
  for (const Language& language : kLanguages) {
    Form* form = MakeEveryControlForm(language);
    form->Show();
    // The loop has to turn before the capture, since the window is drawn in answer to messages.
    Settle();
    const std::string path = shots_ + "/explicit_" + language.name + ".png";
    ASSERT_TRUE(Screenshot(*form, path)) << language.name;
    int width = 0, height = 0;
    std::vector<std::uint8_t> rgb;
    ASSERT_TRUE(ReadPng(path, &width, &height, &rgb)) << path;
    EXPECT_EQ(width, form->Width());  // the drawn frame makes the outer size
    EXPECT_EQ(height, form->Height());
    double share = 0;
    std::size_t colours = 0;
    Ink(rgb, &share, &colours);
    // A window with nothing but its background would have a share near 0 and very few colours, so
    // the two limits catch a form that was mapped but not drawn.
    EXPECT_GT(share, 0.05) << language.name << ": the picture is almost blank";
    EXPECT_GT(colours, 20u) << language.name;
    // The automatic picture of the first showing exists too.
    const std::string automatic = shots_ + "/Every_" + language.name + ".png";
    EXPECT_TRUE(ReadPng(automatic, &width, &height, &rgb)) << automatic;
    form->Free();
  }
}

TEST_F(WindowTest, EastAsianTextsAreDrawnWithAFontThatHasTheirGlyphs) {
  // Xft draws a text with the first family of the list; that family must cover every
  // character, or the text shows boxes.
  for (const Language& language : kLanguages) {
    Font font;
    font.SetName(language.fontName);
    font.SetCharset(language.charset);
    const std::string families = WindowFontFamilies(font, language.utf8);
    ASSERT_GE(families.size(), 2u);
    // Skips the one-character prefix and stops before the first comma: in a string like "-Aa,Bb"
    // the comma is at 3, so two characters from 1 give "Aa". Without a comma the huge length takes
    // the rest.
    const std::string family = families.substr(1, families.find(',') - 1);
    FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>(family.c_str()));
    // FcFontMatch expects a pattern that has been through both substitutions; without them the
    // match could differ from what the library normally picks.
    FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result;
    FcPattern* match = FcFontMatch(nullptr, pattern, &result);
    ASSERT_NE(match, nullptr);
    FcCharSet* charset = nullptr;
    // The character set belongs to match and is not a copy, so match must stay alive until the
    // loop below has finished.
    ASSERT_EQ(FcPatternGetCharSet(match, FC_CHARSET, 0, &charset), FcResultMatch);
    const std::string text = language.utf8;
    for (std::size_t i = 0; i < text.size();) {
      FcChar32 c = 0;
      const int n = FcUtf8ToUcs4(reinterpret_cast<const FcChar8*>(text.data() + i), &c,
                                 static_cast<int>(text.size() - i));
      // n is the number of bytes read, 3 for each Japanese character here. A result of zero or
      // less means malformed text and would keep the loop from moving on.
      ASSERT_GT(n, 0);
      EXPECT_TRUE(FcCharSetHasChar(charset, c))
          << language.name << " U+" << std::hex << c << " missing in " << family;
      i += static_cast<std::size_t>(n);
    }
    FcPatternDestroy(match);
    FcPatternDestroy(pattern);
  }
}

TEST_F(WindowTest, ADialogIsCapturedAtItsFirstShowingAndKeysAnswerIt) {
  int result = -1;
  // Two steps are needed because MessageDlg is posted after this task. With tasks run in posting
  // order, this one puts the Esc task behind the dialog, whose own loop then runs it. Posted
  // directly, Esc would come before the dialog existed.
  App().Post([] {
    // The user presses Esc on the dialog.
    App().Post([] {
      if (Form* active = App().ActiveForm()) active->PressEscape();
    });
  });
  App().Post([&] {
    result = MessageDlg("The firmware update was successful.", MsgDlgType::kConfirmation,
                        MsgDlgBtn::kYes | MsgDlgBtn::kNo);
  });
  // Both the dialog and its answer happen inside ProcessMessages. The limit ends the test with
  // result still -1 if the posted tasks never run.
  for (int i = 0; i < 50 && result < 0; ++i) {
    App().ProcessMessages();
    App().WaitMessage(10'000'000);
  }
  // Esc presses the cancel button, which is No in a dialog with Yes and No.
  EXPECT_EQ(result, kMrNo);
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgb;
  EXPECT_TRUE(ReadPng(shots_ + "/MessageDlg.png", &width, &height, &rgb));
}

TEST_F(WindowTest, LabelsMeasureTheirTextWithTheDrawingFont) {
  auto* form = new Form(&App(), "Measure");
  auto* label = new Label(form, "lbl");
  label->Font().SetName("Tahoma");
  label->SetCaption("XXXX");
  const int four = label->Width();
  label->SetCaption("XXXXXXXX");
  EXPECT_GT(four, 10);
  // Eight letters should be twice as wide as four; the tolerance of 2 leaves room for rounding.
  EXPECT_NEAR(label->Width(), 2 * four, 2);
  EXPECT_GT(label->Height(), 8);
}

}  // namespace
}  // namespace ui

// The font libraries keep patterns of opened fonts for the life of the process.
extern "C" const char* __lsan_default_suppressions() {
  // LeakSanitizer finds this function by its exact name, hence the C linkage, and reads one
  // "leak:" pattern from each line.
  return "leak:libfontconfig.so\nleak:libXft.so\n";
}
