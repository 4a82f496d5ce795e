// The font of a form or control: name, height (or size in points), style, character set and
// colour. A change tells the control that holds the font.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "ui/types.h"

namespace ui {

class Font {
 public:
  Font() = default;
  Font(const Font& other);             // copies the values, not the owner's change handler
  Font& operator=(const Font& other);  // same as Assign
  void Assign(const Font& other);

  const std::string& Name() const { return name_; }
  void SetName(std::string name);
  // Pixels; negative is the character height without the internal leading (the usual form).
  int Height() const { return height_; }
  void SetHeight(int height);
  // Points at 96 pixels per inch: Size = -Height * 72 / 96, rounded; setting one sets both.
  int Size() const;
  void SetSize(int points);
  std::uint32_t Style() const { return style_; }  // kFsBold | kFsUnderline ...
  void SetStyle(std::uint32_t style);
  bool Bold() const { return (style_ & kFsBold) != 0; }
  bool Underline() const { return (style_ & kFsUnderline) != 0; }
  std::uint8_t Charset() const { return charset_; }
  void SetCharset(std::uint8_t charset);
  ui::Color Color() const { return color_; }
  void SetColor(ui::Color color);

  // The character height in pixels (the absolute value of Height).
  int PixelHeight() const { return height_ < 0 ? -height_ : height_; }

  bool operator==(const Font& other) const;

  // Called after every change; set by the control that owns the font.
  std::function<void()> onChange;

 private:
  void Changed();
  std::string name_ = "MS Sans Serif";
  int height_ = -11;
  std::uint32_t style_ = 0;
  std::uint8_t charset_ = kDefaultCharset;
  ui::Color color_ = kClWindowText;
};

}  // namespace ui
