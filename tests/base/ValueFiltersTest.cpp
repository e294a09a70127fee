/*
 * Passes loosely typed JSON values through the boolean, integer, float and two text filters and
 * compares each result with a table. One row holds a value and its expected readings, so a change
 * to one conversion rule shows up beside the others. A second test covers the fixed texts, integer
 * formatting and the list filter.
 */
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "base/QILValueFilters.h"

namespace {

// Integer readings saturate at these two limits instead of wrapping: 1e300 and the text
// "99999999999999999999" both read as kMax.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// One row per input; each column is what a filter gives for it.
struct Row {
  const char* name;
  QILJson value;
  bool boolValue;
  std::int64_t integerValue;
  float floatValue;
  // This column has a text for any value, "(null)" for none included; the next is empty unless the
  // value is itself text, so 42 gives "42" here and "" there.
  std::string stringfy;
  std::string safestringfy;
};

// Text is read from its start and the rest ignored. "3.25e2x" gives integer 3, which stops at the
// point, but float 325, which applies the exponent. The boolean reading follows its own rule:
// "YES" is true though its number is 0, and ".5" is false though its float is 0.5.
TEST(ValueFilters, ReadingsOfLooselyTypedValues) {
  const Row rows[] = {
      {"none", nullptr, false, 0, 0.0f, "(null)", ""},
      {"true", true, true, 1, 1.0f, "1", ""},
      {"false", false, false, 0, 0.0f, "0", ""},
      {"integer", 42, true, 42, 42.0f, "42", ""},
      {"negative", -3, true, -3, -3.0f, "-3", ""},
      {"zero", 0, false, 0, 0.0f, "0", ""},
      {"unsigned above int64", std::numeric_limits<std::uint64_t>::max(), true, kMax, 1.8446744e19f,
       "18446744073709551615", ""},
      {"fraction", 2.75, true, 2, 2.75f, "2.75", ""},
      {"small fraction", 0.5, true, 0, 0.5f, "0.5", ""},
      {"negative fraction", -2.75, true, -2, -2.75f, "-2.75", ""},
      {"huge double", 1e300, true, kMax, std::numeric_limits<float>::infinity(), "1e+300", ""},
      {"text number", "  42abc", true, 42, 42.0f, "  42abc", "  42abc"},
      {"text signed", "-17", true, -17, -17.0f, "-17", "-17"},
      {"text plus", "+8", true, 8, 8.0f, "+8", "+8"},
      {"text leading zeros", "007", true, 7, 7.0f, "007", "007"},
      {"text zero", "0", false, 0, 0.0f, "0", "0"},
      {"text zeros then letter", "-00y", true, 0, 0.0f, "-00y", "-00y"},
      {"text YES", "YES", true, 0, 0.0f, "YES", "YES"},
      {"text true", "true", true, 0, 0.0f, "true", "true"},
      {"text no", "no", false, 0, 0.0f, "no", "no"},
      {"text false", "false", false, 0, 0.0f, "false", "false"},
      {"text empty", "", false, 0, 0.0f, "", ""},
      {"text tab and nbsp", "\t\xC2\xA0" "5", true, 5, 5.0f, "\t\xC2\xA0" "5", "\t\xC2\xA0" "5"},
      {"text newline is not white space", "\n5", false, 0, 0.0f, "\n5", "\n5"},
      {"text fraction", "3.25e2x", true, 3, 325.0f, "3.25e2x", "3.25e2x"},
      {"text leading point", ".5", false, 0, 0.5f, ".5", ".5"},
      {"text overflow", "99999999999999999999", true, kMax, 1e20f, "99999999999999999999", "99999999999999999999"},
      {"text underflow", "-99999999999999999999", true, kMin, -1e20f, "-99999999999999999999",
       "-99999999999999999999"},
      {"text int64 min", "-9223372036854775808", true, kMin, -9.2233720e18f, "-9223372036854775808",
       "-9223372036854775808"},
      {"text float overflow", "1e999", true, 1, std::numeric_limits<float>::infinity(), "1e999", "1e999"},
      {"text float underflow", "1e-999", true, 1, 0.0f, "1e-999", "1e-999"},
      {"text inf is not a number", "inf", false, 0, 0.0f, "inf", "inf"},
      {"list", QILJson::array({1, "a"}), false, 0, 0.0f, "[1,\"a\"]", ""},
      {"dictionary", QILJson({{"k", true}}), false, 0, 0.0f, "{\"k\":true}", ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(qilvf_boolValue(r.value), r.boolValue);
    EXPECT_EQ(qilvf_integerValue(r.value), r.integerValue);
    // Compares within a few units in the last place, as the expected decimals are rounded;
    // infinities still match each other.
    EXPECT_FLOAT_EQ(qilvf_floatValue(r.value), r.floatValue);
    EXPECT_EQ(qilvf_stringfy(r.value), r.stringfy);
    EXPECT_EQ(qilvf_safestringfy(r.value), r.safestringfy);
  }
}

TEST(ValueFilters, FixedTextsAndLists) {
  EXPECT_EQ(qilvf_string_integer(-3), "-3");
  EXPECT_EQ(qilvf_string_integer(kMin), "-9223372036854775808");
  EXPECT_EQ(qilvf_const_emptystr(), "");
  EXPECT_EQ(qilvf_const_strtrue(), "1");
  EXPECT_EQ(qilvf_const_strfalse(), "0");
  // Only none is replaced by an empty list. Other values pass through unchanged, so a caller that
  // needs a list must still check the type.
  EXPECT_EQ(qilvf_safearray(nullptr), QILJson::array());
  EXPECT_EQ(qilvf_safearray(QILJson::array({1})), QILJson::array({1}));
  EXPECT_EQ(qilvf_safearray("not a list"), QILJson("not a list")) << "no type check";
}

}  // namespace
