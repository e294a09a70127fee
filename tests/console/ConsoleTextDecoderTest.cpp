// Turning pipe reads into text: characters cut by a read boundary arrive whole, bytes that are
// not UTF-8 are no text.
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "console/QILConsoleTextDecoder.h"

namespace {

QILByteView view(const std::string& s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// A text with characters of every length: 1 (A), 2 (é), 3 (€) and 4 (😀) bytes.
const std::string kMixed = "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80 line\n\xF0\x9F\x98\x80";

TEST(ConsoleTextDecoderTest, EveryWayOfCuttingAValidTextInThreeReadsGivesItBackWhole) {
  for (std::size_t a = 0; a <= kMixed.size(); ++a) {
    for (std::size_t b = a; b <= kMixed.size(); ++b) {
      QILConsoleTextDecoder decoder;
      std::string joined;
      for (const std::string& part : {kMixed.substr(0, a), kMixed.substr(a, b - a), kMixed.substr(b)}) {
        const auto text = decoder.decode(view(part));
        ASSERT_TRUE(text.has_value()) << "cuts at " << a << " and " << b;
        joined += *text;
      }
      EXPECT_EQ(joined, kMixed) << "cuts at " << a << " and " << b;
      EXPECT_EQ(decoder.carriedBytes(), 0u);
    }
  }
}

struct ReadsCase {
  const char* name;
  std::vector<std::string> reads;
  // One entry per read: the text handed on, or none.
  std::vector<std::optional<std::string>> texts;
};
void PrintTo(const ReadsCase& c, std::ostream* os) { *os << c.name; }

class ConsoleTextDecoderReadsTest : public ::testing::TestWithParam<ReadsCase> {};

TEST_P(ConsoleTextDecoderReadsTest, HandsOnTheExpectedTexts) {
  const ReadsCase& c = GetParam();
  ASSERT_EQ(c.reads.size(), c.texts.size());
  QILConsoleTextDecoder decoder;
  for (std::size_t i = 0; i < c.reads.size(); ++i) {
    EXPECT_EQ(decoder.decode(view(c.reads[i])), c.texts[i]) << "read " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConsoleTextDecoderReadsTest,
    ::testing::Values(
        ReadsCase{"euroCutAfterTwoBytes", {"a\xE2\x82", "\xAC" "b"}, {"a", "\xE2\x82\xAC" "b"}},
        ReadsCase{"emojiOverThreeReads", {"\xF0", "\x9F\x98", "\x80!"}, {"", "", "\xF0\x9F\x98\x80!"}},
        ReadsCase{"emptyRead", {""}, {""}},
        // A byte that can never be UTF-8 makes the read no text; the next read stands alone.
        ReadsCase{"invalidByte", {"ok\xFF", "next"}, {std::nullopt, "next"}},
        ReadsCase{"strayContinuationByte", {"\x80" "abc"}, {std::nullopt}},
        ReadsCase{"overlongSlash", {"\xC0\xAF"}, {std::nullopt}},
        ReadsCase{"overlongThreeBytes", {"\xE0\x80\xAF"}, {std::nullopt}},
        ReadsCase{"surrogate", {"\xED\xA0\x80"}, {std::nullopt}},
        ReadsCase{"aboveUnicode", {"\xF4\x90\x80\x80"}, {std::nullopt}},
        // A started character that the next read does not finish was never text: it is
        // dropped and the next read is handed on by itself.
        ReadsCase{"carryNotContinued", {"x\xE2\x82", "yz"}, {"x", "yz"}},
        ReadsCase{"carryBrokenByAnotherLead", {"\xE2", "\xC3\xA9"}, {"", "\xC3\xA9"}},
        // An invalid read that ends in a started character passes that character on.
        ReadsCase{"invalidReadEndingInAStartedCharacter", {"\xFF\xE2\x82", "\xAC"}, {std::nullopt, "\xE2\x82\xAC"}},
        // The carried character and an invalid byte later in the next read: no text.
        ReadsCase{"carryCompletedButReadInvalid", {"\xE2\x82", "\xAC\xFF"}, {"", std::nullopt}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
