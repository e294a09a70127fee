// User defaults: named domains of property-list values.
//
// Reads look in the argument domain first, then in the persistent domain of the instance:
//  - argument domain: every "-Key value" pair of the process's own arguments (as launch
//    arguments work on the platform), values kept as texts, never written anywhere. Tokens
//    starting with "--" are no keys; the token after a key is its value whatever it is.
//  - persistent domain: a dictionary kept in memory and written, by synchronize(), as the
//    binary property list "<sandbox>/Library/Preferences/<domain>.plist". The standard
//    domain is named after the main bundle's identifier (else the executable's name); a
//    suite's domain is the suite name ("/" and "%" in it are written as %2F and %25 in the
//    file name, so no name leaves the folder).
// Instances of one domain share one in-memory store; everything is safe to call from any
// thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/PropertyList.h"

namespace platform {

class UserDefaults {
 public:
  // The app's standard domain (in the sandbox the environment names at this call).
  static UserDefaults standardUserDefaults();
  // The suite's domain; an empty name gives the standard domain.
  explicit UserDefaults(std::string_view suiteName);

  const std::string& domainName() const;

  std::optional<PlistValue> objectForKey(std::string_view key) const;
  // The value the process's arguments give the key, whatever the domain; none without one.
  static std::optional<PlistValue> argumentForKey(std::string_view key);
  // Stores in the persistent domain; a none value removes the key. An argument of the same
  // key still hides the stored value from reads.
  void setObject(std::string_view key, PlistValue value);
  void removeObjectForKey(std::string_view key);

  // See boolReading / integerReading; false / 0 for a missing key.
  bool boolForKey(std::string_view key) const;
  std::int64_t integerForKey(std::string_view key) const;
  // The value when it is a text; none for other types and missing keys.
  std::optional<std::string> stringForKey(std::string_view key) const;

  // Persistent values with the arguments laid over them.
  PlistDictionary dictionaryRepresentation() const;

  // Writes the persistent domain if it changed since the last write: a temporary file in the
  // same folder, flushed to disk, then renamed over the old one. False when writing failed.
  bool synchronize();

  // The argument vector (program name first) to read instead of the process's own; none
  // goes back to the process's arguments.
  static void setArgumentsForTesting(std::optional<std::vector<std::string>> arguments);
  // Forgets every in-memory store, as a restart of the app would; unsaved changes are lost.
  static void resetForTesting();

  struct Store;

 private:
  explicit UserDefaults(std::shared_ptr<Store> store) : store_(std::move(store)) {}
  std::shared_ptr<Store> store_;
};

// The platform's boolean reading of a value: a boolean as it is; a number != 0; a text when,
// after leading white space, an optional sign and leading zeros, it starts with one of
// "YyTt" or a digit 1-9. Anything else is false.
bool boolReading(const PlistValue& value);
// The platform's integer reading: integers as they are, reals truncated toward zero (and
// kept to the 64-bit range, NaN reads 0), booleans 1/0, texts by their leading decimal
// number after white space and an optional sign (saturated at the 64-bit range; 0 when
// there are no digits). Anything else is 0.
std::int64_t integerReading(const PlistValue& value);

}  // namespace platform
