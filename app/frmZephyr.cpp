// The main window and its start-up sequence.
#include "app/frmZephyr.h"

#include "app/command_line.h"
#include "app/frmMainCV.h"
#include "app/texts.h"
#include "data/icons.h"
#include "dialogs/dialog_support.h"
#include "flash/mtk_driver.h"
#include "package/package.h"
#include "ui/application.h"
#include "ui/dialogs.h"
#include "ui/system_menu.h"

TZephyrMain* mainWindow = nullptr;
void (*gUnattendedStart)(TZephyrMain& window) = nullptr;
TZephyrMain* ZephyrMain = nullptr;

namespace {

// Gives `control` its own design font.
void DesignFont(ui::Control& control, const char* name, int height, std::uint32_t style,
                ui::Color color) {
  control.Font().SetName(name);
  control.Font().SetHeight(height);
  control.Font().SetStyle(style);
  control.Font().SetColor(color);
}

}  // namespace

TZephyrMain::TZephyrMain(ui::Component* owner) : ui::Form(owner, "ZephyrMain") {
  // The form as designed.
  SetCaption("Zephyr");
  SetBorderStyle(ui::BorderStyle::kSingle);
  SetBorderIcons(ui::kBiSystemMenu);
  SetPosition(ui::FormPosition::kScreenCenter);
  SetClientSize(466, 140);
  Font().SetName("MS Sans Serif");
  Font().SetHeight(-11);
  OnShow = [this](ui::Object* sender) { FormShow(sender); };
  OnPaint = [this](ui::Object* sender) { FormPaint(sender); };
  OnDestroy = [this](ui::Object* sender) { FormDestroy(sender); };
  OnCloseQuery = [this](ui::Object* sender, bool& canClose) { FormCloseQuery(sender, canClose); };

  cboDrives = new ui::ComboBox(this, "cboDrives");
  cboDrives->SetBounds(8, 24, 353, 24);
  cboDrives->SetStyle(ui::ComboStyle::kDropDownList);
  DesignFont(*cboDrives, "Courier New", -13, 0, ui::kClWindowText);
  cboDrives->SetItemHeight(16);
  cboDrives->OnChange = [this](ui::Object* sender) { cboDrivesChange(sender); };

  pbar = new ui::ProgressBar(this, "pbar");
  pbar->SetBounds(16, 112, 397, 13);
  pbar->SetMin(0);
  pbar->SetMax(100);
  pbar->SetSmooth(true);

  Bevel1 = new ui::Bevel(this, "Bevel1");
  Bevel1->SetBounds(8, 84, 453, 49);
  Bevel1->SetShape(ui::BevelShape::kFrame);

  Label1 = new ui::Label(this, "Label1");
  Label1->SetBounds(12, 4, 128, 14);
  DesignFont(*Label1, "Arial", -11, 0, ui::kClBlack);
  Label1->SetCaption("Please select target drive :");

  lblMsg = new ui::Label(this, "lblMsg");
  lblMsg->SetBounds(16, 92, 50, 13);
  DesignFont(*lblMsg, "Tahoma", -11, ui::kFsBold, ui::kClNavy);
  lblMsg->SetCaption("Message");

  lblPercent = new ui::Label(this, "lblPercent");
  lblPercent->SetBounds(420, 112, 34, 13);
  DesignFont(*lblPercent, "Tahoma", -11, ui::kFsBold, ui::kClNavy);
  lblPercent->SetCaption("100%");

  tmr = new ui::Timer(this, "tmr");
  tmr->SetEnabled(false);
  tmr->SetInterval(100);
  tmr->OnTimer = [this](ui::Object* sender) { tmrTimer(sender); };

  lblNewFW = new ui::Label(this, "lblNewFW");
  lblNewFW->SetBounds(252, 56, 28, 13);
  DesignFont(*lblNewFW, "Tahoma", -11, ui::kFsBold, ui::kClNavy);
  lblNewFW->SetCaption("XXXX");

  lblTo = new ui::Label(this, "lblTo");
  lblTo->SetBounds(230, 56, 9, 14);
  DesignFont(*lblTo, "Arial", -11, 0, ui::kClBlack);
  lblTo->SetCaption("to");

  lblUpdateMsg = new ui::Label(this, "lblUpdateMsg");
  lblUpdateMsg->SetBounds(11, 56, 104, 14);
  DesignFont(*lblUpdateMsg, "Arial", -11, 0, ui::kClBlack);

  cmdUpdate = new ui::BitBtn(this, "cmdUpdate");
  cmdUpdate->SetBounds(368, 24, 93, 25);
  cmdUpdate->SetCaption("&Update");
  DesignFont(*cmdUpdate, "Tahoma", -11, ui::kFsBold, ui::kClWindowText);
  cmdUpdate->SetGlyph(dialogs::ToPicture(YesButtonGlyph()));
  cmdUpdate->SetNumGlyphs(2);
  cmdUpdate->OnClick = [this](ui::Object* sender) { cmdUpdateClick(sender); };

  cmdClose = new ui::BitBtn(this, "cmdClose");
  cmdClose->SetBounds(368, 52, 93, 25);
  cmdClose->SetKind(ui::BitBtnKind::kClose);
  DesignFont(*cmdClose, "Tahoma", -11, ui::kFsBold, ui::kClWindowText);
  cmdClose->OnClick = [this](ui::Object* sender) { cmdCloseClick(sender); };

  lblOldFW = new ui::Label(this, "lblOldFW");
  lblOldFW->SetBounds(187, 56, 28, 13);
  DesignFont(*lblOldFW, "Tahoma", -11, ui::kFsBold, ui::kClNavy);
  lblOldFW->SetCaption("XXXX");

  StartUp();
}

TZephyrMain::~TZephyrMain() {
  // The controls refer to this window's handlers; free them while the window is whole.
  DestroyComponents();
  if (mainWindow == this) mainWindow = nullptr;
}

void TZephyrMain::EndStartup() {
  startupEnded_ = true;
  ui::App().Terminate();
}

void TZephyrMain::StartUp() {
  // 1. Window state; the window becomes the process's main window.
  driveListText.clear();
  for (auto& index : comboDriveIndex) index = 0;
  mainWindow = this;
  // Until a run says otherwise, nothing was done.
  ui::App().ExitCode = kExitNothingDone;

  // 2. to 4. Caption, image selection and settings, in their order.
  SetCaption(WindowTitle());
  DecodePackageSettings();
  ResetImageSelection();
  selectedImageStart = 0;
  selectedImageSize = 0;

  // 5. Texts and fonts of the language.
  ApplyLanguage();

  // 6. A package without firmware stops here, before any drive is touched.
  const std::int32_t language = PackageSettings.LANGUAGE;
  const int slot = TextSlot(language);
  if (PackageSettings.HOW_MANY_BIN == 0) {
    ui::App().ExitCode = kExitStopped;
    ui::MessageDlg(NoFirmwareText(language), ui::MsgDlgType::kError, ui::MsgDlgBtn::kOk);
    EndStartup();
    return;
  }
  // A package whose image lies outside the image space would flash bytes that are not the
  // image: refuse it, also before any drive is touched.
  if (const int bad = FindInvalidImage(PackageSettings.HOW_MANY_BIN); bad != 0) {
    ui::App().ExitCode = kExitStopped;
    ui::MessageDlg(InvalidImageText(language, bad), ui::MsgDlgType::kError, ui::MsgDlgBtn::kOk);
    EndStartup();
    return;
  }

  // 7. Status area at rest.
  lblMsg->SetCaption("");
  lblPercent->SetCaption("0 %");
  pbar->SetPosition(0);
  mtkDriver = nullptr;
  driveObjects[0] = nullptr;
  updateCompleted = false;

  // 8. and 9. The engine: the port-I/O engine deploys and opens its driver and probes the IDE
  // channels; the drive access object finds and identifies the drives.
  std::uint32_t engineError = 0;
  bool engineCreated = false;
  if (PackageSettings.USE_MTKFLASH != 0) {
    mtkDriver = new MtkDriver();
    mtkDriver->InstallDriver();
    engineCreated = mtkDriver != nullptr;
    engineError = mtkDriver->lastError;
  } else {
    driveObjects[0] = new AtapiDevice();
    engineCreated = driveObjects[0] != nullptr;
    if (engineCreated) engineError = driveObjects[0]->lastError;
  }
  if (!engineCreated) {
    ui::App().ExitCode = kExitStopped;
    ui::App().MessageBox(kEngineFailedText[slot], kErrorCaption[slot],
                         ui::kMbOk | ui::kMbIconError);
    EndStartup();
    ui::App().ProcessMessages();
    return;
  }

  // 10. Access check: the engine's last open error, or no administrator on the NT family. A
  // listing sends no command that changes a drive and needs no administrator.
  std::uint32_t status = engineError;
  if (osInfo.IsNT() && !osInfo.IsAdministrator() && !ListingOnly()) status = 5;
  if (status == 5) {
    ui::App().ExitCode = kExitStopped;
    ui::App().MessageBox(kAccessDeniedText[slot], kErrorCaption[slot],
                         ui::kMbOk | ui::kMbIconError);
    EndStartup();
    ui::App().ProcessMessages();
    return;
  }

  // 11. The list, and the version line of the selected drive.
  FillDriveList();
  cboDrivesChange(nullptr);
  // A listing ends here: no message, no notice (the entry prints the list).
  if (ListingOnly()) {
    EndStartup();
    return;
  }

  // 12. and 13. Without a qualifying drive there is nothing to do; but the wizard's check
  // after the restart goes on: an updated drive may no longer qualify (a package whose rules
  // leave out the revision it installs), and the check compares what it reports.
  if (QualifyingDriveCount() == 0 &&
      !(PackageSettings.VISUAL_STYLE == 2 && VerificationRequested())) {
    ui::MessageDlg(NoMatchText(), ui::MsgDlgType::kError, ui::MsgDlgBtn::kOk);
    EndStartup();
    return;
  }

  // 14. The notice.
  if (!ShowStartupNotice()) {
    EndStartup();
    return;
  }

  // 15. No Close entry in the system menu: the window cannot be closed from its frame.
  if (ui::SystemMenu* menu = ui::GetSystemMenu(this, false); menu != nullptr) {
    ui::RemoveMenu(menu, 5, ui::kMfByPosition);
    ui::RemoveMenu(menu, 5, ui::kMfByPosition);
  }

  // 16. No image copies yet.
  for (auto& buffer : imageBuffers) buffer = nullptr;
}

void TZephyrMain::ApplyLanguage() {
  const int slot = TextSlot(PackageSettings.LANGUAGE);
  struct Item {
    ui::Control* control;
    const char* const* text;
    bool plain;  // Japanese: style removed
    bool small;  // Japanese: 8 points
  };
  const Item items[] = {
      {Label1, kLabel1Text, false, false},  {lblUpdateMsg, kUpdateMsgText, false, false},
      {lblTo, kToText, false, false},       {lblMsg, kMsgText, true, false},
      {cmdUpdate, kUpdateText, true, true}, {cmdClose, kCloseText, true, true},
  };
  for (const Item& item : items) {
    if (slot == 2) {
      item.control->Font().SetName("MS Gothic");
      if (item.plain) item.control->Font().SetStyle(0);
      item.control->Font().SetCharset(ui::kShiftJisCharset);
      if (item.small) item.control->Font().SetSize(8);
    }
    item.control->SetCaption(item.text[slot]);
  }
}

bool TZephyrMain::ShowStartupNotice() {
  const std::int32_t style = PackageSettings.VISUAL_STYLE;
  const std::int32_t warning = PackageSettings.WARNING;
  const int slot = TextSlot(PackageSettings.LANGUAGE);
  if (style == 0 || style == 2) {
    if (warning != 1 && warning != 2) return true;
    std::string text = kNoticeHead[slot] + ModelName() + kNoticeBody[slot];
    if (warning == 2) text += kNoticeItem3[slot];
    text += kNoticeTail[slot];
    return ui::MessageDlg(text, ui::MsgDlgType::kWarning,
                          ui::MsgDlgBtn::kYes | ui::MsgDlgBtn::kNo) == ui::kMrYes;
  }
  if (style == 1) {
    return ui::MessageDlg(kChecklist[slot], ui::MsgDlgType::kWarning,
                          ui::MsgDlgBtn::kOk | ui::MsgDlgBtn::kCancel) == ui::kMrOk;
  }
  return true;
}

std::string TZephyrMain::NoMatchText() const {
  const std::int32_t style = PackageSettings.VISUAL_STYLE;
  const int slot = TextSlot(PackageSettings.LANGUAGE);
  if (style == 0 || style == 2)
    return kNoMatchHead[slot] + ModelName() + kNoMatchBody[slot] + driveListText;
  if (style == 1) return kNoMatchShort[slot];
  return "";
}

int TZephyrMain::QualifyingDriveCount() {
  int count = 0;
  if (PackageSettings.USE_MTKFLASH != 0) {
    // Every item 0..7, the stale ones included: the marks are in the items.
    for (int i = 0; mtkDriver != nullptr && i < MtkDriver::kSlots; ++i) {
      const DriveRecord* record = mtkDriver->DriveItem(i);
      if (record->present == 1 && record->matched == 1) ++count;
    }
    return count;
  }
  AtapiDevice* engine = driveObjects[0];
  if (engine == nullptr) return 0;
  for (int i = 0; i < engine->DriveCount(); ++i) {
    const DriveRecord* record = engine->Drive(static_cast<unsigned>(i));
    if (record != nullptr && record->present == 1 && record->matched == 1) ++count;
  }
  return count;
}

void TZephyrMain::FormShow(ui::Object*) {
  if (startupEnded_ || ui::App().Terminated()) return;
  // The two versions and the word between them follow the sentence, centred on it.
  lblOldFW->SetLeft(lblUpdateMsg->Left() + lblUpdateMsg->Width() + 10);
  lblTo->SetLeft(lblOldFW->Left() + lblOldFW->Width() + 10);
  lblNewFW->SetLeft(lblTo->Left() + lblTo->Width() + 10);
  for (ui::Label* label : {lblOldFW, lblTo, lblNewFW})
    label->SetTop(lblUpdateMsg->Top() + lblUpdateMsg->Height() / 2 - label->Height() / 2);
  if (UnattendedUpdate() && gUnattendedStart != nullptr) {
    gUnattendedStart(*this);
  } else if (PackageSettings.AUTOMODE != 0) {
    cmdUpdateClick(nullptr);
  }
}

void TZephyrMain::FormPaint(ui::Object*) {
  // An unattended update runs in the main window, which no one sees: no wizard.
  if (startupEnded_ || PackageSettings.VISUAL_STYLE != 2 || UnattendedUpdate()) return;
  Hide();
  ShowWizard();
}

void TZephyrMain::ShowWizard() {
  auto* wizard = new TMainCV(this);
  wizard->Show();
}

void TZephyrMain::FormDestroy(ui::Object*) {
  ReleaseRunDrives();
  delete driveObjects[0];
  driveObjects[0] = nullptr;
  delete mtkDriver;  // deletes the deployed driver file
  mtkDriver = nullptr;
  for (auto& buffer : imageBuffers) {
    delete[] buffer;
    buffer = nullptr;
  }
}
