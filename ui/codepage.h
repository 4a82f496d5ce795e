// Conversion of the program's byte strings to UTF-8 for display, by the font's character set
// (128 Shift-JIS as code page 932, 136 Big5 as 950, ...) or else the machine's ANSI code page.
#pragma once

#include <cstdint>
#include <string>

#include "ui/font.h"

namespace ui {

// The code page a character set names, or 0 for ANSI/default (the machine's code page).
std::uint32_t CodePageOfCharset(std::uint8_t charset);
// The machine's ANSI code page (1252 when no machine is installed).
std::uint32_t AnsiCodePage();
// The code page texts of this font are shown in.
std::uint32_t CodePageOf(const Font& font);
// `bytes` in code page `codePage` as UTF-8. Bytes that do not convert become U+FFFD.
std::string ToUtf8(const std::string& bytes, std::uint32_t codePage);
// UTF-8 back to a code page (for the front-ends' input); characters that do not convert
// become "?".
std::string FromUtf8(const std::string& utf8, std::uint32_t codePage);
// Display text of a control's font.
inline std::string ToUtf8(const std::string& bytes, const Font& font) {
  return ToUtf8(bytes, CodePageOf(font));
}

}  // namespace ui
