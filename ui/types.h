// Values shared by the forms, controls and dialogs of the class-library layer: colours,
// modal results, border styles, alignment, cursors and the event types.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <utility>

namespace ui {

class Object;

// A colour as the program names it: 0x00BBGGRR for a plain colour, or 0xFF0000nn for the
// system colour number nn (resolved by the front-end).
using Color = std::uint32_t;

inline constexpr Color kClBlack = 0x000000;
inline constexpr Color kClMaroon = 0x000080;
inline constexpr Color kClGreen = 0x008000;
inline constexpr Color kClOlive = 0x008080;
inline constexpr Color kClNavy = 0x800000;
inline constexpr Color kClPurple = 0x800080;
inline constexpr Color kClTeal = 0x808000;
inline constexpr Color kClGray = 0x808080;
inline constexpr Color kClSilver = 0xC0C0C0;
inline constexpr Color kClRed = 0x0000FF;
inline constexpr Color kClLime = 0x00FF00;
inline constexpr Color kClYellow = 0x00FFFF;
inline constexpr Color kClBlue = 0xFF0000;
inline constexpr Color kClFuchsia = 0xFF00FF;
inline constexpr Color kClAqua = 0xFFFF00;
inline constexpr Color kClWhite = 0xFFFFFF;

inline constexpr Color kClScrollBar = 0xFF000000;
inline constexpr Color kClBackground = 0xFF000001;
inline constexpr Color kClActiveCaption = 0xFF000002;
inline constexpr Color kClWindow = 0xFF000005;
inline constexpr Color kClWindowText = 0xFF000008;
inline constexpr Color kClBtnFace = 0xFF00000F;
inline constexpr Color kClBtnShadow = 0xFF000010;
inline constexpr Color kClGrayText = 0xFF000011;
inline constexpr Color kClBtnText = 0xFF000012;
inline constexpr Color kClBtnHighlight = 0xFF000014;
inline constexpr Color kCl3DDkShadow = 0xFF000015;
inline constexpr Color kCl3DLight = 0xFF000016;
inline constexpr Color kClInfoText = 0xFF000017;
inline constexpr Color kClInfoBk = 0xFF000018;
inline constexpr Color kClHotLight = 0xFF00001A;
inline constexpr Color kClHighlight = 0xFF00000D;
inline constexpr Color kClHighlightText = 0xFF00000E;

// Red, green and blue of a colour (system colours resolved to their classic values).
struct Rgb {
  std::uint8_t r, g, b;
  bool operator==(const Rgb&) const = default;
};
Rgb ResolveColor(Color color);

// Modal results (also the values the message boxes return).
inline constexpr int kMrNone = 0;
inline constexpr int kMrOk = 1;
inline constexpr int kMrCancel = 2;
inline constexpr int kMrAbort = 3;
inline constexpr int kMrRetry = 4;
inline constexpr int kMrIgnore = 5;
inline constexpr int kMrYes = 6;
inline constexpr int kMrNo = 7;

enum class BorderStyle { kNone, kSingle, kSizeable, kDialog, kToolWindow, kSizeToolWin };

// Border icons, a bit set.
inline constexpr std::uint32_t kBiSystemMenu = 1;
inline constexpr std::uint32_t kBiMinimize = 2;
inline constexpr std::uint32_t kBiMaximize = 4;
inline constexpr std::uint32_t kBiHelp = 8;

enum class FormPosition {
  kDesigned,         // Left and Top as set
  kDefault,          // front-end's choice
  kScreenCenter,     // centred on the screen
  kDesktopCenter,    // centred on the screen
  kMainFormCenter,   // centred on the application's main form
  kOwnerFormCenter,  // centred on the owner form (or the screen without one)
};

enum class Alignment { kLeftJustify, kRightJustify, kCenter };
enum class TextLayout { kTop, kCenter, kBottom };

// What a form does after OnClose: nothing (stays open), hide, free itself, minimise.
enum class CloseAction { kNone, kHide, kFree, kMinimize };

enum class Cursor { kDefault, kArrow, kHourGlass, kIBeam, kCross, kHandPoint };

// Font style bits.
inline constexpr std::uint32_t kFsBold = 1;
inline constexpr std::uint32_t kFsItalic = 2;
inline constexpr std::uint32_t kFsUnderline = 4;
inline constexpr std::uint32_t kFsStrikeOut = 8;

// Character sets a font may name.
inline constexpr std::uint8_t kAnsiCharset = 0;
inline constexpr std::uint8_t kDefaultCharset = 1;
inline constexpr std::uint8_t kShiftJisCharset = 128;
inline constexpr std::uint8_t kHangulCharset = 129;
inline constexpr std::uint8_t kGb2312Charset = 134;
inline constexpr std::uint8_t kChineseBig5Charset = 136;
inline constexpr std::uint8_t kGreekCharset = 161;
inline constexpr std::uint8_t kTurkishCharset = 162;
inline constexpr std::uint8_t kRussianCharset = 204;
inline constexpr std::uint8_t kEastEuropeCharset = 238;

// An event that names its sender.
using NotifyEvent = std::function<void(Object* sender)>;

// OnClose: takes the sender and the close action it may change; a handler that only takes
// the sender is accepted too.
class CloseEvent {
 public:
  CloseEvent() = default;
  template <class F>
  requires std::invocable<F&, Object*, CloseAction&> CloseEvent(F f) : fn_(std::move(f)) {}
  template <class F>
  requires(std::invocable<F&, Object*> && !std::invocable<F&, Object*, CloseAction&>)
      CloseEvent(F f)
      : fn_([g = std::move(f)](Object* s, CloseAction&) mutable { g(s); }) {}
  CloseEvent(std::nullptr_t) {}

  explicit operator bool() const { return static_cast<bool>(fn_); }
  void operator()(Object* sender, CloseAction& action) const { fn_(sender, action); }

 private:
  std::function<void(Object*, CloseAction&)> fn_;
};

// OnCloseQuery: sets canClose to false to keep the form open.
using CloseQueryEvent = std::function<void(Object* sender, bool& canClose)>;

}  // namespace ui
