/*
 * Measures what a form drew by testing the pixels of its screenshot. Read loads the picture first;
 * until then the size is zero and no pixel passes. Count and Bands then find a control's rectangle
 * through Origin and put its pixels through Passes, while Colours looks at the whole picture.
 */
#include "ui/testing/window_shot.h"

#include <set>

#include "ui/png.h"

namespace ui::testing {

// The limit is on the sum: grey 99, 99, 99 (297) is ink and grey 100 is not, but pure red (255) is
// ink too.
bool Ink(int r, int g, int b) {
  return r + g + b < 300;
}

bool WindowShot::Read(const std::string& path) {
  return ReadPng(path, &width, &height, &rgb);
}

void WindowShot::Origin(const Form& form, const Control& control, int* left, int* top) {
  // Half the frame width is one side border. With a frame width of 8 and height of 31, the client
  // area starts at 4, 27.
  const int frameLeft = form.FrameWidth() / 2;
  *left = control.Left() + frameLeft;
  *top = control.Top() + form.FrameHeight() - frameLeft;
  for (const Control* p = control.Parent(); p != nullptr && p != &form; p = p->Parent()) {
    *left += p->Left();
    *top += p->Top();
  }
}

bool WindowShot::Passes(int x, int y, const PixelTest& test) const {
  // Pixels outside the picture fail the test, so a control that is partly cut off never indexes
  // beyond rgb.
  if (x < 0 || y < 0 || x >= width || y >= height) return false;
  const std::size_t i = (static_cast<std::size_t>(y) * width + x) * 3;
  return test(rgb[i], rgb[i + 1], rgb[i + 2]);
}

int WindowShot::Count(const Form& form, const Control& control, const PixelTest& test) const {
  int left = 0;
  int top = 0;
  Origin(form, control, &left, &top);
  int count = 0;
  for (int y = top; y < top + control.Height(); ++y) {
    for (int x = left; x < left + control.Width(); ++x) count += Passes(x, y, test) ? 1 : 0;
  }
  return count;
}

std::vector<int> WindowShot::Bands(const Form& form, const Control& control,
                                   const PixelTest& test) const {
  int left = 0;
  int top = 0;
  Origin(form, control, &left, &top);
  std::vector<int> bands;
  bool inBand = false;
  for (int y = top; y < top + control.Height(); ++y) {
    bool passed = false;
    for (int x = left; x < left + control.Width() && !passed; ++x) passed = Passes(x, y, test);
    // Rows that pass, pass, fail and pass give the bands 2 and 1.
    if (passed && !inBand) bands.push_back(0);
    if (passed) ++bands.back();
    inBand = passed;
  }
  return bands;
}

std::size_t WindowShot::Colours() const {
  std::set<std::uint32_t> colours;
  for (std::size_t i = 0; i + 2 < rgb.size(); i += 3) {
    colours.insert(static_cast<std::uint32_t>(rgb[i]) << 16 | rgb[i + 1] << 8 | rgb[i + 2]);
  }
  return colours.size();
}

}  // namespace ui::testing
