// The update run: from the Update command to the end of a flash. The run chooses its drives,
// asks its questions, prepares each drive on the user-interface thread, starts one flash worker
// per drive and shows time-based progress; the completion, after the last worker has ended,
// re-reads the drives, reports the result and offers a restart.
#include <cstring>
#include <new>
#include <string>

#include "app/command_line.h"
#include "app/flash_guard.h"
#include "app/frmZephyr.h"
#include "app/texts.h"
#include "dialogs/reboot.h"
#include "dialogs/reboot_tamo.h"
#include "dialogs/show_msg.h"
#include "dialogs/update_cfm.h"
#include "flash/flash_records.h"
#include "flash/mtk_driver.h"
#include "flash/parser.h"
#include "package/package.h"
#include "platform/machine.h"
#include "ui/application.h"
#include "ui/dialogs.h"

namespace {

// Limits of the readiness waits of the run, in seconds.
constexpr std::int32_t kTrayReadyLimit = 120;
constexpr std::int32_t kIdentifyReadyLimit = 30;
// Steps of the progress bar, one per 100 ms tick: the bar fills in 36 seconds.
constexpr int kProgressSteps = 360;
// CLOSE TRACK/SESSION commands sent at most to stop a background format.
constexpr int kFormatStopCloses = 11;
// Background format status "in progress" from the disc information.
constexpr std::uint8_t kFormatInProgress = 2;
// Sense of a drive without a disc: NOT READY, MEDIUM NOT PRESENT.
constexpr std::uint8_t kSenseNotReady = 0x02;
constexpr std::uint8_t kAscMediumNotPresent = 0x3A;

// The text of the settings' language.
const char* Localized(const char* const (&texts)[3]) {
  return texts[TextSlot(PackageSettings.LANGUAGE)];
}

// A warning box with one OK button.
void Warn(const char* const (&texts)[3]) {
  ui::MessageDlg(Localized(texts), ui::MsgDlgType::kWarning, ui::MsgDlgBtn::kOk);
}

// A record's revision: up to its NUL, at most 4 characters.
std::string Revision(const DriveRecord& record) {
  std::size_t length = 0;
  while (length < 4 && record.revision[length] != '\0') ++length;
  return std::string(record.revision, length);
}

// The record of the drive selected in the list, or null.
const DriveRecord* SelectedRecord(TZephyrMain& window) {
  const int item = window.cboDrives->ItemIndex();
  if (item < 0 || item >= kMaxRunDrives || item >= window.cboDrives->Items().Count()) {
    return nullptr;
  }
  const std::int32_t k = window.comboDriveIndex[item];
  if (PackageSettings.USE_MTKFLASH != 0) {
    return window.mtkDriver == nullptr ? nullptr : window.mtkDriver->DriveItem(k);
  }
  if (window.driveObjects[0] == nullptr) return nullptr;
  return window.driveObjects[0]->Drive(static_cast<unsigned>(k));
}

// The already-up-to-date question; true on Yes. Anything else ends the application.
bool AskAlreadyUpToDate(TZephyrMain& window, std::uint8_t& answer) {
  // Each question starts from "no", so that closing it without a button refuses even after
  // an earlier Yes of the same run.
  answer = 0;
  auto* dialog = new TShowMsg(&window);
  dialog->SetAnswerTarget(&answer);
  dialog->ApplyLanguage(PackageSettings.LANGUAGE, PackageSettings.VISUAL_STYLE);
  dialog->ShowModal();
  dialog->Free();
  if (answer == 1) return true;
  ui::App().Terminate();
  return false;
}

// The confirmation of the edition with VISUAL_STYLE 1; true on Update. Anything else ends the
// application.
bool ConfirmUpdate(TZephyrMain& window, std::uint8_t& answer) {
  // Only the Update button consents: the answer of an earlier question does not carry over.
  answer = 0;
  auto* dialog = new TUpdateCfm(&window);
  dialog->SetAnswerTarget(&answer);
  if (const DriveRecord* selected = SelectedRecord(window); selected != nullptr) {
    dialog->lblNewFW->SetCaption(NewFwVersion(selected->imageIndex + 1));
    dialog->lblOldFW->SetCaption(Revision(*selected));
  }
  dialog->ApplyLanguage(PackageSettings.LANGUAGE);
  dialog->ShowModal();
  dialog->Free();
  if (answer != 0) return true;
  ui::App().Terminate();
  return false;
}

// Brings the drive to empty with its tray closed, asking the user to take out a disc. False
// when the application's end was requested meanwhile: the run is then abandoned. Every pass
// after the first that finds the drive not ready for the flash waits for the user's OK, so a
// tray that comes out again after each load cannot keep the loop going by itself.
bool CheckDiscAndTray(TZephyrMain& window, AtapiDevice& device) {
  ui::Label& message = *window.lblMsg;
  message.SetCaption(Localized(kCheckText));
  bool closedByLoad = false;  // the last pass's load left the tray reported closed
  while (!ui::App().Terminated()) {
    const bool absent = device.IsMediumAbsent();
    if (absent && !device.IsTrayOpen()) return true;
    if (absent && closedByLoad) {
      // Empty, and the tray is out again although the last load closed it: it does not stay in.
      Warn(kPushTrayText);
      if (ui::App().Terminated()) break;
    }
    if (!absent) {
      message.SetCaption(Localized(kTrayOutText));
      ui::App().ProcessMessages();
      device.EjectTray();
      device.WaitReady(kTrayReadyLimit);
      // Without a disc after the eject the tray came out; otherwise it stayed locked.
      Warn(device.SenseIs(kSenseNotReady, kAscMediumNotPresent) ? kRemoveDiscText
                                                                : kEjectFailedText);
      if (ui::App().Terminated()) break;
    }
    message.SetCaption(Localized(kTrayInText));
    ui::App().ProcessMessages();
    device.LoadTray();
    message.SetCaption(Localized(kWaitingReadyText));
    ui::App().ProcessMessages();
    device.WaitReady(kTrayReadyLimit);
    closedByLoad = !device.IsTrayOpen();
    if (!closedByLoad) Warn(kPushTrayText);
  }
  return false;
}

// Stops a background format of a disc in the drive, then the unit.
void PrepareForFlash(AtapiDevice& device) {
  if (!device.IsMediumAbsent() && device.BackgroundFormatStatus() == kFormatInProgress) {
    int closes = 0;
    do {
      device.CloseTrackSession(0, 0, 0, 0);
      ++closes;
    } while (closes < kFormatStopCloses && device.BackgroundFormatStatus() == kFormatInProgress);
  }
  device.StopUnit();
}

// From the run's first drive command: the flash is protected until the completion's report.
void ProtectFlash(TZephyrMain& window) {
  RunProtection().Begin(window.Caption());
}

// "\\.\E:" for the root "E:\" of a drive record; empty for a drive without a root (found
// through ASPI), which the drive guard does not know.
std::string DevicePathOf(const DriveRecord& record) {
  if (record.root[0] == '\0' || record.root[1] != ':') return {};
  return std::string("\\\\.\\") + record.root[0] + ':';
}

// The warning that a drive's disc is mounted, naming the mount point.
void ShowMounted(const std::string& mountPoint) {
  const std::string text =
      std::string(Localized(kMountedHead)) + mountPoint + Localized(kMountedTail);
  ui::MessageDlg(text, ui::MsgDlgType::kWarning, ui::MsgDlgBtn::kOk);
}

// The restart question of the editions with VISUAL_STYLE 0 and 2.
void OfferRestart(TZephyrMain& window) {
  auto* dialog = new TReboot(&window);
  dialog->ApplyLanguage(PackageSettings.LANGUAGE);
  dialog->ShowModal();
  dialog->Free();
}

}  // namespace

// The port-I/O engine's sinks, called on the worker's thread. The window is touched only on
// the user-interface thread: each call is posted there and runs in call order.
void ReportProgress(int percent) {
  ui::App().Post([percent] {
    TZephyrMain* window = mainWindow;
    if (window == nullptr) return;
    window->pbar->SetMin(0);
    window->pbar->SetMax(100);
    window->pbar->SetStep(1);
    window->pbar->SetPosition(percent);
    window->lblPercent->SetCaption(
        std::to_string(window->pbar->Position() * 100 / window->pbar->Max()) + " %");
  });
}

void ReportMessage(const char* text) {
  std::string copy = text != nullptr ? text : "";
  ui::App().Post([copy = std::move(copy)] {
    if (mainWindow != nullptr) mainWindow->lblMsg->SetCaption(copy);
  });
}

void TZephyrMain::cmdUpdateClick(ui::Object*) {
  // One run at a time: the preparation processes window messages, and an Update pressed then
  // must not start a second run over the first.
  if (runInProgress_) return;
  const bool portIo = PackageSettings.USE_MTKFLASH != 0;
  AtapiDevice* engine = driveObjects[0];
  if (portIo ? mtkDriver == nullptr : engine == nullptr) return;
  // Before anything reaches a drive: no run on a low battery.
  if (!PowerAllowsRun(PackageSettings.LANGUAGE)) return;
  // A machine whose port-I/O driver cannot write a flash would only see the controller and
  // the drives changed for a flash that fails: nothing of the sequence starts.
  if (portIo && !platform::Current().driveGuard().PortFlashAvailable()) {
    ui::MessageDlg(Localized(kPortFlashUnavailableText), ui::MsgDlgType::kError,
                   ui::MsgDlgBtn::kOk);
    return;
  }
  if (!portIo && !RefuseMountedDrives()) return;

  driveCount = 0;
  std::uint8_t answer = 0;
  runInProgress_ = true;
  // The selection stays put until the completion has re-read the drives: the confirmation,
  // the completion's re-identification and the version line all go by it.
  cboDrives->SetEnabled(false);

  // A. The drives of the run: every qualifying drive in AUTOMODE, else the selected one. The
  // port-I/O engine flashes one drive, its current slot: in AUTOMODE the first qualifying one.
  if (portIo && PackageSettings.AUTOMODE != 0) {
    for (int n = 0; n < mtkDriver->DriveCount(); ++n) {
      const DriveRecord* record = mtkDriver->PresentDriveItem(n);
      if (record == nullptr || SkippedAsUpToDate(*record)) continue;
      if (record->upToDate == 1 && !AskAlreadyUpToDate(*this, answer)) return;
      if (record->present == 1 && record->matched == 1) {
        driveCount = 1;
        mtkDriver->SelectDrive(record->hostAdapter * 2 + record->target);
        break;
      }
    }
  } else if (PackageSettings.AUTOMODE == 0) {
    // The selected drive, on either path.
    const DriveRecord* record = SelectedRecord(*this);
    if (record == nullptr || SkippedAsUpToDate(*record)) {
      // No list item, or an unattended run's drive that needs no update: nothing to update.
      runInProgress_ = false;
      cboDrives->SetEnabled(true);
      return;
    }
    if (record->upToDate == 1 && PackageSettings.N2OMESSAGE != 0 &&
        !AskAlreadyUpToDate(*this, answer))
      return;
    driveCount = 1;
    const int index = comboDriveIndex[cboDrives->ItemIndex()];
    if (portIo) {
      mtkDriver->SelectDrive(index);
    } else {
      driveObjects[1] = new (std::nothrow) AtapiDevice();
      if (driveObjects[1] != nullptr)
        driveObjects[1]->SelectDrive(static_cast<std::int16_t>(index));
    }
  } else {
    for (int i = 0; i < engine->DriveCount(); ++i) {
      const DriveRecord* record = engine->Drive(static_cast<unsigned>(i));
      if (record == nullptr || SkippedAsUpToDate(*record)) continue;
      if (record->upToDate == 1 && !AskAlreadyUpToDate(*this, answer)) return;
      if (record->present == 1 && record->matched == 1 && driveCount < kMaxRunDrives) {
        ++driveCount;
        driveObjects[driveCount] = new (std::nothrow) AtapiDevice();
        if (driveObjects[driveCount] != nullptr)
          driveObjects[driveCount]->SelectDrive(static_cast<std::int16_t>(i));
      }
    }
  }

  // The drives are the flash's alone from here to the end of the completion.
  if (!portIo && !HoldRunDrives()) {
    for (int t = 1; t <= kMaxRunDrives; ++t) {
      delete driveObjects[t];
      driveObjects[t] = nullptr;
    }
    driveCount = 0;
    runInProgress_ = false;
    cboDrives->SetEnabled(true);
    return;
  }

  // B. Per drive: image copy, record, disc and tray, preparation, worker. The completion
  // waits until every worker of the run has been started, even when one ends meanwhile.
  threadsRunning = 0;
  int started = 0;
  startingWorkers_ = true;
  for (int t = 0; t < driveCount; ++t) {
    AtapiDevice* device = portIo ? nullptr : driveObjects[t + 1];
    const DriveRecord* record =
        portIo              ? mtkDriver->CurrentDriveItem()
        : device != nullptr ? engine->Drive(static_cast<unsigned>(device->CurrentDriveIndex()))
                            : nullptr;
    const int r = record != nullptr ? record->imageIndex : 0;

    // A fresh private copy of the image, since the worker unmasks it in place.
    SelectImage(r);
    delete[] imageBuffers[t];
    imageBuffers[t] = nullptr;
    if (selectedImageSize > 0) {
      const auto size = static_cast<std::size_t>(selectedImageSize);
      imageBuffers[t] = new (std::nothrow) std::uint8_t[size];
      if (imageBuffers[t] != nullptr) std::memcpy(imageBuffers[t], selectedImage, size);
    }
    if ((!portIo && device == nullptr) || imageBuffers[t] == nullptr) {
      // Out of memory: report the failure; workers already started finish first.
      startingWorkers_ = false;
      if (started == 0) {
        RecordRunOutcome(kExitFailed);
        ReleaseRunHolds();
        ui::MessageDlg(Localized(kFailureText), ui::MsgDlgType::kError, ui::MsgDlgBtn::kOk);
        ui::App().Terminate();
      } else {
        if (device != nullptr) device->flashResult = kAtapiFlashFailed;
        driveCount = t + 1;
        break;
      }
      return;
    }

    STRUCT_THREAD_PARAMETER parameter;
    parameter.mtkDriver = nullptr;
    parameter.atapiDevice = device;
    parameter.image = imageBuffers[t];
    parameter.maskTable = MaskTable(r + 1);
    parameter.maskByte = newFwChecksum;
    parameter.imageSize = selectedImageSize;
    parameter.bootCode = PackageSettings.BOOTCODE != 0 ? 1 : 0;
    parameter.handshake = HandshakeSwitch() ? 1 : 0;
    parameter.useMtkDriver = 0;
    parameter.owner = this;

    if (portIo) {
      // No disc, tray or drive preparation on this path: the engine takes the drive.
      parameter.mtkDriver = mtkDriver;
      parameter.atapiDevice = nullptr;
      parameter.useMtkDriver = 1;
      parameter.mtkParameter.image = imageBuffers[t];
      parameter.mtkParameter.imageSize = selectedImageSize;
      parameter.mtkParameter.write = 1;
      parameter.mtkParameter.onProgress = ReportProgress;
      parameter.mtkParameter.onMessage = ReportMessage;
      ProtectFlash(*this);
      workers[t] = new Parser(parameter, [this](ui::Object* sender) { FlashThreadDone(sender); });
      ++threadsRunning;
      ++started;
      continue;
    }

    const std::int32_t style = PackageSettings.VISUAL_STYLE;
    if (style == 0 || style == 2) {
      if (PackageSettings.CHKDISC == 1) {
        ProtectFlash(*this);
        if (!CheckDiscAndTray(*this, *device)) {
          startingWorkers_ = false;
          if (started == 0) {
            RunProtection().End();
            ReleaseRunHolds();
          }
          return;
        }
      }
    } else if (style == 1) {
      if (PackageSettings.AUTOMODE == 0 && !ConfirmUpdate(*this, answer)) {
        startingWorkers_ = false;
        if (started == 0) {
          RunProtection().End();
          ReleaseRunHolds();
        }
        return;
      }
      // This edition flashes with the tray out.
      ProtectFlash(*this);
      device->WaitReady(kTrayReadyLimit);
      device->EjectTray();
    }
    ProtectFlash(*this);
    PrepareForFlash(*device);

    workers[t] = new Parser(parameter, [this](ui::Object* sender) { FlashThreadDone(sender); });
    ++threadsRunning;
    ++started;
  }
  startingWorkers_ = false;

  // F. The window while the workers run.
  if (started == 0) {
    // AUTOMODE without a qualifying drive: the window stays as it was.
    ReleaseRunHolds();
    runInProgress_ = false;
    cboDrives->SetEnabled(true);
    return;
  }
  // The ATAPI path shows time-based progress; the port-I/O engine reports its own percent.
  pbar->SetMin(0);
  pbar->SetMax(portIo ? 100 : kProgressSteps);
  pbar->SetStep(1);
  tmr->SetEnabled(!portIo);
  cmdUpdate->SetEnabled(false);
  cmdClose->SetEnabled(false);
  lblMsg->Font().SetColor(ui::kClMaroon);
  // Every worker may have ended already, while a later drive was being prepared.
  if (threadsRunning == 0) CompleteRun();
}

void TZephyrMain::tmrTimer(ui::Object*) {
  const int slot = TextSlot(PackageSettings.LANGUAGE);
  if (pbar->Position() == pbar->Max()) {
    lblMsg->SetCaption(kProgrammingFullText[slot]);
    return;
  }
  pbar->StepIt();
  lblPercent->SetCaption(std::to_string(pbar->Position() * 100 / pbar->Max()) + " %");
  lblMsg->SetCaption(std::string(kProgrammingPrefix[slot]) +
                     std::string(static_cast<std::size_t>(pbar->Position() % 10), '.'));
}

void TZephyrMain::FlashThreadDone(ui::Object* sender) {
  // The worker frees itself after this handler: forget its pointer.
  for (Parser*& worker : workers) {
    if (worker != nullptr && static_cast<ui::Object*>(worker) == sender) worker = nullptr;
  }
  --threadsRunning;
  // Only the last worker's end acts, and only once every worker of the run has been started.
  if (threadsRunning > 0 || startingWorkers_) return;
  CompleteRun();
}

void TZephyrMain::CompleteRun() {
  AtapiDevice* engine = driveObjects[0];
  const bool portIo = PackageSettings.USE_MTKFLASH != 0;
  const int slot = TextSlot(PackageSettings.LANGUAGE);
  tmr->SetEnabled(false);

  // The result over all drives of the run; their objects have done their work.
  runSucceeded = true;
  if (portIo && (mtkDriver == nullptr || mtkDriver->flashResult != 0)) runSucceeded = false;
  // The drive-table indices flashed in this run: each must come ready again below.
  bool flashed[kMaxDrives] = {};
  for (int t = 0; !portIo && t < driveCount; ++t) {
    AtapiDevice*& device = driveObjects[t + 1];
    if (device == nullptr || device->flashResult != 0) runSucceeded = false;
    if (device != nullptr) {
      const int index = device->CurrentDriveIndex();
      if (index >= 0 && index < kMaxDrives) flashed[index] = true;
    }
    delete device;
    device = nullptr;
  }
  // A flashed drive that never becomes ready again after its new firmware was activated is not
  // a working drive: the run is not reported as a success. Drives not flashed do not count.
  const auto readyAgain = [&](int index) {
    const bool ready = engine->WaitReady(kIdentifyReadyLimit);
    if (!ready && index >= 0 && index < kMaxDrives && flashed[index]) runSucceeded = false;
  };
  pbar->SetPosition(pbar->Max());
  lblPercent->SetCaption("100 %");
  lblMsg->SetCaption(kInquiryText[slot]);
  ui::App().ProcessMessages();

  // The identities again, and the list and its marks rebuilt from them.
  if (PackageSettings.AUTOMODE == 0) {
    // The selected drive, on either path; the list keeps its selection.
    const int item = cboDrives->ItemIndex();
    if (item >= 0 && item < kMaxRunDrives) {
      const int index = comboDriveIndex[item];
      if (!portIo) {
        engine->SelectDrive(static_cast<std::int16_t>(index));
        readyAgain(index);
        engine->RefreshIdentity();
      } else if (mtkDriver != nullptr) {
        mtkDriver->SelectDrive(index);
        mtkDriver->RefreshCurrentDrive();
      }
    }
    FillDriveList();
    cboDrives->SetItemIndex(item);
  } else if (portIo) {
    if (mtkDriver != nullptr) mtkDriver->DetectDrives();
    FillDriveList();
  } else {
    for (int i = 0; i < engine->DriveCount(); ++i) {
      engine->SelectDrive(static_cast<std::int16_t>(i));
      readyAgain(i);
      engine->RefreshIdentity();
    }
    FillDriveList();
  }
  cmdUpdate->SetEnabled(true);
  cmdClose->SetEnabled(true);
  cboDrives->SetEnabled(true);
  runInProgress_ = false;
  // The drives are read again: the system may sleep from here on, and a termination request
  // that waited is honoured once the report below is shown (not waiting for its answer).
  RunProtection().End();

  RecordRunOutcome(runSucceeded ? kExitUpdated : kExitFailed);
  if (!runSucceeded) {
    ui::MessageDlg(kFailureText[slot], ui::MsgDlgType::kError, ui::MsgDlgBtn::kOk);
    ReleaseRunHolds();
    ui::App().Terminate();
    return;
  }

  lblMsg->Font().SetColor(ui::kClNavy);
  lblMsg->SetCaption(kDoneText[slot]);
  updateCompleted = true;
  const std::int32_t style = PackageSettings.VISUAL_STYLE;
  const bool reboot = PackageSettings.REBOOT != 0;
  const bool closeAfter = PackageSettings.CLOSEAP != 0;
  if (style == 0 || style == 1) {
    if (style == 0)
      ui::MessageDlg(kSuccessText[slot], ui::MsgDlgType::kInformation, ui::MsgDlgBtn::kOk);
    lblMsg->SetCaption("");
    cboDrivesChange(nullptr);
    lblPercent->SetCaption("0 %");
    pbar->SetPosition(0);
  } else if (style == 2) {
    cboDrivesChange(nullptr);
  }
  // The completion's own work is done: the drives go back before a restart is offered.
  ReleaseRunHolds();
  // A termination request honoured at the report: no restart is offered.
  if (ui::App().Terminated()) return;

  // An unattended update asks for no restart unless its command line allows one, and ends.
  if (style == 1) {
    // The notebook edition always asks for the restart and ends.
    if (RestartAllowed()) {
      auto* dialog = new TRebootTAMO(this);
      dialog->ApplyLanguage(PackageSettings.LANGUAGE);
      dialog->ShowModal();
      dialog->Free();
    }
    ui::App().Terminate();
  } else if ((style == 0 || style == 2) && reboot) {
    if (RestartAllowed()) OfferRestart(*this);
    ui::App().Terminate();
  } else if (closeAfter || UnattendedUpdate()) {
    ui::App().Terminate();
  }
}

void TZephyrMain::cmdCloseClick(ui::Object*) {
  // Refused while workers run: ending would take their drive objects and images away.
  if (threadsRunning > 0) return;
  ui::App().Terminate();
}

void TZephyrMain::FormCloseQuery(ui::Object*, bool& canClose) {
  canClose = threadsRunning == 0;
}

bool TZephyrMain::RefuseMountedDrives() {
  // The drives the run will take: the selected one, or in AUTOMODE every qualifying one.
  AtapiDevice* engine = driveObjects[0];
  platform::DriveGuard& guard = platform::Current().driveGuard();
  for (int i = 0; i < engine->DriveCount(); ++i) {
    const DriveRecord* record = engine->Drive(static_cast<unsigned>(i));
    if (record == nullptr) continue;
    if (PackageSettings.AUTOMODE == 0 ? record != SelectedRecord(*this)
                                      : record->present != 1 || record->matched != 1) {
      continue;
    }
    const std::string path = DevicePathOf(*record);
    std::string mountPoint;
    if (!path.empty() && guard.MountedAt(path.c_str(), &mountPoint)) {
      ShowMounted(mountPoint);
      return false;
    }
  }
  return true;
}

bool TZephyrMain::HoldRunDrives() {
  AtapiDevice* engine = driveObjects[0];
  platform::DriveGuard& guard = platform::Current().driveGuard();
  for (int t = 0; t < driveCount; ++t) {
    AtapiDevice* device = driveObjects[t + 1];
    const DriveRecord* record =
        device == nullptr ? nullptr
                          : engine->Drive(static_cast<unsigned>(device->CurrentDriveIndex()));
    const std::string path = record != nullptr ? DevicePathOf(*record) : std::string();
    if (path.empty()) continue;
    const platform::Handle hold = guard.Hold(path.c_str());
    if (hold != platform::kInvalidHandle && hold != platform::kNullHandle) {
      runHolds_[t] = hold;
      continue;
    }
    // Mounted since the first look, held or claimed by another program, or not to be held.
    const bool inUse = platform::LastError() == platform::kErrorSharingViolation;
    ReleaseRunHolds();
    std::string mountPoint;
    if (guard.MountedAt(path.c_str(), &mountPoint)) {
      ShowMounted(mountPoint);
    } else if (inUse) {
      ui::MessageDlg(Localized(kDriveBusyText), ui::MsgDlgType::kWarning, ui::MsgDlgBtn::kOk);
    } else {
      RecordRunOutcome(kExitFailed);
      ui::MessageDlg(Localized(kFailureText), ui::MsgDlgType::kError, ui::MsgDlgBtn::kOk);
    }
    return false;
  }
  return true;
}

void TZephyrMain::ReleaseRunHolds() {
  for (platform::Handle& hold : runHolds_) {
    if (hold != platform::kNullHandle) platform::Current().driveGuard().Release(hold);
    hold = platform::kNullHandle;
  }
}

void TZephyrMain::ReleaseRunDrives() {
  // The window goes: whatever the run still held is let go.
  RunProtection().End();
  ReleaseRunHolds();
  // A run abandoned before its completion (the application ended meanwhile) leaves its
  // per-drive objects behind; by the window's destruction its workers have ended.
  for (int t = 1; t <= kMaxRunDrives; ++t) {
    delete driveObjects[t];
    driveObjects[t] = nullptr;
  }
}
