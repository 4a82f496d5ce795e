// A screenshot of a form in a real window (outer size: the client area in its frame and title
// bar), read back from its PNG file, and the pixel counts window tests check texts and pictures
// with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ui/form.h"

namespace ui::testing {

using PixelTest = std::function<bool(int r, int g, int b)>;

// Dark pixels: text drawn in black or another dark colour.
bool Ink(int r, int g, int b);

struct WindowShot {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgb;

  bool Read(const std::string& path);
  // The pixels of `control`'s rectangle on `form` that pass `test`.
  int Count(const Form& form, const Control& control, const PixelTest& test) const;
  // The heights of the bands of rows of `control`'s rectangle that hold a pixel passing `test`,
  // top first: one band per line of text.
  std::vector<int> Bands(const Form& form, const Control& control, const PixelTest& test) const;
  // How many different colours the picture has (a blank or failed capture has few).
  std::size_t Colours() const;

 private:
  bool Passes(int x, int y, const PixelTest& test) const;
  // The picture position of `control`'s top-left corner.
  static void Origin(const Form& form, const Control& control, int* left, int* top);
};

}  // namespace ui::testing
