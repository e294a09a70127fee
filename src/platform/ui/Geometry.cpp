#include "platform/ui/Geometry.h"

#include <algorithm>
#include <charconv>
#include <cctype>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <locale.h>

namespace platform {

Rect intersection(const Rect& a, const Rect& b) {
  if (a.isEmpty() || b.isEmpty()) return {};
  double x0 = std::max(a.minX(), b.minX());
  double y0 = std::max(a.minY(), b.minY());
  double x1 = std::min(a.maxX(), b.maxX());
  double y1 = std::min(a.maxY(), b.maxY());
  Rect r = makeRect(x0, y0, x1 - x0, y1 - y0);
  return r.isEmpty() ? Rect{} : r;
}

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

void skipSpaces(const char*& p, const char* end) {
  while (p < end && isSpace(*p)) ++p;
}

// One number as strtod reads it in the C locale (decimal or hexadecimal, optional sign and
// exponent), finite only: "inf", "nan" and values that overflow are refused.
bool readNumber(const char*& p, const char* end, double& out) {
  // strtod would also read "inf" and "nan": a number starts with a digit, a sign or a point.
  if (p == end || !(std::isdigit(static_cast<unsigned char>(*p)) || *p == '+' || *p == '-' || *p == '.')) return false;
  static locale_t cLocale = newlocale(LC_ALL_MASK, "C", nullptr);
  char* stop = nullptr;
  double value = strtod_l(p, &stop, cLocale);
  if (stop == p || stop > end || !std::isfinite(value)) return false;
  // "+inf" and "-nan" start with a sign: whatever strtod read must hold a digit.
  if (!std::any_of(p, static_cast<const char*>(stop), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
    return false;
  p = stop;
  out = value;
  return true;
}

}  // namespace

std::optional<Point> parsePoint(std::string_view text) {
  // strtod needs a terminated string; the copy ends at the view's end even when the text holds
  // a NUL byte (strtod stops there and the form check below refuses it).
  std::string copy(text);
  const char* p = copy.c_str();
  const char* end = p + copy.size();
  Point point;
  skipSpaces(p, end);
  if (p == end || *p++ != '{') return std::nullopt;
  skipSpaces(p, end);
  if (!readNumber(p, end, point.x)) return std::nullopt;
  skipSpaces(p, end);
  if (p == end || *p++ != ',') return std::nullopt;
  skipSpaces(p, end);
  if (!readNumber(p, end, point.y)) return std::nullopt;
  skipSpaces(p, end);
  if (p == end || *p++ != '}') return std::nullopt;
  skipSpaces(p, end);
  if (p != end) return std::nullopt;
  return point;
}

Point pointFromString(std::string_view text) { return parsePoint(text).value_or(Point{}); }

std::string stringFromPoint(Point p) {
  // The shortest text that reads back as the same number.
  char buffer[80];
  auto write = [&](char* at, double v) { return std::to_chars(at, buffer + sizeof buffer, v).ptr; };
  char* at = buffer;
  *at++ = '{';
  at = write(at, p.x);
  *at++ = ',';
  *at++ = ' ';
  at = write(at, p.y);
  *at++ = '}';
  return std::string(buffer, at);
}

}  // namespace platform
