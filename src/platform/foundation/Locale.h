// The user's locale and calendar, read from the process's environment the way the C library
// chooses the language of its messages: LC_ALL, else LC_MESSAGES, else LANG (the first one set
// and not empty). A POSIX locale name "language[_territory][.codeset][@modifier]" becomes the
// identifier "language_territory" (codeset and modifier dropped); "C", "POSIX", no setting, or
// a name that is not of that form stand for the platform's neutral locale, "en_US_POSIX".
#pragma once

#include <string>
#include <string_view>

namespace platform {

inline constexpr const char* kLocaleIdentifierPOSIX = "en_US_POSIX";

struct Locale {
  std::string identifier;    // "en_US", "de", "en_US_POSIX"
  std::string languageCode;  // "en", "de"
  std::string countryCode;   // "US"; "" when the name has no territory

  // Read afresh from the environment on every call.
  static Locale currentLocale();
  // The locale a POSIX locale name stands for (rules above).
  static Locale localeWithPOSIXName(std::string_view name);
};

// The calendar of date computations: always the Gregorian one here.
struct Calendar {
  std::string calendarIdentifier = "gregorian";

  static Calendar currentCalendar() { return {}; }
  // The calendar that follows the user's settings as they change; the same calendar here.
  static Calendar autoupdatingCurrentCalendar() { return {}; }
};

}  // namespace platform
