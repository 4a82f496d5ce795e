// The wizard edition's form: six pages over the hidden main window, and the verification after
// the restart.
#include "app/frmMainCV.h"

#include <climits>

#include "app/frmZephyr.h"
#include "app/texts.h"
#include "data/icons.h"
#include "dialogs/dialog_support.h"
#include "drive/os_info.h"
#include "package/package.h"
#include "ui/application.h"
#include "ui/dialogs.h"
#include "ui/registry.h"

std::string wizardVersionText = "v2.1.2d Aug 18 2004";
// FormCreate fills this and expectedVersion from the second and third arguments before it calls
// Verify.
std::int32_t expectedDriveIndex = 0;
std::string expectedVersion;

namespace {

// The switch of a verification run.
constexpr const char* kCheckSwitch = "/CVCHECK";

// Page texts.
constexpr const char* kWelcomeText =
    "Welcome to the Corvane firmware update program.\n\nThis program will update the firmware "
    "for the\nCorvane drive you select.\n\nIt is strongly recommended that you close all files "
    "and exit any\nWindows applications before you continue with this update.\nAt the end of "
    "the update you will be required to restart your\ncomputer; any files left open may result "
    "in lose of data.\nRemove any disc from the drive that you will be updating.";
// The blank lines leave room for the drive list, and the gaps in the last line receive lblOldFW at
// 185 and lblNewFW at 270. A change of wording or spacing moves those gaps away from the labels.
constexpr const char* kSelectText =
    "Select the supported Corvane drive to be updated.\n    \n    \n    \n    \nThe firmware of "
    "the selected drive will be changed from\nversion             to version";
constexpr const char* kUpdatingText =
    "Waiting for the update operation to complete.\n    \nWARNING: DO not turn off the computer "
    "while the firmware\nis being updated. However,if the progress indicator stops for\nmore "
    "than a minute you will need to restart your computer.\nThe firmware update program will "
    "then continue\nautomatically after the restart.";
constexpr const char* kCompleteText =
    "Firmware update complete.\n    \nRemove all flopies, click the Shut Down button, and "
    "then\nTURN OFF your computer. When you restart your computer\nthe firmware update will be "
    "in effect.";
constexpr const char* kVerifyingText = "Verifying Firmware update.";
constexpr const char* kVerifiedText = "The firmware update was successful.";
constexpr const char* kNotVerifiedText =
    "Firmware update failed.\n    \nThe firmware update program could not verify that\nthe "
    "selected drive has been properly updated.";

// Questions and the warning.
constexpr const char* kCancelQuestion = "Cancel the Firmware update ?";
// btnNextClick puts the version and a full stop between head and tail, so the trailing space here
// is needed.
constexpr const char* kUpdateQuestionHead =
    "The firmware of the selected drive will now be updated to version ";
constexpr const char* kUpdateQuestionTail = "\n\nContinue with the update ?";
constexpr const char* kRebootRefusedText =
    "The application was unable to reboot the computer. Please reboot your computer manually.";

// Button captions.
constexpr const char* kBackCaption = "<&Back";
constexpr const char* kNextCaption = "&Next>";
constexpr const char* kCancelCaption = "Cancel";
constexpr const char* kShutDownCaption = "&Shut Down";
constexpr const char* kFinishedCaption = "&Finished";

// Places of the page text.
constexpr int kTextLeft = 146;
// Further right than kTextLeft because the result icons occupy 144 to 176.
constexpr int kResultTextLeft = 195;

// Only an explicit yes counts. Any other result is a no, so a dismissed question neither cancels
// nor starts an update.
bool YesTo(const std::string& question) {
  return ui::MessageDlg(question, ui::MsgDlgType::kConfirmation,
                        ui::MsgDlgBtn::kYes | ui::MsgDlgBtn::kNo) == ui::kMrYes;
}

ui::Image* MakeImage(ui::Component* owner, const char* name, int left, int top, int width,
                     int height, const IconImage& picture) {
  auto* image = new ui::Image(owner, name);
  image->SetBounds(left, top, width, height);
  image->SetPicture(dialogs::ToPicture(picture));
  return image;
}

ui::Button* MakeButton(TMainCV* form, const char* name, int left,
                       void (TMainCV::*handler)(ui::Object*)) {
  auto* button = new ui::Button(form, name);
  button->SetBounds(left, 247, 75, 20);
  // The lambda keeps the bare form pointer, so the form has to live as long as the button can be
  // clicked.
  button->OnClick = [form, handler](ui::Object* sender) { (form->*handler)(sender); };
  return button;
}

}  // namespace

// Every character up to the space counts as blank, so tabs and line ends go too. The cast keeps
// bytes above 127 from turning negative and being trimmed with them. "\t1.05 " becomes "1.05", and
// a text of blanks only becomes empty.
std::string TrimBlanks(const std::string& text) {
  std::size_t first = 0;
  std::size_t last = text.size();
  while (first < last && static_cast<unsigned char>(text[first]) <= ' ') ++first;
  while (last > first && static_cast<unsigned char>(text[last - 1]) <= ' ') --last;
  return text.substr(first, last - first);
}

// The count leaves out the program itself. Requiring exactly three is what lets FormCreate read
// ParamStr(2) and ParamStr(3).
bool VerificationRequested() {
  return ui::ParamCount() == 3 && ui::ParamStr(1) == kCheckSwitch;
}

// Returns -1 for whatever is not a non-negative number, which Verify then reports as no such
// drive. "+2" gives 2 and "-0" gives 0; an empty text, "-", "-3" and "2x" give -1.
std::int32_t ParseDriveIndex(const std::string& text) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i == text.size()) return -1;
  long long value = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    value = value * 10 + (text[i] - '0');
    // Tested after each digit, so value is at most INT_MAX before the next multiplication and long
    // long cannot overflow, however long the text is.
    if (value > INT_MAX) return -1;
  }
  return negative && value != 0 ? -1 : static_cast<std::int32_t>(value);
}

std::string QuotedArgument(const std::string& text) {
  // An empty text has to go through the quoting below: written bare it would vanish, and the check
  // would start with one argument too few.
  if (!text.empty() && text.find_first_of(" \t\"") == std::string::npos) return text;
  // In quotes; backslashes before a quote (and before the closing one) are doubled and the
  // quote itself escaped, so the splitting gives the text back.
  std::string quoted = "\"";
  std::size_t backslashes = 0;
  for (const char c : text) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are held back until the next character shows their meaning. One backslash before
    // a quote becomes three and then the quote; before any other character the run is written
    // unchanged.
    quoted.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    quoted += c;
  }
  quoted.append(backslashes * 2, '\\');
  quoted += '"';
  return quoted;
}

// Writes the arguments in the order FormCreate reads them: index 1 and version 1.05 for C:\My
// Tools\fw.exe give "C:\My Tools\fw.exe" /CVCHECK 1 1.05. An empty result means that no such
// command can be written, and both callers test for it.
std::string RunOnceCommand(const std::string& program, std::int32_t index,
                           const std::string& version) {
  // Quotes in a program name only switch quoting: a path holding one cannot be written.
  if (program.find('"') != std::string::npos) return {};
  std::string command = program;
  if (program.find_first_of(" \t") != std::string::npos) command = "\"" + program + "\"";
  command += ' ';
  command += kCheckSwitch;
  command += ' ';
  command += std::to_string(index);
  command += ' ';
  return command + QuotedArgument(version);
}

TMainCV::TMainCV(ui::Component* owner)
    : ui::Form(owner, "MainCV"), main_(dynamic_cast<TZephyrMain*>(owner)) {
  // An owner of another type falls back to the global main window. main_ is used from here on
  // without a null test, so the main window has to exist before this form.
  if (main_ == nullptr) main_ = mainWindow;
  // The form as designed.
  SetCaption("MainCV");
  SetBorderStyle(ui::BorderStyle::kSingle);
  SetBorderIcons(0);
  SetPosition(ui::FormPosition::kScreenCenter);
  SetScaled(false);
  SetClientSize(444, 277);
  Font().SetName("MS Sans Serif");
  Font().SetSize(8);
  // FormCreate works on controls that are built further down, so this event may fire only after
  // the constructor has finished.
  OnCreate = [this](ui::Object* sender) { FormCreate(sender); };
  OnClose = [this](ui::Object* sender, ui::CloseAction& action) { FormClose(sender, action); };
  OnDestroy = [this](ui::Object* sender) { FormDestroy(sender); };
  // Closing would end the application under a running flash: refused while workers run, as
  // the main window refuses it.
  OnCloseQuery = [this](ui::Object*, bool& canClose) { canClose = main_->threadsRunning == 0; };

  panLogo = new ui::Panel(this, "panLogo");
  panLogo->SetBounds(8, 10, 113, 257);
  panLogo->SetBorderStyle(ui::BorderStyle::kSingle);
  panLogo->SetBevelOuter(ui::BevelCut::kNone);
  panLogo->SetColor(ui::kClWhite);
  imgLogo1 = MakeImage(this, "imgLogo1", 0, 0, 112, 94, CorvaneBrandMark());
  imgLogo2 = MakeImage(this, "imgLogo2", 0, 94, 112, 94, CorvaneBrandMark());
  imgLogo3 = MakeImage(this, "imgLogo3", 0, 188, 112, 94, CorvaneBrandMark());
  // The logos' bounds are relative to the panel: tops 0, 94 and 188 stack pictures of height 94.
  for (ui::Image* logo : {imgLogo1, imgLogo2, imgLogo3}) logo->SetParent(panLogo);

  lblMessage = new ui::Label(this, "lblMessage");
  lblMessage->SetLeft(kTextLeft);
  lblMessage->SetTop(55);
  dialogs::SetFont(*lblMessage, "MS Sans Serif", 9, 0, ui::kChineseBig5Charset, ui::kClWindowText);

  lblVersion = new ui::Label(this, "lblVersion");
  lblVersion->SetLeft(330);
  lblVersion->SetTop(10);
  dialogs::SetFont(*lblVersion, "MS Sans Serif", 9, 0, ui::kChineseBig5Charset, ui::kClWindowText);

  cboDrives = new ui::ComboBox(this, "cboDrives");
  cboDrives->SetBounds(146, 49, 290, 20);
  cboDrives->SetStyle(ui::ComboStyle::kDropDownList);
  // A fixed-pitch font, because FillDriveList pads its lines with spaces to form columns.
  dialogs::SetFont(*cboDrives, "Courier New", 9, 0, ui::kAnsiCharset, ui::kClWindowText);
  cboDrives->OnChange = [this](ui::Object* sender) { cboDrivesChange(sender); };

  lblOldFW = new ui::Label(this, "lblOldFW");
  lblOldFW->SetLeft(185);
  lblOldFW->SetTop(103);
  lblOldFW->Font().SetColor(ui::kClHotLight);
  lblOldFW->Font().SetSize(9);

  lblNewFW = new ui::Label(this, "lblNewFW");
  lblNewFW->SetLeft(270);
  lblNewFW->SetTop(103);
  lblNewFW->Font().SetColor(ui::kClHotLight);
  lblNewFW->Font().SetSize(9);

  memShowMsg = new ui::Memo(this, "memShowMsg");
  memShowMsg->SetBounds(146, 128, 290, 113);
  memShowMsg->SetReadOnly(true);
  memShowMsg->SetScrollBars(ui::ScrollBars::kVertical);
  memShowMsg->SetColor(ui::kCl3DLight);

  pbar = new ui::ProgressBar(this, "pbar");
  pbar->SetBounds(146, 220, 290, 13);
  pbar->SetMin(0);
  pbar->SetMax(100);

  imgRedx = MakeImage(this, "imgRedx", 144, 32, 32, 32, RedCrossIcon());
  imgCheck = MakeImage(this, "imgCheck", 144, 32, 32, 32, GreenCheckIcon());

  btnBack = MakeButton(this, "btnBack", 193, &TMainCV::btnBackClick);
  btnNext = MakeButton(this, "btnNext", 268, &TMainCV::btnNextClick);
  btnCancel = MakeButton(this, "btnCancel", 360, &TMainCV::btnCancelClick);

  tmrT1 = new ui::Timer(this, "tmrT1");
  tmrT1->SetInterval(1000);
  tmrT1->OnTimer = [this](ui::Object* sender) { tmrT1Timer(sender); };
  tmrT1->SetEnabled(true);
}

// Gives every page the same start: optional contents hidden, then buttons and message set. The
// page methods show their own contents afterwards, so a control added to one page must also join
// the list here or it stays visible on the next. The state stored first is what the button
// handlers switch on.
void TMainCV::SetPage(std::uint8_t state, const char* message, int left, int top, ButtonLook back,
                      ButtonLook next, ButtonLook cancel) {
  wizardState = state;
  for (ui::Control* content : std::initializer_list<ui::Control*>{
           lblVersion, lblOldFW, lblNewFW, cboDrives, pbar, imgRedx, imgCheck, memShowMsg})
    content->Hide();
  const std::pair<ui::Button*, ButtonLook> buttons[] = {
      {btnBack, back}, {btnNext, next}, {btnCancel, cancel}};
  for (const auto& [button, look] : buttons) {
    // A null caption keeps the button's old text, which suits the updating page, where the buttons
    // are not shown.
    if (look.caption != nullptr) button->SetCaption(look.caption);
    button->SetEnabled(look.enabled);
    button->SetVisible(look.visible);
  }
  lblMessage->SetLeft(left);
  lblMessage->SetTop(top);
  lblMessage->SetCaption(message);
}

void TMainCV::ShowWelcomePage() {
  SetPage(1, kWelcomeText, kTextLeft, 55, {true, false, kBackCaption}, {true, true, kNextCaption},
          {true, true, kCancelCaption});
  lblVersion->SetCaption(wizardVersionText);
  lblVersion->Show();
}

void TMainCV::ShowSelectPage() {
  SetPage(2, kSelectText, kTextLeft, 30, {true, true, kBackCaption}, {true, true, kNextCaption},
          {true, true, kCancelCaption});
  // A copy of the main window's list and selection.
  cboDrives->Items().Assign(main_->cboDrives->Items());
  cboDrives->SetItemIndex(main_->cboDrives->ItemIndex());
  cboDrives->Show();
  lblOldFW->Show();
  lblNewFW->Show();
  // Comes last because it places the labels by the message SetPage has just laid out, and because
  // it may hide the two labels shown above when the selected drive does not qualify.
  SyncVersionLabels();
}

void TMainCV::ShowUpdatingPage() {
  SetPage(3, kUpdatingText, kTextLeft, 55, {false, false, nullptr}, {false, false, nullptr},
          {false, false, nullptr});
  pbar->Show();
  // The main window's run; its questions and messages appear over the wizard.
  main_->cmdUpdateClick(nullptr);
  // A run refused before it touched a drive (a low battery, a mounted disc: its warning has
  // been shown) leaves the wizard where the user can try again, with the usual cursor, instead
  // of an updating page without buttons.
  if (!main_->RunInProgress() && !main_->updateCompleted && !ui::App().Terminated()) {
    ShowSelectPage();
    return;
  }
  SetCursor(ui::Cursor::kHourGlass);
  pbar->SetCursor(ui::Cursor::kHourGlass);
  // 0..360 on the drive-command path, 0..100 on the port-I/O path: whatever the run set.
  pbar->SetMin(main_->pbar->Min());
  pbar->SetMax(main_->pbar->Max());
  pbar->SetStep(main_->pbar->Step());
  tmrT1->SetEnabled(true);
}

void TMainCV::ShowCompletePage() {
  SetPage(4, kCompleteText, kTextLeft, 55, {false, false, nullptr}, {false, false, nullptr},
          {true, true, kShutDownCaption});
  pbar->Show();
  // Arranged before the user is expected to press the button that restarts. When the entry cannot
  // be written, the page shows the command to run by hand instead.
  if (!WriteRunOnceEntry()) ShowCheckNotArranged();
  SetCursor(ui::Cursor::kDefault);
  pbar->SetCursor(ui::Cursor::kDefault);
}

void TMainCV::ShowCheckNotArranged() {
  // Between the page text and the bar, in the package's language: the user has to run the
  // check by hand after the restart.
  const int slot = TextSlot(PackageSettings.LANGUAGE);
  // The designed bounds would cover the progress bar at 220; from 136 with a height of 80 the memo
  // ends at 216, just above it.
  memShowMsg->SetBounds(kTextLeft, 136, 290, 80);
  if (slot == 1) memShowMsg->Font().SetCharset(ui::kChineseBig5Charset);
  if (slot == 2) dialogs::SetJapaneseFont(*memShowMsg, 8);
  memShowMsg->SetCaption(std::string(kCheckNotArrangedText[slot]) + "\n" + ManualCheckCommand());
  memShowMsg->Show();
}

// Takes index and version from the same controls as WriteRunOnceEntry, so the user sees the
// command the entry would have held. Only a program path with a quote in it, which RunOnceCommand
// refuses, is spelled here with an escaped quote.
std::string TMainCV::ManualCheckCommand() const {
  const std::string program = ui::ParamStr(0);
  const std::int32_t index = main_->cboDrives->ItemIndex();
  const std::string version = lblNewFW->Caption();
  const std::string command = RunOnceCommand(program, index, version);
  if (!command.empty()) return command;
  return QuotedArgument(program) + " " + kCheckSwitch + " " + std::to_string(index) + " " +
         QuotedArgument(version);
}

// Stands only while FormCreate runs Verify; the result page replaces it in the same call.
void TMainCV::ShowVerifyingPage() {
  SetPage(5, kVerifyingText, kResultTextLeft, 30, {true, false, kBackCaption},
          {true, false, kNextCaption}, {true, false, kCancelCaption});
}

void TMainCV::ShowResultPage(Verification result) {
  const bool verified = result == Verification::kVerified;
  SetPage(6, verified ? kVerifiedText : kNotVerifiedText, kResultTextLeft, 30,
          {true, true, kBackCaption}, {true, true, kFinishedCaption},
          {true, false, kCancelCaption});
  imgCheck->SetVisible(verified);
  imgRedx->SetVisible(!verified);
  // Only a mismatch has a reported revision to set against the expected one. A drive that was not
  // found gets the general failure text alone.
  if (result == Verification::kMismatch) {
    memShowMsg->Clear();
    memShowMsg->Lines().Add("The firmware version reported by the drive " + reportedVersion_ +
                            " does");
    memShowMsg->Lines().Add("not match the expected version(" + expectedVersion + ").");
    memShowMsg->Show();
  }
}

void TMainCV::PlaceVersionLabels() {
  // The page text ends with "version             to version": the versions' bottoms go on
  // that line's bottom, in whatever font draws the two.
  const int lineBottom = lblMessage->Top() + lblMessage->Height();
  // With the message at top 30 and 90 high, the bottom is 120, so a label 14 high goes to 106. The
  // message caption has to be set before this runs.
  for (ui::Label* label : {lblOldFW, lblNewFW}) label->SetTop(lineBottom - label->Height());
}

// The wizard judges no drive itself: captions, visibility and the Next button all come from the
// main window, whose cboDrivesChange must already have handled the selection.
void TMainCV::SyncVersionLabels() {
  lblOldFW->SetCaption(main_->lblOldFW->Caption());
  lblNewFW->SetCaption(main_->lblNewFW->Caption());
  if (wizardState == 2) PlaceVersionLabels();
  btnNext->SetEnabled(main_->cmdUpdate->Enabled());
  // A drive that does not qualify has no version change to show: the main window hides its
  // labels, and so does the wizard, rather than show the versions of another drive.
  if (wizardState == 2) {
    lblOldFW->SetVisible(main_->lblOldFW->Visible());
    lblNewFW->SetVisible(main_->lblNewFW->Visible());
  }
}

// The index written is a position in the main window's list, the same kind Verify selects by after
// the restart. An unwritable command returns false before the registry is touched.
bool TMainCV::WriteRunOnceEntry() {
  const std::string command =
      RunOnceCommand(ui::ParamStr(0), main_->cboDrives->ItemIndex(), lblNewFW->Caption());
  if (command.empty()) return false;
  ui::Registry registry;
  registry.RootKey = platform::Hive::kLocalMachine;
  const bool written =
      registry.OpenKey(kRunOnceKey, true) && registry.WriteString(kRunOnceValue, command);
  // The result is held in written so that the key is closed after a failure as well.
  registry.CloseKey();
  return written;
}

Verification TMainCV::Verify() {
  reportedVersion_.clear();
  // With two drives listed, 0 and 1 pass; the -1 that ParseDriveIndex returns for bad text ends
  // here.
  if (expectedDriveIndex < 0 || main_->cboDrives->Items().Count() <= expectedDriveIndex)
    return Verification::kNotFound;
  main_->cboDrives->SetItemIndex(expectedDriveIndex);
  // The handler is called directly so that the engine's selection and the main window's labels
  // follow the new index.
  main_->cboDrivesChange(nullptr);
  // The drive's own revision, also when it no longer qualifies: a package whose rules leave out
  // the revision it installs leaves an updated drive outside them.
  if (!main_->ItemRevision(expectedDriveIndex, &reportedVersion_)) return Verification::kNotFound;
  // This is an exact comparison, which is why FormCreate trims the argument first. ItemRevision
  // supplies at most four characters.
  return reportedVersion_ == expectedVersion ? Verification::kVerified : Verification::kMismatch;
}

void TMainCV::FormCreate(ui::Object*) {
  SetCaption(main_->Caption());
  // A check started after the restart skips the welcome and select pages and goes through page 5
  // to its result at once.
  if (VerificationRequested()) {
    expectedDriveIndex = ParseDriveIndex(ui::ParamStr(2));
    expectedVersion = TrimBlanks(ui::ParamStr(3));
    ShowVerifyingPage();
    const Verification result = Verify();
    // The exit status of the check: 0 verified, 1 another revision, 2 no such drive.
    ui::App().ExitCode = result == Verification::kVerified   ? 0
                         : result == Verification::kMismatch ? 1
                                                             : 2;
    ShowResultPage(result);
    return;
  }
  wizardState = 0;
  ShowWelcomePage();
}

void TMainCV::FormClose(ui::Object*, ui::CloseAction& action) {
  // FormDestroy is what terminates the application, so closing has to free the form and not merely
  // hide it.
  action = ui::CloseAction::kFree;
}

void TMainCV::FormDestroy(ui::Object*) {
  // The timer stops first, so that no tick works on the form's controls while it is being taken
  // down.
  tmrT1->SetEnabled(false);
  ui::App().Terminate();
}

void TMainCV::cboDrivesChange(ui::Object*) {
  // The choice travels through the main window and back: its handler selects the drive and sets
  // its labels, which are then copied here. The same index fits both lists because ShowSelectPage
  // copied the items.
  main_->cboDrives->SetItemIndex(cboDrives->ItemIndex());
  main_->cboDrivesChange(nullptr);
  SyncVersionLabels();
}

void TMainCV::tmrT1Timer(ui::Object*) {
  pbar->SetPosition(main_->pbar->Position());
  if (main_->updateCompleted) ShowCompletePage();
}

void TMainCV::ConfirmCancel() {
  // Cancel ends through the main window's close handler, as the Finished button does.
  if (YesTo(kCancelQuestion)) main_->cmdCloseClick(nullptr);
}

void TMainCV::btnNextClick(ui::Object*) {
  switch (wizardState) {
    case 1:
      ShowSelectPage();
      break;
    case 2:
      // The version named here was copied from the main window for the selected drive. A no leaves
      // the select page as it is.
      if (YesTo(kUpdateQuestionHead + lblNewFW->Caption() + "." + kUpdateQuestionTail))
        ShowUpdatingPage();
      break;
    case 6:
      main_->cmdCloseClick(nullptr);
      break;
    default:
      break;
  }
}

void TMainCV::btnBackClick(ui::Object*) {
  switch (wizardState) {
    case 2:
      ShowWelcomePage();
      break;
    case 6:
      // Back from a result leads to the drive list, not to the welcome page. ShowSelectPage copies
      // the main window's selection, so the drive Verify selected is offered again.
      ShowSelectPage();
      break;
    default:
      break;
  }
}

void TMainCV::btnCancelClick(ui::Object*) {
  switch (wizardState) {
    case 1:
    case 2:
      ConfirmCancel();
      break;
    // On the complete page this button carries the Shut Down caption and asks the system to
    // reboot. If that is refused, the user is told to do it by hand and the page stays.
    case 4: {
      OSInfo osInfo;
      if (!osInfo.Reboot())
        ui::MessageDlg(kRebootRefusedText, ui::MsgDlgType::kWarning, ui::MsgDlgBtn::kOk);
      break;
    }
    default:
      break;
  }
}
