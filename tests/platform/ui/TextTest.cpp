#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/ui/Canvas.h"

namespace platform {
namespace {

// A white canvas, 300 × 100 points at scale 2, with text drawn black into `rect`.
struct Drawn {
  Image image;
  // Pixels darker than the white around them, and their bounds.
  int ink = 0;
  int minX = 1 << 30, minY = 1 << 30, maxX = -1, maxY = -1;
  std::vector<int> inkRows;  // how many dark pixels each pixel row has
};

Drawn drawText(std::string_view text, Rect rect, TextStyle style = {}) {
  Canvas canvas({300, 100}, 2);
  canvas.fillRect(makeRect(0, 0, 300, 100), Color::whiteColor());
  canvas.drawText(text, rect, style);
  Drawn d;
  d.image = canvas.takeImage();
  d.inkRows.assign(d.image.height, 0);
  for (int y = 0; y < d.image.height; ++y)
    for (int x = 0; x < d.image.width; ++x) {
      if (d.image.rgba[(static_cast<std::size_t>(y) * d.image.width + x) * 4] > 200) continue;
      ++d.ink, ++d.inkRows[y];
      d.minX = std::min(d.minX, x), d.maxX = std::max(d.maxX, x);
      d.minY = std::min(d.minY, y), d.maxY = std::max(d.maxY, y);
    }
  return d;
}

// Runs of pixel rows with ink, separated by rows without.
int inkBands(const Drawn& d) {
  int bands = 0;
  for (std::size_t y = 0; y < d.inkRows.size(); ++y)
    if (d.inkRows[y] > 0 && (y == 0 || d.inkRows[y - 1] == 0)) ++bands;
  return bands;
}

TEST(CanvasText, DrawsInsideTheRectangleOnly) {
  const Rect rect = makeRect(20, 30, 200, 40);
  Drawn d = drawText("Hello, world", rect);
  ASSERT_GT(d.ink, 100) << "no text drawn: is fonts-dejavu-core installed?";
  EXPECT_GE(d.minX, 40);
  EXPECT_GE(d.minY, 60);
  EXPECT_LT(d.maxX, 440);
  EXPECT_LT(d.maxY, 140);
  // Vertically centred: the ink sits about the middle of the rectangle (row 100).
  EXPECT_NEAR((d.minY + d.maxY) / 2.0, 100, 8);
  // As wide as measured.
  Size measured = measureText("Hello, world", 17);
  EXPECT_NEAR((d.maxX - d.minX + 1) / 2.0, measured.width, 4);
  EXPECT_EQ(measured.height, lineHeight(17));
}

TEST(CanvasText, LongerTextTakesMoreInk) {
  Rect rect = makeRect(0, 0, 300, 100);
  int shortInk = drawText("Hi", rect).ink;
  int longInk = drawText("Hi there, a longer text", rect).ink;
  EXPECT_GT(shortInk, 0);
  EXPECT_GT(longInk, shortInk * 3);
  TextStyle big;
  big.fontSize = 34;
  EXPECT_GT(drawText("Hi", rect, big).ink, shortInk * 3);
}

TEST(CanvasText, ClipsToTheRectangleAndTheCanvasClip) {
  // A line holds a character at least: one wider than the rectangle, centred, is cut at both
  // of its edges.
  TextStyle centred;
  centred.alignment = TextAlignment::center;
  ASSERT_GT(measureText("W", 17).width, 10);
  Drawn d = drawText("W", makeRect(100, 30, 5, 40), centred);
  ASSERT_GT(d.ink, 0);
  EXPECT_EQ(d.minX, 200);
  EXPECT_EQ(d.maxX, 209);
  // A rectangle lower than a line still shows the middle of the line, inside it.
  Drawn low = drawText("Hello", makeRect(10, 10, 200, 6));
  EXPECT_GT(low.ink, 0);
  EXPECT_GE(low.minY, 20);
  EXPECT_LT(low.maxY, 32);
  // Nothing where the canvas clips.
  Canvas canvas({300, 100}, 2);
  canvas.clipToRect(makeRect(0, 0, 10, 10));
  canvas.drawText("Hello", makeRect(20, 20, 200, 40), {});
  for (std::uint8_t byte : canvas.image().rgba) ASSERT_EQ(byte, 0);
}

TEST(CanvasText, WrapsWhenLinesMayBeMany) {
  const std::string text = "The quick brown fox walks over";
  double width = measureText(text, 17).width;
  Rect narrow = makeRect(10, 10, width * 0.7, 80);
  TextStyle many;
  many.numberOfLines = 0;
  Drawn wrapped = drawText(text, narrow, many);
  EXPECT_EQ(inkBands(wrapped), 2);
  EXPECT_LT(wrapped.maxX, static_cast<int>((10 + width * 0.7) * 2));
  Size measured = measureText(text, 17, width * 0.7);
  EXPECT_EQ(measured.height, 2 * lineHeight(17));
  EXPECT_LE(measured.width, width * 0.7);
  // One line: the first line's words, the rest cut.
  Drawn single = drawText(text, narrow);
  EXPECT_EQ(inkBands(single), 1);
  EXPECT_LT(single.ink, wrapped.ink);
  // Line breaks end lines whatever the width; as many lines as the rectangle holds.
  EXPECT_EQ(inkBands(drawText("one\ntwo\r\nthree", makeRect(0, 0, 300, 100), many)), 3);
  EXPECT_EQ(measureText("one\ntwo\r\nthree", 17).height, 3 * lineHeight(17));
  EXPECT_EQ(inkBands(drawText("one\ntwo\nthree", makeRect(0, 0, 300, lineHeight(17) * 2.5), many)), 2);
  TextStyle two;
  two.numberOfLines = 2;
  EXPECT_EQ(inkBands(drawText("one\ntwo\nthree", makeRect(0, 0, 300, 100), two)), 2);
}

TEST(CanvasText, LayoutEdgeCases) {
  struct Case {
    std::string text;
    double maxWidth;  // in ems of 10 points
    int lines;
  };
  const Case cases[] = {
      {"", 0, 0},
      {"word", 0, 1},
      {"\n", 0, 2},
      {"a  b", 0, 1},
      // A word wider than the line breaks inside it, a character at least per line.
      {"WWWWWWWWWW", 3, 0},
      {"W W W W", 0.5, 4},
      // Spaces where a line ends take no room.
      {"aa                                        bb", 3, 2},
  };
  for (const Case& c : cases) {
    Size s = measureText(c.text, 10, c.maxWidth * 10);
    if (c.lines > 0) {
      EXPECT_EQ(s.height, c.lines * lineHeight(10)) << c.text;
    }
    if (c.maxWidth > 0) {
      EXPECT_LE(s.width, std::max(c.maxWidth * 10, measureText("W", 10).width)) << c.text;
    }
  }
  EXPECT_GT(measureText("WWWWWWWWWW", 10, 30).height, 3 * lineHeight(10));
  EXPECT_EQ(measureText("abc", 0), Size{});
  EXPECT_EQ(measureText("abc", NAN), Size{});
  EXPECT_EQ(lineHeight(-1), 0);
  EXPECT_NEAR(measureText("ab", 20).width, 2 * measureText("ab", 10).width, 1e-9);
}

TEST(CanvasText, InvalidUtf8MeasuresAsReplacementCharacters) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string text;
    std::string same;
  };
  const Case cases[] = {
      {"a\xFF" "b", "a" + fffd + "b"},
      {"\xC0\xAF", fffd + fffd},                    // an overlong form: two bad bytes
      {"\xE2\x82", fffd},                           // a truncated sequence is one
      {"\xE2\x82x", fffd + "x"},
      {"\xED\xA0\x80", fffd + fffd + fffd},         // a surrogate
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // past U+10FFFF
      {"\x80\x80", fffd + fffd},
      {"\xC3\xA9", "\xC3\xA9"},                     // é, valid
  };
  for (const Case& c : cases) EXPECT_EQ(measureText(c.text, 17), measureText(c.same, 17)) << c.same;
  EXPECT_GT(measureText(fffd, 17).width, 0);
  EXPECT_NE(measureText("\xC3\xA9", 17), measureText(fffd + fffd, 17));
  // The replacement character is drawn.
  EXPECT_GT(drawText("\xFF\xFE", makeRect(0, 0, 300, 100)).ink, 20);
}

TEST(CanvasText, AlignsLines) {
  Rect rect = makeRect(0, 0, 300, 100);
  TextStyle style;
  Drawn left = drawText("Hello", rect, style);
  style.alignment = TextAlignment::center;
  Drawn centre = drawText("Hello", rect, style);
  style.alignment = TextAlignment::right;
  Drawn right = drawText("Hello", rect, style);
  EXPECT_LT(left.minX, 10);
  EXPECT_NEAR((centre.minX + centre.maxX) / 2.0, 300, 6);
  EXPECT_GT(right.maxX, 590);
  EXPECT_NEAR(left.maxX - left.minX, right.maxX - right.minX, 2);
}

TEST(CanvasText, TextFromManyThreadsDrawsTheSame) {
  // The glyph cache is shared: threads drawing at once, at sizes not yet cached, see the same.
  auto draw = [](double size) {
    Canvas canvas({200, 40}, 3);
    TextStyle style;
    style.fontSize = size;
    canvas.drawText("Threads \xE2\x80\x94 \xC3\xA9t\xC3\xA9", makeRect(0, 0, 200, 40), style);
    return canvas.takeImage().rgba;
  };
  std::vector<std::vector<std::uint8_t>> seen(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { seen[i] = draw(13.5 + i % 2); });
  for (auto& t : threads) t.join();
  for (int i = 0; i < 8; ++i) EXPECT_EQ(seen[i], draw(13.5 + i % 2)) << i;
}

// Without its font the process measures text with a fixed advance, draws none and says so once.
// The font is loaded once per process, so this runs in a child started afresh.
TEST(CanvasTextDeathTest, MissingFontIsLoggedOnceAndTextNotDrawn) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setenv("TALLOW_UI_FONT", "/nonexistent/font.ttf", 1);
        char path[] = "/tmp/tallow-font-log-XXXXXX";
        int fd = mkstemp(path);
        if (fd < 0 || dup2(fd, 2) < 0) std::_Exit(2);
        Canvas canvas({100, 40}, 2);
        canvas.drawText("Hello", makeRect(0, 0, 100, 40), {});
        canvas.drawText("Hello", makeRect(0, 0, 100, 40), {});
        Size size = measureText("Hello", 10);
        bool blank = true;
        for (std::uint8_t byte : canvas.image().rgba) blank = blank && byte == 0;
        std::ifstream log(path);
        std::stringstream text;
        text << log.rdbuf();
        unlink(path);
        std::string all = text.str();
        std::size_t first = all.find("cannot load the font /nonexistent/font.ttf");
        bool once = first != std::string::npos && all.find("cannot load the font", first + 1) == std::string::npos;
        std::_Exit(blank && once && std::abs(size.width - 30) < 1e-9 && std::abs(size.height - 12) < 1e-9 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace platform
