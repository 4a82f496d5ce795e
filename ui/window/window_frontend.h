// The window front-end: real FLTK windows for the forms, drawn in the classic look.
#pragma once

#include <memory>
#include <string>

#include "ui/font.h"
#include "ui/form.h"
#include "ui/frontend.h"

namespace ui {

// The window front-end, or null (with the reason in `error`) when no display can be opened.
std::unique_ptr<FrontEnd> MakeWindowFrontEnd(std::string* error);

// The font families the window front-end draws `utf8` in for this font: a style letter (' ',
// 'B', 'I', 'P') and the families, comma-separated, best first (empty without FLTK).
std::string WindowFontFamilies(const Font& font, const std::string& utf8);

// The size of the icon the display server holds for the shown window of `form` (the first
// image of its _NET_WM_ICON property); {0, 0} when it has none or is not shown in a window.
TextExtent ShownWindowIconSize(Form& form);

}  // namespace ui
