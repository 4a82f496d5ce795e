// The program's entry: the machine chosen, the application initialised, the one main window
// created, the message loop run.
#include <exception>

#include "app/frmZephyr.h"
#include "sim/os/select.h"
#include "ui/application.h"
#include "ui/dialogs.h"

namespace {

// The class library's display of an exception that escaped the entry.
void ShowException(const char* message) {
  ui::App().MessageBox(message, ui::App().Title.c_str(), ui::kMbOk | ui::kMbIconError);
}

}  // namespace

int main(int argc, char** argv) {
  // Without the right to flash on this computer, a start from the desktop asks for it and runs
  // the program again; this process then only passes on the re-run's status.
  int rerunStatus = 0;
  if (sim::os::RerunWithRightsIfNeeded(argc, argv, &rerunStatus)) return rerunStatus;
  // The Linux host unless ZEPHYR_MACHINE names the demo machine or a machine file.
  if (!sim::os::InstallFromEnvironment()) return 1;
  try {
    ui::App().Initialize(argc, argv);
    ui::App().Title = "Zephyr";
    ui::App().CreateForm<TZephyrMain>(&ZephyrMain);
    ui::App().Run();
  } catch (const std::exception& error) {
    ShowException(error.what());
  } catch (...) {
    // Not one of ours: shown the same way, with an empty message.
    ShowException("");
  }
  return 0;
}
