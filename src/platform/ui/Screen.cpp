#include "platform/ui/Screen.h"

#include "platform/system/Log.h"

namespace platform {

Class Screen::staticClass() {
  static const Class cls = registerUIClass("UIScreen", nullptr);
  return cls;
}

const std::shared_ptr<Screen>& Screen::mainScreen() {
  static const auto* const screen = new std::shared_ptr<Screen>(makeObject<Screen>());
  return *screen;
}

Rect Screen::bounds() const {
  std::lock_guard lock(mutex_);
  return {{0, 0}, size_};
}

double Screen::scale() const {
  std::lock_guard lock(mutex_);
  return scale_;
}

void Screen::setSize(Size size) {
  if (!(size.width > 0) || !(size.height > 0)) {
    logLine(format("Screen size %g x %g ignored: both sides must be positive", size.width, size.height));
    return;
  }
  std::lock_guard lock(mutex_);
  size_ = size;
}

void Screen::setScale(double scale) {
  if (!(scale > 0)) {
    logLine(format("Screen scale %g ignored: it must be positive", scale));
    return;
  }
  std::lock_guard lock(mutex_);
  scale_ = scale;
}

void Screen::reset() {
  std::lock_guard lock(mutex_);
  size_ = kDefaultSize;
  scale_ = kDefaultScale;
}

std::string Screen::description() const {
  const Rect b = bounds();
  return format("<%s: %p; bounds = (0 0; %g %g); scale = %g>", className().c_str(), static_cast<const void*>(this),
                b.size.width, b.size.height, scale());
}

}  // namespace platform
