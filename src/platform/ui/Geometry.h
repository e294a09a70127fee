// Points, sizes and rectangles of the UI stand-in, in points (the screen's scale turns them into
// pixels), with the origin at the top left and y growing downwards.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform {

struct Point {
  double x = 0, y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

struct Size {
  double width = 0, height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

struct Rect {
  Point origin;
  Size size;

  double minX() const { return origin.x; }
  double minY() const { return origin.y; }
  double maxX() const { return origin.x + size.width; }
  double maxY() const { return origin.y + size.height; }
  double midX() const { return origin.x + size.width / 2; }
  double midY() const { return origin.y + size.height / 2; }
  bool isEmpty() const { return !(size.width > 0) || !(size.height > 0); }
  // True for points inside the rectangle: the top and left edges are inside, the bottom and
  // right edges are not.
  bool contains(Point p) const { return p.x >= minX() && p.x < maxX() && p.y >= minY() && p.y < maxY(); }
  friend bool operator==(const Rect&, const Rect&) = default;
};

inline Rect makeRect(double x, double y, double width, double height) { return {{x, y}, {width, height}}; }
// The common part of two rectangles; an empty rectangle when they do not meet.
Rect intersection(const Rect& a, const Rect& b);

// The point text form "{x, y}" (two numbers in braces, separated by a comma; spaces allowed).
// Text that is not of that form gives the point 0, 0, as the platform's parser does; the strict
// form tells the two apart.
Point pointFromString(std::string_view text);
std::optional<Point> parsePoint(std::string_view text);
std::string stringFromPoint(Point p);

}  // namespace platform
