// The window front-end: real FLTK windows for the forms, drawn in the classic look.
#pragma once

#include <memory>
#include <string>

#include "ui/frontend.h"

namespace ui {

// The window front-end, or null (with the reason in `error`) when no display can be opened.
std::unique_ptr<FrontEnd> MakeWindowFrontEnd(std::string* error);

}  // namespace ui
