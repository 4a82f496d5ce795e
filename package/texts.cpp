// The package's own start-up messages, as the bytes the program shows: ASCII for English, Big5
// for Traditional Chinese (LANGUAGE 1), Shift-JIS for Japanese (LANGUAGE 2). The readable text
// is beside each byte string.
#include <string>

#include "package/package.h"

const char* NoFirmwareText(std::int32_t language) {
  switch (language) {
    case 1:
      // 執行檔並無韌體檔案存在 !
      return "\xb0\xf5\xa6\xe6\xc0\xc9\xa8\xc3\xb5\x4c\xb6\xb4\xc5\xe9\xc0\xc9\xae\xd7\xa6\x73"
             "\xa6\x62\x20\x21";
    case 2:
      // EXE FILEにファムウェアが見つかりません。
      return "EXE FILE"
             "\x82\xc9\x83\x74\x83\x40\x83\x80\x83\x45\x83\x46\x83\x41\x82\xaa\x8c\xa9\x82\xc2"
             "\x82\xa9\x82\xe8\x82\xdc\x82\xb9\x82\xf1\x81\x42";
    default:
      return "No F/W in executable !";
  }
}

std::string InvalidImageText(std::int32_t language, int image) {
  const std::string number = std::to_string(image);
  switch (language) {
    case 1:
      // 執行檔內的第 n 個韌體檔案無效 !
      return "\xb0\xf5\xa6\xe6\xc0\xc9\xa4\xba\xaa\xba\xb2\xc4\x20" + number +
             "\x20\xad\xd3\xb6\xb4\xc5\xe9\xc0\xc9\xae\xd7\xb5\x4c\xae\xc4\x20\x21";
    case 2:
      // EXE FILEのファームウェア n が正しくありません。
      return "EXE FILE"
             "\x82\xcc\x83\x74\x83\x40\x81\x5b\x83\x80\x83\x45\x83\x46\x83\x41\x20" +
             number +
             "\x20\x82\xaa\x90\xb3\x82\xb5\x82\xad\x82\xa0\x82\xe8\x82\xdc\x82\xb9\x82\xf1\x81\x42";
    default:
      return "Invalid F/W image " + number + " in executable !";
  }
}
