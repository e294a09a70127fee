#include "platform/ui/Canvas.h"

#include <gtest/gtest.h>

#include <cmath>

namespace platform {
namespace {

struct Rgba {
  int r, g, b, a;
  friend bool operator==(const Rgba&, const Rgba&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Rgba& p) {
    return os << "(" << p.r << "," << p.g << "," << p.b << "," << p.a << ")";
  }
};

Rgba at(const Image& image, int x, int y) {
  if (x < 0 || y < 0 || x >= image.width || y >= image.height) return {0, 0, 0, 0};
  const std::uint8_t* p = &image.rgba[(static_cast<std::size_t>(y) * image.width + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

constexpr Rgba transparent{0, 0, 0, 0};
constexpr Rgba opaqueBlue{0, 0, 255, 255};

// Every pixel of the image: those in [x0, x1) × [y0, y1) must be `inside`, the others `outside`.
void expectBox(const Image& image, int x0, int y0, int x1, int y1, Rgba inside, Rgba outside, const std::string& what) {
  int wrong = 0;
  for (int y = 0; y < image.height; ++y)
    for (int x = 0; x < image.width; ++x) {
      bool in = x >= x0 && x < x1 && y >= y0 && y < y1;
      Rgba want = in ? inside : outside;
      if (at(image, x, y) != want && wrong++ < 3) ADD_FAILURE() << what << ": pixel " << x << "," << y << " is " << at(image, x, y) << ", not " << want;
    }
}

TEST(Canvas, SizeIsPointsTimesScale) {
  Canvas canvas({375, 667}, 2);
  EXPECT_EQ(canvas.image().width, 750);
  EXPECT_EQ(canvas.image().height, 1334);
  EXPECT_EQ(canvas.image().rgba.size(), 750u * 1334 * 4);
  EXPECT_EQ(at(canvas.image(), 0, 0), transparent);
  EXPECT_EQ(canvas.image().pixelAt(-1, 0), Color{});
  // Sizes that are not positive numbers give an empty canvas that ignores drawing.
  for (Size bad : {Size{0, 10}, Size{-5, 10}, Size{NAN, 10}}) {
    Canvas empty(bad, 2);
    EXPECT_TRUE(empty.image().isEmpty());
    empty.fillRect(makeRect(0, 0, 10, 10), Color::redColor());
    EXPECT_TRUE(empty.isClippedOut());
  }
  Canvas huge({1e12, 1}, 1);
  EXPECT_EQ(huge.image().width, Canvas::maxPixels);
}

// Rectangles at scale 2 cover whole pixels: 1 point is 2 pixels.
TEST(Canvas, FillsTranslatesAndClipsRectanglesInPixelsAtScale) {
  struct Case {
    std::string what;
    void (*draw)(Canvas&);
    int x0, y0, x1, y1;  // pixels expected blue
  };
  const Case cases[] = {
      {"plain", [](Canvas& c) { c.fillRect(makeRect(1, 1, 2, 3), Color::blueColor()); }, 2, 2, 6, 8},
      {"translated", [](Canvas& c) { c.translate(2, 1); c.fillRect(makeRect(1, 1, 2, 2), Color::blueColor()); }, 6, 4, 10, 8},
      {"clipped", [](Canvas& c) { c.clipToRect(makeRect(0, 0, 2, 3)); c.fillRect(makeRect(1, 1, 4, 4), Color::blueColor()); }, 2, 2, 4, 6},
      {"clip in translated coordinates",
       [](Canvas& c) {
         c.translate(1, 1);
         c.clipToRect(makeRect(0, 0, 1, 1));
         c.translate(-1, -1);
         c.fillRect(makeRect(0, 0, 8, 8), Color::blueColor());
       },
       2, 2, 4, 4},
      {"clips narrow",
       [](Canvas& c) {
         c.clipToRect(makeRect(0, 0, 3, 3));
         c.clipToRect(makeRect(2, 2, 5, 5));
         c.fillRect(makeRect(0, 0, 8, 8), Color::blueColor());
       },
       4, 4, 6, 6},
      {"restore undoes clip and translation",
       [](Canvas& c) {
         c.save();
         c.translate(3, 3);
         c.clipToRect(makeRect(0, 0, 1, 1));
         c.restore();
         c.fillRect(makeRect(0, 0, 1, 1), Color::blueColor());
       },
       0, 0, 2, 2},
      {"restore without save keeps the whole canvas", [](Canvas& c) { c.restore(); c.fillRect(makeRect(7, 7, 9, 9), Color::blueColor()); }, 14, 14, 16, 16},
      {"past the edges", [](Canvas& c) { c.fillRect(makeRect(-5, 6, 100, 100), Color::blueColor()); }, 0, 12, 16, 16},
      {"outside", [](Canvas& c) { c.fillRect(makeRect(9, 0, 3, 3), Color::blueColor()); }, 0, 0, 0, 0},
      {"not finite", [](Canvas& c) { c.fillRect(makeRect(NAN, 0, 3, 3), Color::blueColor()); c.fillRect(makeRect(0, 0, INFINITY, 3), Color::blueColor()); }, 0, 0, 0, 0},
      {"zero alpha", [](Canvas& c) { c.multiplyAlpha(0); c.fillRect(makeRect(0, 0, 8, 8), Color::blueColor()); }, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    Canvas canvas({8, 8}, 2);
    c.draw(canvas);
    expectBox(canvas.image(), c.x0, c.y0, c.x1, c.y1, opaqueBlue, transparent, c.what);
  }
}

TEST(Canvas, CompositesSourceOver) {
  struct Case {
    std::string what;
    Color below;  // clear for none
    Color above;
    double alpha;  // the state's
    Rgba expected;
  };
  const Case cases[] = {
      {"half black on white", Color::whiteColor(), Color::blackColor().withAlpha(0.5), 1, {127, 127, 127, 255}},
      {"state alpha like colour alpha", Color::whiteColor(), Color::blackColor(), 0.5, {127, 127, 127, 255}},
      {"both alphas multiply", Color::whiteColor(), Color::blackColor().withAlpha(0.5), 0.5, {191, 191, 191, 255}},
      {"on nothing keeps its alpha", Color::clearColor(), Color::redColor().withAlpha(0.5), 1, {255, 0, 0, 128}},
      {"opaque replaces", Color::redColor().withAlpha(0.5), Color::greenColor(), 1, {0, 255, 0, 255}},
      // 0.5 over 0.5 (128 of 255 each): alpha 0.75, colour two thirds of the one above.
      {"translucent on translucent", Color::blueColor().withAlpha(0.5), Color::redColor().withAlpha(0.5), 1, {170, 0, 85, 192}},
      {"clear draws nothing", Color::greenColor(), Color::clearColor(), 1, {0, 255, 0, 255}},
  };
  for (const Case& c : cases) {
    Canvas canvas({2, 2}, 1);
    canvas.fillRect(makeRect(0, 0, 2, 2), c.below);
    canvas.multiplyAlpha(c.alpha);
    canvas.fillRect(makeRect(0, 0, 2, 2), c.above);
    EXPECT_EQ(at(canvas.image(), 1, 1), c.expected) << c.what;
  }
}

TEST(Canvas, FractionalEdgesCoverTheirShareOfThePixel) {
  struct Case {
    double scale;
    Rect rect;
    std::vector<int> alphas;  // of row 0, left to right
  };
  const Case cases[] = {
      {1, makeRect(0.5, 0, 2, 1), {128, 255, 128, 0}},
      {2, makeRect(0.25, 0, 1, 0.5), {128, 255, 128, 0}},
      {1, makeRect(1.25, 0, 0.5, 1), {0, 128, 0, 0}},
      {1, makeRect(0, 0, 3.75, 1), {255, 255, 255, 191}},
  };
  for (const Case& c : cases) {
    Canvas canvas({4 / c.scale, 1 / c.scale}, c.scale);
    canvas.fillRect(c.rect, Color::blackColor());
    for (int x = 0; x < 4; ++x) EXPECT_EQ(at(canvas.image(), x, 0).a, c.alphas[x]) << "scale " << c.scale << " x " << x;
  }
  // A fractional clip cuts the same share as a fractional edge.
  Canvas canvas({4, 1}, 1);
  canvas.clipToRect(makeRect(0.5, 0, 2, 1));
  canvas.fillRect(makeRect(0, 0, 4, 1), Color::blackColor());
  EXPECT_EQ(at(canvas.image(), 0, 0).a, 128);
  EXPECT_EQ(at(canvas.image(), 1, 0).a, 255);
  EXPECT_EQ(at(canvas.image(), 2, 0).a, 128);
  // A clip edge on the rectangle's own edge cuts nothing more.
  Canvas same({4, 1}, 1);
  same.clipToRect(makeRect(0.5, 0, 2, 1));
  same.fillRect(makeRect(0.5, 0, 3, 1), Color::blackColor());
  EXPECT_EQ(at(same.image(), 0, 0).a, 128);
  EXPECT_EQ(at(same.image(), 2, 0).a, 128);
  // Two halves side by side with a shared edge at half a pixel.
  Canvas halves({4, 1}, 1);
  halves.fillRect(makeRect(0, 0, 4, 1), Color::whiteColor());
  halves.fillRect(makeRect(0, 0, 1.5, 1), Color::blackColor());
  EXPECT_EQ(at(halves.image(), 1, 0), (Rgba{127, 127, 127, 255}));
}

int inkAlpha(const Image& image) {
  long sum = 0;
  for (std::size_t i = 3; i < image.rgba.size(); i += 4) sum += image.rgba[i];
  return static_cast<int>(sum / 255);
}

TEST(Canvas, RoundsCornersAndFillsEllipses) {
  // A 20-point square with 10-point corners at scale 2 is a circle of radius 20 pixels.
  Canvas rounded({20, 20}, 2);
  rounded.fillRect(makeRect(0, 0, 20, 20), Color::blackColor(), 10);
  Canvas ellipse({20, 20}, 2);
  ellipse.fillEllipse(makeRect(0, 0, 20, 20), Color::blackColor());
  for (const Image* image : {&rounded.image(), &ellipse.image()}) {
    EXPECT_EQ(at(*image, 0, 0).a, 0);
    EXPECT_EQ(at(*image, 39, 39).a, 0);
    EXPECT_EQ(at(*image, 20, 20).a, 255);
    EXPECT_GE(at(*image, 20, 0).a, 250);
    EXPECT_GE(at(*image, 0, 20).a, 250);
    // The edge is anti-aliased: the area is the circle's to within a small share.
    EXPECT_NEAR(inkAlpha(*image), M_PI * 400, M_PI * 400 * 0.01);
  }
  // Small corners leave the sides straight; a radius past half the side is held to it.
  Canvas small({20, 10}, 1);
  small.fillRect(makeRect(0, 0, 20, 10), Color::blackColor(), 2);
  EXPECT_LT(at(small.image(), 0, 0).a, 128);
  EXPECT_EQ(at(small.image(), 0, 5).a, 255);
  EXPECT_EQ(at(small.image(), 10, 0).a, 255);
  Canvas pill({20, 10}, 1);
  pill.fillRect(makeRect(0, 0, 20, 10), Color::blackColor(), 100);
  EXPECT_EQ(at(pill.image(), 10, 0).a, 255);
  EXPECT_EQ(at(pill.image(), 0, 0).a, 0);
  EXPECT_NEAR(inkAlpha(pill.image()), M_PI * 25 + 100, 3);
}

TEST(Canvas, StrokesInsideTheRectangle) {
  Canvas canvas({10, 10}, 2);
  canvas.strokeRect(makeRect(1, 1, 8, 8), Color::blueColor(), 1);
  // A band two pixels wide, from pixel 2 to 17.
  for (int y = 0; y < 20; ++y)
    for (int x = 0; x < 20; ++x) {
      bool outer = x >= 2 && x < 18 && y >= 2 && y < 18;
      bool inner = x >= 4 && x < 16 && y >= 4 && y < 16;
      EXPECT_EQ(at(canvas.image(), x, y), outer && !inner ? opaqueBlue : transparent) << x << "," << y;
    }
  // Rounded, the corners are open; a line too wide for the rectangle fills it.
  Canvas rounded({20, 20}, 1);
  rounded.strokeRect(makeRect(0, 0, 20, 20), Color::blackColor(), 2, 6);
  EXPECT_EQ(at(rounded.image(), 0, 0).a, 0);
  EXPECT_EQ(at(rounded.image(), 10, 0).a, 255);
  EXPECT_EQ(at(rounded.image(), 10, 10).a, 0);
  Canvas filled({4, 4}, 1);
  filled.strokeRect(makeRect(0, 0, 4, 4), Color::blackColor(), 3);
  EXPECT_EQ(at(filled.image(), 2, 2).a, 255);
}

TEST(Canvas, DrawsImagesScaledToTheRectangle) {
  Image source{2, 2, 1, {255, 0, 0, 255, /**/ 0, 255, 0, 255, /**/ 0, 0, 255, 255, /**/ 255, 255, 255, 0}};
  // One to one: the pixels as they are (the transparent one leaves what is below).
  Canvas same({4, 4}, 1);
  same.drawImage(source, makeRect(1, 1, 2, 2));
  EXPECT_EQ(at(same.image(), 1, 1), (Rgba{255, 0, 0, 255}));
  EXPECT_EQ(at(same.image(), 2, 1), (Rgba{0, 255, 0, 255}));
  EXPECT_EQ(at(same.image(), 1, 2), (Rgba{0, 0, 255, 255}));
  EXPECT_EQ(at(same.image(), 2, 2), transparent);
  EXPECT_EQ(at(same.image(), 0, 0), transparent);
  // Scaled up at scale 2: the corners keep their colour, the middle blends them.
  Canvas scaled({4, 4}, 2);
  scaled.drawImage(source, makeRect(0, 0, 4, 4));
  EXPECT_EQ(at(scaled.image(), 0, 0), (Rgba{255, 0, 0, 255}));
  EXPECT_EQ(at(scaled.image(), 7, 0), (Rgba{0, 255, 0, 255}));
  EXPECT_EQ(at(scaled.image(), 0, 7), (Rgba{0, 0, 255, 255}));
  Rgba top = at(scaled.image(), 4, 0);
  EXPECT_NEAR(top.r, 128, 40);
  EXPECT_NEAR(top.g, 128, 40);
  // Next to the transparent texel the colours stay those of the others (no dark fringe).
  Rgba nearClear = at(scaled.image(), 7, 4);
  EXPECT_EQ(nearClear.r + nearClear.g + nearClear.b, 255) << nearClear;
  // Clipped like everything else.
  Canvas clipped({4, 4}, 1);
  clipped.clipToRect(makeRect(0, 0, 2, 4));
  clipped.drawImage(source, makeRect(0, 0, 4, 4));
  EXPECT_EQ(at(clipped.image(), 3, 0), transparent);
  EXPECT_NE(at(clipped.image(), 1, 0), transparent);
  // An image whose pixels do not match its size is not drawn.
  Image broken{4, 4, 1, {1, 2, 3}};
  clipped.drawImage(broken, makeRect(0, 0, 4, 4));
}

TEST(Canvas, ClippedOutWithEmptyClipOrNoAlpha) {
  Canvas canvas({10, 10}, 2);
  EXPECT_FALSE(canvas.isClippedOut());
  canvas.save();
  canvas.clipToRect(makeRect(20, 20, 5, 5));
  EXPECT_TRUE(canvas.isClippedOut());
  canvas.restore();
  canvas.save();
  canvas.multiplyAlpha(0.5);
  EXPECT_FALSE(canvas.isClippedOut());
  canvas.multiplyAlpha(0);
  EXPECT_TRUE(canvas.isClippedOut());
  canvas.restore();
  EXPECT_FALSE(canvas.isClippedOut());
  Image taken = canvas.takeImage();
  EXPECT_EQ(taken.width, 20);
  EXPECT_EQ(taken.scale, 2);
}

}  // namespace
}  // namespace platform
