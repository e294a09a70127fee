// Property-list values: the value type, reading and writing the XML and binary forms (through
// libplist), and conversion to and from JSON.
//
// A PlistValue is one of: none, boolean, integer, real, string, data, date, array or
// dictionary. It is a plain value: copies are deep and independent.
//
// Limits that hold for everything read from outside: nesting deeper than kPlistMaxDepth
// containers, or (binary form) an object graph that expands to more than kPlistMaxNodes
// values, is refused as malformed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/QILTypes.h"

namespace platform {

class PlistValue;

// Deepest container nesting accepted from outside input (the root container is level 1).
inline constexpr std::size_t kPlistMaxDepth = 256;
// Most values a binary property list may expand to (shared objects count once per use).
inline constexpr std::size_t kPlistMaxNodes = std::size_t{1} << 20;
// Seconds from 1970-01-01 to 2001-01-01, the reference date of property-list dates.
inline constexpr double kPlistReferenceDate1970 = 978307200.0;

// A dictionary with text keys that keeps its keys in the order they were first set.
class PlistDictionary {
 public:
  using Entry = std::pair<std::string, PlistValue>;

  PlistDictionary();
  PlistDictionary(std::initializer_list<Entry> entries);
  PlistDictionary(const PlistDictionary&);
  PlistDictionary(PlistDictionary&&) noexcept;
  PlistDictionary& operator=(const PlistDictionary&);
  PlistDictionary& operator=(PlistDictionary&&) noexcept;
  ~PlistDictionary();

  std::size_t size() const;
  bool empty() const;
  // Entries in key order of first insertion.
  const std::vector<Entry>& entries() const { return entries_; }
  std::vector<Entry>::const_iterator begin() const;
  std::vector<Entry>::const_iterator end() const;

  bool contains(std::string_view key) const { return position(key) >= 0; }
  const PlistValue* find(std::string_view key) const;
  PlistValue* find(std::string_view key);
  // Replaces the value of an existing key in place, or appends the key.
  void set(std::string key, PlistValue value);
  // True when the key was there.
  bool remove(std::string_view key);
  void clear();

  // Equal when both hold the same keys with equal values, in any order.
  bool operator==(const PlistDictionary& other) const;

 private:
  // The position of the key in entries_, or -1.
  std::ptrdiff_t position(std::string_view key) const;

  std::vector<Entry> entries_;
  // Positions by key, kept only for dictionaries larger than a few entries: most are small, and
  // a scan of a few keys costs less than keeping a tree.
  std::map<std::string, std::size_t, std::less<>> index_;
};

struct PlistDate {
  double secondsSince1970 = 0;
  bool operator==(const PlistDate&) const = default;
};

class PlistValue {
 public:
  enum class Type : std::uint8_t { None, Boolean, Integer, Real, String, Data, Date, Array, Dictionary };
  using Array = std::vector<PlistValue>;

  PlistValue() = default;  // none
  PlistValue(bool value) : value_(value) {}
  PlistValue(int value) : value_(Integer{value, false}) {}
  PlistValue(long value) : value_(Integer{value, false}) {}
  PlistValue(long long value) : value_(Integer{static_cast<std::int64_t>(value), false}) {}
  PlistValue(unsigned value) : value_(Integer{value, false}) {}
  PlistValue(unsigned long value) : PlistValue(static_cast<unsigned long long>(value)) {}
  // Values above the signed 64-bit range are kept as unsigned integers.
  PlistValue(unsigned long long value);
  PlistValue(double value) : value_(value) {}
  PlistValue(const char* text) : value_(std::string(text)) {}
  PlistValue(std::string_view text) : value_(std::string(text)) {}
  PlistValue(std::string text) : value_(std::move(text)) {}
  PlistValue(QILBytes bytes) : value_(std::move(bytes)) {}
  PlistValue(PlistDate date) : value_(date) {}
  PlistValue(Array items) : value_(std::move(items)) {}
  PlistValue(PlistDictionary dictionary) : value_(std::move(dictionary)) {}

  static PlistValue date(double secondsSince1970) { return PlistValue(PlistDate{secondsSince1970}); }

  Type type() const { return static_cast<Type>(value_.index()); }
  bool isNone() const { return type() == Type::None; }
  bool isBool() const { return type() == Type::Boolean; }
  bool isInteger() const { return type() == Type::Integer; }
  bool isReal() const { return type() == Type::Real; }
  bool isNumber() const { return isBool() || isInteger() || isReal(); }
  bool isString() const { return type() == Type::String; }
  bool isData() const { return type() == Type::Data; }
  bool isDate() const { return type() == Type::Date; }
  bool isArray() const { return type() == Type::Array; }
  bool isDictionary() const { return type() == Type::Dictionary; }

  // Each accessor answers only for its own type (none / null otherwise).
  std::optional<bool> asBool() const;
  // Integers as signed 64-bit; an unsigned value above that range wraps around.
  std::optional<std::int64_t> asInteger() const;
  // Integers as unsigned 64-bit; a negative value wraps around.
  std::optional<std::uint64_t> asUnsigned() const;
  // True for an integer above the signed 64-bit range.
  bool isUnsignedInteger() const;
  std::optional<double> asReal() const;
  // Seconds since 1970.
  std::optional<double> asDate() const;
  const std::string* asString() const;
  const QILBytes* asData() const;
  const Array* asArray() const;
  Array* asArray();
  const PlistDictionary* asDictionary() const;
  PlistDictionary* asDictionary();

  // Dictionary lookup; null when this is no dictionary or the key is missing.
  const PlistValue* find(std::string_view key) const;

  bool operator==(const PlistValue& other) const;

 private:
  struct Integer {
    std::int64_t bits = 0;
    bool isUnsigned = false;  // set only for values above INT64_MAX
    bool operator==(const Integer&) const = default;
  };
  std::variant<std::monostate, bool, Integer, double, std::string, QILBytes, PlistDate, Array, PlistDictionary>
      value_;
};

inline std::size_t PlistDictionary::size() const { return entries_.size(); }
inline bool PlistDictionary::empty() const { return entries_.empty(); }
inline std::vector<PlistDictionary::Entry>::const_iterator PlistDictionary::begin() const {
  return entries_.begin();
}
inline std::vector<PlistDictionary::Entry>::const_iterator PlistDictionary::end() const {
  return entries_.end();
}

// Reads an XML or binary property list (told apart by the "bplist00" header). None when the
// bytes are not a well-formed property list or exceed the limits above.
// Keyed-archive references (UIDs) are read as the dictionary {"CF$UID": n}. Texts and keys
// are UTF-8: bytes of 8-bit strings that do not form UTF-8 read as U+FFFD.
std::optional<PlistValue> propertyListFromData(QILByteView bytes);

// Writes the binary / XML form. None when the value is none or nests deeper than
// kPlistMaxDepth. None values inside containers are left out. Texts end at an embedded NUL
// character (the format library keeps C strings) and invalid UTF-8 in them is written as
// U+FFFD; XML dates keep whole seconds.
std::optional<QILBytes> binaryPropertyList(const PlistValue& value);
std::optional<std::string> xmlPropertyList(const PlistValue& value);

// JSON form: none -> null, numbers and texts as themselves (invalid UTF-8 replaced by U+FFFD),
// data -> base64 text, date -> ISO-8601 UTC text ("2001-01-01T00:00:00Z", with ".mmm" when
// the date has a fraction of a second; dates outside the years 1-9999 become their seconds
// since 1970 as a number), array -> array, dictionary -> object in key order.
QILJson jsonFromPlist(const PlistValue& value);

// From JSON: null -> none, object -> dictionary, array -> array, numbers and texts as
// themselves, binary -> data. Texts never turn into dates or data. None when the JSON nests
// deeper than kPlistMaxDepth. Null members of objects and arrays become none values.
std::optional<PlistValue> plistFromJson(const QILJson& json);

}  // namespace platform
