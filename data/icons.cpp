// The icons and glyphs are drawn here from polygons, ellipses and round-ended strokes, each
// filled with one colour and laid over the ones below with 4 x 4 samples per pixel for smooth
// edges. Drawing at first use keeps the pictures in one readable place and exact to the pixel.
#include "data/icons.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numbers>
#include <vector>

std::uint32_t IconImage::At(int x, int y) const {
  if (x < 0 || y < 0 || x >= width || y >= height) return 0;
  return argb[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
              static_cast<std::size_t>(x)];
}

namespace {

struct Point {
  double x;
  double y;
};

// One filled shape in pixel coordinates (pixel (i, j) covers [i, i + 1) x [j, j + 1)).
struct Shape {
  enum class Kind { kPolygon, kEllipse, kStroke };
  Kind kind;
  std::vector<Point> points;  // polygon corners; a stroke's two ends
  Point centre{};             // ellipse
  double rx = 0;              // ellipse radii; a stroke's half width in rx
  double ry = 0;

  bool Contains(double x, double y) const {
    switch (kind) {
      case Kind::kPolygon:
        return InPolygon(x, y);
      case Kind::kEllipse: {
        const double u = (x - centre.x) / rx;
        const double v = (y - centre.y) / ry;
        return u * u + v * v <= 1.0;
      }
      case Kind::kStroke:
        return DistanceToSegment(x, y) <= rx;
    }
    return false;
  }

  bool InPolygon(double x, double y) const {
    bool inside = false;
    for (std::size_t i = 0, j = points.size() - 1; i < points.size(); j = i++) {
      const Point& a = points[i];
      const Point& b = points[j];
      if ((a.y > y) != (b.y > y) && x < (b.x - a.x) * (y - a.y) / (b.y - a.y) + a.x) {
        inside = !inside;
      }
    }
    return inside;
  }

  double DistanceToSegment(double x, double y) const {
    const Point& a = points[0];
    const Point& b = points[1];
    const double dx = b.x - a.x;
    const double dy = b.y - a.y;
    const double lengthSquared = dx * dx + dy * dy;
    double t = lengthSquared == 0 ? 0 : ((x - a.x) * dx + (y - a.y) * dy) / lengthSquared;
    t = std::clamp(t, 0.0, 1.0);
    const double px = a.x + t * dx - x;
    const double py = a.y + t * dy - y;
    return std::sqrt(px * px + py * py);
  }
};

Shape Polygon(std::vector<Point> corners) {
  return Shape{Shape::Kind::kPolygon, std::move(corners)};
}

Shape Ellipse(Point centre, double rx, double ry) {
  Shape s{Shape::Kind::kEllipse, {}};
  s.centre = centre;
  s.rx = rx;
  s.ry = ry;
  return s;
}

// A round-ended stroke of half width `radius` from a to b.
Shape Stroke(Point a, Point b, double radius) {
  Shape s{Shape::Kind::kStroke, {a, b}};
  s.rx = radius;
  return s;
}

// Round-ended strokes along a path.
std::vector<Shape> Path(const std::vector<Point>& points, double radius) {
  std::vector<Shape> shapes;
  for (std::size_t i = 1; i < points.size(); ++i) {
    shapes.push_back(Stroke(points[i - 1], points[i], radius));
  }
  return shapes;
}

// Points on a circular arc from `fromDegrees` to `toDegrees` (y grows downwards, so 270 is
// the top of the circle).
std::vector<Point> Arc(Point centre, double radius, double fromDegrees, double toDegrees,
                       int steps) {
  std::vector<Point> points;
  for (int i = 0; i <= steps; ++i) {
    const double degrees = fromDegrees + (toDegrees - fromDegrees) * i / steps;
    const double radians = degrees * std::numbers::pi / 180.0;
    points.push_back(
        {centre.x + radius * std::cos(radians), centre.y + radius * std::sin(radians)});
  }
  return points;
}

// A picture being drawn, kept as premultiplied red, green, blue and alpha in [0, 1].
class Canvas {
 public:
  Canvas(int width, int height)
      : width_(width), height_(height), pixels_(static_cast<std::size_t>(width * height)) {}

  // Lays the union of `shapes`, moved by (dx, dy), in `argb` over what is drawn.
  void Fill(const std::vector<Shape>& shapes, std::uint32_t argb, double dx = 0, double dy = 0) {
    constexpr int kSamples = 4;
    const double alpha = static_cast<double>((argb >> 24) & 0xFF) / 255.0;
    const double red = static_cast<double>((argb >> 16) & 0xFF) / 255.0;
    const double green = static_cast<double>((argb >> 8) & 0xFF) / 255.0;
    const double blue = static_cast<double>(argb & 0xFF) / 255.0;
    for (int y = 0; y < height_; ++y) {
      for (int x = 0; x < width_; ++x) {
        int hits = 0;
        for (int sy = 0; sy < kSamples; ++sy) {
          for (int sx = 0; sx < kSamples; ++sx) {
            const double px = x + (sx + 0.5) / kSamples - dx;
            const double py = y + (sy + 0.5) / kSamples - dy;
            for (const Shape& shape : shapes) {
              if (shape.Contains(px, py)) {
                ++hits;
                break;
              }
            }
          }
        }
        if (hits == 0) continue;
        const double a = alpha * hits / (kSamples * kSamples);
        Rgba& p = pixels_[static_cast<std::size_t>(y * width_ + x)];
        p.r = red * a + p.r * (1 - a);
        p.g = green * a + p.g * (1 - a);
        p.b = blue * a + p.b * (1 - a);
        p.a = a + p.a * (1 - a);
      }
    }
  }

  IconImage Finish() const {
    IconImage image;
    image.width = width_;
    image.height = height_;
    image.argb.reserve(pixels_.size());
    for (const Rgba& p : pixels_) {
      if (p.a <= 0) {
        image.argb.push_back(0);
        continue;
      }
      auto byte = [](double v) {
        return static_cast<std::uint32_t>(std::lround(std::clamp(v, 0.0, 1.0) * 255.0));
      };
      image.argb.push_back(byte(p.a) << 24 | byte(p.r / p.a) << 16 | byte(p.g / p.a) << 8 |
                           byte(p.b / p.a));
    }
    return image;
  }

 private:
  struct Rgba {
    double r = 0, g = 0, b = 0, a = 0;
  };
  int width_;
  int height_;
  std::vector<Rgba> pixels_;
};

std::vector<Shape> Join(std::vector<Shape> a, const std::vector<Shape>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

constexpr std::uint32_t kTriangleEdge = 0xFF4A3C00;
constexpr std::uint32_t kTriangleYellow = 0xFFFFD81A;
constexpr std::uint32_t kBlack = 0xFF000000;
constexpr std::uint32_t kBubbleEdge = 0xFF44546E;
constexpr std::uint32_t kWhite = 0xFFFFFFFF;
constexpr std::uint32_t kQuestionBlue = 0xFF1E5AD2;
constexpr std::uint32_t kCheckEdge = 0xFF0E5A0E;
constexpr std::uint32_t kCheckGreen = 0xFF2DB82D;
constexpr std::uint32_t kCrossEdge = 0xFF6E0C0C;
constexpr std::uint32_t kCrossRed = 0xFFE02222;
constexpr std::uint32_t kDisabledGrey = 0xFF808080;
constexpr std::uint32_t kDiscSilver = 0xFFC9D1DC;
constexpr std::uint32_t kDiscRim = 0xFF8A96A8;
constexpr std::uint32_t kBrandBlue = 0xFF1F4FA0;
constexpr std::uint32_t kBrandNavy = 0xFF14264A;

IconImage DrawWarningTriangle() {
  Canvas canvas(32, 32);
  // A dark rim with rounded corners, the yellow face inset by about one pixel.
  const std::vector<Point> outer = {{16, 3}, {29.5, 27.5}, {2.5, 27.5}, {16, 3}};
  canvas.Fill(Join({Polygon({outer[0], outer[1], outer[2]})}, Path(outer, 1.6)), kTriangleEdge);
  canvas.Fill({Polygon({{16, 5.5}, {27.45, 26.3}, {4.55, 26.3}})}, kTriangleYellow);
  // The exclamation mark: a bar narrowing downwards with a rounded top, and a dot.
  canvas.Fill({Polygon({{14, 10}, {18, 10}, {17.1, 20.5}, {14.9, 20.5}}), Ellipse({16, 10}, 2, 1.2),
               Ellipse({16, 23.6}, 1.7, 1.7)},
              kBlack);
  return canvas.Finish();
}

IconImage DrawQuestionBubble() {
  Canvas canvas(32, 32);
  // The bubble with its tail to the lower left: a dark rim, then the white inside.
  canvas.Fill({Ellipse({16, 13.5}, 14.5, 11.5), Polygon({{7, 19.5}, {14, 23.2}, {4, 30.5}})},
              kBubbleEdge);
  canvas.Fill(
      {Ellipse({16, 13.5}, 13.3, 10.3), Polygon({{8, 18.5}, {13, 20.5}, {12, 23.3}, {5.6, 28.3}})},
      kWhite);
  // The question mark: a hook over the top, a short stem and a dot.
  std::vector<Point> hook = Arc({16, 10.5}, 4, 190, 420, 24);
  hook.push_back({16, 15.6});
  hook.push_back({16, 16.3});
  std::vector<Shape> mark = Path(hook, 1.6);
  mark.push_back(Ellipse({16, 21.2}, 1.7, 1.7));
  canvas.Fill(mark, kQuestionBlue);
  return canvas.Finish();
}

const std::vector<Point> kCheckPath = {{6, 17}, {13, 24}, {26.5, 8}};

IconImage DrawGreenCheck() {
  Canvas canvas(32, 32);
  canvas.Fill(Path(kCheckPath, 3.4), kCheckEdge);
  canvas.Fill(Path(kCheckPath, 2.3), kCheckGreen);
  return canvas.Finish();
}

IconImage DrawRedCross() {
  Canvas canvas(32, 32);
  const std::vector<Shape> edge = {Stroke({7, 7}, {25, 25}, 3.4), Stroke({25, 7}, {7, 25}, 3.4)};
  const std::vector<Shape> face = {Stroke({7, 7}, {25, 25}, 2.3), Stroke({25, 7}, {7, 25}, 2.3)};
  canvas.Fill(edge, kCrossEdge);
  canvas.Fill(face, kCrossRed);
  return canvas.Finish();
}

// The strokes of one block letter in a 10 x 12 box whose top left corner is `at`.
std::vector<Shape> Letter(char letter, Point at, double radius) {
  auto path = [&](std::vector<Point> points) {
    for (Point& p : points) p = {p.x + at.x, p.y + at.y};
    return Path(points, radius);
  };
  const Point centre = {at.x + 5, at.y + 6};
  switch (letter) {
    case 'C':
      return Path(Arc(centre, 5.5, 45, 315, 36), radius);
    case 'O':
      return Path(Arc(centre, 5.5, 0, 360, 48), radius);
    case 'R': {
      std::vector<Shape> r = path({{0, 12}, {0, 0}, {5, 0}});
      r = Join(r, Path(Arc({at.x + 5, at.y + 3}, 3, 270, 450, 18), radius));
      r = Join(r, path({{5, 6}, {0, 6}}));
      return Join(r, path({{4.5, 6}, {10, 12}}));
    }
    case 'V':
      return path({{0, 0}, {5, 12}, {10, 0}});
    case 'A':
      return Join(path({{0, 12}, {5, 0}, {10, 12}}), path({{2.3, 7.5}, {7.7, 7.5}}));
    case 'N':
      return path({{0, 12}, {0, 0}, {10, 12}, {10, 0}});
    case 'E':
      return Join(path({{10, 0}, {0, 0}, {0, 12}, {10, 12}}), path({{0, 6}, {8, 6}}));
    default:
      return {};
  }
}

IconImage DrawCorvaneBrandMark() {
  constexpr int kWidth = 112;
  constexpr int kHeight = 94;
  Canvas canvas(kWidth, kHeight);
  canvas.Fill({Polygon({{0, 0}, {kWidth, 0}, {kWidth, kHeight}, {0, kHeight}})}, kWhite);
  // The disc: a grey rim, the silver face, the white hub with its own rim.
  const Point centre = {56, 34};
  canvas.Fill({Ellipse(centre, 27, 27)}, kDiscRim);
  canvas.Fill({Ellipse(centre, 25.8, 25.8)}, kDiscSilver);
  canvas.Fill({Ellipse(centre, 7.5, 7.5)}, kDiscRim);
  canvas.Fill({Ellipse(centre, 6.3, 6.3)}, kWhite);
  // The "C": a broad blue sweep around the hub, open to the right.
  canvas.Fill(Path(Arc(centre, 17, 50, 310, 60), 4.2), kBrandBlue);
  // The name under the disc, seven letters of 10 pixels with 3 between them.
  std::vector<Shape> name;
  const char* const kName = "CORVANE";
  for (int i = 0; kName[i] != '\0'; ++i)
    name = Join(name, Letter(kName[i], {12.5 + 13.0 * i, 71}, 1.1));
  canvas.Fill(name, kBrandNavy);
  return canvas.Finish();
}

// A 32 x 16 glyph pair: `face` drawn in colour on the left (with `edge` under it), and on the
// right the disabled look: a white copy one pixel down and right under a grey one.
IconImage DrawGlyphPair(const std::vector<Shape>& edge, const std::vector<Shape>& face,
                        std::uint32_t edgeColour, std::uint32_t faceColour) {
  Canvas canvas(32, 16);
  canvas.Fill(edge, edgeColour);
  canvas.Fill(face, faceColour);
  canvas.Fill(face, kWhite, 17, 1);
  canvas.Fill(face, kDisabledGrey, 16, 0);
  return canvas.Finish();
}

}  // namespace

const IconImage& WarningTriangleIcon() {
  static const IconImage image = DrawWarningTriangle();
  return image;
}

const IconImage& QuestionBubbleIcon() {
  static const IconImage image = DrawQuestionBubble();
  return image;
}

const IconImage& GreenCheckIcon() {
  static const IconImage image = DrawGreenCheck();
  return image;
}

const IconImage& RedCrossIcon() {
  static const IconImage image = DrawRedCross();
  return image;
}

const IconImage& CorvaneBrandMark() {
  static const IconImage image = DrawCorvaneBrandMark();
  return image;
}

const IconImage& YesButtonGlyph() {
  static const IconImage image = [] {
    const std::vector<Point> path = {{3, 8.5}, {6.5, 12}, {13, 4}};
    return DrawGlyphPair(Path(path, 2.0), Path(path, 1.2), kCheckEdge, kCheckGreen);
  }();
  return image;
}

const IconImage& NoButtonGlyph() {
  static const IconImage image = [] {
    auto cross = [](double radius) {
      return std::vector<Shape>{Stroke({4, 4}, {12, 12}, radius), Stroke({12, 4}, {4, 12}, radius)};
    };
    return DrawGlyphPair(cross(2.0), cross(1.2), kCrossEdge, kCrossRed);
  }();
  return image;
}
