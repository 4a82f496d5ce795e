// A picture: width, height and 32-bit pixels (0xAARRGGBB, row by row). Images and glyphs of
// bitmap buttons hold one; stock icons are drawn here so that every front-end shows the same.
#pragma once

#include <cstdint>
#include <vector>

namespace ui {

class Picture {
 public:
  Picture() = default;
  // `argb` holds width * height pixels; a wrong count gives an empty picture.
  Picture(int width, int height, std::vector<std::uint32_t> argb);
  // A picture from XPM-style rows: "W H NCOLORS 1", then NCOLORS rows "<char> c #RRGGBB" or
  // "<char> c None", then H rows of W characters. Malformed input gives an empty picture.
  static Picture FromXpm(const char* const* rows, int rowCount);

  int Width() const { return width_; }
  int Height() const { return height_; }
  bool Empty() const { return width_ == 0 || height_ == 0; }
  const std::vector<std::uint32_t>& Pixels() const { return pixels_; }
  std::uint32_t Pixel(int x, int y) const;  // 0 outside
  void SetPixel(int x, int y, std::uint32_t argb);
  bool operator==(const Picture&) const = default;

 private:
  int width_ = 0;
  int height_ = 0;
  std::vector<std::uint32_t> pixels_;
};

enum class StockIcon {
  kWarning,      // yellow triangle with a black exclamation mark
  kError,        // red disc with a white cross
  kInformation,  // blue disc with a white "i"
  kQuestion,     // speech bubble with a blue question mark
  kCheck,        // green check mark
  kCross,        // red cross
};

// A stock icon drawn at `size` x `size` pixels (anti-aliased, transparent background).
Picture MakeStockIcon(StockIcon icon, int size = 32);

}  // namespace ui
