// The package's messages are the bytes of their readable texts in the language's code page.
#include <gtest/gtest.h>

#include <string>

#include "package/package.h"
#include "tests/support/encode.h"

namespace {

using zephyr::testing::Encode;

TEST(PackageTexts, AreTheReadableTextsInTheirCodePages) {
  // `shown` holds the bytes the program would display and `readable` the same message as written
  // in this source; they can be compared only after `readable` is encoded in `codePage`.
  struct Case {
    std::int32_t language;
    std::string shown;
    std::string readable;
    const char* codePage;
  };
  // Language 1 gives Chinese and 2 gives Japanese, while 0, 3 and 9 give English. The image number
  // must appear inside the translated text as well.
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
