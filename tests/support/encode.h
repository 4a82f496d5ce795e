// For tests: UTF-8 text converted to a code page by the C library's converter ("CP950" Big5,
// "CP932" Shift-JIS), independent of the program's own conversion. A text that cannot be
// converted gives a marker no program output contains.
#pragma once

#include <iconv.h>

#include <cstddef>
#include <string>

namespace zephyr::testing {

inline std::string Encode(const std::string& utf8, const char* codePage) {
  iconv_t cd = iconv_open(codePage, "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) return "<no converter>";
  std::string in = utf8;
  std::string out(in.size() * 4 + 4, '\0');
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

}  // namespace zephyr::testing
