/*
 * Applies font settings to a control's own font object and turns drawn icons into pictures the
 * controls can show.
 */
#include "dialogs/dialog_support.h"

namespace dialogs {

void SetFont(ui::Control& control, const char* name, int points, std::uint32_t style,
             std::uint8_t charset, ui::Color color) {
  ui::Font& font = control.Font();
  font.SetName(name);
  font.SetSize(points);
  font.SetStyle(style);
  font.SetCharset(charset);
  font.SetColor(color);
}

// Style 0 also removes the bold that a dialog's constructor may have set.
void SetJapaneseFont(ui::Control& control, int points) {
  ui::Font& font = control.Font();
  font.SetName("MS Gothic");
  font.SetStyle(0);
  font.SetSize(points);
  font.SetCharset(ui::kShiftJisCharset);
}

ui::Picture ToPicture(const IconImage& image) {
  return ui::Picture(image.width, image.height, image.argb);
}

}  // namespace dialogs
