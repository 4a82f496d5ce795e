// The update run: from the Update command to the end of a flash.
#include "app/frmZephyr.h"
#include "ui/application.h"

void TZephyrMain::cmdUpdateClick(ui::Object*) {
  // The update run lands with its own change; until then the button does nothing.
}

void TZephyrMain::cmdCloseClick(ui::Object*) {
  ui::App().Terminate();
}

void TZephyrMain::tmrTimer(ui::Object*) {}

void TZephyrMain::FlashThreadDone(ui::Object*) {}
