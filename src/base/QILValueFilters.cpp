/*
 * Reads loosely typed JSON values as flags, integers, floats or text by switching on the type each
 * value holds. Texts pass through small scanners that skip white space and a sign, then read as
 * much of a number as they find, without regard to the locale. Values too large for the result are
 * clamped or turned into infinity before a cast, because an out-of-range floating-point conversion
 * is undefined in C++. The functions keep no state and can be called in any order.
 */
#include "base/QILValueFilters.h"

#include <cfloat>
#include <charconv>
#include <cmath>
#include <exception>
#include <limits>

namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Length of the white space character (tab or a Unicode space separator, UTF-8) at `pos`, or 0.
std::size_t whitespaceAt(std::string_view text, std::size_t pos) {
  // Reads past the end give 0, so a sequence cut off at the end of the text matches none of the
  // multi-byte patterns below.
  const auto byte = [&](std::size_t i) -> unsigned char {
    return pos + i < text.size() ? static_cast<unsigned char>(text[pos + i]) : 0;
  };
  const unsigned char c0 = byte(0);
  if (c0 == ' ' || c0 == '\t') return 1;
  if (c0 == 0xC2 && byte(1) == 0xA0) return 2;                                     // U+00A0
  if (c0 == 0xE1 && byte(1) == 0x9A && byte(2) == 0x80) return 3;                  // U+1680
  if (c0 == 0xE2 && byte(1) == 0x80 && (byte(2) <= 0x8A || byte(2) == 0xAF) && byte(2) >= 0x80)
    return 3;                                                                      // U+2000-200A, U+202F
  if (c0 == 0xE2 && byte(1) == 0x81 && byte(2) == 0x9F) return 3;                  // U+205F
  if (c0 == 0xE3 && byte(1) == 0x80 && byte(2) == 0x80) return 3;                  // U+3000
  return 0;
}

// Returns text.size() when nothing but white space is left, so callers must check the position
// before reading. Line breaks are not skipped.
std::size_t skipWhitespace(std::string_view text, std::size_t pos = 0) {
  while (pos < text.size()) {
    const std::size_t n = whitespaceAt(text, pos);
    if (n == 0) break;
    pos += n;
  }
  return pos;
}

// Decides on the first character after the zeros and ignores the rest: "-007" stops at 7 and is
// true, "000" runs out and is false, and "0.5" stops at the point and is false, although the
// number 0.5 is true in qilvf_boolValue.
bool textBoolValue(std::string_view text) {
  std::size_t pos = skipWhitespace(text);
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) ++pos;
  while (pos < text.size() && text[pos] == '0') ++pos;
  if (pos >= text.size()) return false;
  const char c = text[pos];
  return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
}

// Finds the longest leading part that forms a decimal number and hands that range to
// std::from_chars. The sign is taken off first because from_chars rejects a leading plus. Trailing
// text is ignored: " -1.5kg" gives -1.5.
double textDoubleValue(std::string_view text) {
  std::size_t pos = skipWhitespace(text);
  bool negative = false;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) negative = text[pos++] == '-';
  const std::size_t start = pos;
  std::size_t intDigits = 0;
  bool nonZeroSeen = false;
  while (pos < text.size() && isDigit(text[pos])) {
    if (text[pos] != '0') nonZeroSeen = true;
    if (nonZeroSeen) ++intDigits;
    ++pos;
  }
  std::size_t fracDigits = 0;
  if (pos < text.size() && text[pos] == '.') {
    std::size_t p = pos + 1;
    while (p < text.size() && isDigit(text[p])) ++p;
    fracDigits = p - pos - 1;
    // Accepts "5." and ".5" but leaves a lone "." unread, so that the test below sees no digits.
    if (pos > start || fracDigits > 0) pos = p;
  }
  if (pos == start) return 0.0;  // no digits at all
  std::int64_t exponent = 0;
  if (pos < text.size() && (text[pos] == 'e' || text[pos] == 'E')) {
    std::size_t p = pos + 1;
    bool negativeExponent = false;
    if (p < text.size() && (text[p] == '+' || text[p] == '-')) negativeExponent = text[p++] == '-';
    // The exponent counts only when a digit follows: "3e+" leaves pos before the e and reads as 3.
    if (p < text.size() && isDigit(text[p])) {
      while (p < text.size() && isDigit(text[p])) {
        // Stops growing at six digits, so a very long exponent cannot overflow. The range test
        // below uses this value, while from_chars reads the digits themselves.
        if (exponent < 100000) exponent = exponent * 10 + (text[p] - '0');
        ++p;
      }
      if (negativeExponent) exponent = -exponent;
      pos = p;
    }
  }
  double value = 0.0;
  const auto [end, ec] = std::from_chars(text.data() + start, text.data() + pos, value);
  (void)end;
  // from_chars does not say which limit was passed, so the size is estimated: 1e400 gives 1 + 400,
  // above 0 and so infinity; 1e-400 gives 1 - 400 and so 0.
  if (ec == std::errc::result_out_of_range) {
    // Too large or too small for a double: overflow gives infinity, underflow 0.
    value = (static_cast<std::int64_t>(intDigits) + exponent > 0) ? HUGE_VAL : 0.0;
  } else if (ec != std::errc()) {
    value = 0.0;
  }
  return negative ? -value : value;
}

std::int64_t clampDouble(double d) {
  if (std::isnan(d)) return 0;
  // This literal has no exact double and rounds up to 2^63, so >= also stops the first value that
  // no longer fits.
  if (d >= 9223372036854775807.0) return kMax;
  if (d <= -9223372036854775808.0) return kMin;
  return static_cast<std::int64_t>(d);
}

float toFloat(double d) {
  if (std::isnan(d)) return std::numeric_limits<float>::quiet_NaN();
  if (d > FLT_MAX) return std::numeric_limits<float>::infinity();
  if (d < -FLT_MAX) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(d);
}

std::string describeDouble(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  char buf[64];
  // Without a format argument to_chars writes the shortest text that reads back as the same
  // double: 0.1 gives "0.1" and 2.0 gives "2".
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  if (ec != std::errc()) return "0";
  return std::string(buf, end);
}

}  // namespace

std::int64_t qil_integerValueOfText(std::string_view text) {
  std::size_t pos = skipWhitespace(text);
  bool negative = false;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) negative = text[pos++] == '-';
  // Accumulate towards the sign so that the smallest value is reachable without overflow.
  std::int64_t value = 0;
  bool clamped = false;
  while (pos < text.size() && isDigit(text[pos])) {
    const int digit = text[pos++] - '0';
    if (clamped) continue;
    if (negative) {
      // Tests before multiplying, so nothing overflows. The division truncates towards zero: with
      // digit 8 the limit is -922337203685477580, so that prefix still takes the 8 and reaches the
      // minimum exactly, while a 9 clamps.
      if (value < (kMin + digit) / 10) {
        value = kMin;
        clamped = true;
      } else {
        value = value * 10 - digit;
      }
    } else {
      if (value > (kMax - digit) / 10) {
        value = kMax;
        clamped = true;
      } else {
        value = value * 10 + digit;
      }
    }
  }
  return value;
}

bool qilvf_boolValue(const QILJson& value) {
  switch (value.type()) {
    case QILJson::value_t::boolean:
      return value.get<bool>();
    case QILJson::value_t::number_integer:
      return value.get<std::int64_t>() != 0;
    case QILJson::value_t::number_unsigned:
      return value.get<std::uint64_t>() != 0;
    case QILJson::value_t::number_float:
      return value.get<double>() != 0.0;
    case QILJson::value_t::string:
      return textBoolValue(value.get_ref<const std::string&>());
    default:
      return false;
  }
}

std::int64_t qilvf_integerValue(const QILJson& value) {
  switch (value.type()) {
    case QILJson::value_t::boolean:
      return value.get<bool>() ? 1 : 0;
    case QILJson::value_t::number_integer:
      return value.get<std::int64_t>();
    // The JSON library stores parsed non-negative integers as unsigned, so values above the signed
    // maximum arrive here and must be clamped before the cast.
    case QILJson::value_t::number_unsigned: {
      const std::uint64_t u = value.get<std::uint64_t>();
      return u > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int64_t>(u);
    }
    case QILJson::value_t::number_float:
      return clampDouble(value.get<double>());
    case QILJson::value_t::string:
      return qil_integerValueOfText(value.get_ref<const std::string&>());
    default:
      return 0;
  }
}

float qilvf_floatValue(const QILJson& value) {
  switch (value.type()) {
    case QILJson::value_t::boolean:
      return value.get<bool>() ? 1.0f : 0.0f;
    case QILJson::value_t::number_integer:
      return static_cast<float>(value.get<std::int64_t>());
    case QILJson::value_t::number_unsigned:
      return static_cast<float>(value.get<std::uint64_t>());
    case QILJson::value_t::number_float:
      return toFloat(value.get<double>());
    case QILJson::value_t::string:
      return toFloat(textDoubleValue(value.get_ref<const std::string&>()));
    default:
      return 0.0f;
  }
}

std::string qilvf_stringfy(const QILJson& value) {
  switch (value.type()) {
    case QILJson::value_t::null:
    case QILJson::value_t::discarded:
      return "(null)";
    case QILJson::value_t::string:
      return value.get<std::string>();
    case QILJson::value_t::boolean:
      return value.get<bool>() ? "1" : "0";
    case QILJson::value_t::number_integer:
      return std::to_string(value.get<std::int64_t>());
    case QILJson::value_t::number_unsigned:
      return std::to_string(value.get<std::uint64_t>());
    case QILJson::value_t::number_float:
      return describeDouble(value.get<double>());
    case QILJson::value_t::binary: {
      static constexpr char kHex[] = "0123456789abcdef";
      std::string text = "<";
      // The high half of each byte comes first, so the bytes 0x0A 0xFF give "<0aff>".
      for (std::uint8_t b : value.get_binary()) {
        text.push_back(kHex[b >> 4]);
        text.push_back(kHex[b & 0xF]);
      }
      text.push_back('>');
      return text;
    }
    default:
      try {
        // Indent -1 selects the compact form. The replace handler substitutes U+FFFD for invalid
        // UTF-8, where the default handler would throw.
        return value.dump(-1, ' ', false, QILJson::error_handler_t::replace);
      } catch (const std::exception&) {
        return "";
      }
  }
}

std::string qilvf_string_integer(std::int64_t value) { return std::to_string(value); }

std::string qilvf_safestringfy(const QILJson& value) {
  if (value.is_string()) return value.get<std::string>();
  return "";
}

std::string qilvf_const_emptystr() { return ""; }

QILJson qilvf_safearray(const QILJson& value) {
  if (value.is_null()) return QILJson::array();
  return value;
}

std::string qilvf_const_strtrue() { return "1"; }

std::string qilvf_const_strfalse() { return "0"; }
