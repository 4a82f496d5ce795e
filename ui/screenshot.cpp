// Screenshots through the running front-end.
#include "ui/screenshot.h"

#include "ui/application.h"
#include "ui/form.h"
#include "ui/frontend.h"

namespace ui {

bool Screenshot(Form& form, const std::string& path) {
  FrontEnd* fe = App().frontEnd();
  return fe != nullptr && form.Visible() && fe->Screenshot(form, path);
}

}  // namespace ui
