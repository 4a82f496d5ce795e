// Built without FLTK: there is no window front-end and the terminal serves.
#include "ui/window/window_frontend.h"

namespace ui {

std::unique_ptr<FrontEnd> MakeWindowFrontEnd(std::string* error) {
  if (error != nullptr) *error = "built without FLTK";
  return nullptr;
}

std::string WindowFontFamilies(const Font&, const std::string&) {
  return {};
}

TextExtent ShownWindowIconSize(Form&) {
  return {0, 0};
}

}  // namespace ui
