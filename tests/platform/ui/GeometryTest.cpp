#include "platform/ui/Geometry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace platform {
namespace {

TEST(Geometry, IntersectionIsTheCommonPartOrEmpty) {
  struct Case {
    Rect a, b, expected;
  };
  const Case cases[] = {
      {makeRect(0, 0, 10, 10), makeRect(5, 5, 10, 10), makeRect(5, 5, 5, 5)},
      {makeRect(0, 0, 10, 10), makeRect(2, 3, 4, 5), makeRect(2, 3, 4, 5)},
      {makeRect(-5, -5, 10, 10), makeRect(0.5, -10, 1, 30), makeRect(0.5, -5, 1, 10)},
      // Touching edges and disjoint rectangles share nothing.
      {makeRect(0, 0, 10, 10), makeRect(10, 0, 5, 5), Rect{}},
      {makeRect(0, 0, 10, 10), makeRect(20, 20, 5, 5), Rect{}},
      // An empty rectangle meets nothing, wherever it lies.
      {makeRect(0, 0, 10, 10), makeRect(5, 5, 0, 3), Rect{}},
      {makeRect(0, 0, 10, 10), makeRect(5, 5, -3, 3), Rect{}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(intersection(c.a, c.b), c.expected) << c.a.origin.x << "," << c.b.origin.x;
    EXPECT_EQ(intersection(c.b, c.a), c.expected);
  }
}

TEST(Geometry, ParsesThePointTextForm) {
  struct Case {
    std::string text;
    Point expected;
  };
  const Case cases[] = {
      {"{1, 2}", {1, 2}},
      {"{1,2}", {1, 2}},
      {"  { -1.5 ,\t2e3 }  ", {-1.5, 2000}},
      {"{+.25, 7.}", {0.25, 7}},
      {"{0x10, -0x1p-1}", {16, -0.5}},
      {"{1e-300, 0}", {1e-300, 0}},
  };
  for (const Case& c : cases) {
    std::optional<Point> p = parsePoint(c.text);
    ASSERT_TRUE(p) << c.text;
    EXPECT_EQ(*p, c.expected) << c.text;
    EXPECT_EQ(pointFromString(c.text), c.expected) << c.text;
  }
}

TEST(Geometry, RefusesTextNotOfThePointForm) {
  const std::string cases[] = {
      "", "{}", "{,}", "{1}", "{1 2}", "{1, 2", "1, 2}", "1, 2", "{1, 2, 3}", "{1, 2}x", "x{1, 2}", "{1;2}",
      "{1, 2}}", "{{1, 2}", "{a, 2}", "{1, b}", "{1e, 2}", "{--1, 2}", "{+ 1, 2}", "{1,, 2}",
      // Not finite.
      "{inf, 1}", "{1, -inf}", "{nan, 1}", "{1, NAN}", "{infinity, 0}", "{1e999, 0}", "{0, -1e400}",
      // A NUL byte inside the text ends nothing early.
      std::string("{1\0, 2}", 7), std::string("{1, 2}\0", 7)};
  for (const std::string& text : cases) {
    EXPECT_FALSE(parsePoint(text)) << text;
    EXPECT_EQ(pointFromString(text), (Point{0, 0})) << text;
  }
}

TEST(Geometry, PointTextReadsBackAsTheSamePoint) {
  EXPECT_EQ(stringFromPoint({1.5, 2}), "{1.5, 2}");
  EXPECT_EQ(stringFromPoint({-0.25, 1e20}), "{-0.25, 1e+20}");
  const Point points[] = {{0, 0}, {0.1, 0.2}, {-123456.789, 1e-7}, {1.0 / 3, 2.0 / 3},
                          {std::numeric_limits<double>::max(), std::numeric_limits<double>::denorm_min()}};
  for (Point p : points) {
    std::optional<Point> back = parsePoint(stringFromPoint(p));
    ASSERT_TRUE(back) << stringFromPoint(p);
    EXPECT_EQ(*back, p) << stringFromPoint(p);
  }
}

}  // namespace
}  // namespace platform
