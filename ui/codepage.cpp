// Code-page conversion through glibc's iconv (CP932, CP950, CP1252 ...).
#include "ui/codepage.h"

#include <iconv.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <mutex>

#include "platform/machine.h"

namespace ui {
namespace {

// Turns text between a code page and UTF-8, with the code page picked from a font's character set
// or, failing that, from the machine's locale. ToUtf8 and FromUtf8 hand pure ASCII text straight
// back; other text goes through one shared table of iconv converters, which are opened on first
// use and used under the table's lock. Input that cannot be converted is replaced by a marker, so
// the caller gets text and no error.
std::string CodePageName(std::uint32_t codePage) {
  switch (codePage) {
    case 65001:
      return "UTF-8";
    case 936:
      return "GBK";
    default:
      return "CP" + std::to_string(codePage);
  }
}

// One converter per direction and code page, shared under a lock (iconv_t is not reentrant).
class Converters {
 public:
  ~Converters() {
    for (auto& [key, cd] : table_) {
      if (cd != reinterpret_cast<iconv_t>(-1)) iconv_close(cd);
    }
  }
  std::string Convert(const std::string& in, std::uint32_t codePage, bool toUtf8) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto key = std::make_pair(codePage, toUtf8);
    auto it = table_.find(key);
    if (it == table_.end()) {
      const std::string name = CodePageName(codePage);
      // iconv_open takes the target encoding first. A failed open is stored as -1 too, so an
      // unknown code page is tried once and from then on goes to Fallback.
      iconv_t cd = toUtf8 ? iconv_open("UTF-8", name.c_str()) : iconv_open(name.c_str(), "UTF-8");
      it = table_.emplace(key, cd).first;
    }
    iconv_t cd = it->second;
    if (cd == reinterpret_cast<iconv_t>(-1)) return Fallback(in, toUtf8);
    // The converter is shared, so any shift state left by an earlier text is cleared first.
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    std::string out;
    out.reserve(in.size() * 2);
    char* src = const_cast<char*>(in.data());
    std::size_t srcLeft = in.size();
    char buffer[1024];
    while (srcLeft > 0) {
      char* dst = buffer;
      std::size_t dstLeft = sizeof(buffer);
      const std::size_t r = iconv(cd, &src, &srcLeft, &dst, &dstLeft);
      out.append(buffer, static_cast<std::size_t>(dst - buffer));
      if (r != static_cast<std::size_t>(-1)) continue;
      // The buffer was full. Its contents are already in out, and src and srcLeft stand at the
      // first unread byte, so the next round carries on from there.
      if (errno == E2BIG) continue;
      // An invalid or incomplete sequence: replace one byte (or one UTF-8 character).
      if (toUtf8) {
        out += "\xEF\xBF\xBD";
        ++src;
        --srcLeft;
      } else {
        out += '?';
        // Steps over the lead byte and its continuation bytes (10xxxxxx), so one character gives
        // one "?": E2 82 AC skips 3 bytes.
        std::size_t skip = 1;
        while (skip < srcLeft && (static_cast<unsigned char>(src[skip]) & 0xC0) == 0x80) ++skip;
        src += skip;
        srcLeft -= skip;
      }
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
    char* dst = buffer;
    std::size_t dstLeft = sizeof(buffer);
    // A null input makes iconv write whatever must end the text, such as the return to the initial
    // shift state.
    iconv(cd, nullptr, nullptr, &dst, &dstLeft);
    out.append(buffer, static_cast<std::size_t>(dst - buffer));
    return out;
  }

 private:
  // Without a converter: ASCII passes, everything else is replaced.
  static std::string Fallback(const std::string& in, bool toUtf8) {
    std::string out;
    for (unsigned char c : in) {
      if (c < 0x80) {
        out += static_cast<char>(c);
      } else if (toUtf8) {
        out += "\xEF\xBF\xBD";
      } else if ((c & 0xC0) != 0x80) {
        // Continuation bytes add nothing, so a whole UTF-8 character gives one "?".
        out += '?';
      }
    }
    return out;
  }

  std::mutex mutex_;
  std::map<std::pair<std::uint32_t, bool>, iconv_t> table_;
};

Converters& TheConverters() {
  // Never deleted, so conversions still work while other static objects are being destroyed.
  static Converters* converters = new Converters;
  return *converters;
}

bool IsAscii(const std::string& text) {
  for (unsigned char c : text) {
    if (c >= 0x80) return false;
  }
  return true;
}

}  // namespace

std::uint32_t CodePageOfCharset(std::uint8_t charset) {
  switch (charset) {
    case kShiftJisCharset:
      return 932;
    case kHangulCharset:
      return 949;
    case kGb2312Charset:
      return 936;
    case kChineseBig5Charset:
      return 950;
    case kGreekCharset:
      return 1253;
    case kTurkishCharset:
      return 1254;
    case kRussianCharset:
      return 1251;
    case kEastEuropeCharset:
      return 1250;
    default:
      return 0;
  }
}

std::uint32_t AnsiCodePage() {
  if (!platform::Installed()) return 1252;
  const std::uint32_t codePage = platform::Current().locale().AnsiCodePage();
  return codePage != 0 ? codePage : 1252;
}

std::uint32_t CodePageOf(const Font& font) {
  const std::uint32_t codePage = CodePageOfCharset(font.Charset());
  return codePage != 0 ? codePage : AnsiCodePage();
}

std::string ToUtf8(const std::string& bytes, std::uint32_t codePage) {
  if (IsAscii(bytes)) return bytes;
  return TheConverters().Convert(bytes, codePage, true);
}

std::string FromUtf8(const std::string& utf8, std::uint32_t codePage) {
  if (IsAscii(utf8)) return utf8;
  return TheConverters().Convert(utf8, codePage, false);
}

}  // namespace ui
