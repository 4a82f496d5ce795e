// The package's messages are the bytes of their readable texts in the language's code page.
#include <gtest/gtest.h>
#include <iconv.h>

#include <string>

#include "package/package.h"

namespace {

// Converts UTF-8 to a code page with the C library's converter.
std::string Encode(const std::string& utf8, const char* codePage) {
  iconv_t cd = iconv_open(codePage, "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) return "<no converter>";
  std::string in = utf8;
  std::string out(in.size() * 4, '\0');
  char* inPtr = in.data();
  char* outPtr = out.data();
  std::size_t inLeft = in.size();
  std::size_t outLeft = out.size();
  const std::size_t result = iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft);
  iconv_close(cd);
  if (result == static_cast<std::size_t>(-1)) return "<not convertible>";
  out.resize(out.size() - outLeft);
  return out;
}

TEST(PackageTexts, AreTheReadableTextsInTheirCodePages) {
  struct Case {
    std::int32_t language;
    std::string shown;
    std::string readable;
    const char* codePage;
  };
  const Case cases[] = {
      {0, NoFirmwareText(0), "No F/W in executable !", "ASCII"},
      {3, NoFirmwareText(3), "No F/W in executable !", "ASCII"},
      {1, NoFirmwareText(1), "執行檔並無韌體檔案存在 !", "CP950"},
      {2, NoFirmwareText(2), "EXE FILEにファムウェアが見つかりません。", "CP932"},
      {0, InvalidImageText(0, 2), "Invalid F/W image 2 in executable !", "ASCII"},
      {9, InvalidImageText(9, 4), "Invalid F/W image 4 in executable !", "ASCII"},
      {1, InvalidImageText(1, 2), "執行檔內的第 2 個韌體檔案無效 !", "CP950"},
      {2, InvalidImageText(2, 3), "EXE FILEのファームウェア 3 が正しくありません。", "CP932"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.shown, Encode(c.readable, c.codePage)) << c.readable;
  }
}

}  // namespace
