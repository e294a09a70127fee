// The readers behind the screen verbs: a PNG's size from its header, the numbers typed for a
// tap, the size texts of the device facts and the point text sent to the app.
#include <gtest/gtest.h>

#include "host/cli/ScreenFormat.h"

namespace {

QILBytes png(std::uint32_t width, std::uint32_t height, const char* chunk = "IHDR", std::uint32_t length = 13) {
  QILBytes bytes = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  const auto be32 = [&](std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<std::uint8_t>(v >> shift));
  };
  be32(length);
  bytes.insert(bytes.end(), chunk, chunk + 4);
  be32(width);
  be32(height);
  bytes.insert(bytes.end(), {8, 6, 0, 0, 0, 0, 0, 0, 0});
  return bytes;
}

TEST(ScreenFormatTest, APngSizeComesFromAWholeHeaderChunkFirst) {
  EXPECT_EQ(host::pngSize(png(750, 1334))->width, 750u);
  EXPECT_EQ(host::pngSize(png(750, 1334))->height, 1334u);
  EXPECT_EQ(host::pngSize(png(0x7fffffff, 1))->width, 0x7fffffffu);
  QILBytes wrongSignature = png(10, 10);
  wrongSignature[1] = 'p';
  QILBytes cut = png(10, 10);
  cut.resize(cut.size() - 1);
  const QILBytes refused[] = {{}, wrongSignature, cut, png(0, 10), png(10, 0), png(0x80000000u, 10),
                              png(10, 10, "IDAT"), png(10, 10, "IHDR", 12)};
  for (const QILBytes& bytes : refused) EXPECT_FALSE(host::pngSize(bytes)) << bytes.size();
}

TEST(ScreenFormatTest, TypedNumbersArePlainFiniteDecimals) {
  const std::pair<const char*, double> read[] = {{"0", 0},     {"187.5", 187.5}, {"-3", -3},  {"+2", 2},
                                                 {".5", 0.5},  {"1e2", 100},     {"2E-1", 0.2}};
  for (const auto& [text, value] : read) {
    ASSERT_TRUE(host::parseDecimal(text)) << text;
    EXPECT_EQ(*host::parseDecimal(text), value) << text;
  }
  for (const char* text : {"", "+", "+-1", "--1", "nan", "inf", "-inf", "1e400", "0x10", "1,5", "1 ", " 1", "1.2.3", "e5"}) {
    EXPECT_FALSE(host::parseDecimal(text)) << text;
  }
  EXPECT_FALSE(host::parseDecimal(std::string_view("1\0", 2)));
}

TEST(ScreenFormatTest, SizeTextsAndPointTexts) {
  ASSERT_TRUE(host::parseSizeText("375 x 667"));
  EXPECT_EQ(host::parseSizeText("375 x 667")->width, 375);
  EXPECT_EQ(host::parseSizeText("375 x 667")->height, 667);
  for (const char* text : {"", "375x667", "375 x", "0 x 667", "375 x -1", "a x b", "375 x 667 x 1"}) {
    EXPECT_FALSE(host::parseSizeText(text)) << text;
  }
  EXPECT_EQ(host::relativePointText(0.5, 0.25), "{0.5, 0.25}");
  EXPECT_EQ(host::relativePointText(0, 1), "{0, 1}");
  EXPECT_EQ(host::relativePointText(1.0 / 3, 2.0 / 3), "{0.3333333333333333, 0.6666666666666666}");
  for (const auto& [number, name] : std::vector<std::pair<const char*, const char*>>{
           {"1", "Portrait"}, {"4", "LandscapeRight"}, {"6", "FaceDown"}, {"0", "Unknown"}, {"7", "Unknown"},
           {"", "Unknown"}, {"11", "Unknown"}}) {
    EXPECT_EQ(host::orientationName(number), name) << number;
  }
}

}  // namespace
