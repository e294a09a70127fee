#include "platform/ui/Canvas.h"

#include <cmath>

namespace platform {

Color Image::pixelAt(int x, int y) const {
  if (x < 0 || y < 0 || x >= width || y >= height) return {};
  const std::uint8_t* p = &rgba[(static_cast<std::size_t>(y) * width + x) * 4];
  return {p[0] / 255.0, p[1] / 255.0, p[2] / 255.0, p[3] / 255.0};
}

Canvas::Canvas(Size pointSize, double scale) : pointSize_(pointSize) {
  image_.scale = scale;
  image_.width = static_cast<int>(std::lround(pointSize.width * scale));
  image_.height = static_cast<int>(std::lround(pointSize.height * scale));
  image_.rgba.assign(static_cast<std::size_t>(image_.width) * image_.height * 4, 0);
  states_.push_back({0, 0, makeRect(0, 0, pointSize.width, pointSize.height), 1});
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
void Canvas::multiplyAlpha(double alpha) { states_.back().alpha *= alpha; }
bool Canvas::isClippedOut() const { return states_.back().clip.isEmpty() || !(states_.back().alpha > 0); }
void Canvas::fillRect(const Rect&, Color, double) {}
void Canvas::strokeRect(const Rect&, Color, double, double) {}
void Canvas::fillEllipse(const Rect&, Color) {}
void Canvas::drawText(std::string_view, const Rect&, const TextStyle&) {}
void Canvas::drawImage(const Image&, const Rect&) {}
const Image& Canvas::image() const { return image_; }
Image Canvas::takeImage() { return std::move(image_); }

Size measureText(std::string_view, double fontSize, double) { return {0, fontSize}; }
double lineHeight(double fontSize) { return fontSize * 1.2; }
std::optional<std::vector<std::uint8_t>> encodePng(const Image&) { return std::nullopt; }
std::optional<Image> decodePng(const std::vector<std::uint8_t>&) { return std::nullopt; }

}  // namespace platform
