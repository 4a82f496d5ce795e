// The wizard edition (VISUAL_STYLE 2): a step-by-step form branded Corvane that stands in for
// the main window. The main window, hidden, still does the work: the wizard mirrors its drive
// list and version labels, starts its update run, follows its progress bar once a second and,
// after a success, registers the program to run once after the restart with "/CVCHECK". Started
// that way, the wizard verifies that the drive reports the expected revision.
//
//   auto* wizard = new TMainCV(mainWindow);  // owned by the main window
//   wizard->Show();
//
// The wizard's texts are English only, whatever LANGUAGE says.
#pragma once

#include <cstdint>
#include <string>

#include "ui/controls.h"
#include "ui/form.h"

class TZephyrMain;

// Shown on the welcome page.
extern std::string wizardVersionText;
// From the command line of a verification run: the drive list item to verify (-1 when the
// argument is not a decimal integer of 0 or more) and the revision it must report.
extern std::int32_t expectedDriveIndex;
extern std::string expectedVersion;

// The registry key and value of the entry that runs the verification after the restart.
inline constexpr const char* kRunOnceKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunOnce";
inline constexpr const char* kRunOnceValue = "CVFWUpdate";

// Outcomes of the verification.
enum class Verification : int { kMismatch = 0, kVerified = 1, kNotFound = 2 };

class TMainCV : public ui::Form {
 public:
  explicit TMainCV(ui::Component* owner);

  // Controls, in declaration order.
  ui::Panel* panLogo;
  ui::Image* imgLogo1;
  ui::Image* imgLogo2;
  ui::Image* imgLogo3;
  ui::Label* lblMessage;
  ui::Label* lblVersion;
  ui::ComboBox* cboDrives;
  ui::Label* lblOldFW;
  ui::Label* lblNewFW;
  ui::Memo* memShowMsg;
  ui::ProgressBar* pbar;
  ui::Image* imgRedx;
  ui::Image* imgCheck;
  ui::Button* btnBack;
  ui::Button* btnNext;
  ui::Button* btnCancel;
  ui::Timer* tmrT1;

  // Event handlers.
  void FormCreate(ui::Object* sender);
  void FormClose(ui::Object* sender, ui::CloseAction& action);
  void FormDestroy(ui::Object* sender);
  void cboDrivesChange(ui::Object* sender);
  void tmrT1Timer(ui::Object* sender);
  void btnNextClick(ui::Object* sender);
  void btnBackClick(ui::Object* sender);
  void btnCancelClick(ui::Object* sender);

  // The pages.
  void ShowWelcomePage();
  void ShowSelectPage();
  void ShowUpdatingPage();
  void ShowCompletePage();
  void ShowVerifyingPage();
  void ShowResultPage(Verification result);

  // The version labels and Next follow the main window's.
  void SyncVersionLabels();
  // Puts the version labels on the select page's last text line.
  void PlaceVersionLabels();
  // Registers the verification to run once at the next start; false when it could not be.
  bool WriteRunOnceEntry();
  // The complete page's note that the check after the restart could not be registered, with
  // the command that runs it by hand.
  void ShowCheckNotArranged();
  // That command: the program, "/CVCHECK", the drive index and the new version.
  std::string ManualCheckCommand() const;
  // Compares what the drive of `expectedDriveIndex` reports with `expectedVersion`.
  Verification Verify();

  // The page shown: 0 none yet, 1 welcome, 2 select drive, 3 updating, 4 complete,
  // 5 verifying, 6 result.
  std::uint8_t wizardState = 0;

 private:
  // Sets the page's state, message and place, hides every content control and sets the three
  // buttons.
  struct ButtonLook {
    bool visible;
    bool enabled;
    const char* caption;
  };
  void SetPage(std::uint8_t state, const char* message, int left, int top, ButtonLook back,
               ButtonLook next, ButtonLook cancel);
  // Asks whether to cancel the update; Yes ends the application through the main window.
  void ConfirmCancel();

  TZephyrMain* main_;
  // The revision the verified drive reported.
  std::string reportedVersion_;
};

// The command line of the run-once entry: the program, " /CVCHECK ", the drive index, " " and
// the new version. A program path with a blank or tab is put in double quotes so that the
// command line splits back into the same program; without one it is written as it is. A path
// with a double quote cannot be written so (empty result). The version is written as it is
// unless it is empty or holds a blank, tab or quote; then it is quoted (QuotedArgument), so
// that a revision such as "1.0 A" still comes back as one argument.
std::string RunOnceCommand(const std::string& program, std::int32_t index,
                           const std::string& version);

// An argument as the command line must carry it to split back into the same text by the
// Windows rules: as it is, or in double quotes with its quotes and their backslashes escaped.
std::string QuotedArgument(const std::string& text);

// The drive index argument of a verification run: an optional sign and decimal digits that
// fit a 32-bit integer. Anything else, and a negative number, gives -1.
std::int32_t ParseDriveIndex(const std::string& text);

// True when the program was started for the check after the restart: exactly three
// arguments, the first "/CVCHECK".
bool VerificationRequested();

// A text without its leading and trailing blanks and control characters.
std::string TrimBlanks(const std::string& text);
