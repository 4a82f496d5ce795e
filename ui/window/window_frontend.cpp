// The window front-end: one FLTK window per form, one widget per control, drawn in the classic
// look of the program's platform. FLTK runs on the user-interface thread only; posts from other
// threads wake it through Fl::awake. User actions (clicks, keys, the close box) are queued by
// the FLTK callbacks and run by the message loop, never inside FLTK's event handling.
#include "ui/window/window_frontend.h"

#include <FL/Enumerations.H>
#include <FL/Fl.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Choice.H>
#include <FL/Fl_Device.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_Image.H>
#include <FL/Fl_Image_Surface.H>
#include <FL/Fl_Text_Buffer.H>
#include <FL/Fl_Text_Display.H>
#include <FL/Fl_Tooltip.H>
#include <FL/fl_draw.H>
#include <FL/x.H>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <fontconfig/fontconfig.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/process_end.h"
#include "ui/application.h"
#include "ui/codepage.h"
#include "ui/controls.h"
#include "ui/form.h"
#include "ui/message_form.h"
#include "ui/png.h"
#include "ui/system_menu.h"
#include "ui/termination.h"

#if defined(__SANITIZE_ADDRESS__)
// In a sanitizer build: the font libraries under the window toolkit keep their caches until the
// process ends, which LeakSanitizer would report at every exit of a program with windows. Weak,
// so that a test program's own list takes its place.
extern "C" __attribute__((weak)) const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libXft.so\n";
}
#endif

namespace ui {
namespace {

// ---- fonts ----

// Families in order of preference; the first installed one is used.
const std::vector<std::string> kSans = {"Liberation Sans", "Arimo", "DejaVu Sans", "Noto Sans"};
const std::vector<std::string> kArial = {"Liberation Sans", "Arimo", "DejaVu Sans"};
const std::vector<std::string> kCourier = {"Liberation Mono", "Cousine", "DejaVu Sans Mono"};
const std::vector<std::string> kTimes = {"Liberation Serif", "Tinos", "DejaVu Serif"};
const std::vector<std::string> kJapanese = {"Noto Sans CJK JP", "Noto Sans JP", "IPAGothic",
                                            "VL Gothic", "TakaoGothic"};
const std::vector<std::string> kJapaneseMono = {"Noto Sans Mono CJK JP", "Noto Sans CJK JP",
                                                "IPAGothic", "VL Gothic"};
const std::vector<std::string> kTraditional = {"Noto Sans CJK TC", "Noto Sans TC", "AR PL UMing TW",
                                               "WenQuanYi Zen Hei"};
const std::vector<std::string> kSimplified = {"Noto Sans CJK SC", "WenQuanYi Zen Hei"};
const std::vector<std::string> kKorean = {"Noto Sans CJK KR", "UnDotum"};
// Every family list ends in these, so that a font that lacks a glyph can fall back to them.
const std::vector<std::string> kCjkTail = {"Noto Sans CJK JP", "Noto Sans CJK TC",
                                           "WenQuanYi Zen Hei"};

// Fontconfig answers a match request with the closest font it has, so getting a match does not
// mean the family is there. The family counts as installed when the first family name of the match
// equals the one asked for, ignoring case. Asking for "Arimo" where fontconfig offers "DejaVu
// Sans" instead gives false.
bool Installed(const std::string& family) {
  FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>(family.c_str()));
  if (pattern == nullptr) return false;
  // Both substitutions have to run before FcFontMatch, which expects a pattern already completed
  // by the configuration rules and the defaults.
  FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
  FcDefaultSubstitute(pattern);
  FcResult result;
  FcPattern* match = FcFontMatch(nullptr, pattern, &result);
  bool same = false;
  if (match != nullptr) {
    FcChar8* name = nullptr;
    if (FcPatternGetString(match, FC_FAMILY, 0, &name) == FcResultMatch && name != nullptr) {
      same = strcasecmp(reinterpret_cast<const char*>(name), family.c_str()) == 0;
    }
    // `name` points into `match`, so the comparison has to be finished before the match is
    // destroyed.
    FcPatternDestroy(match);
  }
  FcPatternDestroy(pattern);
  return same;
}

// Answers are kept for the life of the process, the negative ones too, so a font installed while
// the program runs is not noticed. The cache has no lock and relies on being used from the
// user-interface thread. The fallback is returned unchecked: callers pass generic names such as
// "Sans", which fontconfig resolves itself.
std::string FirstInstalled(const std::vector<std::string>& families, const std::string& fallback) {
  static std::map<std::string, bool> cache;
  for (const std::string& family : families) {
    auto it = cache.find(family);
    if (it == cache.end()) it = cache.emplace(family, Installed(family)).first;
    if (it->second) return family;
  }
  return fallback;
}

enum class Script { kLatin, kJapanese, kTraditional, kSimplified, kKorean };

// Takes a decoded code point, not a UTF-8 byte. The ranges cover Hangul, radicals, kana,
// ideographs, compatibility forms and the half and full width forms, then everything from 0x20000
// up. An emoji such as 0x1F600 lies below that last bound and does not count.
bool IsCjk(char32_t c) {
  return (c >= 0x1100 && c <= 0x11FF) || (c >= 0x2E80 && c <= 0xA4CF) ||
         (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) ||
         (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFFEF) || c >= 0x20000;
}

// The script a text needs: Latin unless it holds East Asian characters, then the one its code
// page names (kana means Japanese whatever the code page).
Script ScriptOf(const std::string& utf8, std::uint32_t codePage) {
  bool cjk = false;
  bool kana = false;
  for (std::size_t i = 0; i < utf8.size();) {
    const unsigned char c = static_cast<unsigned char>(utf8[i]);
    char32_t v = c;
    // The lead byte tells how many continuation bytes follow, and `0x3F >> extra` masks off its
    // length bits. For E3 81 82, `extra` is 2, the mask is 0x0F and v starts at 3; the next bytes
    // make it 0xC1 and then 0x3042. A sequence cut off by the end of the string stops early
    // instead of reading past it.
    int extra = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : 3;
    if (extra > 0) v = c & (0x3F >> extra);
    for (int k = 1; k <= extra && i + k < utf8.size(); ++k) v = (v << 6) | (utf8[i + k] & 0x3F);
    i += static_cast<std::size_t>(extra) + 1;
    if (IsCjk(v)) cjk = true;
    // Both kana ranges lie inside those of IsCjk, so kana implies cjk and the early Latin return
    // below cannot hide Japanese text.
    if ((v >= 0x3040 && v <= 0x30FF) || (v >= 0xFF66 && v <= 0xFF9F)) kana = true;
  }
  if (!cjk) return Script::kLatin;
  if (kana) return Script::kJapanese;
  // Chinese, Japanese and Korean share code points for many ideographs, so the characters alone do
  // not settle the script here and the font's code page decides. Other code pages get the
  // Traditional families.
  switch (codePage) {
    case 950:
      return Script::kTraditional;
    case 936:
      return Script::kSimplified;
    case 949:
      return Script::kKorean;
    case 932:
      return Script::kJapanese;
    default:
      return Script::kTraditional;
  }
}

// Lowers byte by byte. The cast to unsigned char matters because std::tolower is undefined for
// negative values, which bytes from 0x80 up would be where char is signed.
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// FLTK font numbers for family lists, registered on first use.
class Fonts {
 public:
  // The FLTK font and pixel size for a text in this font.
  std::pair<Fl_Font, Fl_Fontsize> For(const Font& font, const std::string& utf8) {
    // The family list is the key, with its style letter in front, so bold and regular text of one
    // face get separate FLTK numbers. The same font may also get different numbers for a Latin and
    // a Japanese text.
    const std::string families = FamilyList(font, utf8);
    auto it = numbers_.find(families);
    if (it == numbers_.end()) {
      // Entries are not removed from the map, so its size gives the next unused number: the first
      // list gets FL_FREE_FONT, the second FL_FREE_FONT + 1.
      const Fl_Font number = static_cast<Fl_Font>(FL_FREE_FONT + numbers_.size());
      // FLTK stores this pointer without copying the string, so the duplicate has to stay
      // allocated as long as the font number can be used.
      Fl::set_font(number, strdup(families.c_str()));
      it = numbers_.emplace(families, number).first;
    }
    // A negative height is the character size in pixels and is used as it is: -11 gives 11. A
    // positive one is a cell height with leading, of which four fifths, rounded, is the character
    // size: 16 gives (64 + 2) / 5 = 13. Height 0 comes out as 0 and falls to the default of 11
    // below.
    int size = font.Height() < 0 ? -font.Height() : (font.Height() * 4 + 2) / 5;
    if (size <= 0) size = 11;
    if (Lower(font.Name()) == "ms sans serif") size = BitmapStrike(size);
    return {it->second, static_cast<Fl_Fontsize>(size)};
  }

  // MS Sans Serif is a bitmap face drawn only in its strikes, character heights 11, 13, 16, 19,
  // 24 and 32 pixels: a size between two is drawn in the one below (9 points as 8 points), and
  // designs made for it count on that.
  static int BitmapStrike(int size) {
    // The last strike that fits wins, so the heights must stay in ascending order. A size of 12
    // gives 11, 18 gives 16 and 40 gives 32. Below 11 no strike fits and the size is returned
    // unchanged.
    int strike = size;
    for (const int height : {11, 13, 16, 19, 24, 32})
      if (height <= size) strike = height;
    return strike;
  }

  // The style letter and the family list, best first, ending in the CJK families.
  static std::string FamilyList(const Font& font, const std::string& utf8) {
    // The order of the list decides which face draws a character, as the first family that has the
    // glyph is taken. A Gothic or Mincho face name puts the fixed-width Japanese family first
    // whatever the text holds; otherwise an East Asian text puts its script's family first. The
    // family for Latin letters follows, chosen by parts of the face name.
    const Script script = ScriptOf(utf8, CodePageOf(font));
    const std::string name = Lower(font.Name());
    std::vector<std::string> families;
    const bool gothic =
        name.find("gothic") != std::string::npos || name.find("mincho") != std::string::npos;
    if (gothic) {
      families.push_back(FirstInstalled(kJapaneseMono, "Sans"));
    } else if (script != Script::kLatin) {
      families.push_back(ScriptFamily(script));
    }
    if (name.find("courier") != std::string::npos || name.find("mono") != std::string::npos) {
      families.push_back(FirstInstalled(kCourier, "Monospace"));
    } else if (name.find("arial") != std::string::npos) {
      families.push_back(FirstInstalled(kArial, "Sans"));
    } else if (name.find("times") != std::string::npos) {
      families.push_back(FirstInstalled(kTimes, "Serif"));
    } else {
      families.push_back(FirstInstalled(kSans, "Sans"));
    }
    for (const std::string& tail : kCjkTail) families.push_back(tail);
    std::string list;
    list += font.Bold() ? ((font.Style() & kFsItalic) ? 'P' : 'B')
                        : ((font.Style() & kFsItalic) ? 'I' : ' ');
    // A script family can also stand in the CJK tail. Its first place is kept, since that is the
    // preferred one, and the repeat is dropped.
    std::vector<std::string> seen;
    for (const std::string& family : families) {
      if (std::find(seen.begin(), seen.end(), family) != seen.end()) continue;
      if (!seen.empty()) list += ", ";
      list += family;
      seen.push_back(family);
    }
    return list;
  }

 private:
  static std::string ScriptFamily(Script script) {
    switch (script) {
      case Script::kJapanese:
        return FirstInstalled(kJapanese, "Sans");
      case Script::kSimplified:
        return FirstInstalled(kSimplified, "Sans");
      case Script::kKorean:
        return FirstInstalled(kKorean, "Sans");
      default:
        return FirstInstalled(kTraditional, "Sans");
    }
  }
  std::map<std::string, Fl_Font> numbers_;
};

// There has to be a single instance, because a second one would start numbering at FL_FREE_FONT
// again and overwrite the fonts registered by the first. It is not deleted, so it stays usable
// while static objects are being destroyed at exit.
Fonts& TheFonts() {
  static Fonts* fonts = new Fonts;
  return *fonts;
}

// Sets FLTK's current font, a global state that Layout, DrawLines and the fl_width and fl_height
// calls depend on. Call it before them, with the text to be drawn, because the text takes part in
// choosing the families.
void UseFont(const Font& font, const std::string& utf8) {
  const auto [number, size] = TheFonts().For(font, utf8);
  fl_font(number, size);
}

Fl_Color ToFl(Color color) {
  const Rgb rgb = ResolveColor(color);
  return fl_rgb_color(rgb.r, rgb.g, rgb.b);
}

// Expects the first byte of a character. A stray continuation byte counts as 4, which can step
// past the end of the text, so Layout cuts its position back to the line's size after using it.
std::size_t CharLength(unsigned char c) {
  return c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 4;
}

// True when the character at `at` is East Asian closing punctuation (full stop, comma, closing
// brackets), which the layout keeps at the end of the line before it.
bool ClosesText(const std::string& text, std::size_t at) {
  static const char* const kClosing[] = {"\u3001", "\u3002", "\uFF0C", "\uFF0E", "\uFF09",
                                         "\u300D", "\u300F", "\u3011", "\uFF01", "\uFF1F"};
  // `compare` clips at the end of the text, so a character cut short does not match. `at` may
  // equal the text's size but must not exceed it, or `compare` throws.
  for (const char* c : kClosing) {
    if (text.compare(at, std::strlen(c), c) == 0) return true;
  }
  return false;
}

// Lines of a text broken at "\n" and, with wrapWidth > 0, at blanks (or between East Asian
// characters) to fit; the current FLTK font measures.
std::vector<std::string> Layout(const std::string& utf8, int wrapWidth) {
  // The result holds at least one line: an empty text gives one empty line, and "a\n" gives "a"
  // and an empty line. Callers count on this when they multiply the number of lines by the line
  // height.
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = utf8.find('\n', start);
    std::string line =
        utf8.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (wrapWidth <= 0 || fl_width(line.c_str()) <= wrapWidth) {
      lines.push_back(line);
    } else {
      std::string current;
      std::size_t i = 0;
      while (i < line.size()) {
        // The next piece: a word with its trailing blanks, or one wide character.
        std::size_t j = i;
        const std::size_t len = CharLength(static_cast<unsigned char>(line[i]));
        // A length of three or more bytes stands for a wide character, which may be separated from
        // its neighbours. Letters of two bytes, such as accented Latin ones, stay inside their
        // word.
        if (len >= 3) {
          j = i + len;
        } else {
          while (j < line.size() && line[j] != ' ' &&
                 CharLength(static_cast<unsigned char>(line[j])) < 3) {
            j += CharLength(static_cast<unsigned char>(line[j]));
          }
          while (j < line.size() && line[j] == ' ') ++j;
        }
        // A character cut short can push j past the end. It must be back in range before
        // ClosesText uses it as a position, and again after the loop that adds the punctuation.
        j = std::min(j, line.size());
        // Closing punctuation never starts a line: it goes with the piece before it.
        while (j < line.size() && ClosesText(line, j)) {
          j += CharLength(static_cast<unsigned char>(line[j]));
        }
        j = std::min(j, line.size());
        // Pieces are added while they fit, with trailing blanks left out of the measurement. With
        // room for six equal characters, "aaa bb cc" splits into "aaa ", "bb " and "cc": "aaa bb"
        // measures six and stays, adding "cc" makes nine, so "aaa bb" becomes a line and "cc"
        // starts the next.
        const std::string piece = line.substr(i, j - i);
        std::string trial = current + piece;
        std::string trimmed = trial;
        while (!trimmed.empty() && trimmed.back() == ' ') trimmed.pop_back();
        // The test for an empty `current` lets a piece wider than the limit stand on a line of its
        // own. Words are not broken inside, so such a line is wider than wrapWidth, and no empty
        // line is put before it.
        if (!current.empty() && fl_width(trimmed.c_str()) > wrapWidth) {
          while (!current.empty() && current.back() == ' ') current.pop_back();
          lines.push_back(current);
          current = piece;
        } else {
          current = trial;
        }
        i = j;
      }
      while (!current.empty() && current.back() == ' ') current.pop_back();
      lines.push_back(current);
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

// The caption without accelerator marks and the byte offset of the underlined character.
std::string StripMarks(const std::string& text, std::size_t* underline) {
  // A doubled mark gives one '&', and the first single mark sets the offset of the character after
  // it. "Save && E&xit" becomes "Save & Exit" with offset 8, the x. Later single marks and one at
  // the very end are dropped without effect. Without a mark the offset stays npos.
  std::string out;
  *underline = std::string::npos;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '&') {
      if (i + 1 < text.size() && text[i + 1] == '&') {
        out += '&';
        ++i;
      } else if (i + 1 < text.size() && *underline == std::string::npos) {
        *underline = out.size();
      }
      continue;
    }
    out += text[i];
  }
  return out;
}

// ---- classic drawing ----

void Edge(int x, int y, int w, int h, Fl_Color topLeft, Fl_Color bottomRight) {
  // The top and left lines stop one pixel short, so the top right and bottom left corners belong
  // to the bottom-right colour.
  fl_color(topLeft);
  fl_xyline(x, y, x + w - 2);
  fl_yxline(x, y, y + h - 2);
  fl_color(bottomRight);
  fl_xyline(x, y + h - 1, x + w - 1);
  fl_yxline(x + w - 1, y, y + h - 1);
}

// Draws two nested edges, so the frame takes two pixels on each side. The inside is not filled;
// the caller does that first.
void Raised(int x, int y, int w, int h) {
  Edge(x, y, w, h, ToFl(kClBtnHighlight), ToFl(kCl3DDkShadow));
  Edge(x + 1, y + 1, w - 2, h - 2, ToFl(kCl3DLight), ToFl(kClBtnShadow));
}

// The dark rectangle is one pixel smaller than the box, and the light lines repeat it one pixel
// further right and down. The light lines come last, and together the two look like a groove.
void Etched(int x, int y, int w, int h) {
  fl_color(ToFl(kClBtnShadow));
  fl_rect(x, y, w - 1, h - 1);
  fl_color(ToFl(kClBtnHighlight));
  fl_xyline(x + 1, y + 1, x + w - 3);
  fl_yxline(x + 1, y + 1, y + h - 3);
  fl_xyline(x, y + h - 1, x + w - 1);
  fl_yxline(x + w - 1, y, y + h - 1);
}

// Draws text lines in a box with the alignment and vertical layout given; disabled text is
// embossed.
void DrawLines(const std::vector<std::string>& lines, int x, int y, int w, int h, Alignment align,
               TextLayout layout, Fl_Color color, bool enabled,
               std::size_t underline = std::string::npos) {
  // Lines of several rows close up to fit their box, as the system's bitmap fonts have no extra
  // leading, but never closer than the font's size.
  int lineHeight = fl_height();
  int descent = fl_descent();
  // With three lines, a font height of 15 and a box of 39, the 45 pixels needed do not fit, so
  // each line gets 39 / 3 = 13 and the descent becomes 13 / 8 = 1. For a font of size 14 the line
  // height would stop at 14 and the text would run over the box. The callers' clipping then limits
  // what shows.
  if (lines.size() > 1 && lineHeight * static_cast<int>(lines.size()) > h) {
    lineHeight = std::max(fl_size(), h / static_cast<int>(lines.size()));
    descent = lineHeight / 8;  // a glyph's em box sits about an eighth below the baseline
  }
  const int total = lineHeight * static_cast<int>(lines.size());
  int top = y;
  if (layout == TextLayout::kCenter) top = y + (h - total) / 2;
  if (layout == TextLayout::kBottom) top = y + h - total;
  for (std::size_t n = 0; n < lines.size(); ++n) {
    const std::string& line = lines[n];
    const int width = static_cast<int>(fl_width(line.c_str()));
    int left = x;
    if (align == Alignment::kRightJustify) left = x + w - width;
    if (align == Alignment::kCenter) left = x + (w - width) / 2;
    const int base = top + static_cast<int>(n) * lineHeight + lineHeight - descent;
    // Draws one line shifted by dx and dy. The underline offset counts from the start of the text,
    // so it is matched against the first line alone: in a caption that wraps before the marked
    // character, no underline is drawn. It spans the whole UTF-8 character at that offset, not one
    // byte.
    auto draw = [&](int dx, int dy, Fl_Color c) {
      fl_color(c);
      fl_draw(line.c_str(), static_cast<int>(line.size()), left + dx, base + dy);
      if (n == 0 && underline != std::string::npos && underline < line.size()) {
        const int u0 =
            left + dx + static_cast<int>(fl_width(line.c_str(), static_cast<int>(underline)));
        const int u1 =
            u0 + static_cast<int>(fl_width(
                     line.c_str() + underline,
                     static_cast<int>(CharLength(static_cast<unsigned char>(line[underline])))));
        fl_xyline(u0, base + dy + 1, u1 - 1);
      }
    };
    if (enabled) {
      draw(0, 0, color);
    } else {
      // The light copy, one pixel right and down, has to be drawn first so that the grey text lies
      // over it.
      draw(1, 1, ToFl(kClBtnHighlight));
      draw(0, 0, ToFl(kClBtnShadow));
    }
  }
}

// ---- widgets ----

class WindowFrontEnd;
// Gives the FLTK callbacks and the X error handlers, which are plain functions, a way to the
// front-end. The constructor sets it and the destructor clears it, so those functions test it for
// null.
WindowFrontEnd* gFrontEnd = nullptr;

// The widget of a control keeps a pointer back to it (cleared when the control goes).
struct ControlPeer : Peer {
  // Made by Sync and deleted in ControlDestroyed. While it lives it is a direct child of the
  // form's window, even when its control sits inside a panel or group.
  Fl_Widget* widget = nullptr;
  // FLTK keeps the pointer it is given for a tooltip, not a copy, so the text has to live as long
  // as the widget uses it.
  std::string tooltip;
};

class FormWindow;
struct FormPeer : Peer {
  FormWindow* window = nullptr;
  // Holds the UTF-8 caption for the window's label, which FLTK also keeps as a bare pointer.
  std::string title;
  // Raised by FormShown when the form has not been shown before and pictures are wanted, and
  // lowered by TakeScreenshot. Waiting until later gives the window time to be laid out and drawn.
  bool screenshotPending = false;
  Picture icon;  // the icon last given to the window
};

void Enqueue(std::function<void()> action);
void NoteCursor(Control* control, bool entering);
Fl_Color BackgroundOf(Control* control);

// Joins an FLTK widget class to the control it shows. `control_` becomes null in Unbind, so
// drawing code has to test it before use. Each different Base makes an unrelated class, which
// Unbind has to know about.
template <class Base>
class Bound : public Base {
 public:
  Bound(Control* control, int x, int y, int w, int h) : Base(x, y, w, h), control_(control) {}
  Control* control_;

 protected:
  int handle(int event) override {
    if (event == FL_ENTER) NoteCursor(control_, true);
    if (event == FL_LEAVE) NoteCursor(control_, false);
    const int used = Base::handle(event);
    // Claiming FL_ENTER makes FLTK regard the widget as the one under the mouse, so that it also
    // sends FL_LEAVE. Plain widgets would otherwise refuse the event, and their cursor would not
    // be set back.
    return (event == FL_ENTER || event == FL_LEAVE) ? 1 : used;
  }
};

// Fl_Widget has a protected constructor and an abstract draw, so this gives Bound something it can
// build on for the widgets that do their own drawing.
class PlainWidget : public Fl_Widget {
 public:
  PlainWidget(int x, int y, int w, int h) : Fl_Widget(x, y, w, h) {}
  void draw() override {}
};

class LabelWidget : public Bound<PlainWidget> {
 public:
  using Bound::Bound;
  void draw() override {
    auto* label = static_cast<Label*>(control_);
    if (label == nullptr) return;
    if (!label->Transparent()) {
      fl_color(BackgroundOf(label));
      fl_rectf(x(), y(), w(), h());
    }
    std::size_t underline = std::string::npos;
    const std::string shown =
        label->ShowAccelChar() ? StripMarks(label->Caption(), &underline) : label->Caption();
    const std::string text = ToUtf8(shown, label->Font());
    UseFont(label->Font(), text);
    fl_push_clip(x(), y(), w(), h());
    // A width of 0 tells Layout not to wrap. The font has to be current by now, since Layout and
    // DrawLines both measure with it, and the clip keeps text larger than the label inside its
    // bounds.
    DrawLines(Layout(text, label->WordWrap() ? w() : 0), x(), y(), w(), h(), label->Alignment(),
              label->Layout(), ToFl(label->Font().Color()), label->Enabled(), underline);
    fl_pop_clip();
  }
};

// Pixels of a picture blended over a background colour, as FLTK RGB data.
std::vector<uchar> Blend(const Picture& picture, Fl_Color background, int offsetX = 0,
                         int width = -1) {
  uchar br, bg, bb;
  Fl::get_color(background, br, bg, bb);
  if (width < 0) width = picture.Width();
  std::vector<uchar> rgb;
  rgb.reserve(static_cast<std::size_t>(width) * picture.Height() * 3);
  for (int y = 0; y < picture.Height(); ++y) {
    for (int x = 0; x < width; ++x) {
      const std::uint32_t p = picture.Pixel(x + offsetX, y);
      const unsigned a = p >> 24;
      // Weights the picture by its alpha and the background by the rest, with 127 added for
      // rounding. For a value of 200 at alpha 128 over 100 this is (25600 + 12700 + 127) / 255 =
      // 150. Alpha 255 gives the picture's value and alpha 0 the background's.
      auto mix = [a](unsigned c, unsigned b) {
        return static_cast<uchar>((c * a + b * (255 - a) + 127) / 255);
      };
      rgb.push_back(mix((p >> 16) & 0xFF, br));
      rgb.push_back(mix((p >> 8) & 0xFF, bg));
      rgb.push_back(mix(p & 0xFF, bb));
    }
  }
  return rgb;
}

void DrawPicture(const Picture& picture, int x, int y, Fl_Color background, int offsetX = 0,
                 int width = -1, bool grey = false) {
  if (picture.Empty()) return;
  if (width < 0) width = picture.Width();
  std::vector<uchar> rgb = Blend(picture, background, offsetX, width);
  if (grey) {
    for (std::size_t i = 0; i + 2 < rgb.size(); i += 3) {
      // Halving the average and adding 100 squeezes the range: black becomes 100 and white 227, so
      // a greyed picture has little contrast and no strong darks.
      const uchar v = static_cast<uchar>((rgb[i] + rgb[i + 1] + rgb[i + 2]) / 3 / 2 + 100);
      rgb[i] = rgb[i + 1] = rgb[i + 2] = v;
    }
  }
  fl_draw_image(rgb.data(), x, y, width, picture.Height(), 3);
}

class ButtonWidget : public Bound<Fl_Button> {
 public:
  ButtonWidget(Control* control, int x, int y, int w, int h) : Bound(control, x, y, w, h) {
    // The queued action tests the button again when it runs, because an action queued before it
    // may have disabled or hidden it since the click.
    callback([](Fl_Widget* w, void*) {
      Control* c = static_cast<ButtonWidget*>(w)->control_;
      Enqueue([c] {
        if (c->Enabled() && c->Showing()) c->Click();
      });
    });
    when(FL_WHEN_RELEASE);
  }
  void draw() override {
    auto* button = static_cast<Button*>(control_);
    if (button == nullptr) return;
    int bx = x(), by = y(), bw = w(), bh = h();
    fl_color(ToFl(kClBtnFace));
    fl_rectf(bx, by, bw, bh);
    // A default button gets a black frame, and everything drawn after it, the focus rectangle
    // included, moves in by one pixel.
    if (button->Default()) {
      fl_color(FL_BLACK);
      fl_rect(bx, by, bw, bh);
      ++bx;
      ++by;
      bw -= 2;
      bh -= 2;
    }
    const bool down = value() != 0;
    if (down) {
      fl_color(ToFl(kClBtnShadow));
      fl_rect(bx, by, bw, bh);
    } else {
      Raised(bx, by, bw, bh);
    }
    std::size_t underline = std::string::npos;
    const std::string text = ToUtf8(StripMarks(button->Caption(), &underline), button->Font());
    UseFont(button->Font(), text);
    const int shift = down ? 1 : 0;
    int textW = static_cast<int>(fl_width(text.c_str()));
    int glyphW = 0, glyphH = 0;
    const Picture* glyph = nullptr;
    int glyphIndex = 0;
    // The glyph picture may hold several images side by side. A picture 32 wide with two images
    // gives 16 each, and a disabled button takes the second, starting at x 16. The max guards the
    // division against a count of zero.
    if (button->Kind() == ControlKind::kBitBtn) {
      auto* bit = static_cast<BitBtn*>(button);
      if (!bit->Glyph().Empty()) {
        glyph = &bit->Glyph();
        glyphW = glyph->Width() / std::max(1, bit->NumGlyphs());
        glyphH = glyph->Height();
        if (!button->Enabled() && bit->NumGlyphs() > 1) glyphIndex = 1;
      }
    }
    const int spacing = glyph != nullptr && !text.empty() ? 4 : 0;
    const int total = glyphW + spacing + textW;
    // Glyph, gap and text are centred as one block. In a button 75 wide, a 16 pixel glyph, a gap
    // of 4 and a text of 30 make 50, so the block starts 12 pixels in. A pressed button shifts it
    // by one pixel right and down.
    int left = bx + (bw - total) / 2 + shift;
    if (glyph != nullptr) {
      // The picture is greyed here when the button is disabled and has no separate disabled image;
      // one that has its own is drawn as it is.
      DrawPicture(*glyph, left, by + (bh - glyphH) / 2 + shift, ToFl(kClBtnFace),
                  glyphIndex * glyphW, glyphW, !button->Enabled() && glyphIndex == 0);
      left += glyphW + spacing;
    }
    fl_push_clip(bx + 2, by + 2, bw - 4, bh - 4);
    DrawLines({text}, left, by + shift, textW, bh, Alignment::kLeftJustify, TextLayout::kCenter,
              ToFl(button->Font().Color()), button->Enabled(), underline);
    fl_pop_clip();
    if (Fl::focus() == this && button->Enabled()) {
      fl_color(FL_BLACK);
      fl_line_style(FL_DOT);
      fl_rect(bx + 3, by + 3, bw - 6, bh - 6);
      // The line style is global in FLTK, so it is set back or the widgets drawn next would get
      // dotted lines.
      fl_line_style(0);
    }
  }
};

// FLTK's menu functions read '/' as a step into a submenu and '&' as a shortcut mark, so item
// texts are escaped before they are added: "A/B & C" becomes "A\/B && C".
std::string EscapeItem(const std::string& item) {
  std::string out;
  for (char c : item) {
    if (c == '/' || c == '\\' || c == '_' || c == '|') out += '\\';
    if (c == '&') out += '&';
    out += c;
  }
  return out;
}

class ChoiceWidget : public Bound<Fl_Choice> {
 public:
  ChoiceWidget(Control* control, int x, int y, int w, int h) : Bound(control, x, y, w, h) {
    box(FL_DOWN_BOX);
    down_box(FL_FLAT_BOX);
    callback([](Fl_Widget* w, void*) {
      auto* self = static_cast<ChoiceWidget*>(w);
      Control* c = self->control_;
      // The index is read now and carried in the action, so the control receives what the user
      // picked even if the widget's value changes before the action runs.
      const int index = self->value();
      Enqueue([c, index] { static_cast<ComboBox*>(c)->SelectByUser(index); });
    });
    when(FL_WHEN_CHANGED);
  }
};

class ProgressWidget : public Bound<PlainWidget> {
 public:
  using Bound::Bound;
  void draw() override {
    auto* bar = static_cast<ProgressBar*>(control_);
    if (bar == nullptr) return;
    fl_color(ToFl(kClBtnFace));
    fl_rectf(x(), y(), w(), h());
    Edge(x(), y(), w(), h(), ToFl(kClBtnShadow), ToFl(kClBtnHighlight));
    const int inner = w() - 4;
    // The subtraction and the product below are done in 64 bits, since the difference of two int
    // limits can overflow an int. With limits 0 and 200, position 50 and a bar 104 wide, 100 * 50
    // / 200 = 25 pixels are filled. An empty or reversed range fills nothing and avoids a division
    // by zero.
    const long long range = static_cast<long long>(bar->Max()) - bar->Min();
    const int filled =
        range > 0 ? static_cast<int>(inner *
                                     (static_cast<long long>(bar->Position()) - bar->Min()) / range)
                  : 0;
    fl_color(ToFl(kClHighlight));
    if (bar->Smooth()) {
      fl_rectf(x() + 2, y() + 2, filled, h() - 4);
    } else {
      // Blocks are two thirds as wide as they are high, with gaps of two pixels. A bar 17 high
      // gives 13 * 2 / 3 = 8, so 25 filled pixels show blocks at 0, 10 and 20, the last cut to 5.
      const int block = std::max(3, (h() - 4) * 2 / 3);
      for (int at = 0; at < filled; at += block + 2) {
        fl_rectf(x() + 2 + at, y() + 2, std::min(block, filled - at), h() - 4);
      }
    }
  }
};

class MemoWidget : public Bound<Fl_Text_Display> {
 public:
  MemoWidget(Control* control, int x, int y, int w, int h) : Bound(control, x, y, w, h) {
    buffer(&text_);
    box(FL_DOWN_BOX);
  }
  // `text_` is destroyed before the base class, whose destructor would still reach for its buffer.
  // Detaching it here, while both exist, prevents that.
  ~MemoWidget() override { buffer(nullptr); }
  Fl_Text_Buffer text_;
};

class PanelWidget : public Bound<PlainWidget> {
 public:
  using Bound::Bound;
  void draw() override {
    auto* panel = static_cast<Panel*>(control_);
    if (panel == nullptr) return;
    fl_color(ToFl(panel->Color()));
    fl_rectf(x(), y(), w(), h());
    int bx = x(), by = y(), bw = w(), bh = h();
    if (panel->BorderStyle() == BorderStyle::kSingle) {
      fl_color(FL_BLACK);
      fl_rect(bx, by, bw, bh);
      ++bx, ++by, bw -= 2, bh -= 2;
    }
    // The outer bevel is drawn first, then the inner one inside it, each as rings one pixel wide
    // that shrink the box. What is left is the area the caption is aligned in: with a single
    // border and one raised bevel of width 1, it begins two pixels in.
    for (BevelCut cut : {panel->BevelOuter(), panel->BevelInner()}) {
      if (cut == BevelCut::kNone) continue;
      for (int i = 0; i < panel->BevelWidth(); ++i) {
        if (cut == BevelCut::kRaised)
          Edge(bx, by, bw, bh, ToFl(kClBtnHighlight), ToFl(kClBtnShadow));
        if (cut == BevelCut::kLowered)
          Edge(bx, by, bw, bh, ToFl(kClBtnShadow), ToFl(kClBtnHighlight));
        ++bx, ++by, bw -= 2, bh -= 2;
      }
    }
    if (!panel->Caption().empty()) {
      const std::string text = ToUtf8(panel->Caption(), panel->Font());
      UseFont(panel->Font(), text);
      DrawLines({text}, bx, by, bw, bh, panel->Alignment(), TextLayout::kCenter,
                ToFl(panel->Font().Color()), panel->Enabled());
    }
  }
};

class GroupWidget : public Bound<PlainWidget> {
 public:
  using Bound::Bound;
  void draw() override {
    Control* group = control_;
    if (group == nullptr) return;
    fl_color(BackgroundOf(group));
    fl_rectf(x(), y(), w(), h());
    const std::string text = ToUtf8(group->Caption(), group->Font());
    UseFont(group->Font(), text);
    // The frame's top line runs through the middle of the caption: with a font height of 14 it
    // lies 7 pixels down.
    const int top = fl_height() / 2;
    Etched(x(), y() + top, w(), h() - top);
    if (!text.empty()) {
      const int width = static_cast<int>(fl_width(text.c_str()));
      fl_color(BackgroundOf(group));
      // This strip wipes out the frame behind the caption. It starts two pixels before the text
      // and ends two after it, so it has to be drawn after the frame and before the text.
      fl_rectf(x() + 7, y(), width + 4, fl_height());
      DrawLines({text}, x() + 9, y(), width, fl_height(), Alignment::kLeftJustify, TextLayout::kTop,
                ToFl(group->Font().Color()), group->Enabled());
    }
  }
};

class ImageWidget : public Bound<PlainWidget> {
 public:
  using Bound::Bound;
  void draw() override {
    auto* image = static_cast<Image*>(control_);
    if (image == nullptr) return;
    const Picture& picture = image->Picture();
    if (picture.Empty()) return;
    const Fl_Color background = BackgroundOf(image);
    // Stretching takes the nearest source pixel and goes before centring. For a picture 16 wide
    // shown at 32, column 31 reads 31 * 16 / 32 = 15, the last one. A picture that already has the
    // widget's size skips the scaling.
    if (image->Stretch() && (picture.Width() != w() || picture.Height() != h())) {
      std::vector<std::uint32_t> scaled(static_cast<std::size_t>(w()) * h());
      for (int yy = 0; yy < h(); ++yy) {
        for (int xx = 0; xx < w(); ++xx) {
          scaled[static_cast<std::size_t>(yy) * w() + xx] =
              picture.Pixel(xx * picture.Width() / w(), yy * picture.Height() / h());
        }
      }
      DrawPicture(Picture(w(), h(), std::move(scaled)), x(), y(), background);
      return;
    }
    int left = x(), top = y();
    if (image->Center()) {
      left += (w() - picture.Width()) / 2;
      top += (h() - picture.Height()) / 2;
    }
    // A picture larger than the widget gets a negative offset when centred, or runs over when not,
    // and the clip keeps it off the neighbours.
    fl_push_clip(x(), y(), w(), h());
    DrawPicture(picture, left, top, background);
    fl_pop_clip();
  }
};

class BevelWidget : public Bound<PlainWidget> {
 public:
  using Bound::Bound;
  void draw() override {
    auto* bevel = static_cast<Bevel*>(control_);
    if (bevel == nullptr) return;
    const bool lowered = bevel->Style() == BevelStyle::kLowered;
    // `a` colours the first line of a pair and `b` the second, so swapping the two turns a raised
    // bevel into a sunken one without touching the shapes below.
    const Fl_Color a = ToFl(lowered ? kClBtnShadow : kClBtnHighlight);
    const Fl_Color b = ToFl(lowered ? kClBtnHighlight : kClBtnShadow);
    const int r = x() + w() - 1, bottom = y() + h() - 1;
    switch (bevel->Shape()) {
      case BevelShape::kBox:
        Edge(x(), y(), w(), h(), a, b);
        break;
      case BevelShape::kFrame:
        // Two outlines, the second one pixel right and down, make a groove or ridge. Each is one
        // pixel smaller than the widget, so the pair just fills it.
        Edge(x(), y(), w() - 1, h() - 1, a, a);
        Edge(x() + 1, y() + 1, w() - 1, h() - 1, b, b);
        break;
      case BevelShape::kTopLine:
        fl_color(a);
        fl_xyline(x(), y(), r);
        fl_color(b);
        fl_xyline(x(), y() + 1, r);
        break;
      case BevelShape::kBottomLine:
        fl_color(a);
        fl_xyline(x(), bottom - 1, r);
        fl_color(b);
        fl_xyline(x(), bottom, r);
        break;
      case BevelShape::kLeftLine:
        fl_color(a);
        fl_yxline(x(), y(), bottom);
        fl_color(b);
        fl_yxline(x() + 1, y(), bottom);
        break;
      case BevelShape::kRightLine:
        fl_color(a);
        fl_yxline(r - 1, y(), bottom);
        fl_color(b);
        fl_yxline(r, y(), bottom);
        break;
      case BevelShape::kSpacer:
        break;
    }
  }
};

Fl_Cursor CursorOf(Cursor cursor) {
  switch (cursor) {
    case Cursor::kHourGlass:
      return FL_CURSOR_WAIT;
    case Cursor::kIBeam:
      return FL_CURSOR_INSERT;
    case Cursor::kCross:
      return FL_CURSOR_CROSS;
    case Cursor::kHandPoint:
      return FL_CURSOR_HAND;
    default:
      return FL_CURSOR_DEFAULT;
  }
}

class FormWindow : public Fl_Double_Window {
 public:
  FormWindow(Form* form, int w, int h) : Fl_Double_Window(w, h), form_(form) {
    // The base constructor makes this window FLTK's current group, which would adopt widgets
    // created afterwards. Closing it leaves Sync and Reorder in charge of what the window holds
    // and in which order.
    end();
    box(FL_FLAT_BOX);
    // Replaces FLTK's own answer to the close box, which hides the window. Here the window stays
    // until the form decides what to do.
    callback([](Fl_Widget* w, void*) {
      Form* f = static_cast<FormWindow*>(w)->form_;
      Enqueue([f] { f->CloseFromFrame(); });
    });
  }
  Form* form_;

  void draw() override;

  int handle(int event) override {
    if (form_ != nullptr && (event == FL_KEYBOARD || event == FL_SHORTCUT)) {
      const int key = Fl::event_key();
      Form* f = form_;
      if (key == FL_Enter || key == FL_KP_Enter) {
        Enqueue([f] { f->PressEnter(); });
        return 1;
      }
      if (key == FL_Escape) {
        Enqueue([f] { f->PressEscape(); });
        return 1;
      }
      if (key == FL_F + 4 && Fl::event_alt()) {
        Enqueue([f] { f->CloseFromFrame(); });
        return 1;
      }
      if (Fl::event_alt() && key >= 'a' && key <= 'z') {
        // FLTK reports letter keys in lower case, while Accelerator is compared with a capital:
        // 'x' becomes 'X'. The search through the controls waits for the queued action too.
        const char letter = static_cast<char>(key - 'a' + 'A');
        Enqueue([f, letter] { PressAccelerator(*f, letter); });
        return 1;
      }
    }
    return Fl_Double_Window::handle(event);
  }

  // Searches depth first and clicks the first button that matches, is showing and is enabled, so a
  // hidden or disabled button leaves the letter to a later one. It returns right after the click
  // without going on through the control lists, which the click may have changed.
  static bool PressAccelerator(Control& root, char letter) {
    for (Control* c : root.Controls()) {
      if ((c->Kind() == ControlKind::kButton || c->Kind() == ControlKind::kBitBtn) &&
          static_cast<Button*>(c)->Accelerator() == letter && c->Showing() && c->Enabled()) {
        c->Click();
        return true;
      }
      if (c->IsContainer() && PressAccelerator(*c, letter)) return true;
    }
    return false;
  }
};

// ---- the front-end ----

class WindowFrontEnd : public FrontEnd {
 public:
  WindowFrontEnd() {
    gFrontEnd = this;
    // An unset or empty variable leaves the directory empty, which turns the automatic pictures
    // off.
    if (const char* dir = std::getenv("ZEPHYR_SCREENSHOTS"); dir != nullptr && *dir != '\0') {
      screenshotDir_ = dir;
    }
    // Both ends are non-blocking: a write to a full pipe must not hold up the thread that wakes
    // the loop, and the draining read in WaitWithoutDisplay has to end when the pipe is empty. If
    // no pipe can be made, both ends are -1 and Wake skips the write.
    if (::pipe2(wakePipe_, O_NONBLOCK | O_CLOEXEC) != 0) wakePipe_[0] = wakePipe_[1] = -1;
    // Fl::wait returns once a termination request is there; the application reads it.
    if (const int signals = TerminationSignalFd(); signals >= 0)
      Fl::add_fd(
          signals, FL_READ, [](int, void*) {}, nullptr);
  }
  ~WindowFrontEnd() override {
    // After a lost display this call ends the process, and nothing below it runs.
    Finish();
    if (gFrontEnd == this) gFrontEnd = nullptr;
    for (int fd : wakePipe_) {
      if (fd >= 0) ::close(fd);
    }
  }

  const char* Name() const override { return "window"; }

  void Wake() override {
    // Other threads call this, so it keeps to Fl::awake and a pipe end that stays the same after
    // construction. A null message is enough to end Fl::wait.
    Fl::awake(static_cast<void*>(nullptr));
    // Also for a loop that goes on without the display (a full pipe loses nothing: one byte
    // in it wakes the loop).
    if (wakePipe_[1] >= 0) {
      const char byte = 1;
      [[maybe_unused]] ssize_t n = ::write(wakePipe_[1], &byte, 1);
    }
  }

  // The display went away during a flash: from here on nothing reaches the display (the
  // display library answers every call at once), the loop runs the rest of the flash up to the
  // completion's report, and the process then ends (Finish).
  void LoseDisplay() {
    // The display library may report the loss more than once; the message and the end of the flash
    // are arranged the first time.
    if (lost_) return;
    lost_ = true;
    // Clicks and keys queued before the loss are dropped, so they do not act on forms nobody can
    // see.
    actions_.clear();
    std::fputs(
        "zephyr: the display went away during a firmware flash: the program ends when the "
        "flash is done\n",
        stderr);
    std::fflush(stderr);
    EndAfterFlash();
  }
  bool lost() const { return lost_; }

  bool Idle() override {
    if (!lost_) return false;
    // Without a display nobody can answer a form: once no worker runs, the program ends.
    if (App().RunningThreads() > 0) return false;
    App().Terminate();
    return true;
  }

  // Draws what is pending first, so that first pictures show finished windows. A negative time
  // means no limit and becomes a very long wait; 1500000000 nanoseconds become 1.5 seconds.
  void Wait(std::int64_t realNanos) override {
    if (lost_) {
      WaitWithoutDisplay(realNanos);
      return;
    }
    Fl::flush();
    TakeScreenshots();
    // With actions queued, a wait could sleep while there is work to do, so the loop goes straight
    // back to Dispatch.
    if (!actions_.empty()) return;
    Fl::wait(realNanos < 0 ? 1e20 : static_cast<double>(realNanos) / 1e9);
  }

  // Runs at most one action a call and tells whether it ran one. FLTK is asked for new events when
  // the queue is empty, so actions already waiting go first and in order.
  bool Dispatch() override {
    if (lost_) return false;
    if (actions_.empty()) Fl::check();
    if (actions_.empty()) return false;
    // The action is moved out and removed before it runs, because it may add to the queue, and
    // losing the display meanwhile clears it.
    std::function<void()> action = std::move(actions_.front());
    actions_.pop_front();
    action();
    return true;
  }

  void Enqueue(std::function<void()> action) { actions_.push_back(std::move(action)); }

  void FormShown(Form& form) override {
    if (lost_) return;
    FormWindow* window = WindowOf(form, true);
    SyncForm(form);
    // FLTK takes the modal state when a window is shown, so it is set before show(). The frame
    // hints need the X window that show() creates, so they come after it.
    if (form.Modal()) {
      window->set_modal();
    } else {
      window->set_non_modal();
    }
    window->show();
    ApplyFrameHints(form, *window);
    auto* peer = static_cast<FormPeer*>(form.peer.get());
    if (!form.EverShown() && !screenshotDir_.empty()) peer->screenshotPending = true;
  }

  void FormHidden(Form& form) override {
    if (lost_) return;
    auto* peer = dynamic_cast<FormPeer*>(form.peer.get());
    if (peer == nullptr || peer->window == nullptr) return;
    // A form hidden before the loop next waits would miss its picture, so it is taken now while
    // the window is still there.
    if (peer->screenshotPending) TakeScreenshot(form);
    peer->window->hide();
  }

  void ControlChanged(Control& control, Change what) override {
    if (lost_) return;
    if (control.Kind() == ControlKind::kForm) {
      auto& form = static_cast<Form&>(control);
      if (WindowOf(form, false) != nullptr) SyncForm(form);
      return;
    }
    Form* form = control.ParentForm();
    if (form == nullptr || WindowOf(*form, false) == nullptr) return;
    // A control without a widget, or with a new parent, needs the whole form synchronised: missing
    // widgets are created, and because new ones are added at the end, Reorder then restores the
    // drawing order.
    if (control.peer == nullptr || what == Change::kParent) {
      SyncTree(*form);
      Reorder(*form);
      return;
    }
    // The widgets lie side by side in the window, so FLTK does not pass a container's changes on
    // to what it holds. These kinds of change can alter the controls inside, for instance their
    // position, and the whole subtree is brought up to date.
    if (what == Change::kBounds || what == Change::kVisible || what == Change::kFont ||
        what == Change::kEnabled || what == Change::kColor) {
      SyncTree(control);
    } else {
      Sync(control);
    }
  }

  void ControlDestroyed(Control& control) override {
    if (lost_) return;
    if (auto* formPeer = dynamic_cast<FormPeer*>(control.peer.get())) {
      if (formPeer->window != nullptr) {
        // The link to the form is cut before the window is hidden and deleted, so events that
        // arrive during this no longer find the form.
        formPeer->window->form_ = nullptr;
        formPeer->window->hide();
        delete formPeer->window;
        formPeer->window = nullptr;
      }
    } else if (auto* peer = dynamic_cast<ControlPeer*>(control.peer.get())) {
      if (peer->widget != nullptr) {
        // The widget leaves the window before it is deleted, and its pointer to the control is
        // cleared first so that it cannot reach a control that is going away.
        Unbind(peer->widget);
        if (Fl_Group* parent = peer->widget->parent()) parent->remove(peer->widget);
        delete peer->widget;
        peer->widget = nullptr;
      }
    }
    control.peer.reset();
  }

  // Uses the same conversion, font and Layout as the label's drawing, so a size measured here fits
  // the lines drawn there. An empty text is one line high. Without a display the fonts cannot be
  // measured, and FixedMeasure answers.
  TextExtent Measure(const Font& font, const std::string& bytes, int wrapWidth) override {
    if (lost_) return FixedMeasure(font, bytes, wrapWidth);
    const std::string text = ToUtf8(bytes, font);
    UseFont(font, text);
    const std::vector<std::string> lines = Layout(text, wrapWidth);
    int width = 0;
    for (const std::string& line : lines)
      width = std::max(width, static_cast<int>(fl_width(line.c_str()) + 0.5));
    return {width, fl_height() * static_cast<int>(lines.size())};
  }

  TextExtent ScreenSize() override {
    if (lost_) return {1024, 768};
    return {Fl::w(), Fl::h()};
  }

  bool Screenshot(Form& form, const std::string& path) override {
    if (lost_) return false;
    auto* peer = dynamic_cast<FormPeer*>(form.peer.get());
    if (peer == nullptr || peer->window == nullptr || !peer->window->shown()) return false;
    Fl::flush();
    FormWindow* window = peer->window;
    // The window manager's frame is not part of the window, so a classic one is painted around it:
    // 3 pixels of border and 19 of caption. A client area of 300 by 200 gives a picture of 306 by
    // 225, with the window's content at (3, 22).
    const bool framed = form.BorderStyle() != BorderStyle::kNone;
    const int border = framed ? 3 : 0;
    const int caption = framed ? 19 : 0;
    const int width = window->w() + 2 * border;
    const int height = window->h() + 2 * border + caption;
    Fl_Image_Surface surface(width, height);
    // From here on FLTK draws into the surface. The display has to be made current again before
    // leaving, also when no image comes back, or later window drawing would go to the wrong place.
    surface.set_current();
    if (framed) {
      fl_color(ToFl(kClBtnFace));
      fl_rectf(0, 0, width, height);
      Raised(0, 0, width, height);
      fl_color(ToFl(kClActiveCaption));
      fl_rectf(border, border, width - 2 * border, caption - 1);
      const std::string title = ToUtf8(form.Caption(), AnsiCodePage());
      Font font;
      font.SetName("Tahoma");
      font.SetHeight(-11);
      font.SetStyle(kFsBold);
      UseFont(font, title);
      fl_color(FL_WHITE);
      fl_draw(title.c_str(), border + 4, border + caption - 6);
    }
    surface.draw(window, border, border + caption);
    Fl_RGB_Image* image = surface.image();
    Fl_Display_Device::display_device()->set_current();
    if (image == nullptr) return false;
    std::vector<std::uint8_t> rgb;
    const int depth = image->d();
    // FLTK gives a line size of 0 for rows without padding; otherwise it is the distance in bytes
    // between rows.
    const int stride = image->ld() != 0 ? image->ld() : image->w() * depth;
    const auto* data = reinterpret_cast<const uchar*>(image->data()[0]);
    for (int y = 0; y < image->h(); ++y) {
      for (int x = 0; x < image->w(); ++x) {
        const uchar* p = data + y * stride + x * depth;
        rgb.push_back(p[0]);
        // An image with fewer than three channels is grey, and its first value is repeated for
        // green and blue.
        rgb.push_back(depth >= 3 ? p[1] : p[0]);
        rgb.push_back(depth >= 3 ? p[2] : p[0]);
      }
    }
    const bool ok = WritePng(path, image->w(), image->h(), rgb);
    delete image;
    return ok;
  }

  void Finish() override {
    actions_.clear();
    if (!lost_) {
      Fl::flush();
      return;
    }
    // The loop has ended after a flash without a display: the end the display's loss asked
    // for, with the work due at the process's end done. The windows' memory stays: freeing it
    // would reach the lost display.
    platform::RunProcessEnd();
    // `_exit` does not flush the C streams, so buffered output has to be written out here.
    std::fflush(nullptr);
    ::_exit(App().ExitStatus());
  }

  void NotePaint(Form* form) {
    if (form != nullptr && App().IsForm(form)) App().RequestPaint(form);
  }

  std::set<Control*> hovered_;

 private:
  // The loop's wait once the display is gone: a wake, a termination request or the time.
  void WaitWithoutDisplay(std::int64_t realNanos) {
    pollfd fds[2] = {{wakePipe_[0], POLLIN, 0}, {TerminationSignalFd(), POLLIN, 0}};
    int timeout = -1;
    // Rounded up to whole milliseconds, so a short remaining time does not turn into repeated
    // polls of zero: 2500000 nanoseconds become 3 milliseconds and 1 nanosecond becomes 1. No time
    // limit is -1, as poll expects.
    if (realNanos >= 0)
      timeout = static_cast<int>(std::min<std::int64_t>((realNanos + 999999) / 1000000, INT_MAX));
    // The termination descriptor is polled if there is one, but not read here. The wake pipe is
    // emptied in one go, so many wakes end a single wait.
    if (::poll(fds, fds[1].fd >= 0 ? 2 : 1, timeout) > 0 && (fds[0].revents & POLLIN) != 0) {
      char drain[64];
      while (::read(wakePipe_[0], drain, sizeof drain) > 0) {
      }
    }
  }

  FormWindow* WindowOf(Form& form, bool create) {
    if (auto* peer = dynamic_cast<FormPeer*>(form.peer.get())) return peer->window;
    if (!create) return nullptr;
    auto peer = std::make_unique<FormPeer>();
    // Without this the new window could become a child of whatever group FLTK has open.
    Fl_Group::current(nullptr);
    peer->window =
        new FormWindow(&form, std::max(1, form.ClientWidth()), std::max(1, form.ClientHeight()));
    FormWindow* window = peer->window;
    // The peer has to be on the form before SyncTree, because Sync looks the window up through it
    // and creates no widgets when it finds none.
    form.peer = std::move(peer);
    SyncTree(form);
    Reorder(form);
    return window;
  }

  void SyncForm(Form& form) {
    auto* peer = static_cast<FormPeer*>(form.peer.get());
    FormWindow* window = peer->window;
    peer->title = ToUtf8(form.Caption(), AnsiCodePage());
    // The label is set again at each change, since assigning the title may have moved the text
    // FLTK points to.
    window->label(peer->title.c_str());
    window->color(ToFl(form.Color()));
    const int w = std::max(1, form.ClientWidth());
    const int h = std::max(1, form.ClientHeight());
    const bool framed = form.BorderStyle() != BorderStyle::kNone;
    window->border(framed ? 1 : 0);
    // The form's place is that of its outer frame, while FLTK places the client area. With a frame
    // width of 6 and a frame height of 25, the client area moves 3 to the right and 25 - 3 = 22
    // down.
    window->resize(form.Left() + (framed ? form.FrameWidth() / 2 : 0),
                   form.Top() + (framed ? form.FrameHeight() - form.FrameWidth() / 2 : 0), w, h);
    if (form.BorderStyle() == BorderStyle::kSizeable ||
        form.BorderStyle() == BorderStyle::kSizeToolWin) {
      window->size_range(1, 1);
    } else {
      // An equal smallest and largest size keeps the user from resizing the window.
      window->size_range(w, h, w, h);
    }
    window->cursor(CursorOf(form.Cursor()));
    // Compared with the last icon given, so that other changes to the form do not send it again.
    if (!(peer->icon == form.Icon())) SetWindowIcon(*window, form.Icon(), peer);
    window->redraw();
  }

  // Gives the window the form's icon as RGBA pixels (the toolkit keeps its own copy); an empty
  // picture gives back the default.
  static void SetWindowIcon(FormWindow& window, const Picture& icon, FormPeer* peer) {
    peer->icon = icon;
    if (icon.Empty()) {
      window.icon(static_cast<const Fl_RGB_Image*>(nullptr));
      return;
    }
    std::vector<uchar> rgba;
    rgba.reserve(icon.Pixels().size() * 4);
    // The pixels hold alpha in the top byte, and FLTK wants red, green, blue, alpha in this order:
    // 0xFF102030 becomes 10 20 30 FF.
    for (std::uint32_t argb : icon.Pixels()) {
      rgba.push_back(static_cast<uchar>(argb >> 16));
      rgba.push_back(static_cast<uchar>(argb >> 8));
      rgba.push_back(static_cast<uchar>(argb));
      rgba.push_back(static_cast<uchar>(argb >> 24));
    }
    Fl_RGB_Image image(rgba.data(), icon.Width(), icon.Height(), 4);
    window.icon(&image);
  }

  // The window position of a control: the sum of its parents' places up to the form.
  static void Place(Control& control, int* x, int* y) {
    *x = control.Left();
    *y = control.Top();
    // Widgets use window coordinates, so the places of the containers are added up. A label at (8,
    // 16) in a panel at (100, 50) goes to (108, 66). The form's own place is on the screen and is
    // left out.
    for (Control* p = control.Parent(); p != nullptr && p->Kind() != ControlKind::kForm;
         p = p->Parent()) {
      *x += p->Left();
      *y += p->Top();
    }
  }

  Fl_Widget* Create(Control& control) {
    int x, y;
    Place(control, &x, &y);
    const int w = std::max(1, control.Width());
    const int h = std::max(1, control.Height());
    // With no current group the constructor does not attach the widget anywhere; Sync adds it to
    // the window. The size is at least 1 by 1, which also keeps the divisions in the image scaling
    // away from zero.
    Fl_Group::current(nullptr);
    Control* c = &control;
    switch (control.Kind()) {
      case ControlKind::kLabel:
        return new LabelWidget(c, x, y, w, h);
      case ControlKind::kButton:
      case ControlKind::kBitBtn:
        return new ButtonWidget(c, x, y, w, h);
      case ControlKind::kComboBox:
        return new ChoiceWidget(c, x, y, w, h);
      case ControlKind::kProgressBar:
        return new ProgressWidget(c, x, y, w, h);
      case ControlKind::kMemo:
        return new MemoWidget(c, x, y, w, h);
      case ControlKind::kPanel:
        return new PanelWidget(c, x, y, w, h);
      case ControlKind::kGroupBox:
        return new GroupWidget(c, x, y, w, h);
      case ControlKind::kImage:
        return new ImageWidget(c, x, y, w, h);
      case ControlKind::kBevel:
        return new BevelWidget(c, x, y, w, h);
      case ControlKind::kForm:
        break;
    }
    return nullptr;
  }

  static void Unbind(Fl_Widget* widget) {
    // Every widget class derives from Bound<...>; clear its back pointer.
    if (auto* w = dynamic_cast<Bound<PlainWidget>*>(widget)) w->control_ = nullptr;
    if (auto* w = dynamic_cast<Bound<Fl_Button>*>(widget)) w->control_ = nullptr;
    if (auto* w = dynamic_cast<Bound<Fl_Choice>*>(widget)) w->control_ = nullptr;
    if (auto* w = dynamic_cast<Bound<Fl_Text_Display>*>(widget)) w->control_ = nullptr;
  }

  // Goes from container to contents, so new widgets are added with the container first. A form has
  // a window instead of a widget and is passed over itself.
  void SyncTree(Control& root) {
    if (root.Kind() != ControlKind::kForm) Sync(root);
    for (Control* child : root.Controls()) SyncTree(*child);
  }

  // Brings a control's widget up to date with the control.
  void Sync(Control& control) {
    Form* form = control.ParentForm();
    if (form == nullptr) return;
    FormWindow* window = WindowOf(*form, false);
    if (window == nullptr) return;
    auto* peer = dynamic_cast<ControlPeer*>(control.peer.get());
    // Creates the widget on first use. A kind for which Create gives null is left without a peer,
    // and nothing more is done for it.
    if (peer == nullptr) {
      auto fresh = std::make_unique<ControlPeer>();
      fresh->widget = Create(control);
      if (fresh->widget == nullptr) return;
      window->add(fresh->widget);
      peer = fresh.get();
      control.peer = std::move(fresh);
    }
    Fl_Widget* widget = peer->widget;
    int x, y;
    Place(control, &x, &y);
    widget->resize(x, y, std::max(1, control.Width()), std::max(1, control.Height()));
    // Hiding or disabling a container's widget does not affect its neighbours in the window, so
    // both states are taken from the control itself.
    if (control.Showing()) {
      widget->show();
    } else {
      widget->hide();
    }
    if (control.Enabled()) {
      widget->activate();
    } else {
      widget->deactivate();
    }
    peer->tooltip = control.ShowHint() ? ToUtf8(control.Hint(), AnsiCodePage()) : std::string();
    widget->tooltip(peer->tooltip.empty() ? nullptr : peer->tooltip.c_str());
    if (control.Kind() == ControlKind::kComboBox)
      SyncChoice(static_cast<ComboBox&>(control), widget);
    if (control.Kind() == ControlKind::kMemo) SyncMemo(static_cast<Memo&>(control), widget);
    widget->redraw();
    // What lies behind has to be drawn too: a transparent label does not paint its background, and
    // a hidden or moved widget leaves its old place uncovered.
    if (Fl_Widget* parent = widget->parent()) parent->redraw();
  }

  void SyncChoice(ComboBox& list, Fl_Widget* widget) {
    auto* choice = static_cast<ChoiceWidget*>(widget);
    std::string all;
    std::vector<std::string> items;
    for (const std::string& item : list.Items()) {
      items.push_back(ToUtf8(item, list.Font()));
      all += items.back();
    }
    // One font serves the whole list, so it is chosen for all items joined together: a single East
    // Asian item is enough to bring in its families.
    const auto [number, size] = TheFonts().For(list.Font(), all);
    choice->textfont(number);
    choice->textsize(size);
    choice->color(ToFl(list.Color()));
    choice->clear();
    for (const std::string& item : items) {
      choice->add(EscapeItem(item).c_str(), 0, nullptr, nullptr, 0);
    }
    // FLTK selects the first item when there is one; the control may select none.
    if (list.ItemIndex() >= 0) {
      choice->value(list.ItemIndex());
    } else {
      choice->value(-1);
    }
  }

  void SyncMemo(Memo& memo, Fl_Widget* widget) {
    auto* display = static_cast<MemoWidget*>(widget);
    std::string text;
    for (int i = 0; i < memo.Lines().Count(); ++i) {
      if (i > 0) text += '\n';
      text += ToUtf8(memo.Lines()[i], memo.Font());
    }
    const auto [number, size] = TheFonts().For(memo.Font(), text);
    display->textfont(number);
    display->textsize(size);
    display->textcolor(ToFl(memo.Font().Color()));
    display->color(ToFl(memo.Color()));
    display->wrap_mode(
        memo.WordWrap() ? Fl_Text_Display::WRAP_AT_BOUNDS : Fl_Text_Display::WRAP_NONE, 0);
    char* old = display->text_.text();  // a copy the caller frees
    const bool same = old != nullptr && text == old;
    std::free(old);
    // Setting the text again would lay it out anew and drop the user's selection, so a change of
    // colour or font alone leaves the buffer as it is.
    if (same) return;
    display->text_.text(text.c_str());
  }

  // Puts the widgets of a form in tree order, so that children draw over their containers.
  void Reorder(Form& form) {
    FormWindow* window = WindowOf(form, false);
    if (window == nullptr) return;
    std::vector<Fl_Widget*> order;
    // Visits each container before its contents and siblings in list order, so later ones are
    // drawn on top.
    std::function<void(Control&)> walk = [&](Control& c) {
      for (Control* child : c.Controls()) {
        if (auto* peer = dynamic_cast<ControlPeer*>(child->peer.get());
            peer != nullptr && peer->widget != nullptr) {
          order.push_back(peer->widget);
        }
        walk(*child);
      }
    };
    walk(form);
    while (window->children() > 0) window->remove(window->children() - 1);
    // Taking widgets out of the window did not delete them, and they go back in the new order. A
    // widget not reached through the form's controls would stay out.
    for (Fl_Widget* widget : order) window->add(widget);
    window->redraw();
  }

  void ApplyFrameHints(Form& form, FormWindow& window) {
    if (!window.shown() || fl_display == nullptr) return;
    // X passes properties of format 32 as arrays of C long, even where long has 64 bits, so the
    // members must keep that size and order. The flags value 3 says that both functions and
    // decorations are given.
    struct {
      unsigned long flags, functions, decorations;
      long inputMode;
      unsigned long status;
    } hints = {3, 0, 0, 0, 0};
    const bool sysMenu = (form.BorderIcons() & kBiSystemMenu) != 0;
    const bool sizeable = form.BorderStyle() == BorderStyle::kSizeable ||
                          form.BorderStyle() == BorderStyle::kSizeToolWin;
    // Bits are added for what the form allows. A fixed dialog with a system menu that may be
    // closed gets functions 4 + 32 = 36 and decorations 2 + 8 + 16 = 26. Maximising is offered to
    // forms that can be resized.
    hints.functions = 4;        // move
    hints.decorations = 2 | 8;  // border, title
    if (sizeable) {
      hints.functions |= 2;
      hints.decorations |= 4;
    }
    if (sysMenu && form.CanCloseFromFrame()) hints.functions |= 32;
    if (sysMenu) hints.decorations |= 16;
    if ((form.BorderIcons() & kBiMinimize) != 0) {
      hints.functions |= 8;
      hints.decorations |= 32;
    }
    if ((form.BorderIcons() & kBiMaximize) != 0 && sizeable) {
      hints.functions |= 16;
      hints.decorations |= 64;
    }
    const Atom atom = XInternAtom(fl_display, "_MOTIF_WM_HINTS", False);
    XChangeProperty(fl_display, fl_xid(&window), atom, atom, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&hints), 5);
  }

  void TakeScreenshots() {
    if (screenshotDir_.empty()) return;
    // Goes over a copy, so the loop does not depend on the application's list staying the same
    // while pictures are taken.
    for (Form* form : std::vector<Form*>(App().ShownForms())) {
      auto* peer = dynamic_cast<FormPeer*>(form->peer.get());
      if (peer != nullptr && peer->screenshotPending) TakeScreenshot(*form);
    }
  }

  void TakeScreenshot(Form& form) {
    auto* peer = static_cast<FormPeer*>(form.peer.get());
    // Lowered before the attempt, so a picture that fails is not tried again at each wait.
    peer->screenshotPending = false;
    std::string name = form.Name().empty() ? "form" : form.Name();
    for (char& c : name) {
      if (c == '/' || c == '\\' || c == ' ') c = '_';
    }
    // Counted by the cleaned name: the first picture of "Main" is Main.png and the second
    // Main-2.png. Names that differ in a blank and an underscore share one count, so their files
    // do not overwrite each other.
    const int n = ++screenshotCount_[name];
    if (n > 1) name += "-" + std::to_string(n);
    Screenshot(form, screenshotDir_ + "/" + name + ".png");
  }

  // User actions in the order they came. There is no lock, as adding and running both belong to
  // the user-interface thread.
  std::deque<std::function<void()>> actions_;
  bool lost_ = false;  // the display went away: nothing reaches it any more
  int wakePipe_[2] = {-1, -1};
  std::string screenshotDir_;
  std::map<std::string, int> screenshotCount_;
};

void FormWindow::draw() {
  Fl_Double_Window::draw();
  // Tells the application that the window was drawn, after FLTK has finished its part. The form
  // may be null here, which NotePaint accepts.
  if (gFrontEnd != nullptr) gFrontEnd->NotePaint(form_);
}

void Enqueue(std::function<void()> action) {
  if (gFrontEnd != nullptr) gFrontEnd->Enqueue(std::move(action));
}

void NoteCursor(Control* control, bool entering) {
  if (control == nullptr) return;
  Form* form = control->ParentForm();
  if (form == nullptr) return;
  auto* peer = dynamic_cast<FormPeer*>(form->peer.get());
  if (peer == nullptr || peer->window == nullptr) return;
  // The cursor is set for the whole window, so leaving a control has to put the form's own back.
  // Entering a control with the default cursor does the same.
  const Cursor cursor =
      entering && control->Cursor() != Cursor::kDefault ? control->Cursor() : form->Cursor();
  peer->window->cursor(CursorOf(cursor));
}

// A control's background: its own colour, or its parent's while it keeps the default face.
Fl_Color BackgroundOf(Control* control) {
  // A label with the default face in a panel with the default face on a white form gets white. If
  // none has another colour, the walk ends at the topmost one.
  Control* c = control;
  while (c->Color() == kClBtnFace && c->Parent() != nullptr) c = c->Parent();
  return ToFl(c->Color());
}

}  // namespace

// Works without an open display, as it asks fontconfig and not FLTK. The result starts with the
// style letter.
std::string WindowFontFamilies(const Font& font, const std::string& utf8) {
  return Fonts::FamilyList(font, utf8);
}

namespace {

// FLTK's answer to a lost display connection (it ends the process).
XIOErrorHandler gFltkIoErrorHandler = nullptr;

// The display went away. During a flash the window front-end stops using it and the flash goes
// on; the display library then returns to its caller instead of ending the process
// (OnDisplayLostExit). Otherwise the process ends as FLTK has it end.
int OnDisplayLost(Display* display) {
  if (gFrontEnd != nullptr && Flashing()) {
    gFrontEnd->LoseDisplay();
    // Returning here leads the display library on to OnDisplayLostExit, which decides whether the
    // call that failed returns to its caller.
    return 0;
  }
  if (gFltkIoErrorHandler != nullptr) return gFltkIoErrorHandler(display);
  std::fputs("X I/O error\n", stderr);
  std::exit(1);
}

void OnDisplayLostExit(Display*, void*) {
  // Returning lets the interrupted display call come back, which is right just when the front-end
  // has stopped using the display. In the other cases the process ends here.
  if (gFrontEnd != nullptr && gFrontEnd->lost()) return;
  std::exit(1);
}

}  // namespace

std::unique_ptr<FrontEnd> MakeWindowFrontEnd(std::string* error) {
  if (fl_display == nullptr) {
    // Open the display ourselves: FLTK would end the process when it cannot.
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
      const char* name = std::getenv("DISPLAY");
      if (error != nullptr)
        *error = std::string("cannot open the display ") + (name != nullptr ? name : "(none)");
      return nullptr;
    }
    Fl::lock();                // lets other threads wake the loop through Fl::awake
    fl_open_display(display);  // FLTK keeps this connection for the life of the process
  }
  // Done once: a second installation would get OnDisplayLost back as the earlier handler, and it
  // would then call itself without end. The exit handler belongs to one connection, so the display
  // must be open by now.
  if (gFltkIoErrorHandler == nullptr) {
    gFltkIoErrorHandler = XSetIOErrorHandler(OnDisplayLost);
    XSetIOErrorExitHandler(fl_display, OnDisplayLostExit, nullptr);
  }
  Fl::background(212, 208, 200);
  Fl::background2(255, 255, 255);
  Fl::foreground(0, 0, 0);
  Fl::visible_focus(1);
  Font tipFont;
  tipFont.SetName("Tahoma");
  // One font number serves the tooltips of the whole program. The sample falls in the kana range
  // of ScriptOf, so a Japanese family is put first and the Latin and other CJK families follow.
  Fl_Tooltip::font(TheFonts().For(tipFont, "\xE3\x81\x82").first);
  Fl_Tooltip::size(11);
  return std::make_unique<WindowFrontEnd>();
}

TextExtent ShownWindowIconSize(Form& form) {
  auto* peer = dynamic_cast<FormPeer*>(form.peer.get());
  if (fl_display == nullptr || peer == nullptr || peer->window == nullptr ||
      !peer->window->shown()) {
    return {0, 0};
  }
  XSync(fl_display, False);
  const Atom property = XInternAtom(fl_display, "_NET_WM_ICON", False);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  // Asks for the first two 32-bit values, which in this property are the width and height of the
  // first icon; the pixels after them are not fetched. A window without the property fails the
  // test below and gives {0, 0}.
  const int status = XGetWindowProperty(fl_display, fl_xid(peer->window), property, 0, 2, False,
                                        XA_CARDINAL, &type, &format, &count, &after, &data);
  TextExtent size{0, 0};
  if (status == Success && format == 32 && count == 2 && data != nullptr) {
    // Values of format 32 arrive as unsigned longs, whatever the size of long, so they must not be
    // read as 32-bit integers.
    const auto* words = reinterpret_cast<const unsigned long*>(data);
    size = {static_cast<int>(words[0]), static_cast<int>(words[1])};
  }
  if (data != nullptr) XFree(data);
  return size;
}

}  // namespace ui
