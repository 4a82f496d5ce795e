// The fixed text measure: repeatable widths from a table, used by the terminal front-end and
// whenever no front-end runs.
#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "ui/application.h"
#include "ui/codepage.h"
#include "ui/frontend.h"

namespace ui {
namespace {

// Widths of the printable ASCII characters (0x20..0x7E) of a proportional sans font at a
// character height of 11 pixels.
constexpr unsigned char kSansWidths[95] = {
    3,  3, 4, 7, 6, 10, 7, 2,  4, 4, 6, 7, 3, 4, 3, 4,  // ' ' .. '/'
    6,  6, 6, 6, 6, 6,  6, 6,  6, 6, 4, 4, 7, 7, 7, 5,  // '0' .. '?'
    10, 6, 6, 6, 7, 6,  5, 7,  7, 4, 4, 6, 5, 8, 7, 7,  // '@' .. 'O'
    6,  7, 7, 6, 6, 7,  6, 10, 6, 6, 6, 4, 4, 4, 7, 6,  // 'P' .. '_'
    6,  5, 6, 5, 6, 6,  3, 6,  6, 2, 3, 5, 2, 8, 6, 6,  // '`' .. 'o'
    6,  6, 4, 5, 4, 6,  5, 8,  5, 5, 5, 5, 4, 5, 7,     // 'p' .. '~'
};

// The family picks both the character widths in CharUnits and the line height in FixedLineHeight,
// so a new value needs a case in each of them.
enum class Family { kSans, kWideSans, kFixed, kGothic };

std::string Lower(const std::string& text) {
  std::string out = text;
  // The cast to unsigned char is needed because tolower is undefined for negative values, which
  // bytes above 0x7F would be where char is signed.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Matches parts of the lower-cased name and takes the first hit, so the order of the tests
// matters: a name with both "gothic" and "mono" counts as kGothic. Unknown names fall back to
// kSans.
Family FamilyOf(const Font& font) {
  const std::string name = Lower(font.Name());
  if (name.find("gothic") != std::string::npos || name.find("mincho") != std::string::npos) {
    return Family::kGothic;
  }
  if (name.find("courier") != std::string::npos || name.find("mono") != std::string::npos ||
      name.find("console") != std::string::npos || name == "fixedsys" || name == "terminal") {
    return Family::kFixed;
  }
  if (name.find("arial") != std::string::npos || name.find("times") != std::string::npos ||
      name.find("verdana") != std::string::npos) {
    return Family::kWideSans;
  }
  return Family::kSans;
}

// Decodes one UTF-8 character at `i` (advancing it); invalid bytes give U+FFFD.
char32_t NextChar(const std::string& s, std::size_t& i) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  int extra = 0;
  char32_t value = 0;
  if (c < 0x80) {
    ++i;
    return c;
  } else if ((c & 0xE0) == 0xC0) {
    extra = 1;
    value = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    extra = 2;
    value = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    extra = 3;
    value = c & 0x07;
  } else {
    ++i;
    return 0xFFFD;
  }
  // A sequence cut off by the end of the string uses up the rest of it and counts as one U+FFFD.
  if (i + static_cast<std::size_t>(extra) >= s.size()) {
    i = s.size();
    return 0xFFFD;
  }
  for (int k = 1; k <= extra; ++k) {
    const unsigned char d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xC0) != 0x80) {
      // Skips just the lead byte, so the byte that broke the sequence is decoded afresh: E3 41 42
      // gives U+FFFD, 'A', 'B'.
      ++i;
      return 0xFFFD;
    }
    value = (value << 6) | (d & 0x3F);
  }
  i += static_cast<std::size_t>(extra) + 1;
  return value;
}

// Decides two things in FixedMeasure: the full width of 11 units, and that a line may break before
// and after the character.
bool IsWide(char32_t c) {
  return (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0xA4CF) ||
         (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) ||
         (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF60) ||
         (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x20000 && c <= 0x3FFFD);
}

// Width of one character in 1/11 pixel units per pixel of character height.
int CharUnits(char32_t c, Family family, bool bold) {
  int units;
  if (IsWide(c)) {
    units = 11;
  } else if (c >= 0xFF61 && c <= 0xFF9F) {
    units = 6;  // half-width katakana
  } else if (family == Family::kFixed || family == Family::kGothic) {
    units = family == Family::kFixed ? 7 : 6;
  } else if (c >= 0x20 && c <= 0x7E) {
    units = kSansWidths[c - 0x20];
    // Widens only letters of 6 units or more: 'W' goes from 10 to 11, while 'i' stays at 2.
    if (family == Family::kWideSans && c != ' ') units += (units >= 6) ? 1 : 0;
  } else if (c == '\t') {
    // Only the proportional families get here; in the other two a tab has already been given the
    // width of one ordinary character.
    units = 4 * kSansWidths[0];
  } else {
    units = 6;
  }
  // Fixed-pitch families keep their cell width in bold, so columns still line up.
  if (bold && c != ' ' && family != Family::kFixed && family != Family::kGothic) units += 1;
  return units;
}

// A run that is never split when wrapping: a word, a stretch of blanks, or a single wide
// character.
struct Piece {
  std::string text;
  int units = 0;
  bool blank = false;
  bool breakAfter = false;  // a wide character may be followed by a line break
};

// Adding 5 before dividing by 11 rounds to the nearest pixel. Callers sum the units first and
// scale once, or rounding errors would pile up: ten 'i' at height 13 are 20 units and give 24
// pixels, not ten times 2.
int Scale(long long units, int pixelHeight) {
  return static_cast<int>((units * pixelHeight + 5) / 11);
}

}  // namespace

// For a pixel height of 16 this gives 19 for kWideSans and kFixed, 17 for kGothic and 18 for
// kSans.
int FixedLineHeight(const Font& font) {
  const int h = std::max(1, font.PixelHeight());
  switch (FamilyOf(font)) {
    case Family::kWideSans:
    case Family::kFixed:
      return (h * 115 + 50) / 100 + 1;
    case Family::kGothic:
      return h + 1;
    default:
      return h + 2;
  }
}

TextExtent FixedMeasure(const Font& font, const std::string& bytes, int wrapWidth) {
  // NextChar reads UTF-8, so the bytes have to be converted before any splitting.
  const std::string text = ToUtf8(bytes, font);
  const Family family = FamilyOf(font);
  const bool bold = font.Bold();
  const int h = std::max(1, font.PixelHeight());
  const int lineHeight = FixedLineHeight(font);

  int widest = 0;
  int lines = 0;
  std::size_t start = 0;
  // Runs at least once, so an empty text still has the height of one line, and a "\n" at the end
  // adds an empty line.
  while (true) {
    std::size_t end = text.find('\n', start);
    std::string line =
        text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Split the line into words, blanks and wide characters.
    std::vector<Piece> pieces;
    for (std::size_t i = 0; i < line.size();) {
      const std::size_t at = i;
      const char32_t c = NextChar(line, i);
      const int units = CharUnits(c, family, bold);
      const bool blank = c == ' ';
      const bool wide = IsWide(c);
      // Wide characters always open a piece and close it through breakAfter, so two of them in a
      // row can be parted without a blank between them.
      if (pieces.empty() || blank != pieces.back().blank || wide || pieces.back().breakAfter) {
        pieces.push_back({});
        pieces.back().blank = blank;
      }
      pieces.back().text += line.substr(at, i - at);
      pieces.back().units += units;
      if (wide) pieces.back().breakAfter = true;
    }
    long long lineUnits = 0;
    int lineCount = 1;
    for (const Piece& piece : pieces) {
      // A break needs something on the line already, so a word wider than wrapWidth stays whole
      // and makes the result wider than asked. Example: "OK OK" in kSans at height 11 with
      // wrapWidth 20 has pieces of 13, 3 and 13 units; 16 + 13 exceeds 20, so the result is 16
      // wide and two lines (26) high.
      if (wrapWidth > 0 && !piece.blank && lineUnits > 0 &&
          Scale(lineUnits + piece.units, h) > wrapWidth) {
        widest = std::max(widest, Scale(lineUnits, h));
        ++lineCount;
        lineUnits = 0;
      }
      if (piece.blank && lineUnits == 0 && lineCount > 1) continue;  // no blanks at a wrap
      lineUnits += piece.units;
    }
    widest = std::max(widest, Scale(lineUnits, h));
    lines += lineCount;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return {widest, lines * lineHeight};
}

TextExtent MeasureText(const Font& font, const std::string& bytes, int wrapWidth) {
  // A front-end that does not override Measure ends in FixedMeasure as well, so its results equal
  // those without a front-end.
  if (FrontEnd* fe = App().frontEnd()) return fe->Measure(font, bytes, wrapWidth);
  return FixedMeasure(font, bytes, wrapWidth);
}

}  // namespace ui
