// The library's small preference store: named dictionaries (domains) kept as values of the
// app's standard defaults. The domain "tallowmere" is emptied at every start of the app; the
// domain named after the app's version lasts as long as that version.
#pragma once

#include <optional>
#include <string>

#include "platform/foundation/PropertyList.h"

class QILUserDefaultUtil {
 public:
  // The default domain's name.
  static constexpr const char* kDefaultDomain = "tallowmere";

  // Sets (a none value removes) the key in the domain (none: the default domain) and
  // synchronises the defaults.
  static void setDefaultValue(const platform::PlistValue& value, const std::string& key,
                              const std::optional<std::string>& domain);
  static std::optional<platform::PlistValue> defaultValueForKey(const std::string& key,
                                                                const std::optional<std::string>& domain);
  // Stores an empty dictionary as the domain, synchronises.
  static void emptyDomain(const std::optional<std::string>& domain);

  // The same in the default domain.
  static void setDefaultValue(const platform::PlistValue& value, const std::string& key);
  static std::optional<platform::PlistValue> defaultValueForKey(const std::string& key);
  static void empty();

  // The same in the domain named by appVersion().
  static void setVersionDefaultValue(const platform::PlistValue& value, const std::string& key);
  static std::optional<platform::PlistValue> versionDefaultValueForKey(const std::string& key);
  static void emptyVersion();

  // The main bundle's "CFBundleShortVersionString" ("" when it has none).
  static std::string appVersion();
};
