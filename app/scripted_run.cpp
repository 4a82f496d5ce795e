// The listing and the unattended update: the start-up and the update run of the window
// program, answered by the unattended front-end, with their outcome as text and exit status.
#include "app/scripted_run.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "app/command_line.h"
#include "app/frmZephyr.h"
#include "app/texts.h"
#include "package/package.h"
#include "platform/devices.h"
#include "platform/machine.h"
#include "platform/version.h"
#include "ui/application.h"
#include "ui/codepage.h"
#include "ui/standard_streams.h"
#include "ui/text/unattended_frontend.h"

namespace {

void Print(std::FILE* stream, const std::string& text) {
  std::fputs(text.c_str(), stream);
  if (text.empty() || text.back() != '\n') std::fputc('\n', stream);
  // A closed or full standard output: noted for the end, and the run goes on.
  if (std::fflush(stream) != 0 && stream == stdout) ui::NoteOutputFailure(1, errno);
}

// A record's text up to its NUL, at most `size` characters, without trailing blanks (the
// padding of the drive's identity).
template <std::size_t N>
std::string Trimmed(const char (&field)[N]) {
  std::size_t length = 0;
  while (length < N && field[length] != '\0') ++length;
  while (length > 0 && field[length - 1] == ' ') --length;
  return ui::ToUtf8(std::string(field, length), ui::AnsiCodePage());
}

bool Qualifies(const DriveRecord& record) {
  return record.present != 0 && record.matched != 0;
}

// How the progress lines and messages name a drive: its letter, else its address.
std::string DriveName(const DriveRecord& record) {
  if (record.root[0] != '\0') return std::string(1, record.root[0]) + ":";
  return std::to_string(record.hostAdapter) + "-" + std::to_string(record.pathId) + "-" +
         std::to_string(record.target) + "-" + std::to_string(record.lun);
}

// The kernel's name and address of a drive ("sr1", "17:0:0:0") as the machine describes an open
// device; empty where it has none (a simulated machine, a drive without a letter).
struct KernelDevice {
  std::string name;
  std::string hctl;
};

KernelDevice KernelDeviceOf(const DriveRecord& record) {
  if (record.root[0] == '\0') return {};
  const std::string path = std::string("\\\\.\\") + record.root[0] + ":";
  platform::Devices& devices = platform::Current().devices();
  const platform::Handle handle = devices.CreateFile(
      path.c_str(), platform::kGenericRead, platform::kFileShareRead | platform::kFileShareWrite,
      platform::kOpenExisting, 0);
  if (handle == platform::kInvalidHandle) return {};
  const std::string described = devices.Describe(handle);  // "sr1 scsi=17:0:0:0 port=1"
  devices.CloseHandle(handle);
  KernelDevice device;
  device.name = described.substr(0, described.find(' '));
  const std::size_t scsi = described.find(" scsi=");
  if (scsi != std::string::npos) {
    const std::size_t start = scsi + 6;
    device.hctl = described.substr(start, described.find(' ', start) - start);
    if (device.hctl == "unknown") device.hctl.clear();
  }
  return device;
}

nlohmann::ordered_json TextOrNull(const std::string& text) {
  return text.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(text);
}

// ---- the unattended run's progress ----

// A drive as the run found it at its start, and as the window shows it after the completion.
struct DriveState {
  std::string name;    // DriveName: the letter, else the address
  std::string device;  // the kernel's name ("sr1"), empty on a simulated machine
  std::string letter;
  std::string vendor, product, revision, newRevision;
  bool qualifies = false;
  bool upToDate = false;  // qualifies and already has the package's revision (or a newer one)
};

struct RunProgress {
  std::vector<std::string> drives;   // the drives the run takes
  std::vector<DriveState> before;    // every listed drive at the start
  std::vector<DriveState> after;     // the same, last seen after the run began
  std::vector<std::string> reports;  // the report texts shown
  int lastDecile = -1;
  std::string lastStep;
};

RunProgress progress;
bool reported = false;  // a report of the run reached standard output

std::uint32_t PackageCodePage() {
  return PackageSettings.LANGUAGE == 1 ? 950 : PackageSettings.LANGUAGE == 2 ? 932 : 1252;
}

// Every drive the window lists, as it now is. The kernel's name is looked up only `withDevice`:
// that opens the drive, which on Linux may send it a command, and during a run nothing but the
// flash may reach a drive (the name does not change; the start's is used).
std::vector<DriveState> DriveStates(TZephyrMain& window, bool withDevice) {
  std::vector<DriveState> states;
  for (int p = 0; p < window.cboDrives->Items().Count(); ++p) {
    const DriveRecord* record = window.ListedDrive(p);
    if (record == nullptr) continue;
    DriveState state;
    state.name = DriveName(*record);
    if (withDevice) state.device = KernelDeviceOf(*record).name;
    if (record->root[0] != '\0') state.letter = std::string(1, record->root[0]);
    state.vendor = Trimmed(record->vendor);
    state.product = Trimmed(record->product);
    state.revision = Trimmed(record->revision);
    state.qualifies = Qualifies(*record);
    if (state.qualifies) state.newRevision = NewFwVersion(record->imageIndex + 1);
    state.upToDate = state.qualifies && HasNewRevision(*record, record->imageIndex + 1);
    states.push_back(std::move(state));
  }
  return states;
}

bool Among(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The outcome of the unattended run as one JSON document: each drive before and after, and what
// the run did with it.
std::string RunOutcomeJson(int status) {
  nlohmann::ordered_json drives = nlohmann::ordered_json::array();
  bool anyUpdated = false;
  for (const DriveState& was : progress.before) {
    const DriveState* now = &was;
    for (const DriveState& seen : progress.after)
      if (seen.name == was.name) now = &seen;
    std::string outcome = "does not qualify";
    if (Among(progress.drives, was.name)) {
      outcome = !was.newRevision.empty() && now->revision == was.newRevision ? "updated" : "failed";
    } else if (was.upToDate) {
      outcome = "up to date";
    } else if (was.qualifies) {
      outcome = "not taken";
    }
    anyUpdated = anyUpdated || outcome == "updated";
    nlohmann::ordered_json drive;
    drive["name"] = was.name;
    drive["letter"] = TextOrNull(was.letter);
    drive["device"] = TextOrNull(was.device);
    drive["vendor"] = was.vendor;
    drive["product"] = was.product;
    drive["qualifies"] = was.qualifies;
    drive["revisionBefore"] = was.revision;
    drive["revisionAfter"] = now->revision;
    drive["newRevision"] = TextOrNull(was.newRevision);
    drive["outcome"] = outcome;
    drives.push_back(std::move(drive));
  }
  nlohmann::ordered_json document;
  document["model"] = ui::ToUtf8(ModelName(), PackageCodePage());
  document["status"] = status;
  document["restartRequired"] = anyUpdated && PackageSettings.REBOOT != 0;
  document["drives"] = std::move(drives);
  document["reports"] = progress.reports;
  return document.dump(2) + "\n";
}

// The status line's text without the dots and blanks that animate it.
std::string StepText(const ui::Label& label) {
  std::string text = ui::ToUtf8(label.Caption(), label.Font());
  while (!text.empty() && (text.back() == '.' || text.back() == ' ')) text.pop_back();
  return text;
}

// One line per drive of the run when the status text changes or the bar passes a tenth.
void FollowProgress(ui::Control& control) {
  // Once the end is requested the window may be coming apart: nothing more to follow.
  TZephyrMain* window = mainWindow;
  if (window == nullptr || progress.drives.empty() || ui::App().Terminated()) return;
  // The completion reads the drives again into the list: the last list seen is the after.
  if (&control == window->cboDrives) progress.after = DriveStates(*window, false);
  if (&control != window->pbar && &control != window->lblMsg) return;
  const ui::ProgressBar& bar = *window->pbar;
  const int range = bar.Max() - bar.Min();
  const int percent = range > 0 ? (bar.Position() - bar.Min()) * 100 / range : 0;
  const std::string step = StepText(*window->lblMsg);
  const bool newStep = !step.empty() && step != progress.lastStep;
  const bool newDecile = percent / 10 > progress.lastDecile;
  if (!newStep && !newDecile) return;
  if (newDecile) progress.lastDecile = percent / 10;
  if (!step.empty()) progress.lastStep = step;
  if (progress.lastStep.empty()) return;  // no step shown yet
  for (const std::string& drive : progress.drives) {
    Print(stderr, drive + " " + std::to_string(percent) + " % " + progress.lastStep);
  }
}

}  // namespace

int ReadCommandLine(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  const CommandLine command = ParseCommandLine(args);
  const std::string program = argc > 0 ? args[0] : "zephyr";
  if (!command.error.empty()) {
    Print(stderr, program + ": " + command.error);
    std::fputs(UsageText(program).c_str(), stderr);
    return kExitUsage;
  }
  if (command.mode == RunMode::kHelp) {
    std::fputs(UsageText(program).c_str(), stdout);
    return 0;
  }
  if (command.mode == RunMode::kVersion) {
    std::fputs(VersionText(command.json).c_str(), stdout);
    return 0;
  }
  SetProgramCommandLine(command);
  return -1;
}

void StartScriptedFrontEnd(const std::vector<std::string>& args) {
  const RunMode mode = ProgramCommandLine().mode;
  if (mode != RunMode::kList && mode != RunMode::kUpdate) return;
  ui::UnattendedOptions options;
  // The listing owns standard output, and so does the JSON outcome: whatever stops the run and
  // its reports are then said on standard error.
  const bool json = ProgramCommandLine().json;
  std::FILE* reports = mode == RunMode::kList || json ? stderr : stdout;
  options.report = [reports, json](const std::string& text) {
    Print(reports, text);
    reported = !json;
    progress.reports.push_back(text);
    // The report comes after the completion has read the drives again.
    if (mainWindow != nullptr && !progress.drives.empty())
      progress.after = DriveStates(*mainWindow, false);
  };
  options.log = [](const std::string& line) { Print(stderr, line); };
  options.changed = [](ui::Control& control, ui::Change) { FollowProgress(control); };
  if (mode == RunMode::kUpdate) gUnattendedStart = StartUnattendedRun;
  ui::App().InitializeWith(ui::MakeUnattendedFrontEnd(std::move(options)), args);
}

void ListDrives(TZephyrMain& window, bool json) {
  ui::App().Terminate();
  if (ui::App().ExitCode == kExitStopped) return;
  nlohmann::ordered_json drives = nlohmann::ordered_json::array();
  std::string text;
  int qualifying = 0;
  for (int p = 0; p < window.cboDrives->Items().Count(); ++p) {
    const DriveRecord* record = window.ListedDrive(p);
    if (record == nullptr) continue;
    const bool qualifies = Qualifies(*record);
    const int image = record->imageIndex + 1;
    const bool upToDate = qualifies && HasNewRevision(*record, image);
    if (qualifies) ++qualifying;
    const std::string line = ui::ToUtf8(window.cboDrives->Items()[p], window.cboDrives->Font());
    if (!json) {
      text += line;
      if (qualifies) {
        text += "  qualifies  " + Trimmed(record->revision) + " -> " +
                ui::ToUtf8(NewFwText(image), ui::AnsiCodePage());
        if (upToDate) text += "  up to date";
      } else {
        text += "  does not qualify";
      }
      text += "\n";
      continue;
    }
    const KernelDevice device = KernelDeviceOf(*record);
    nlohmann::ordered_json drive;
    drive["letter"] = record->root[0] != '\0'
                          ? nlohmann::ordered_json(std::string(1, record->root[0]))
                          : nlohmann::ordered_json();
    drive["port"] = record->hostAdapter;
    drive["vendor"] = Trimmed(record->vendor);
    drive["product"] = Trimmed(record->product);
    drive["revision"] = Trimmed(record->revision);
    drive["qualifies"] = qualifies;
    drive["newRevision"] = qualifies ? TextOrNull(NewFwVersion(image)) : nlohmann::ordered_json();
    drive["image"] = qualifies ? nlohmann::ordered_json(image) : nlohmann::ordered_json();
    drive["upToDate"] = upToDate;
    drive["device"] = TextOrNull(device.name);
    drive["hctl"] = TextOrNull(device.hctl);
    drive["line"] = line;
    drives.push_back(std::move(drive));
  }
  if (json) {
    nlohmann::ordered_json document;
    document["model"] = ui::ToUtf8(ModelName(), ui::AnsiCodePage());
    document["drives"] = std::move(drives);
    text = document.dump(2) + "\n";
  }
  std::fputs(text.c_str(), stdout);
  if (std::fflush(stdout) != 0) ui::NoteOutputFailure(1, errno);
  ui::App().ExitCode = qualifying > 0 ? 0 : kExitNothingDone;
}

void StartUnattendedRun(TZephyrMain& window) {
  // The drives the run takes: with --all every qualifying one, with --device the one it names,
  // else as the window would: every qualifying one with AUTOMODE (the port-I/O engine the first
  // one), else the selected one. Those that already have their revision are said and left.
  progress = {};
  progress.before = DriveStates(window, true);
  const CommandLine& command = ProgramCommandLine();
  if (command.all) PackageSettings.AUTOMODE = 1;
  if (!command.device.empty()) {
    int named = -1;
    for (int p = 0; p < window.cboDrives->Items().Count(); ++p) {
      const DriveRecord* record = window.ListedDrive(p);
      if (record == nullptr) continue;
      const std::string device = KernelDeviceOf(*record).name;
      if (command.device == DriveName(*record) || (!device.empty() && command.device == device) ||
          (!device.empty() && command.device == "/dev/" + device))
        named = p;
    }
    const DriveRecord* record = named >= 0 ? window.ListedDrive(named) : nullptr;
    if (record == nullptr || !Qualifies(*record)) {
      Print(stderr, "No drive was updated: " + command.device +
                        (record == nullptr ? " is no drive of this computer"
                                           : " does not qualify for this package"));
      RecordRunOutcome(kExitFailed);
      ui::App().Terminate();
      return;
    }
    PackageSettings.AUTOMODE = 0;
    window.cboDrives->SetItemIndex(named);
    window.cboDrivesChange(nullptr);
  }
  const bool all = PackageSettings.AUTOMODE != 0;
  const bool one = !all || PackageSettings.USE_MTKFLASH != 0;
  const int selected = window.cboDrives->ItemIndex();
  for (int p = 0; p < window.cboDrives->Items().Count(); ++p) {
    const DriveRecord* record = window.ListedDrive(p);
    if (record == nullptr || !Qualifies(*record) || (!all && p != selected)) continue;
    const std::string from = Trimmed(record->revision);
    const std::string to = ui::ToUtf8(NewFwText(record->imageIndex + 1), ui::AnsiCodePage());
    if (SkippedAsUpToDate(*record)) {
      Print(stderr,
            DriveName(*record) + " has " + from + ", the package installs " + to + ": not taken");
      continue;
    }
    if (one && !progress.drives.empty()) continue;
    Print(stderr, DriveName(*record) + " " + from + " -> " + to);
    progress.drives.push_back(DriveName(*record));
  }
  // A qualifying drive this run leaves behind is named, so that it does not stay behind unseen.
  for (int p = 0; p < window.cboDrives->Items().Count(); ++p) {
    const DriveRecord* record = window.ListedDrive(p);
    if (record == nullptr || !Qualifies(*record) || HasNewRevision(*record, record->imageIndex + 1))
      continue;
    const std::string name = DriveName(*record);
    if (Among(progress.drives, name)) continue;
    Print(stderr, name +
                      " qualifies too and is not taken by this run (--all takes every "
                      "qualifying drive, --device " +
                      name + " this one)");
  }
  window.cmdUpdateClick(nullptr);
  if (ui::App().Terminated() || window.RunInProgress()) return;
  // Nothing was started. With no drive taken, none needs the update (a report, on standard
  // error when standard output holds the JSON outcome); a run that took drives was refused,
  // and its warning (a low battery, a mounted disc) has said why.
  if (progress.drives.empty()) {
    Print(ProgramCommandLine().json ? stderr : stdout,
          "No drive was updated: every drive this updater would take already has its "
          "revision.");
  }
  ui::App().Terminate();
}

void FinishScriptedRun() {
  if (!UnattendedUpdate()) return;
  if (ProgramCommandLine().json) {
    std::fputs(RunOutcomeJson(ui::App().ExitStatus()).c_str(), stdout);
    if (std::fflush(stdout) != 0) ui::NoteOutputFailure(1, errno);
    return;
  }
  // The editions that show no success box still report the success.
  if (reported || ui::App().ExitStatus() != kExitUpdated) return;
  Print(stdout, ui::ToUtf8(kSuccessText[TextSlot(PackageSettings.LANGUAGE)], ui::AnsiCodePage()));
}

std::string VersionText(bool json) {
  const PackageSettingsRecord settings = DecodeSettings(Package());
  std::vector<std::string> firmware;
  for (int n = 1; n <= settings.HOW_MANY_BIN && n <= 4; ++n) {
    const std::string version = NewFwVersion(n);
    if (!version.empty()) firmware.push_back(ui::ToUtf8(version, PackageCodePage()));
  }
  const std::string model = ui::ToUtf8(ModelName(), PackageCodePage());
  if (json) {
    nlohmann::ordered_json document;
    document["program"] = "zephyr";
    document["version"] = platform::EngineVersion();
    document["model"] = model;
    document["firmware"] = firmware;
    return document.dump(2) + "\n";
  }
  std::string text =
      std::string("zephyr ") + platform::EngineVersion() + "\nmodel: " + model + "\nfirmware:";
  for (const std::string& version : firmware) text += " " + version;
  return text + "\n";
}
