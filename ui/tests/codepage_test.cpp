// Conversion of the program's Big5 and Shift-JIS texts for display.
#include <string>

#include <gtest/gtest.h>

#include "platform/testing/fake_machine.h"
#include "ui/codepage.h"

namespace ui {
namespace {

TEST(CodePage, ConvertsByTheFontsCharacterSetElseTheMachines) {
  platform::testing::FakeMachine machine;
  platform::testing::ScopedMachine scoped(&machine);
  struct Case {
    const char* bytes;
    std::uint8_t charset;
    std::uint32_t machineCodePage;
    const char* utf8;
  };
  const Case cases[] = {
      // "請選擇您要更新的光碟機" in Big5, by a Traditional Chinese machine's code page.
      {"\xBD\xD0\xBF\xEF\xBE\xDC\xB1\x7A\xAD\x6E\xA7\xF3\xB7\x73\xAA\xBA\xA5\xFA\xBA\xD0\xBE\xF7",
       kAnsiCharset, 950, "請選擇您要更新的光碟機"},
      // "確定" by the font's character set 136 on an English machine.
      {"\xBD\x54\xA9\x77", kChineseBig5Charset, 1252, "確定"},
      // "ファームウェア" by character set 128.
      {"\x83\x74\x83\x40\x81\x5B\x83\x80\x83\x45\x83\x46\x83\x41", kShiftJisCharset, 1252,
       "ファームウェア"},
      // "ソフト": a second byte 0x5C stays part of its character.
      {"\x83\x5C\x83\x74\x83\x67", kShiftJisCharset, 1252, "ソフト"},
      // Code page 932 extensions: the circled one and the full-width tilde.
      {"\x87\x40\x81\x60", kShiftJisCharset, 1252, "①～"},
      // Western text by the default code page.
      {"caf\xE9", kDefaultCharset, 1252, "café"},
      {"plain ASCII", kShiftJisCharset, 1252, "plain ASCII"},
  };
  for (const Case& c : cases) {
    machine.localeFake.codePage = c.machineCodePage;
    Font font;
    font.SetCharset(c.charset);
    EXPECT_EQ(ToUtf8(c.bytes, font), c.utf8) << c.utf8;
    EXPECT_EQ(FromUtf8(c.utf8, CodePageOf(font)), c.bytes) << c.utf8;
  }
}

TEST(CodePage, InvalidBytesBecomeReplacementCharacters) {
  // A lone lead byte at the end and an undefined byte.
  EXPECT_EQ(ToUtf8("ok\x83", 932), "ok\xEF\xBF\xBD");
  EXPECT_EQ(ToUtf8("\xFF"
                   "a",
                   950),
            "\xEF\xBF\xBD"
            "a");
  EXPECT_EQ(FromUtf8("a\xE2\x82\xAC", 932), "a?");  // the euro sign is not in code page 932
}

TEST(CodePage, CharacterSetsNameTheirCodePages) {
  struct Case {
    std::uint8_t charset;
    std::uint32_t codePage;
  };
  const Case cases[] = {{kAnsiCharset, 0},          {kDefaultCharset, 0},  {kShiftJisCharset, 932},
                        {kChineseBig5Charset, 950}, {kGb2312Charset, 936}, {kHangulCharset, 949},
                        {kRussianCharset, 1251}};
  for (const Case& c : cases) EXPECT_EQ(CodePageOfCharset(c.charset), c.codePage);
}

}  // namespace
}  // namespace ui
