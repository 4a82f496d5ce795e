// Helpers shared by the dialog tests: readable texts turned into the bytes the program shows,
// and a font comparison that names what differs.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "tests/support/encode.h"
#include "ui/controls.h"
#include "ui/font.h"
#include "ui/types.h"

namespace dialogs::testing {

using zephyr::testing::Encode;

// The bytes a text of `language` is shown in: ASCII (English), Big5 (1) or Shift-JIS (2).
inline std::string Shown(std::int32_t language, const std::string& utf8) {
  if (language == 1) return Encode(utf8, "CP950");
  if (language == 2) return Encode(utf8, "CP932");
  return utf8;
}

struct FontSpec {
  std::string name;
  int size;
  std::uint32_t style;
  std::uint8_t charset;
};

inline const FontSpec kTahoma8{"Tahoma", 8, 0, ui::kAnsiCharset};
inline const FontSpec kTahoma8Bold{"Tahoma", 8, ui::kFsBold, ui::kAnsiCharset};
inline const FontSpec kGothic8{"MS Gothic", 8, 0, ui::kShiftJisCharset};
inline const FontSpec kGothic9{"MS Gothic", 9, 0, ui::kShiftJisCharset};

inline ::testing::AssertionResult FontIs(const ui::Control& control, const FontSpec& want) {
  const ui::Font& f = control.Font();
  if (f.Name() == want.name && f.Size() == want.size && f.Style() == want.style &&
      f.Charset() == want.charset) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure()
         << control.Name() << " font is " << f.Name() << " " << f.Size() << " pt, style "
         << f.Style() << ", charset " << int{f.Charset()} << "; wanted " << want.name << " "
         << want.size << " pt, style " << want.style << ", charset " << int{want.charset};
}

}  // namespace dialogs::testing
