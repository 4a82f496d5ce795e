// The program's entry: the command line read, the machine chosen, the application initialised,
// the one main window created, the message loop run; the exit status tells the outcome.
#include <cstdio>
#include <exception>
#include <string>

#include "app/command_line.h"
#include "app/flash_guard.h"
#include "app/frmZephyr.h"
#include "app/scripted_run.h"
#include "sim/os/select.h"
#include "ui/application.h"
#include "ui/dialogs.h"
#include "ui/standard_streams.h"
#include "ui/termination.h"

// Marks this executable as an updater, the one kind of program the helper that runs a program as
// root for the desktop accepts (tools/elevate/checked_updater.h); the package tool, which holds
// a package block too, has no such mark.
extern "C" __attribute__((used)) const char zephyr_updater_mark[] = "zephyr:updater-entry:1";

namespace {

// A listing or report that could not be written in full is no success: said on standard error
// (where it can be), and 0 or 2 become kExitOutputFailed. The drive's outcome stays in the
// machine's state and the trace.
int WithOutputChecked(int status) {
  std::string why;
  if (ui::StandardOutputWritten(&why)) return status;
  std::fprintf(stderr, "zephyr: standard output could not be written: %s\n", why.c_str());
  std::fflush(stderr);
  return status == kExitUpdated || status == kExitNothingDone ? kExitOutputFailed : status;
}

// The class library's display of an exception that escaped the entry.
void ShowException(const char* message) {
  ui::App().MessageBox(message, ui::App().Title.c_str(), ui::kMbOk | ui::kMbIconError);
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything opens a file: a closed standard descriptor gets /dev/null, so that no file
  // takes its place, and a closed output no longer ends the process (SIGPIPE ignored).
  ui::PrepareStandardStreams();
  // A wrong command line runs nothing; --help only prints.
  if (const int status = ReadCommandLine(argc, argv); status >= 0) return WithOutputChecked(status);
  // Without the right to flash on this computer, a start from the desktop asks for it and runs
  // the program again; this process then only passes on the re-run's status. A listing needs no
  // right: it neither asks nor says how to give it.
  int rerunStatus = 0;
  if (!ListingOnly() && sim::os::RerunWithRightsIfNeeded(argc, argv, &rerunStatus))
    return rerunStatus;
  // Before any thread starts, so that only the message loop receives termination requests:
  // during a flash they wait for its end.
  ui::BlockTerminationSignals();
  // The Linux host unless ZEPHYR_MACHINE names the demo machine or a machine file.
  if (!sim::os::InstallFromEnvironment()) return kExitStopped;
  try {
    StartScriptedFrontEnd({argv, argv + argc});  // --list, --update: no window, no input
    ui::App().Initialize(argc, argv);
    ui::App().Title = "Zephyr";
    ui::App().CreateForm<TZephyrMain>(&ZephyrMain);
    if (ListingOnly()) ListDrives(*ZephyrMain, ProgramCommandLine().json);
    ui::App().Run();
    FinishScriptedRun();
  } catch (const std::exception& error) {
    RunProtection().End();  // the system is let go before the message waits for its answer
    ShowException(error.what());
    ui::App().ExitCode = kExitFailed;
  } catch (...) {
    // Not one of ours: shown the same way, with an empty message.
    RunProtection().End();
    ShowException("");
    ui::App().ExitCode = kExitFailed;
  }
  // The outcome, or 128 + the signal's number when a termination request waited for a flash.
  return WithOutputChecked(ui::App().ExitStatus());
}
