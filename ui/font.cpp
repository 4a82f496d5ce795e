// Font values; Size and Height convert at 96 pixels per inch, rounding as MulDiv does.
#include "ui/font.h"

namespace ui {
namespace {
// a * b / c rounded half away from zero.
int MulDiv(int a, int b, int c) {
  // The product is formed in 64 bits so that it cannot overflow before the division. The rounding
  // adds half of c to the magnitude, which relies on c being positive.
  const long long p = static_cast<long long>(a) * b;
  const long long q = p >= 0 ? (p + c / 2) / c : -((-p + c / 2) / c);
  return static_cast<int>(q);
}
constexpr int kPixelsPerInch = 96;
}  // namespace

// Written out because a default copy would also take onChange, and changes to the copy would then
// notify the source's control.
Font::Font(const Font& other)
    : name_(other.name_),
      height_(other.height_),
      style_(other.style_),
      charset_(other.charset_),
      color_(other.color_) {}

Font& Font::operator=(const Font& other) {
  Assign(other);
  return *this;
}

void Font::Assign(const Font& other) {
  // Assigning a font to itself sends no notification.
  if (this == &other) return;
  name_ = other.name_;
  height_ = other.height_;
  style_ = other.style_;
  charset_ = other.charset_;
  color_ = other.color_;
  Changed();
}

void Font::SetName(std::string name) {
  name_ = std::move(name);
  Changed();
}

void Font::SetHeight(int height) {
  height_ = height;
  Changed();
}

int Font::Size() const {
  // Height -11 gives -792 / 96 = -8.25, rounded to -8, so 8 points.
  return -MulDiv(height_, 72, kPixelsPerInch);
}

void Font::SetSize(int points) {
  // 8 points give 768 / 72 = 10.67, rounded to 11 and stored as -11.
  height_ = -MulDiv(points, kPixelsPerInch, 72);
  Changed();
}

void Font::SetStyle(std::uint32_t style) {
  style_ = style;
  Changed();
}

void Font::SetCharset(std::uint8_t charset) {
  charset_ = charset;
  Changed();
}

void Font::SetColor(ui::Color color) {
  color_ = color;
  Changed();
}

bool Font::operator==(const Font& other) const {
  // The change handler takes no part in equality.
  return name_ == other.name_ && height_ == other.height_ && style_ == other.style_ &&
         charset_ == other.charset_ && color_ == other.color_;
}

void Font::Changed() {
  if (onChange) onChange();
}

}  // namespace ui
