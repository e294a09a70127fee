#include <gtest/gtest.h>
#include <png.h>

#include "platform/ui/Canvas.h"

namespace platform {
namespace {

// A screen-like image: a background, a bar, text and a rounded button.
Image sampleScreen(Size points, double scale) {
  Canvas canvas(points, scale);
  canvas.fillRect(makeRect(0, 0, points.width, points.height), Color::colorWithWhite(0.95, 1));
  canvas.fillRect(makeRect(0, 0, points.width, 64), Color::systemBlueColor());
  canvas.fillRect(makeRect(20.25, 100.5, 200, 44), Color::redColor().withAlpha(0.6), 8);
  canvas.fillEllipse(makeRect(10, 10, 30, 30), Color::greenColor().withAlpha(0.3));
  canvas.drawText("Settings", makeRect(0, 20, points.width, 44), {17, Color::whiteColor(), TextAlignment::center});
  return canvas.takeImage();
}

std::uint32_t bigEndian(const std::vector<std::uint8_t>& b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) | b[at + 3];
}

TEST(Png, RoundTripKeepsEveryPixel) {
  Image image = sampleScreen({120, 160}, 2);
  // Translucent pixels too: the corner outside the background.
  image.rgba[3] = 7;
  std::optional<std::vector<std::uint8_t>> png = encodePng(image);
  ASSERT_TRUE(png);
  std::optional<Image> back = decodePng(*png);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->width, image.width);
  EXPECT_EQ(back->height, image.height);
  EXPECT_TRUE(back->rgba == image.rgba);
}

TEST(Png, ScreenOfThePhoneSizeHasItsPixelSizeInTheHeader) {
  Image image = sampleScreen({375, 667}, 2);
  std::optional<std::vector<std::uint8_t>> png = encodePng(image);
  ASSERT_TRUE(png);
  const std::vector<std::uint8_t>& b = *png;
  ASSERT_GT(b.size(), 33u);
  EXPECT_EQ(png_sig_cmp(b.data(), 0, 8), 0);
  EXPECT_EQ(bigEndian(b, 8), 13u);  // the IHDR chunk comes first
  EXPECT_EQ(std::string(b.begin() + 12, b.begin() + 16), "IHDR");
  EXPECT_EQ(bigEndian(b, 16), 750u);
  EXPECT_EQ(bigEndian(b, 20), 1334u);
  EXPECT_EQ(b[24], 8);  // bits per channel
  EXPECT_EQ(b[25], 6);  // RGBA
  EXPECT_EQ(b[28], 0);  // not interlaced
  EXPECT_EQ(std::string(b.end() - 8, b.end() - 4), "IEND");
  // A flat screen compresses well.
  EXPECT_LT(b.size(), image.rgba.size() / 20);
  EXPECT_FALSE(encodePng(Image{}));
  EXPECT_FALSE(encodePng(Image{2, 2, 1, {1, 2, 3}}));
}

// A PNG of another colour type, written with libpng's simplified interface.
std::vector<std::uint8_t> writeSimple(int width, int height, png_uint_32 format, const std::vector<std::uint8_t>& pixels,
                                      const std::vector<std::uint8_t>& colormap = {}) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = format;
  image.colormap_entries = static_cast<png_uint_32>(colormap.size() / 4);
  png_alloc_size_t size = 0;
  EXPECT_TRUE(png_image_write_get_memory_size(image, size, 0, pixels.data(), 0, colormap.empty() ? nullptr : colormap.data()));
  std::vector<std::uint8_t> out(size);
  EXPECT_TRUE(png_image_write_to_memory(&image, out.data(), &size, 0, pixels.data(), 0, colormap.empty() ? nullptr : colormap.data()));
  out.resize(size);
  return out;
}

struct Sink {
  std::vector<std::uint8_t> bytes;
  static void write(png_structp png, png_bytep data, png_size_t length) {
    auto* sink = static_cast<Sink*>(png_get_io_ptr(png));
    sink->bytes.insert(sink->bytes.end(), data, data + length);
  }
  static void flush(png_structp) {}
};

// An interlaced RGB PNG (which the simplified interface does not write) of 9 × 9 pixels.
std::vector<std::uint8_t> writeInterlaced(const std::vector<std::uint8_t>& rgb) {
  Sink sink;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(png, &sink, Sink::write, Sink::flush);
  png_set_IHDR(png, info, 9, 9, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_ADAM7, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  std::vector<png_bytep> rows(9);
  for (int y = 0; y < 9; ++y) rows[y] = const_cast<png_bytep>(rgb.data() + y * 27);
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return sink.bytes;
}

TEST(Png, DecodesInterlacedImages) {
  std::vector<std::uint8_t> rgb(9 * 9 * 3), rgba;
  for (std::size_t i = 0; i < rgb.size(); ++i) {
    rgb[i] = static_cast<std::uint8_t>(i * 7);
    rgba.push_back(rgb[i]);
    if (i % 3 == 2) rgba.push_back(255);
  }
  std::optional<Image> image = decodePng(writeInterlaced(rgb));
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width, 9);
  EXPECT_EQ(image->height, 9);
  EXPECT_EQ(image->rgba, rgba);
}

TEST(Png, DecodesEveryColourTypeToRgba) {
  struct Case {
    std::string what;
    std::vector<std::uint8_t> png;
    std::vector<std::uint8_t> rgba;  // the two pixels
  };
  auto be16 = [](std::initializer_list<int> values) {
    std::vector<std::uint8_t> out;
    for (int v : values) {
      std::uint16_t w = static_cast<std::uint16_t>(v);
      out.insert(out.end(), reinterpret_cast<std::uint8_t*>(&w), reinterpret_cast<std::uint8_t*>(&w) + 2);
    }
    return out;
  };
  const Case cases[] = {
      {"grey", writeSimple(2, 1, PNG_FORMAT_GRAY, {0, 200}), {0, 0, 0, 255, 200, 200, 200, 255}},
      {"grey and alpha", writeSimple(2, 1, PNG_FORMAT_GA, {10, 255, 250, 0}), {10, 10, 10, 255, 250, 250, 250, 0}},
      {"RGB", writeSimple(2, 1, PNG_FORMAT_RGB, {1, 2, 3, 4, 5, 6}), {1, 2, 3, 255, 4, 5, 6, 255}},
      // 16 bits a channel (linear values: black and full white stay black and white).
      {"16-bit RGBA", writeSimple(2, 1, PNG_FORMAT_LINEAR_RGB_ALPHA, be16({0, 0, 0, 65535, 65535, 65535, 65535, 65535})),
       {0, 0, 0, 255, 255, 255, 255, 255}},
      {"palette with transparency",
       writeSimple(2, 1, PNG_FORMAT_RGBA_COLORMAP, {1, 0}, {255, 0, 0, 255, 0, 0, 255, 0}),
       {0, 0, 255, 0, 255, 0, 0, 255}},
  };
  for (const Case& c : cases) {
    std::optional<Image> image = decodePng(c.png);
    ASSERT_TRUE(image) << c.what;
    EXPECT_EQ(image->width, 2) << c.what;
    EXPECT_EQ(image->height, 1) << c.what;
    // Colour under a transparent pixel is of no matter.
    std::vector<std::uint8_t> got = image->rgba;
    for (std::size_t i = 0; i + 3 < got.size(); i += 4)
      if (got[i + 3] == 0 && c.rgba[i + 3] == 0) std::copy(c.rgba.begin() + i, c.rgba.begin() + i + 3, got.begin() + i);
    EXPECT_EQ(got, c.rgba) << c.what;
  }
}

TEST(Png, RejectsJunkAndTruncatedData) {
  std::vector<std::uint8_t> good = *encodePng(sampleScreen({40, 30}, 2));
  ASSERT_TRUE(decodePng(good));
  auto cut = [&](std::size_t n) { return std::vector<std::uint8_t>(good.begin(), good.begin() + n); };
  auto flipped = [&](std::size_t at) {
    std::vector<std::uint8_t> b = good;
    b[at] ^= 0x40;
    return b;
  };
  std::vector<std::uint8_t> hugeHeader = good;
  hugeHeader[16] = 0x7F;  // a width libpng's limits refuse
  const std::pair<std::string, std::vector<std::uint8_t>> cases[] = {
      {"empty", {}},
      {"text", {'n', 'o', 't', ' ', 'a', ' ', 'p', 'n', 'g', '!'}},
      {"signature only", cut(8)},
      {"inside the header", cut(20)},
      {"header only", cut(33)},
      {"half", cut(good.size() / 2)},
      {"all but the end chunk", cut(good.size() - 12)},
      {"one byte short", cut(good.size() - 1)},
      {"header damaged", flipped(18)},
      {"pixels damaged", flipped(good.size() / 2)},
      {"width past the limit", hugeHeader},
  };
  for (const auto& [what, bytes] : cases) EXPECT_FALSE(decodePng(bytes)) << what;
}

}  // namespace
}  // namespace platform
