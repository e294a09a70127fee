// What a value read from outside must be once written and read back: the same, exact to the bit
// for numbers and dates, with texts and keys ending at a NUL character (as the binary writer has
// them; keys alike up to there become one, the later value kept at the earlier place).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "platform/foundation/PropertyList.h"

namespace fuzzsupport {

using platform::PlistValue;

inline std::string upToNul(const std::string& text) { return text.substr(0, text.find('\0')); }

// The value as the writer writes it.
inline PlistValue textsUpToNul(const PlistValue& value) {
  switch (value.type()) {
    case PlistValue::Type::String:
      return PlistValue(upToNul(*value.asString()));
    case PlistValue::Type::Array: {
      PlistValue::Array items;
      for (const PlistValue& item : *value.asArray()) items.push_back(textsUpToNul(item));
      return PlistValue(std::move(items));
    }
    case PlistValue::Type::Dictionary: {
      platform::PlistDictionary dictionary;
      for (const auto& [key, item] : *value.asDictionary()) dictionary.set(upToNul(key), textsUpToNul(item));
      return PlistValue(std::move(dictionary));
    }
    default:
      return value;
  }
}

// Equal in type, order and every bit.
inline bool sameBits(const PlistValue& a, const PlistValue& b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case PlistValue::Type::Real:
      return std::bit_cast<std::uint64_t>(*a.asReal()) == std::bit_cast<std::uint64_t>(*b.asReal());
    case PlistValue::Type::Date:
      return std::bit_cast<std::uint64_t>(*a.asDate()) == std::bit_cast<std::uint64_t>(*b.asDate());
    case PlistValue::Type::Array: {
      const PlistValue::Array& x = *a.asArray();
      const PlistValue::Array& y = *b.asArray();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (!sameBits(x[i], y[i])) return false;
      }
      return true;
    }
    case PlistValue::Type::Dictionary: {
      const auto& x = a.asDictionary()->entries();
      const auto& y = b.asDictionary()->entries();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (x[i].first != y[i].first || !sameBits(x[i].second, y[i].second)) return false;
      }
      return true;
    }
    default:
      return a == b && a.isUnsignedInteger() == b.isUnsignedInteger();
  }
}

inline bool sameAfterRoundTrip(const PlistValue& read, const PlistValue& back) {
  return sameBits(textsUpToNul(read), back);
}

}  // namespace fuzzsupport
