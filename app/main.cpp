// The program's entry: the machine chosen, the application initialised, the one main window
// created, the message loop run.
#include <exception>

#include "app/flash_guard.h"
#include "app/frmZephyr.h"
#include "sim/os/select.h"
#include "ui/application.h"
#include "ui/dialogs.h"
#include "ui/termination.h"

namespace {

// The class library's display of an exception that escaped the entry.
void ShowException(const char* message) {
  ui::App().MessageBox(message, ui::App().Title.c_str(), ui::kMbOk | ui::kMbIconError);
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread starts, so that only the message loop receives termination requests:
  // during a flash they wait for its end.
  ui::BlockTerminationSignals();
  // The Linux host unless ZEPHYR_MACHINE names the demo machine or a machine file.
  if (!sim::os::InstallFromEnvironment()) return 1;
  try {
    ui::App().Initialize(argc, argv);
    ui::App().Title = "Zephyr";
    ui::App().CreateForm<TZephyrMain>(&ZephyrMain);
    ui::App().Run();
  } catch (const std::exception& error) {
    RunProtection().End();  // the system is let go before the message waits for its answer
    ShowException(error.what());
  } catch (...) {
    // Not one of ours: shown the same way, with an empty message.
    RunProtection().End();
    ShowException("");
  }
  // 128 + the signal's number when a termination request waited for a flash, else 0.
  return ui::ExitCode();
}
