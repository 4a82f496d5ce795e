// The main window: everything before the user can press Update happens in its constructor
// (settings, language, engine, access check, drive list, notice); it then offers the drive
// list, the version change of the selected drive, a status line and a progress bar.
#pragma once

#include <cstdint>
#include <string>

#include "drive/atapi_device.h"
#include "drive/os_info.h"
#include "platform/types.h"
#include "ui/controls.h"
#include "ui/form.h"

class MtkDriver;
class Parser;

inline constexpr int kMaxRunDrives = 16;

// The matching of one drive record against the package's rule groups 1 .. HOW_MANY_BIN: sets
// `matched`, and for a match `imageIndex` and `upToDate`. Reads the package and its settings.
void MatchDriveRecord(DriveRecord& record);
// True when the drive of `record` already has image `group`'s revision or a newer one and the
// settings ask about such drives.
bool DriveUpToDate(const DriveRecord& record, int group);
// True when the drive of `record` already has image `group`'s revision or a newer one,
// whatever the settings say.
bool HasNewRevision(const DriveRecord& record, int group);
// True in an unattended update for a qualifying drive that already has the revision of its
// image or a newer one: the run does not take it.
bool SkippedAsUpToDate(const DriveRecord& record);

class TZephyrMain;
// What starts an unattended update at the main window's first showing, in place of a person
// pressing Update. The unattended front-end sets it (app/scripted_run.h), so that the window
// knows nothing of that front-end, as it knows nothing of the terminal or the windows.
extern void (*gUnattendedStart)(TZephyrMain& window);

class TZephyrMain : public ui::Form {
 public:
  explicit TZephyrMain(ui::Component* owner);
  ~TZephyrMain() override;

  // Controls, in declaration order.
  ui::ComboBox* cboDrives;
  ui::ProgressBar* pbar;
  ui::Bevel* Bevel1;
  ui::Label* Label1;
  ui::Label* lblMsg;
  ui::Label* lblPercent;
  ui::Timer* tmr;
  ui::Label* lblNewFW;
  ui::Label* lblTo;
  ui::Label* lblUpdateMsg;
  ui::BitBtn* cmdUpdate;
  ui::BitBtn* cmdClose;
  ui::Label* lblOldFW;

  // Event handlers.
  void FormShow(ui::Object* sender);
  void FormPaint(ui::Object* sender);
  void FormDestroy(ui::Object* sender);
  void cboDrivesChange(ui::Object* sender);
  void cmdUpdateClick(ui::Object* sender);
  void cmdCloseClick(ui::Object* sender);
  void tmrTimer(ui::Object* sender);
  void FlashThreadDone(ui::Object* sender);
  // Refuses the window's close while flash workers run.
  void FormCloseQuery(ui::Object* sender, bool& canClose);

  // Drive list and matching.
  void MatchDrives();
  void FillDriveList();
  // The revision the drive of list item `item` reports, whether it qualifies or not; false
  // when the item names no present drive.
  bool ItemRevision(std::int32_t item, std::string* revision);

  // State of the window and of an update run.
  std::int32_t threadsRunning = 0;
  std::int32_t driveCount = 0;
  bool runSucceeded = false;
  bool updateCompleted = false;
  AtapiDevice* driveObjects[kMaxRunDrives + 1] = {};
  Parser* workers[kMaxRunDrives] = {};
  std::uint8_t* imageBuffers[kMaxRunDrives] = {};
  OSInfo osInfo;
  std::string driveListText;
  std::int32_t comboDriveIndex[kMaxRunDrives] = {};
  MtkDriver* mtkDriver = nullptr;

  // True once the start-up has ended the application: the window then takes no further action.
  bool StartupEnded() const { return startupEnded_; }
  // True from the Update command until the run's completion: the drive list is held still.
  bool RunInProgress() const { return runInProgress_; }
  // The record of the drive at list position `position`, or null.
  const DriveRecord* ListedDrive(int position);

 protected:
  // Creates and shows the wizard form that replaces this window (VISUAL_STYLE 2).
  virtual void ShowWizard();

 private:
  void StartUp();
  void ApplyLanguage();
  bool ShowStartupNotice();
  std::string NoMatchText() const;
  int QualifyingDriveCount();
  // The engine in use: its drive count, its record i in table order (the table entry, or the
  // n-th present port-I/O item), and the record of a list item's drive reference.
  int EngineDriveCount() const;
  DriveRecord* EngineRecord(int i);
  DriveRecord* ReferencedRecord(std::int32_t k);
  void EndStartup();
  bool DecideUpToDate(const DriveRecord& record, int group) const;
  // The update run's completion, and the per-drive objects of a run that never completed.
  void CompleteRun();
  void ReleaseRunDrives();
  // The drives of a run kept to the flash alone: a mounted disc stops the run before a drive is
  // touched; the drives are held from before the first command of the flash to the end of the
  // completion. Each shows its refusal and returns false.
  bool RefuseMountedDrives();
  bool HoldRunDrives();
  void ReleaseRunHolds();

  bool startupEnded_ = false;
  bool runInProgress_ = false;
  bool startingWorkers_ = false;  // the run is still preparing drives and starting workers
  platform::Handle runHolds_[kMaxRunDrives] = {};  // the drive guard's holds; 0 for none
};

// The one main window of the process.
extern TZephyrMain* mainWindow;

// The port-I/O engine's sinks: the bar at `percent` of 0..100 and its label, and the status
// line. Called on the worker's thread; the window changes on the user-interface thread, in
// call order.
void ReportProgress(int percent);
void ReportMessage(const char* text);
extern TZephyrMain* ZephyrMain;
