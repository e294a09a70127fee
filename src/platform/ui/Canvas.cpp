// The raster side of the canvas: the state stack and the shapes. Shapes are covered analytically:
// a pixel takes the share of its area that a straight edge leaves inside, and the distance from
// its centre to the curve where corners and ellipses bend.
#include "platform/ui/Canvas.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace platform {

Color Image::pixelAt(int x, int y) const {
  if (x < 0 || y < 0 || x >= width || y >= height) return {};
  const std::uint8_t* p = &rgba[(static_cast<std::size_t>(y) * width + x) * 4];
  return {p[0] / 255.0, p[1] / 255.0, p[2] / 255.0, p[3] / 255.0};
}

namespace {

double clamp01(double v) { return v > 0 ? (v < 1 ? v : 1) : 0; }  // NaN gives 0

std::uint8_t toByte(double unit) { return static_cast<std::uint8_t>(clamp01(unit) * 255 + 0.5); }

// v / 255, rounded, for v up to 255 * 255.
std::uint32_t div255(std::uint32_t v) {
  v += 128;
  return (v + (v >> 8)) >> 8;
}

// Source-over of one non-premultiplied colour at alpha a (0..255) onto a non-premultiplied pixel.
inline void blendPixel(std::uint8_t* d, std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint32_t a) {
  if (a == 0) return;
  std::uint32_t da = d[3];
  if (a == 255 || da == 0) {
    d[0] = r, d[1] = g, d[2] = b, d[3] = static_cast<std::uint8_t>(a);
    return;
  }
  std::uint32_t inv = 255 - a;
  if (da == 255) {
    d[0] = static_cast<std::uint8_t>(div255(r * a + d[0] * inv));
    d[1] = static_cast<std::uint8_t>(div255(g * a + d[1] * inv));
    d[2] = static_cast<std::uint8_t>(div255(b * a + d[2] * inv));
    return;
  }
  // Both translucent: the result's alpha (times 255) weighs the two colours.
  std::uint32_t outA = a * 255 + da * inv;
  std::uint32_t sw = a * 255, dw = da * inv;
  d[0] = static_cast<std::uint8_t>((r * sw + d[0] * dw + outA / 2) / outA);
  d[1] = static_cast<std::uint8_t>((g * sw + d[1] * dw + outA / 2) / outA);
  d[2] = static_cast<std::uint8_t>((b * sw + d[2] * dw + outA / 2) / outA);
  d[3] = static_cast<std::uint8_t>((outA + 127) / 255);
}

// How much of the pixel span [i, i + 1) lies within [lo, hi).
inline double spanCoverage(int i, double lo, double hi) { return clamp01(std::min(i + 1.0, hi) - std::max<double>(i, lo)); }

// A rectangle in pixels.
struct Box {
  double x0, y0, x1, y1;
};

// Draws one colour into the image under a clip (in pixels, possibly fractional) and an alpha.
class Painter {
 public:
  Painter(Image& image, const Box& clip, Color color, double alpha) : image_(image), clip_(clip) {
    clip_.x0 = std::max(clip_.x0, 0.0);
    clip_.y0 = std::max(clip_.y0, 0.0);
    clip_.x1 = std::min(clip_.x1, static_cast<double>(image.width));
    clip_.y1 = std::min(clip_.y1, static_cast<double>(image.height));
    ix0_ = static_cast<int>(std::floor(clip_.x0));
    iy0_ = static_cast<int>(std::floor(clip_.y0));
    ix1_ = static_cast<int>(std::ceil(clip_.x1));
    iy1_ = static_cast<int>(std::ceil(clip_.y1));
    r_ = toByte(color.red), g_ = toByte(color.green), b_ = toByte(color.blue);
    alpha_ = clamp01(color.alpha) * clamp01(alpha);
    if (!(clip_.x1 > clip_.x0) || !(clip_.y1 > clip_.y0)) ix1_ = ix0_, iy1_ = iy0_;
  }

  bool empty() const { return alpha_ <= 0 || ix1_ <= ix0_ || iy1_ <= iy0_; }
  const Box& clip() const { return clip_; }
  // The rows and columns the clip reaches, [first, last).
  int firstRow(double y) const { return std::max(iy0_, static_cast<int>(std::floor(std::max(y, -1.0)))); }
  int endRow(double y) const { return std::min(iy1_, static_cast<int>(std::ceil(std::min(y, 1e9)))); }
  int firstColumn(double x) const { return std::max(ix0_, static_cast<int>(std::floor(std::max(x, -1.0)))); }
  int endColumn(double x) const { return std::min(ix1_, static_cast<int>(std::ceil(std::min(x, 1e9)))); }

  // The alpha a row starts with: the paint's, times what the clip leaves of the row.
  double rowAlpha(int j) const { return alpha_ * spanCoverage(j, clip_.y0, clip_.y1); }

  // One pixel at coverage cov (which carries its row's rowAlpha()).
  void pixel(int i, int j, double cov) { pixel(i, j, cov, r_, g_, b_); }
  // The same in another colour (an image's).
  void pixel(int i, int j, double cov, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    if (i < ix0_ || i >= ix1_) return;
    if (i == ix0_ || i == ix1_ - 1) cov *= spanCoverage(i, clip_.x0, clip_.x1);
    blendPixel(at(i, j), r, g, b, static_cast<std::uint32_t>(clamp01(cov) * 255 + 0.5));
  }

  // Pixels [i0, i1) of row j at one coverage.
  void span(int i0, int i1, int j, double cov) {
    i0 = std::max(i0, ix0_);
    i1 = std::min(i1, ix1_);
    if (i0 >= i1) return;
    // The clip's partial columns at either end.
    if (i0 == ix0_ && clip_.x0 > i0) pixel(i0++, j, cov);
    if (i1 > i0 && i1 == ix1_ && clip_.x1 < i1) pixel(--i1, j, cov);
    if (i0 >= i1) return;
    auto a = static_cast<std::uint32_t>(clamp01(cov) * 255 + 0.5);
    if (a == 0) return;
    std::uint8_t* d = at(i0, j);
    if (a == 255) {
      const std::uint8_t px[4] = {r_, g_, b_, 255};
      for (int i = i0; i < i1; ++i, d += 4) std::memcpy(d, px, 4);
      return;
    }
    for (int i = i0; i < i1; ++i, d += 4) blendPixel(d, r_, g_, b_, a);
  }

 private:
  std::uint8_t* at(int i, int j) { return &image_.rgba[(static_cast<std::size_t>(j) * image_.width + i) * 4]; }

  Image& image_;
  Box clip_;
  int ix0_, iy0_, ix1_, iy1_;
  std::uint8_t r_, g_, b_;
  double alpha_;
};

// Coverage of pixel (i, j) by a rectangle with corners rounded at radius rad (all in pixels): the
// area share along straight edges, the distance to the arc within a corner.
double roundedCoverage(const Box& s, double rad, int i, int j) {
  double px = i + 0.5, py = j + 0.5;
  double ex = std::max({s.x0 + rad - px, px - (s.x1 - rad), 0.0});
  double ey = std::max({s.y0 + rad - py, py - (s.y1 - rad), 0.0});
  if (rad > 0 && ex > 0 && ey > 0) return clamp01(rad + 0.5 - std::hypot(ex, ey));
  return spanCoverage(i, s.x0, s.x1) * spanCoverage(j, s.y0, s.y1);
}

// A rectangle (in pixels) with rounded corners: rows between the corners are spans with their
// two edge pixels; rows through the corners work out the corner pixels one by one.
void fillRounded(Painter& p, const Box& s, double rad) {
  int jEnd = p.endRow(s.y1);
  for (int j = p.firstRow(s.y0); j < jEnd; ++j) {
    double ra = p.rowAlpha(j);
    double rowCov = spanCoverage(j, s.y0, s.y1) * ra;
    double py = j + 0.5;
    int left = static_cast<int>(std::floor(s.x0)), right = static_cast<int>(std::ceil(s.x1)) - 1;
    if (rad <= 0 || (py >= s.y0 + rad && py <= s.y1 - rad)) {
      if (left == right) {
        p.pixel(left, j, (s.x1 - s.x0) * rowCov);
        continue;
      }
      p.pixel(left, j, (left + 1 - s.x0) * rowCov);
      p.span(left + 1, right, j, rowCov);
      p.pixel(right, j, (s.x1 - right) * rowCov);
      continue;
    }
    int cornerEnd = std::min(static_cast<int>(std::ceil(s.x0 + rad)), right + 1);
    int cornerStart = std::max(cornerEnd, static_cast<int>(std::floor(s.x1 - rad)));
    for (int i = std::max(left, p.firstColumn(s.x0)); i < cornerEnd; ++i) p.pixel(i, j, roundedCoverage(s, rad, i, j) * ra);
    p.span(cornerEnd, cornerStart, j, rowCov);
    int iEnd = p.endColumn(s.x1);
    for (int i = std::max(cornerStart, p.firstColumn(s.x0)); i < iEnd; ++i) p.pixel(i, j, roundedCoverage(s, rad, i, j) * ra);
  }
}

}  // namespace

Canvas::Canvas(Size pointSize, double scale) : pointSize_(pointSize) {
  auto pixels = [&](double points) {
    double v = points * scale;
    if (!(v > 0)) return 0;
    return static_cast<int>(std::min(std::lround(std::min(v, 1e9)), static_cast<long>(maxPixels)));
  };
  image_.scale = scale > 0 && std::isfinite(scale) ? scale : 1;
  image_.width = pixels(pointSize.width);
  image_.height = pixels(pointSize.height);
  if (image_.width == 0 || image_.height == 0) image_.width = image_.height = 0;
  image_.rgba.assign(static_cast<std::size_t>(image_.width) * image_.height * 4, 0);
  states_.push_back({0, 0, makeRect(0, 0, image_.width / image_.scale, image_.height / image_.scale), 1});
}

Size Canvas::pointSize() const { return pointSize_; }
double Canvas::scale() const { return image_.scale; }

void Canvas::save() { states_.push_back(states_.back()); }
void Canvas::restore() {
  if (states_.size() > 1) states_.pop_back();
}

void Canvas::translate(double dx, double dy) {
  states_.back().dx += dx;
  states_.back().dy += dy;
}

void Canvas::clipToRect(const Rect& rect) {
  State& s = states_.back();
  s.clip = intersection(s.clip, makeRect(rect.minX() + s.dx, rect.minY() + s.dy, rect.size.width, rect.size.height));
}

void Canvas::multiplyAlpha(double alpha) { states_.back().alpha *= clamp01(alpha); }

bool Canvas::isClippedOut() const { return states_.back().clip.isEmpty() || !(states_.back().alpha > 0); }

namespace {

// The rectangle in pixels, after the state's translation.
Box toPixels(const Rect& r, double dx, double dy, double scale) {
  return {(r.minX() + dx) * scale, (r.minY() + dy) * scale, (r.maxX() + dx) * scale, (r.maxY() + dy) * scale};
}

// A shape's box in pixels, or nothing when it is not finite. Far outside the canvas it is cut
// to a band around it, where its rounding cannot show, so that pixel indices stay small.
std::optional<Box> shapeBox(const Rect& r, double dx, double dy, double scale) {
  Box b = toPixels(r, dx, dy, scale);
  if (!std::isfinite(b.x0) || !std::isfinite(b.y0) || !std::isfinite(b.x1) || !std::isfinite(b.y1)) return std::nullopt;
  constexpr double far = 4.0 * Canvas::maxPixels;
  b = {std::clamp(b.x0, -far, far), std::clamp(b.y0, -far, far), std::clamp(b.x1, -far, far), std::clamp(b.y1, -far, far)};
  return b;
}

}  // namespace

void Canvas::fillRect(const Rect& rect, Color color, double cornerRadius) {
  if (rect.isEmpty() || isClippedOut()) return;
  const State& s = states_.back();
  double sc = image_.scale;
  std::optional<Box> shape = shapeBox(rect, s.dx, s.dy, sc);
  if (!shape) return;
  Box b = *shape;
  Box clip = toPixels(s.clip, 0, 0, sc);
  double rad = std::min({cornerRadius * sc, (b.x1 - b.x0) / 2, (b.y1 - b.y0) / 2});
  if (!(rad > 0)) {
    // A plain rectangle meets the clip exactly, and what is left is a rectangle whose edges
    // carry the coverage; the painter's clip is then its whole pixels.
    b = {std::max(b.x0, clip.x0), std::max(b.y0, clip.y0), std::min(b.x1, clip.x1), std::min(b.y1, clip.y1)};
    if (!(b.x1 > b.x0) || !(b.y1 > b.y0)) return;
    clip = {std::floor(b.x0), std::floor(b.y0), std::ceil(b.x1), std::ceil(b.y1)};
    rad = 0;
  }
  Painter p(image_, clip, color, s.alpha);
  if (!p.empty()) fillRounded(p, b, rad);
}

void Canvas::strokeRect(const Rect& rect, Color color, double lineWidth, double cornerRadius) {
  if (rect.isEmpty() || !(lineWidth > 0) || isClippedOut()) return;
  if (lineWidth * 2 >= std::min(rect.size.width, rect.size.height)) {
    fillRect(rect, color, cornerRadius);
    return;
  }
  const State& s = states_.back();
  double sc = image_.scale;
  Painter p(image_, toPixels(s.clip, 0, 0, sc), color, s.alpha);
  if (p.empty()) return;
  std::optional<Box> shape = shapeBox(rect, s.dx, s.dy, sc);
  if (!shape) return;
  Box outer = *shape;
  double lw = lineWidth * sc;
  Box inner = {outer.x0 + lw, outer.y0 + lw, outer.x1 - lw, outer.y1 - lw};
  double rad = std::max(0.0, std::min({cornerRadius * sc, (outer.x1 - outer.x0) / 2, (outer.y1 - outer.y0) / 2}));
  double innerRad = std::max(0.0, rad - lw);
  int jEnd = p.endRow(outer.y1), iEnd = p.endColumn(outer.x1);
  for (int j = p.firstRow(outer.y0); j < jEnd; ++j) {
    double ra = p.rowAlpha(j);
    double py = j + 0.5;
    // Rows beside the inner rectangle's straight sides leave out its inside.
    bool besideSides = spanCoverage(j, inner.y0, inner.y1) >= 1 && py >= inner.y0 + innerRad && py <= inner.y1 - innerRad;
    int holeStart = static_cast<int>(std::ceil(inner.x0)), holeEnd = static_cast<int>(std::floor(inner.x1));
    for (int i = p.firstColumn(outer.x0); i < iEnd; ++i) {
      if (besideSides && i >= holeStart && i < holeEnd) {
        i = holeEnd - 1;
        continue;
      }
      double cov = roundedCoverage(outer, rad, i, j) - roundedCoverage(inner, innerRad, i, j);
      if (cov > 0) p.pixel(i, j, cov * ra);
    }
  }
}

void Canvas::fillEllipse(const Rect& rect, Color color) {
  if (rect.isEmpty() || isClippedOut()) return;
  const State& s = states_.back();
  double sc = image_.scale;
  Painter p(image_, toPixels(s.clip, 0, 0, sc), color, s.alpha);
  if (p.empty()) return;
  std::optional<Box> shape = shapeBox(rect, s.dx, s.dy, sc);
  if (!shape) return;
  Box b = *shape;
  double cx = (b.x0 + b.x1) / 2, cy = (b.y0 + b.y1) / 2;
  double a = (b.x1 - b.x0) / 2, bb = (b.y1 - b.y0) / 2;
  double a2 = a * a, b2 = bb * bb;
  int jEnd = p.endRow(b.y1), iEnd = p.endColumn(b.x1);
  for (int j = p.firstRow(b.y0); j < jEnd; ++j) {
    double ra = p.rowAlpha(j);
    double y = j + 0.5 - cy;
    // Columns at least a pixel inside the curve over the whole row are one span.
    double tEdge = std::max(std::abs(j - cy), std::abs(j + 1 - cy)) / bb;
    double halfInner = tEdge < 1 ? a * std::sqrt(1 - tEdge * tEdge) - 1 : -1;
    int spanStart = static_cast<int>(std::ceil(cx - halfInner)), spanEnd = static_cast<int>(std::floor(cx + halfInner));
    if (spanEnd <= spanStart) spanStart = spanEnd = iEnd;
    for (int i = p.firstColumn(b.x0); i < iEnd; ++i) {
      if (i == spanStart) {
        p.span(spanStart, spanEnd, j, ra);
        i = spanEnd - 1;
        continue;
      }
      // The distance to the curve, to first order: the implicit function over its gradient.
      double x = i + 0.5 - cx;
      double f = x * x / a2 + y * y / b2 - 1;
      double g = 2 * std::hypot(x / a2, y / b2);
      double d = g > 1e-12 ? f / g : -1;
      double cov = clamp01(0.5 - d);
      if (cov > 0) p.pixel(i, j, cov * ra);
    }
  }
}

void Canvas::drawImage(const Image& src, const Rect& rect) {
  if (src.isEmpty() || src.rgba.size() < static_cast<std::size_t>(src.width) * src.height * 4) return;
  if (rect.isEmpty() || isClippedOut()) return;
  const State& s = states_.back();
  double sc = image_.scale;
  Painter p(image_, toPixels(s.clip, 0, 0, sc), Color::whiteColor(), s.alpha);
  if (p.empty()) return;
  Box b = toPixels(rect, s.dx, s.dy, sc);
  if (!std::isfinite(b.x0) || !std::isfinite(b.y0) || !std::isfinite(b.x1) || !std::isfinite(b.y1)) return;
  double fx = src.width / (b.x1 - b.x0), fy = src.height / (b.y1 - b.y0);
  const std::uint8_t* sp = src.rgba.data();
  auto texel = [&](int x, int y) { return sp + (static_cast<std::size_t>(y) * src.width + x) * 4; };
  int jEnd = p.endRow(b.y1), iStart = p.firstColumn(b.x0), iEnd = p.endColumn(b.x1);
  if (iStart >= iEnd) return;
  // Each pixel samples the image bilinearly at its centre, between the four texels around it
  // (weights in 1/256): the columns' texels and weights are the same on every row.
  struct Column {
    int x0, x1, wx;
    double cov;  // of the pixel by the rectangle's edges
  };
  std::vector<Column> columns(static_cast<std::size_t>(iEnd - iStart));
  for (int i = iStart; i < iEnd; ++i) {
    double u = std::clamp((i + 0.5 - b.x0) * fx - 0.5, 0.0, src.width - 1.0);
    int x0 = static_cast<int>(u);
    columns[i - iStart] = {x0, std::min(x0 + 1, src.width - 1), static_cast<int>((u - x0) * 256 + 0.5),
                           spanCoverage(i, b.x0, b.x1)};
  }
  for (int j = p.firstRow(b.y0); j < jEnd; ++j) {
    double ra = p.rowAlpha(j) * spanCoverage(j, b.y0, b.y1);
    double v = std::clamp((j + 0.5 - b.y0) * fy - 0.5, 0.0, src.height - 1.0);
    int y0 = static_cast<int>(v), y1 = std::min(y0 + 1, src.height - 1);
    int wy = static_cast<int>((v - y0) * 256 + 0.5);
    for (int i = iStart; i < iEnd; ++i) {
      const Column& c = columns[i - iStart];
      const std::uint8_t* t00 = texel(c.x0, y0);
      const std::uint8_t* t10 = texel(c.x1, y0);
      const std::uint8_t* t01 = texel(c.x0, y1);
      const std::uint8_t* t11 = texel(c.x1, y1);
      std::uint8_t rgb[3];
      double alpha;
      if ((t00[3] & t10[3] & t01[3] & t11[3]) == 255) {
        for (int k = 0; k < 3; ++k) {
          int top = t00[k] * (256 - c.wx) + t10[k] * c.wx;
          int bottom = t01[k] * (256 - c.wx) + t11[k] * c.wx;
          rgb[k] = static_cast<std::uint8_t>((top * (256 - wy) + bottom * wy + 32768) >> 16);
        }
        alpha = 1;
      } else {
        // Premultiplied, so that transparent texels lend no colour.
        const std::uint8_t* t[4] = {t00, t10, t01, t11};
        const int w[4] = {(256 - c.wx) * (256 - wy), c.wx * (256 - wy), (256 - c.wx) * wy, c.wx * wy};
        double acc[4] = {0, 0, 0, 0};
        for (int k = 0; k < 4; ++k) {
          double wa = static_cast<double>(w[k]) * t[k][3];
          acc[0] += t[k][0] * wa, acc[1] += t[k][1] * wa, acc[2] += t[k][2] * wa, acc[3] += wa;
        }
        if (acc[3] <= 0) continue;
        for (int k = 0; k < 3; ++k) rgb[k] = static_cast<std::uint8_t>(std::min(255.0, acc[k] / acc[3] + 0.5));
        alpha = acc[3] / (65536.0 * 255);
      }
      p.pixel(i, j, c.cov * ra * alpha, rgb[0], rgb[1], rgb[2]);
    }
  }
}

void Canvas::blendMask(int x, int y, int width, int height, const std::uint8_t* mask, int pitch, Color color) {
  const State& s = states_.back();
  Painter p(image_, toPixels(s.clip, 0, 0, image_.scale), color, s.alpha);
  if (p.empty()) return;
  int jEnd = p.endRow(y + height), iEnd = p.endColumn(x + width);
  for (int j = p.firstRow(y); j < jEnd; ++j) {
    double ra = p.rowAlpha(j) / 255;
    const std::uint8_t* row = mask + static_cast<std::ptrdiff_t>(j - y) * pitch;
    for (int i = p.firstColumn(x); i < iEnd; ++i) {
      if (std::uint8_t m = row[i - x]) p.pixel(i, j, m * ra);
    }
  }
}

const Image& Canvas::image() const { return image_; }

Image Canvas::takeImage() {
  Image taken = std::move(image_);
  image_ = Image{};
  image_.scale = taken.scale;
  return taken;
}

}  // namespace platform
