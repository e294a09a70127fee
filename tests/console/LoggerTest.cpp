// The colour text and the dated body of the logger; what the entries look like at a host is
// covered end to end.
#include <chrono>
#include <cmath>
#include <optional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "console/QILLogger.h"

namespace {

// One colour and the exact text it must produce; an empty optional stands for an entry without a
// colour.
struct ColorCase {
  const char* name;
  std::optional<QILColor> color;
  const char* text;
};
// GoogleTest finds this by argument-dependent lookup and prints the case name; without it the
// parameter would appear as raw bytes.
void PrintTo(const ColorCase& c, std::ostream* os) { *os << c.name; }

class LoggerColorTest : public ::testing::TestWithParam<ColorCase> {};

TEST_P(LoggerColorTest, FormatsTheComponentsInOrder) {
  EXPECT_EQ(QILLogger::colorText(GetParam().color), GetParam().text);
}

// The fractions are sums of powers of two, so six decimals show them exactly: 0.125 becomes
// 0.125000, with no rounding to allow for.
INSTANTIATE_TEST_SUITE_P(
    Cases, LoggerColorTest,
    ::testing::Values(ColorCase{"opaqueRed", QILColor{1, 0, 0, 1}, "1.000000|0.000000|0.000000|1.000000"},
                      ColorCase{"fractions", QILColor{0.25, 0.5, 0.125, 0.75}, "0.250000|0.500000|0.125000|0.750000"},
                      ColorCase{"defaultIsOpaqueBlack", QILColor{}, "0.000000|0.000000|0.000000|1.000000"},
                      ColorCase{"none", std::nullopt, ""},
                      // Components that cannot be read as numbers give no colour at all.
                      ColorCase{"notANumber", QILColor{NAN, 0, 0, 1}, ""},
                      ColorCase{"infinite", QILColor{0, 0, 0, INFINITY}, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LoggerTest, UniformLogBodyAddsTheCurrentTimeAndKeepsTheRest) {
  // The clock is read on both sides of the call, so the date must lie between the two readings, in
  // seconds since the epoch.
  const double before = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The date passed in is text, so a numeric date in the result cannot be the caller's.
  const QILJson body = QILLogger::sharedLogger().uniformLogBody({{"type", "text"}, {"text", "x"}, {"date", "old"}});
  const double after = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_EQ(body.at("type"), "text");
  EXPECT_EQ(body.at("text"), "x");
  ASSERT_TRUE(body.at("date").is_number());
  EXPECT_GE(body.at("date").get<double>(), before);
  EXPECT_LE(body.at("date").get<double>(), after);
}

}  // namespace
