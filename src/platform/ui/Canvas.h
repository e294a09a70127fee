// The software renderer of the UI stand-in: an RGBA image that views draw into, in points, at a
// scale. Drawing composites source-over with anti-aliased edges; every operation is clipped to
// the current clip rectangle. No display server is involved.
//
// Text is drawn with FreeType from the DejaVu Sans font of Debian's fonts-dejavu-core
// (/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf, or TALLOW_UI_FONT), anti-aliased. When the
// font cannot be loaded, text is measured with a fixed advance and not drawn, and the failure is
// logged once.
//
// Threads: a canvas belongs to the thread that draws into it. The glyph cache behind drawText and
// measureText is shared and safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ui/Color.h"
#include "platform/ui/Geometry.h"

namespace platform {

// Pixels, top row first, 4 bytes per pixel (R, G, B, A), not premultiplied.
struct Image {
  int width = 0;
  int height = 0;
  double scale = 1;
  std::vector<std::uint8_t> rgba;

  bool isEmpty() const { return width <= 0 || height <= 0; }
  // The pixel's four bytes; {0,0,0,0} outside the image.
  Color pixelAt(int x, int y) const;
};

enum class TextAlignment { left, center, right };

struct TextStyle {
  double fontSize = 17;  // points
  Color color = Color::blackColor();
  TextAlignment alignment = TextAlignment::left;
  // Lines the text may take: 0 for as many as the rectangle holds. Text is wrapped at spaces (or
  // mid-word when a word is wider than the line) and at line breaks; what does not fit is cut.
  int numberOfLines = 1;
};

class Canvas {
 public:
  // A transparent canvas of pointSize × scale pixels (rounded; at most maxPixels a side, and
  // empty for a size or scale that is not a positive number).
  Canvas(Size pointSize, double scale);
  static constexpr int maxPixels = 16384;

  Size pointSize() const;
  double scale() const;

  // The state stack: translation, clip and alpha. save() pushes a copy; restore() pops it.
  void save();
  void restore();
  // Moves the origin of what follows by (dx, dy) points.
  void translate(double dx, double dy);
  // Narrows the clip to the rectangle (in current coordinates).
  void clipToRect(const Rect& rect);
  // Multiplies the alpha of everything drawn from now on.
  void multiplyAlpha(double alpha);
  // True when nothing drawn now could show (empty clip or zero alpha).
  bool isClippedOut() const;

  // A filled rectangle, with rounded corners when cornerRadius > 0.
  void fillRect(const Rect& rect, Color color, double cornerRadius = 0);
  // The outline of a rectangle, lineWidth points wide, inside the rectangle.
  void strokeRect(const Rect& rect, Color color, double lineWidth, double cornerRadius = 0);
  // An ellipse filling the rectangle.
  void fillEllipse(const Rect& rect, Color color);
  // UTF-8 text laid out in the rectangle (vertically centred), clipped to it. Invalid UTF-8 is
  // drawn as U+FFFD.
  void drawText(std::string_view utf8, const Rect& rect, const TextStyle& style);
  // An image scaled to fill the rectangle.
  void drawImage(const Image& image, const Rect& rect);

  // The pixels drawn so far.
  const Image& image() const;
  Image takeImage();

 private:
  struct State {
    double dx = 0, dy = 0;
    Rect clip;  // in points, absolute
    double alpha = 1;
  };
  // Composites an 8-bit coverage mask (a glyph) whose top left pixel lands on pixel (x, y), in
  // the colour, under the current clip and alpha.
  void blendMask(int x, int y, int width, int height, const std::uint8_t* mask, int pitch, Color color);

  Image image_;
  Size pointSize_;
  std::vector<State> states_;
};

// The size text takes when laid out in lines at most maxWidth points wide (0: one line per
// line break, unbounded), as drawText lays it out with numberOfLines 0: the widest line, and the
// line height times the number of lines.
Size measureText(std::string_view utf8, double fontSize, double maxWidth = 0);
// The height of one line of text at that size (ascent + descent + leading).
double lineHeight(double fontSize);

// Encodes the image as PNG (8-bit RGBA, no interlace) at a fast setting. Nothing for an empty
// image or when libpng fails.
std::optional<std::vector<std::uint8_t>> encodePng(const Image& image);
// Decodes a PNG (any colour type libpng reads) into RGBA: for image views, tests and the host.
std::optional<Image> decodePng(const std::vector<std::uint8_t>& png);

}  // namespace platform
