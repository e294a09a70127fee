// A screenshot of a phone screen (375 × 667 points at scale 2: 750 × 1334 pixels) as the device
// service takes one: drawing an app-like screen into the canvas, then encoding it as PNG.
//   BM_ScreenDraw / BM_ScreenEncode / BM_Screenshot: the canvas drawn directly (a background, a
//     bar with a title, ten rows of labels with separators, buttons with rounded corners), the
//     encoding alone, and both: frames per second, and the encoder's share is encode / whole.
//   BM_ViewHierarchyScreenshot: the same screen as a window of views, labels and buttons, drawn
//     through the scene model on the main queue (which owns the scene) and encoded there, as the
//     device service does.
//   BM_EncodeSetting/<level>/<filter>/<strategy>/<photo>: the same image (photo 1: with a
//     picture over its lower half) through libpng at other zlib levels, row filters and
//     strategies, with the bytes they give; encodePng's setting is level 1, the "up" filter (32)
//     and the default strategy (1/32/0).
#include <benchmark/benchmark.h>
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <csetjmp>
#include <string>

#include "platform/dispatch/Queue.h"
#include "platform/ui/Button.h"
#include "platform/ui/Canvas.h"
#include "platform/ui/Label.h"
#include "platform/ui/Window.h"

using namespace platform;

namespace {

constexpr Size kScreen{375, 667};
constexpr double kScale = 2;
constexpr int kRows = 10;

const Color kBackground = Color::colorWithWhite(0.95, 1);
const Color kSeparator = Color::colorWithWhite(0.8, 1);

std::string rowText(int i) { return "Setting number " + std::to_string(i + 1) + ": a label of the list"; }

void drawScreen(Canvas& c) {
  c.fillRect(makeRect(0, 0, kScreen.width, kScreen.height), kBackground);
  c.fillRect(makeRect(0, 0, kScreen.width, 64), Color::systemBlueColor());
  c.drawText("Settings", makeRect(0, 20, kScreen.width, 44), {17, Color::whiteColor(), TextAlignment::center, 1});
  for (int i = 0; i < kRows; ++i) {
    double y = 80 + i * 44;
    c.fillRect(makeRect(0, y, kScreen.width, 44), Color::whiteColor());
    c.drawText(rowText(i), makeRect(16, y, kScreen.width - 32, 44), {17, Color::darkTextColor(), TextAlignment::left, 1});
    c.fillRect(makeRect(16, y + 43.5, kScreen.width - 16, 0.5), kSeparator);
  }
  const char* titles[] = {"Save", "Cancel", "Share"};
  for (int i = 0; i < 3; ++i) {
    Rect r = makeRect(16 + i * 118, 560, 107, 44);
    if (i == 1) {
      c.strokeRect(r, Color::systemBlueColor(), 1, 8);
      c.drawText(titles[i], r, {15, Color::systemBlueColor(), TextAlignment::center, 1});
    } else {
      c.fillRect(r, Color::systemBlueColor(), 8);
      c.drawText(titles[i], r, {15, Color::whiteColor(), TextAlignment::center, 1});
    }
  }
}

// withPhoto: a picture over the lower half (smooth shading with grain, as photos have), where
// flat colour gives way to detail that row filters help with.
Image drawnScreen(bool withPhoto = false) {
  Canvas canvas(kScreen, kScale);
  drawScreen(canvas);
  if (withPhoto) {
    Image photo{320, 240, 1, std::vector<std::uint8_t>(320 * 240 * 4)};
    std::uint32_t noise = 12345;
    for (int y = 0; y < photo.height; ++y)
      for (int x = 0; x < photo.width; ++x) {
        noise = noise * 1103515245 + 12345;
        int grain = static_cast<int>((noise >> 16) % 9) - 4;
        std::uint8_t* p = &photo.rgba[(static_cast<std::size_t>(y) * photo.width + x) * 4];
        p[0] = static_cast<std::uint8_t>(std::clamp(x * 255 / photo.width + grain, 0, 255));
        p[1] = static_cast<std::uint8_t>(std::clamp(y * 255 / photo.height + grain, 0, 255));
        p[2] = static_cast<std::uint8_t>(std::clamp(128 + (x - y) / 4 + grain, 0, 255));
        p[3] = 255;
      }
    canvas.drawImage(photo, makeRect(0, 333, kScreen.width, 334));
  }
  return canvas.takeImage();
}

void BM_ScreenDraw(benchmark::State& state) {
  for (auto _ : state) {
    Canvas canvas(kScreen, kScale);
    drawScreen(canvas);
    benchmark::DoNotOptimize(canvas.image().rgba.data());
  }
  state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ScreenDraw)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ScreenEncode(benchmark::State& state) {
  Image image = drawnScreen();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto png = encodePng(image);
    bytes = png ? png->size() : 0;
    benchmark::DoNotOptimize(png);
  }
  state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["png_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ScreenEncode)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Screenshot(benchmark::State& state) {
  for (auto _ : state) {
    Canvas canvas(kScreen, kScale);
    drawScreen(canvas);
    auto png = encodePng(canvas.image());
    benchmark::DoNotOptimize(png);
  }
  state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Screenshot)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same screen as views.
std::shared_ptr<Window> screenWindow() {
  auto window = Window::make(makeRect(0, 0, kScreen.width, kScreen.height));
  window->setBackgroundColor(kBackground);
  auto bar = View::make(makeRect(0, 0, kScreen.width, 64));
  bar->setBackgroundColor(Color::systemBlueColor());
  auto title = Label::make(makeRect(0, 20, kScreen.width, 44));
  title->setText("Settings");
  title->setTextColor(Color::whiteColor());
  title->setTextAlignment(TextAlignment::center);
  bar->addSubview(title);
  window->addSubview(bar);
  for (int i = 0; i < kRows; ++i) {
    auto row = View::make(makeRect(0, 80 + i * 44, kScreen.width, 44));
    row->setBackgroundColor(Color::whiteColor());
    auto label = Label::make(makeRect(16, 0, kScreen.width - 32, 44));
    label->setText(rowText(i));
    row->addSubview(label);
    auto separator = View::make(makeRect(16, 43.5, kScreen.width - 16, 0.5));
    separator->setBackgroundColor(kSeparator);
    row->addSubview(separator);
    window->addSubview(row);
  }
  const char* titles[] = {"Save", "Cancel", "Share"};
  for (int i = 0; i < 3; ++i) {
    auto button = Button::make(makeRect(16 + i * 118, 560, 107, 44));
    button->setTitle(titles[i], ControlStateNormal);
    button->setCornerRadius(8);
    if (i != 1) {
      button->setBackgroundColor(Color::systemBlueColor());
      button->setTitleColor(Color::whiteColor(), ControlStateNormal);
    }
    window->addSubview(button);
  }
  window->setHidden(false);
  return window;
}

void BM_ViewHierarchyScreenshot(benchmark::State& state) {
  std::shared_ptr<Window> window;
  Queue::main().sync([&] { window = screenWindow(); });
  std::size_t bytes = 0;
  for (auto _ : state) {
    Queue::main().sync([&] {
      Canvas canvas(kScreen, kScale);
      window->drawViewHierarchyInRect(canvas, window->frame());
      auto png = encodePng(canvas.image());
      bytes = png ? png->size() : 0;
    });
  }
  Queue::main().sync([&] { window.reset(); });
  if (bytes == 0) state.SkipWithError("no screenshot");
  state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ViewHierarchyScreenshot)->Unit(benchmark::kMillisecond)->UseRealTime();

// libpng at a chosen setting, into memory.
struct PngSink {
  std::vector<std::uint8_t> bytes;
  static void write(png_structp png, png_bytep data, png_size_t length) {
    auto* sink = static_cast<PngSink*>(png_get_io_ptr(png));
    sink->bytes.insert(sink->bytes.end(), data, data + length);
  }
  static void flush(png_structp) {}
};

std::size_t encodeWith(const Image& image, int level, int filter, int strategy, std::vector<png_bytep>& rows) {
  PngSink sink;
  sink.bytes.reserve(image.rgba.size() / 16);
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return 0;
  }
  png_set_write_fn(png, &sink, PngSink::write, PngSink::flush);
  png_set_IHDR(png, info, image.width, image.height, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(png, level);
  png_set_compression_strategy(png, strategy);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, filter);
  png_write_info(png, info);
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return sink.bytes.size();
}

void BM_EncodeSetting(benchmark::State& state) {
  Image image = drawnScreen(state.range(3) != 0);
  std::vector<png_bytep> rows(image.height);
  for (int y = 0; y < image.height; ++y) rows[y] = image.rgba.data() + static_cast<std::size_t>(y) * image.width * 4;
  std::size_t bytes = 0;
  for (auto _ : state) {
    bytes = encodeWith(image, static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), static_cast<int>(state.range(2)), rows);
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["png_bytes"] = static_cast<double>(bytes);
}
void encodeSettings(benchmark::internal::Benchmark* b) {
  b->ArgNames({"level", "filter", "strategy", "photo"});
  for (int photo : {0, 1}) {
    for (int filter : {PNG_FILTER_NONE, PNG_FILTER_SUB, PNG_FILTER_UP, PNG_FILTER_PAETH, PNG_ALL_FILTERS})
      b->Args({1, filter, Z_DEFAULT_STRATEGY, photo});
    b->Args({2, PNG_FILTER_NONE, Z_DEFAULT_STRATEGY, photo});
    b->Args({2, PNG_FILTER_UP, Z_DEFAULT_STRATEGY, photo});
    b->Args({6, PNG_FILTER_UP, Z_DEFAULT_STRATEGY, photo});
    b->Args({1, PNG_FILTER_UP, Z_RLE, photo});
  }
}
BENCHMARK(BM_EncodeSetting)->Apply(encodeSettings)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
