// Screenshots of forms (window front-end). With ZEPHYR_SCREENSHOTS=DIR every form and dialog
// is also written to DIR/<form name>.png when it is first shown (a second form of the same
// name gets "-2", then "-3" ...).
#pragma once

#include <string>

namespace ui {

class Form;

// Writes a PNG of the shown form to `path`; false when the running front-end cannot take
// pictures (the terminal) or the form is not shown.
bool Screenshot(Form& form, const std::string& path);

}  // namespace ui
