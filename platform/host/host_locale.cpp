// The user's collation and the ANSI code page of the user's locale.
#include <locale.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/host/errors.h"
#include "platform/host/host_services.h"

namespace platform::host {

std::uint32_t AnsiCodePageForLocale(const char* name) {
  if (name == nullptr) return 1252;
  if (std::strncmp(name, "zh_TW", 5) == 0 || std::strncmp(name, "zh_HK", 5) == 0) return 950;
  if (std::strncmp(name, "ja", 2) == 0 && (name[2] == '\0' || name[2] == '_' || name[2] == '.')) {
    return 932;
  }
  return 1252;
}

namespace {

// The locale name that decides the character set, as the C library resolves it.
const char* CharacterLocaleName() {
  for (const char* variable : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* value = std::getenv(variable);
    if (value != nullptr && value[0] != '\0') return value;
  }
  return "C";
}

}  // namespace

// The collation is a locale object of its own, so that the process-wide locale stays as it is
// and comparisons are safe from any thread.
HostLocale::HostLocale() : codePage_(AnsiCodePageForLocale(CharacterLocaleName())) {
  locale_t collation = ::newlocale(LC_COLLATE_MASK, "", static_cast<locale_t>(0));
  if (collation == static_cast<locale_t>(0)) {
    collation = ::newlocale(LC_COLLATE_MASK, "C", static_cast<locale_t>(0));
  }
  collation_ = collation;
}

HostLocale::~HostLocale() {
  if (collation_ != nullptr) ::freelocale(static_cast<locale_t>(collation_));
}

int HostLocale::CompareString(const char* a, int lengthA, const char* b, int lengthB) {
  if (a == nullptr || b == nullptr || lengthA < -1 || lengthB < -1 || collation_ == nullptr) {
    SetLastError(kErrorInvalidParameter);
    return 0;
  }
  std::string x = lengthA < 0 ? std::string(a) : std::string(a, static_cast<std::size_t>(lengthA));
  std::string y = lengthB < 0 ? std::string(b) : std::string(b, static_cast<std::size_t>(lengthB));
  int c = ::strcoll_l(x.c_str(), y.c_str(), static_cast<locale_t>(collation_));
  return c < 0 ? kCstrLessThan : (c == 0 ? kCstrEqual : kCstrGreaterThan);
}

}  // namespace platform::host
