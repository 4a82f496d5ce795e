// Pictures, XPM-style rows, and the stock icons drawn with 4x4 supersampling.
#include "ui/picture.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace ui {

// On a bad size or count the members keep their defaults. Thus pixels_ has width_ * height_
// entries after construction, which Pixel and SetPixel rely on when they index it.
Picture::Picture(int width, int height, std::vector<std::uint32_t> argb) {
  if (width <= 0 || height <= 0 ||
      argb.size() != static_cast<std::size_t>(width) * static_cast<std::size_t>(height)) {
    return;
  }
  width_ = width;
  height_ = height;
  pixels_ = std::move(argb);
}

std::uint32_t Picture::Pixel(int x, int y) const {
  if (x < 0 || y < 0 || x >= width_ || y >= height_) return 0;
  // Rows lie one after another: in a picture 32 wide, (3, 2) is entry 2 * 32 + 3 = 67.
  return pixels_[static_cast<std::size_t>(y) * width_ + x];
}

void Picture::SetPixel(int x, int y, std::uint32_t argb) {
  // Writes outside are dropped silently, so drawing code may run over the edge; on an empty
  // picture every write is dropped.
  if (x < 0 || y < 0 || x >= width_ || y >= height_) return;
  pixels_[static_cast<std::size_t>(y) * width_ + x] = argb;
}

Picture Picture::FromXpm(const char* const* rows, int rowCount) {
  if (rows == nullptr || rowCount < 1 || rows[0] == nullptr) return {};
  int width = 0, height = 0, colors = 0, perPixel = 0;
  if (std::sscanf(rows[0], "%d %d %d %d", &width, &height, &colors, &perPixel) != 4) return {};
  // One character per pixel is required because the colour table is keyed by a single char. The
  // row count is checked here so that the later indexing stays inside `rows`: 16 x 16 with 3
  // colours needs 20 rows.
  if (width <= 0 || height <= 0 || colors <= 0 || perPixel != 1 || width > 4096 || height > 4096 ||
      rowCount < 1 + colors + height) {
    return {};
  }
  std::map<char, std::uint32_t> table;
  for (int i = 0; i < colors; ++i) {
    const char* row = rows[1 + i];
    if (row == nullptr || std::strlen(row) < 4) return {};
    const char key = row[0];
    // The key may be any character, even a blank, so the search for the colour starts behind it. "
    // c " must have blanks on both sides; a row separated by tabs is refused.
    std::string families(row + 1);
    const std::size_t c = families.find(" c ");
    if (c == std::string::npos) return {};
    std::string value = families.substr(c + 3);
    while (!value.empty() && value.back() == ' ') value.pop_back();
    if (value == "None" || value == "none") {
      // Alpha 0 makes the pixel transparent; colours given as #RRGGBB get alpha 0xFF below. If a
      // key occurs twice, the later row wins.
      table[key] = 0;
    } else if (value.size() == 7 && value[0] == '#') {
      unsigned rgb = 0;
      if (std::sscanf(value.c_str() + 1, "%6x", &rgb) != 1) return {};
      table[key] = 0xFF000000u | rgb;
    } else {
      return {};
    }
  }
  std::vector<std::uint32_t> pixels;
  pixels.reserve(static_cast<std::size_t>(width) * height);
  for (int y = 0; y < height; ++y) {
    const char* row = rows[1 + colors + y];
    // A longer row is accepted and its surplus characters are ignored; a shorter one would be read
    // past its end.
    if (row == nullptr || static_cast<int>(std::strlen(row)) < width) return {};
    for (int x = 0; x < width; ++x) {
      auto it = table.find(row[x]);
      if (it == table.end()) return {};
      pixels.push_back(it->second);
    }
  }
  return Picture(width, height, std::move(pixels));
}

namespace {

struct Pt {
  double x, y;
};

// Projects p onto the line through a and b and clamps the position t to the segment, so beyond an
// end the distance is to that end point. `len` is the squared length; when a equals b it is 0 and
// the result is the distance to that point. For a (0,0), b (1,0), p (2,0), t is cut from 2 to 1
// and the distance is 1.
double SegmentDistance(Pt p, Pt a, Pt b) {
  const double vx = b.x - a.x, vy = b.y - a.y;
  const double wx = p.x - a.x, wy = p.y - a.y;
  const double len = vx * vx + vy * vy;
  double t = len > 0 ? (wx * vx + wy * vy) / len : 0;
  t = std::clamp(t, 0.0, 1.0);
  const double dx = wx - t * vx, dy = wy - t * vy;
  return std::sqrt(dx * dx + dy * dy);
}

// The sign tells on which side of the line from o to a the point b lies; 0 means on the line.
double Cross(Pt o, Pt a, Pt b) {
  return (a.x - o.x) * (b.y - o.y) - (a.y - o.y) * (b.x - o.x);
}

// Inside means that the three signs do not disagree, so the corners may be given in either
// direction and points on an edge count as inside.
bool InTriangle(Pt p, Pt a, Pt b, Pt c) {
  const double d1 = Cross(a, b, p), d2 = Cross(b, c, p), d3 = Cross(c, a, p);
  const bool neg = d1 < 0 || d2 < 0 || d3 < 0;
  const bool pos = d1 > 0 || d2 > 0 || d3 > 0;
  return !(neg && pos);
}

// A layer: a coverage test in unit coordinates (0..1) and a colour.
struct Layer {
  std::function<bool(Pt)> inside;
  std::uint32_t rgb;
};

// Layers are listed from back to front. Each pixel takes 4 x 4 samples, and each sample takes the
// colour of the frontmost layer that covers it.
Picture Render(int size, const std::vector<Layer>& layers) {
  std::vector<std::uint32_t> pixels(static_cast<std::size_t>(size) * size, 0);
  constexpr int kSub = 4;
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      double r = 0, g = 0, b = 0, a = 0;
      for (int sy = 0; sy < kSub; ++sy) {
        for (int sx = 0; sx < kSub; ++sx) {
          // Samples sit at the centres of the sub-cells, scaled to 0..1, so the same layers serve
          // every size.
          const Pt p{(x + (sx + 0.5) / kSub) / size, (y + (sy + 0.5) / kSub) / size};
          for (auto it = layers.rbegin(); it != layers.rend(); ++it) {
            if (it->inside(p)) {
              r += (it->rgb >> 16) & 0xFF;
              g += (it->rgb >> 8) & 0xFF;
              b += it->rgb & 0xFF;
              a += 1;
              // Without this, layers hidden behind the hit would be mixed into the colour and
              // counted again in the coverage.
              break;
            }
          }
        }
      }
      if (a == 0) continue;
      const double n = kSub * kSub;
      // Divides by the covered samples, not by 16, so edge pixels keep their full colour and only
      // alpha carries the coverage. With 8 of 16 samples white the pixel becomes 0x80FFFFFF.
      const auto channel = [&](double v) { return static_cast<std::uint32_t>(v / a + 0.5); };
      const std::uint32_t alpha = static_cast<std::uint32_t>(255.0 * a / n + 0.5);
      pixels[static_cast<std::size_t>(y) * size + x] =
          (alpha << 24) | (channel(r) << 16) | (channel(g) << 8) | channel(b);
    }
  }
  return Picture(size, size, std::move(pixels));
}

Layer Disc(Pt c, double radius, std::uint32_t rgb) {
  // Captures by value because the test runs later, in Render, when the parameters are gone.
  return {[=](Pt p) { return std::hypot(p.x - c.x, p.y - c.y) <= radius; }, rgb};
}

// `half` is half the line's thickness; since the test is a distance to the segment, the ends come
// out round.
Layer Stroke(Pt a, Pt b, double half, std::uint32_t rgb) {
  return {[=](Pt p) { return SegmentDistance(p, a, b) <= half; }, rgb};
}

// Coordinates run from 0 to 1 with y pointing down. The order of the push_back calls is the
// stacking order, so outlines come before fills and symbols last.
Picture DrawStockIcon(StockIcon icon, int size) {
  std::vector<Layer> layers;
  switch (icon) {
    case StockIcon::kWarning: {
      const Pt a{0.5, 0.04}, b{0.97, 0.93}, c{0.03, 0.93};
      // The distance tests widen the triangle by 0.04 and round its corners; the smaller yellow
      // one on top leaves the rest as a border.
      layers.push_back({[=](Pt p) {
                          return InTriangle(p, a, b, c) || SegmentDistance(p, a, b) < 0.04 ||
                                 SegmentDistance(p, b, c) < 0.04 || SegmentDistance(p, c, a) < 0.04;
                        },
                        0x806000});
      layers.push_back({[=](Pt p) {
                          return InTriangle(p, {0.5, 0.12}, {0.9, 0.88}, {0.1, 0.88});
                        },
                        0xFFD200});
      layers.push_back(Stroke({0.5, 0.34}, {0.5, 0.64}, 0.06, 0x000000));
      layers.push_back(Disc({0.5, 0.77}, 0.065, 0x000000));
      break;
    }
    case StockIcon::kError:
      layers.push_back(Disc({0.5, 0.5}, 0.47, 0x801010));
      layers.push_back(Disc({0.5, 0.5}, 0.43, 0xE02020));
      layers.push_back(Stroke({0.32, 0.32}, {0.68, 0.68}, 0.07, 0xFFFFFF));
      layers.push_back(Stroke({0.68, 0.32}, {0.32, 0.68}, 0.07, 0xFFFFFF));
      break;
    case StockIcon::kInformation:
      layers.push_back(Disc({0.5, 0.5}, 0.47, 0x103070));
      layers.push_back(Disc({0.5, 0.5}, 0.43, 0x2060D0));
      layers.push_back(Disc({0.5, 0.27}, 0.07, 0xFFFFFF));
      layers.push_back(Stroke({0.5, 0.44}, {0.5, 0.74}, 0.065, 0xFFFFFF));
      break;
    case StockIcon::kQuestion: {
      // A white speech bubble with a blue outline and a blue question mark.
      auto bubble = [](Pt p, double grow) {
        const double dx = (p.x - 0.5) / (0.46 + grow), dy = (p.y - 0.42) / (0.36 + grow);
        return dx * dx + dy * dy <= 1.0 ||
               InTriangle(p, {0.28 - grow, 0.66}, {0.46 + grow, 0.7}, {0.18 - grow, 0.96 + grow});
      };
      // The same shape grown by 0.03 lies under the white one, so that only a rim of it shows.
      layers.push_back({[=](Pt p) { return bubble(p, 0.03); }, 0x2050B0});
      layers.push_back({[=](Pt p) { return bubble(p, 0.0); }, 0xFFFFFF});
      layers.push_back({[](Pt p) {
                          const double r = std::hypot(p.x - 0.5, p.y - 0.33);
                          const double angle = std::atan2(p.y - 0.33, p.x - 0.5);
                          // A ring between radius 0.08 and 0.17 with a gap. As y points down,
                          // angles from 0.6 to 2.6 lie at the bottom, so the opening faces the
                          // stem below.
                          const bool arc = r > 0.08 && r < 0.17 && !(angle > 0.6 && angle < 2.6);
                          return arc || SegmentDistance(p, {0.5, 0.47}, {0.5, 0.55}) < 0.05;
                        },
                        0x2050D0});
      layers.push_back(Disc({0.5, 0.65}, 0.05, 0x2050D0));
      break;
    }
    case StockIcon::kCheck:
      layers.push_back(Stroke({0.15, 0.52}, {0.4, 0.78}, 0.09, 0x109020));
      layers.push_back(Stroke({0.4, 0.78}, {0.86, 0.2}, 0.09, 0x109020));
      break;
    case StockIcon::kCross:
      layers.push_back(Stroke({0.18, 0.18}, {0.82, 0.82}, 0.1, 0xD01818));
      layers.push_back(Stroke({0.82, 0.18}, {0.18, 0.82}, 0.1, 0xD01818));
      break;
  }
  return Render(size, layers);
}

}  // namespace

Picture MakeStockIcon(StockIcon icon, int size) {
  if (size <= 0 || size > 1024) return {};
  // Each kind and size is drawn once: every message box shows one, and drawing samples each
  // pixel 16 times against every layer.
  static std::mutex mutex;
  static std::map<std::pair<StockIcon, int>, Picture> drawn;
  // Held while drawing too, so two threads asking for the same new icon draw it once; the second
  // waits and finds it in the map.
  std::lock_guard<std::mutex> lock(mutex);
  auto it = drawn.find({icon, size});
  if (it == drawn.end()) it = drawn.emplace(std::pair{icon, size}, DrawStockIcon(icon, size)).first;
  // Returned by value and copied under the lock, so a caller's SetPixel cannot change the stored
  // icon.
  return it->second;
}

}  // namespace ui
