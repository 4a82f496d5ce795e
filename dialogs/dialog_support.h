// Helpers shared by the dialogs: design fonts, the Japanese font and pictures from data/.
#pragma once

#include <cstdint>

#include "data/icons.h"
#include "ui/controls.h"
#include "ui/picture.h"
#include "ui/types.h"

namespace dialogs {

// Gives `control` its own font: name, size in points, style bits, character set and colour.
void SetFont(ui::Control& control, const char* name, int points, std::uint32_t style,
             std::uint8_t charset, ui::Color color);

// The Japanese font of the localised texts: "MS Gothic", no style, `points`, Shift-JIS; the
// colour stays.
void SetJapaneseFont(ui::Control& control, int points);

// A drawn icon or glyph as a picture.
ui::Picture ToPicture(const IconImage& image);

}  // namespace dialogs
