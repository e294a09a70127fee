#include "platform/foundation/Locale.h"

#include <cstdlib>

namespace platform {

namespace {

bool isAsciiAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isAsciiAlnum(char c) { return isAsciiAlpha(c) || (c >= '0' && c <= '9'); }

Locale posixLocale() { return {kLocaleIdentifierPOSIX, "en", "US"}; }

}  // namespace

Locale Locale::localeWithPOSIXName(std::string_view name) {
  const std::size_t cut = name.find_first_of(".@");
  if (cut != std::string_view::npos) name = name.substr(0, cut);
  if (name.empty() || name == "C" || name == "POSIX") return posixLocale();

  const std::size_t underscore = name.find('_');
  const std::string_view language = name.substr(0, underscore);
  const std::string_view territory =
      underscore == std::string_view::npos ? std::string_view{} : name.substr(underscore + 1);
  // Language: 2 or 3 letters (ISO 639); territory: letters or digits (ISO 3166, UN M.49).
  bool wellFormed = language.size() >= 2 && language.size() <= 3;
  for (char c : language) wellFormed = wellFormed && isAsciiAlpha(c);
  if (underscore != std::string_view::npos) {
    wellFormed = wellFormed && !territory.empty() && territory.size() <= 3;
    for (char c : territory) wellFormed = wellFormed && isAsciiAlnum(c);
  }
  if (!wellFormed) return posixLocale();

  Locale locale;
  for (char c : language) locale.languageCode += static_cast<char>(c | 0x20);
  for (char c : territory) locale.countryCode += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 0x20) : c;
  locale.identifier = locale.countryCode.empty() ? locale.languageCode : locale.languageCode + "_" + locale.countryCode;
  return locale;
}

Locale Locale::currentLocale() {
  for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(variable);
    if (value != nullptr && *value != '\0') return localeWithPOSIXName(value);
  }
  return posixLocale();
}

}  // namespace platform
