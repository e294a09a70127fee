// PNG through libpng. libpng reports errors by longjmp back to the setjmp of the function that
// started it; the functions here keep every object with a destructor outside the span that a
// longjmp may cross (the callbacks never throw and never jump from inside a C++ handler).
#include <png.h>

#include <csetjmp>
#include <cstring>
#include <memory>

#include "platform/ui/Canvas.h"

namespace platform {

namespace {

// What the encoder trades (bench/screenshot.cpp, BM_EncodeSetting): zlib level 1 with the "up"
// filter. On a screen of flat colour and text no filter is a fifth faster; as soon as a picture
// shows, "up" is a third faster than none and the PNG 40 % smaller. Level 2 gains a few per cent
// of size for a fifth more time, level 6 takes twice to six times as long, Paeth and the
// adaptive choice of filters take 1.5 to 3 times as long for no smaller a result, and the RLE
// strategy is no faster.
constexpr int pngCompressionLevel = 1;
constexpr int pngFilter = PNG_FILTER_UP;

// Decoded images are bounded: at most this many pixels a side and in all.
constexpr png_uint_32 maxDecodeSide = Canvas::maxPixels;
constexpr std::size_t maxDecodePixels = std::size_t{1} << 25;

void ignoreWarning(png_structp, png_const_charp) {}
[[noreturn]] void raiseError(png_structp png, png_const_charp) { png_longjmp(png, 1); }

struct Output {
  std::vector<std::uint8_t>* bytes;
  bool failed = false;
};

void writeBytes(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<Output*>(png_get_io_ptr(png));
  try {
    out->bytes->insert(out->bytes->end(), data, data + length);
  } catch (...) {
    out->failed = true;
  }
  if (out->failed) png_error(png, "out of memory");
}

void flushNothing(png_structp) {}

struct Input {
  const std::uint8_t* data;
  std::size_t size, at = 0;
};

void readBytes(png_structp png, png_bytep data, png_size_t length) {
  auto* in = static_cast<Input*>(png_get_io_ptr(png));
  if (length > in->size - in->at) png_error(png, "truncated");
  std::memcpy(data, in->data + in->at, length);
  in->at += length;
}

// The structures of one encode or decode, destroyed however it ends.
struct WriteStructs {
  png_structp png = nullptr;
  png_infop info = nullptr;
  ~WriteStructs() { png_destroy_write_struct(&png, info ? &info : nullptr); }
};
struct ReadStructs {
  png_structp png = nullptr;
  png_infop info = nullptr;
  ~ReadStructs() { png_destroy_read_struct(&png, info ? &info : nullptr, nullptr); }
};

// The parts that libpng may jump out of: only plain data and pointers live here.
bool encodeInto(WriteStructs& s, const Image& image, Output& out, std::vector<png_bytep>& rows) {
  if (setjmp(png_jmpbuf(s.png))) return false;
  png_set_write_fn(s.png, &out, writeBytes, flushNothing);
  png_set_IHDR(s.png, s.info, static_cast<png_uint_32>(image.width), static_cast<png_uint_32>(image.height), 8,
               PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(s.png, pngCompressionLevel);
  png_set_filter(s.png, PNG_FILTER_TYPE_BASE, pngFilter);
  png_write_info(s.png, s.info);
  png_write_image(s.png, rows.data());
  png_write_end(s.png, nullptr);
  return true;
}

bool readHeader(ReadStructs& s, Input& in, png_uint_32& width, png_uint_32& height) {
  if (setjmp(png_jmpbuf(s.png))) return false;
  png_set_read_fn(s.png, &in, readBytes);
  png_set_user_limits(s.png, maxDecodeSide, maxDecodeSide);
  png_read_info(s.png, s.info);
  width = png_get_image_width(s.png, s.info);
  height = png_get_image_height(s.png, s.info);
  // Every colour type to 8-bit RGBA: palettes and low bit depths expanded, transparency chunks
  // made alpha, grey made colour, 16 bits cut to 8, opaque alpha added where there is none.
  int colorType = png_get_color_type(s.png, s.info);
  bool hasTransparency = png_get_valid(s.png, s.info, PNG_INFO_tRNS) != 0;
  png_set_expand(s.png);
  png_set_strip_16(s.png);
  if (!(colorType & PNG_COLOR_MASK_COLOR)) png_set_gray_to_rgb(s.png);
  if (!(colorType & PNG_COLOR_MASK_ALPHA) && !hasTransparency) png_set_add_alpha(s.png, 0xFF, PNG_FILLER_AFTER);
  png_set_interlace_handling(s.png);
  png_read_update_info(s.png, s.info);
  return png_get_rowbytes(s.png, s.info) == static_cast<std::size_t>(width) * 4;
}

bool readPixels(ReadStructs& s, std::vector<png_bytep>& rows) {
  if (setjmp(png_jmpbuf(s.png))) return false;
  png_read_image(s.png, rows.data());
  png_read_end(s.png, nullptr);
  return true;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> encodePng(const Image& image) {
  if (image.isEmpty() || image.rgba.size() != static_cast<std::size_t>(image.width) * image.height * 4) return std::nullopt;
  WriteStructs s;
  s.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, raiseError, ignoreWarning);
  if (!s.png) return std::nullopt;
  s.info = png_create_info_struct(s.png);
  if (!s.info) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  // Flat screens compress to a small share of their raw size.
  bytes.reserve(image.rgba.size() / 16);
  Output out{&bytes};
  std::vector<png_bytep> rows(static_cast<std::size_t>(image.height));
  for (int y = 0; y < image.height; ++y)
    rows[y] = const_cast<png_bytep>(image.rgba.data() + static_cast<std::size_t>(y) * image.width * 4);
  if (!encodeInto(s, image, out, rows)) return std::nullopt;
  return bytes;
}

std::optional<Image> decodePng(const std::vector<std::uint8_t>& png) {
  if (png.size() < 8 || png_sig_cmp(png.data(), 0, 8) != 0) return std::nullopt;
  ReadStructs s;
  s.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, raiseError, ignoreWarning);
  if (!s.png) return std::nullopt;
  s.info = png_create_info_struct(s.png);
  if (!s.info) return std::nullopt;
  Input in{png.data(), png.size()};
  png_uint_32 width = 0, height = 0;
  if (!readHeader(s, in, width, height)) return std::nullopt;
  if (width == 0 || height == 0 || static_cast<std::size_t>(width) * height > maxDecodePixels) return std::nullopt;
  Image image;
  image.width = static_cast<int>(width);
  image.height = static_cast<int>(height);
  image.rgba.resize(static_cast<std::size_t>(width) * height * 4);
  std::vector<png_bytep> rows(height);
  for (png_uint_32 y = 0; y < height; ++y) rows[y] = image.rgba.data() + static_cast<std::size_t>(y) * width * 4;
  if (!readPixels(s, rows)) return std::nullopt;
  return image;
}

}  // namespace platform
