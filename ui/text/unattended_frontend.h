// The unattended front-end of scripted runs: no window, no input. Every modal form and dialog
// is answered as a person who agrees would: its default button (Enter), else its close box.
// The texts of error and information messages (the program's reports) go to `report`, the
// other questions and warnings with the answer given to `log`, and every change of a control
// to `changed`, so that the program can follow its own progress.
//
// Nobody is there to act on a modeless window: when the program waits with no modal form, no
// thread and no timer running, the front-end ends the application. A program that asks the
// same question again and again (a disc that nobody takes out) is ended after its third
// answer, and any program after 64 answers.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "ui/frontend.h"

namespace ui {

struct UnattendedOptions {
  std::function<void(const std::string&)> report;  // UTF-8 text of an error or information message
  std::function<void(const std::string&)> log;     // one UTF-8 line
  std::function<void(Control&, Change)> changed;   // on the user-interface thread
};

std::unique_ptr<FrontEnd> MakeUnattendedFrontEnd(UnattendedOptions options);

}  // namespace ui
