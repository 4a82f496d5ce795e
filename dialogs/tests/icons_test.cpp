// The drawn icons and glyphs: their sizes, transparent surroundings, and the colours at the
// places that make each picture what it is.
#include "data/icons.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

// The colour classes a probe can ask for. Each is a range tested in Is, and the ranges may
// overlap: 0xFF000000 passes both kBlack and kDark. A new value needs a case in both functions;
// without one, Is answers false through its default branch and Name gives "?".
enum class Look { kClear, kYellow, kBlack, kDark, kBlue, kWhite, kGreen, kRed, kGrey, kSilver };

const char* Name(Look look) {
  switch (look) {
    case Look::kClear:
      return "transparent";
    case Look::kYellow:
      return "yellow";
    case Look::kBlack:
      return "black";
    case Look::kDark:
      return "dark";
    case Look::kBlue:
      return "blue";
    case Look::kWhite:
      return "white";
    case Look::kGreen:
      return "green";
    case Look::kRed:
      return "red";
    case Look::kGrey:
      return "grey";
    case Look::kSilver:
      return "silver";
  }
  return "?";
}

// Whether an opaque-enough pixel reads as `look`.
bool Is(std::uint32_t argb, Look look) {
  // The pixel is 0xAARRGGBB. The channels become signed ints so that a difference such as b - r
  // can go below zero instead of wrapping. 0xFF2040C0 splits into a = 255, r = 32, g = 64, b =
  // 192, which reads as kBlue.
  const int a = static_cast<int>(argb >> 24);
  const int r = static_cast<int>((argb >> 16) & 0xFF);
  const int g = static_cast<int>((argb >> 8) & 0xFF);
  const int b = static_cast<int>(argb & 0xFF);
  // Transparency is decided before the opacity limit below and asks for alpha 0 exactly. A faint
  // pixel with alpha 0x40 therefore matches no look at all.
  if (look == Look::kClear) return a == 0;
  if (a < 0xC0) return false;
  switch (look) {
    case Look::kYellow:
      return r > 200 && g > 180 && b < 100;
    case Look::kBlack:
      return r < 50 && g < 50 && b < 50;
    case Look::kDark:
      // A limit on the sum, not on each channel, so a dark tint counts: (120, 80, 20) adds up to
      // 220 and passes, though its red is too high for kBlack.
      return r + g + b < 240;
    case Look::kBlue:
      return b > 150 && r < 80 && g < 130;
    case Look::kWhite:
      return r > 240 && g > 240 && b > 240;
    case Look::kGreen:
      return g > 150 && r < 100 && b < 100;
    case Look::kRed:
      return r > 180 && g < 80 && b < 80;
    case Look::kGrey:
      // The three channels must be equal, so the slightest tint fails; the accepted levels are 101
      // to 159.
      return r == g && g == b && r > 100 && r < 160;
    case Look::kSilver:
      // A light tone leaning to blue: (200, 205, 220) passes because b exceeds r by 20, within the
      // allowed 1 to 39. Green is not looked at.
      return r > 180 && r < 230 && b > r && b - r < 40;
    default:
      return false;
  }
}

struct Probe {
  int x, y;
  Look look;
};

// One picture with its expected size and the points to probe. The image is a reference, so the
// table refers to the picture instead of keeping its own pixels.
struct IconCase {
  const char* name;
  const IconImage& image;
  int width, height;
  std::vector<Probe> probes;
};

TEST(Icons, SizesAndTheColoursThatMakeThem) {
  const IconCase cases[] = {
      {"warning triangle",
       WarningTriangleIcon(),
       32,
       32,
       {{0, 0, Look::kClear},
        {31, 0, Look::kClear},
        {0, 31, Look::kClear},
        {31, 31, Look::kClear},
        {4, 8, Look::kClear},
        {27, 8, Look::kClear},  // around the triangle
        {9, 24, Look::kYellow},
        {22, 22, Look::kYellow},
        {16, 7, Look::kYellow},
        {16, 14, Look::kBlack},
        {16, 23, Look::kBlack},  // the bar and the dot
        {16, 3, Look::kDark},
        {2, 28, Look::kDark}}},  // the dark rim
      {"question bubble",
       QuestionBubbleIcon(),
       32,
       32,
       {{0, 0, Look::kClear},
        {31, 0, Look::kClear},
        {31, 31, Look::kClear},
        {16, 30, Look::kClear},
        {6, 12, Look::kWhite},
        {25, 16, Look::kWhite},
        {16, 6, Look::kBlue},
        {19, 9, Look::kBlue},
        {16, 21, Look::kBlue},
        {16, 18, Look::kWhite}}},  // the gap between the stem and the dot
      {"green check",
       GreenCheckIcon(),
       32,
       32,
       {{0, 0, Look::kClear},
        {31, 0, Look::kClear},
        {25, 25, Look::kClear},
        {2, 30, Look::kClear},
        {13, 23, Look::kGreen},
        {8, 18, Look::kGreen},
        {24, 10, Look::kGreen}}},
      {"red cross",
       RedCrossIcon(),
       32,
       32,
       {{16, 3, Look::kClear},
        {3, 16, Look::kClear},
        {28, 16, Look::kClear},
        {16, 28, Look::kClear},
        {16, 16, Look::kRed},
        {8, 8, Look::kRed},
        {23, 8, Look::kRed},
        {8, 23, Look::kRed}}},
      {"brand mark",
       CorvaneBrandMark(),
       112,
       94,
       {{0, 0, Look::kWhite},
        {111, 0, Look::kWhite},
        {0, 93, Look::kWhite},
        {111, 93, Look::kWhite},   // opaque white all round
        {56, 34, Look::kWhite},    // the hub
        {39, 34, Look::kBlue},     // the sweep of the "C", left of the hub
        {56, 17, Look::kBlue},     // and above it
        {73, 34, Look::kSilver},   // its opening on the right shows the disc
        {12, 77, Look::kDark},     // the name: the left stroke of its C
        {94, 77, Look::kDark},     // the E's middle bar
        {56, 64, Look::kWhite}}},  // between the disc and the name
      {"yes glyph",
       YesButtonGlyph(),
       32,
       16,
       {{0, 0, Look::kClear},
        {15, 15, Look::kClear},
        {6, 11, Look::kGreen},
        {22, 11, Look::kGrey},
        {12, 4, Look::kGreen},
        {28, 4, Look::kGrey}}},
      {"no glyph",
       NoButtonGlyph(),
       32,
       16,
       {{0, 0, Look::kClear},
        {8, 1, Look::kClear},
        {8, 8, Look::kRed},
        {24, 8, Look::kGrey},
        {5, 5, Look::kRed},
        {21, 5, Look::kGrey}}},
  };
  for (const IconCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The size checks are fatal: a wrong size ends the test here, before probes chosen for another
    // size are read. The remaining pictures are then not examined either.
    ASSERT_EQ(c.image.width, c.width);
    ASSERT_EQ(c.image.height, c.height);
    // The pixel store must match the size exactly, for instance 112 * 94 = 10528 entries for the
    // brand mark.
    ASSERT_EQ(c.image.argb.size(), static_cast<std::size_t>(c.width * c.height));
    for (const Probe& p : c.probes) {
      // Not fatal, so one run reports every probe that misses. The coordinates are streamed before
      // std::hex and print in decimal; only the pixel value prints in hexadecimal.
      EXPECT_TRUE(Is(c.image.At(p.x, p.y), p.look))
          << "(" << p.x << ", " << p.y << ") is not " << Name(p.look) << ": " << std::hex
          << c.image.At(p.x, p.y);
    }
  }
}

TEST(Icons, DisabledGlyphIsTheSameShapeWithoutColour) {
  // Each glyph is a 32 by 16 strip of two 16 by 16 pictures: the normal look at x 0 to 15 and the
  // disabled look at x 16 to 31. The loops walk one half and reach the other by adding 16.
  for (const IconImage* glyph : {&YesButtonGlyph(), &NoButtonGlyph()}) {
    int normalPixels = 0;
    int disabledPixels = 0;
    for (int y = 0; y < 16; ++y) {
      for (int x = 0; x < 16; ++x) {
        if (glyph->At(x, y) >> 24 != 0) ++normalPixels;
        const std::uint32_t d = glyph->At(x + 16, y);
        // Clear pixels are skipped before the colour test, since whatever colour bits they carry
        // are not seen.
        if (d >> 24 == 0) continue;
        ++disabledPixels;
        const int r = static_cast<int>((d >> 16) & 0xFF);
        const int g = static_cast<int>((d >> 8) & 0xFF);
        const int b = static_cast<int>(d & 0xFF);
        EXPECT_TRUE(r == g && g == b) << "coloured disabled pixel at " << x + 16 << ", " << y;
      }
    }
    // A near-empty glyph would make the ratios below meaningless, so at least 21 visible pixels
    // are required first.
    EXPECT_GT(normalPixels, 20);
    // The embossed copy covers about as much as the face of the normal look.
    EXPECT_GT(disabledPixels, normalPixels / 2);
    // Together with the lower limit this brackets the copy: for 60 normal pixels the disabled half
    // must have 31 to 119.
    EXPECT_LT(disabledPixels, normalPixels * 2);
  }
}

TEST(Icons, OutsideThePictureIsTransparent) {
  const IconImage& icon = WarningTriangleIcon();
  EXPECT_EQ(icon.At(-1, 0), 0u);
  EXPECT_EQ(icon.At(0, -1), 0u);
  // Each side is tried separately because a check on the pixel count alone would miss this one:
  // stored row by row, (32, 5) would be entry 5 * 32 + 32 = 192, which exists and belongs to (0,
  // 6).
  EXPECT_EQ(icon.At(32, 5), 0u);
  EXPECT_EQ(icon.At(5, 32), 0u);
}

}  // namespace
