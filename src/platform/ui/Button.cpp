#include "platform/ui/Button.h"

#include <algorithm>

namespace platform {

namespace {
constexpr double kTitleMargin = 8;
}  // namespace

Class Button::staticClass() {
  static const Class cls = registerUIClass("UIButton", Control::staticClass());
  return cls;
}

std::shared_ptr<Button> Button::make(Rect frame) {
  auto button = makeObject<Button>();
  button->setFrame(frame);
  return button;
}

void Button::setTitle(std::string title, ControlState state) {
  if (!requireMainThread("Button setTitle")) return;
  titles_[state] = std::move(title);
}

std::string Button::titleForState(ControlState state) const {
  if (auto it = titles_.find(state); it != titles_.end()) return it->second;
  if (auto it = titles_.find(ControlStateNormal); it != titles_.end()) return it->second;
  return {};
}

void Button::setTitleColor(Color color, ControlState state) {
  if (!requireMainThread("Button setTitleColor")) return;
  titleColors_[state] = color;
}

Color Button::titleColorForState(ControlState state) const {
  if (auto it = titleColors_.find(state); it != titleColors_.end()) return it->second;
  if (auto it = titleColors_.find(ControlStateNormal); it != titleColors_.end()) return it->second;
  return tintColor();
}

void Button::setTitleFontSize(double size) {
  if (!requireMainThread("Button setTitleFontSize") || !(size > 0)) return;
  titleFontSize_ = size;
}

ControlState Button::displayState() const {
  if (isSelected()) return ControlStateSelected;
  if (isHighlighted()) return ControlStateHighlighted;
  if (!isEnabled()) return ControlStateDisabled;
  return ControlStateNormal;
}

Size Button::sizeThatFits(Size) const {
  const Size text = measureText(currentTitle(), titleFontSize_);
  return {text.width + 2 * kTitleMargin, std::max(text.height, lineHeight(titleFontSize_)) + kTitleMargin};
}

void Button::draw(Canvas& canvas) {
  const std::string title = currentTitle();
  if (title.empty()) return;
  TextStyle style;
  style.fontSize = titleFontSize_;
  Color color = currentTitleColor();
  if (!isEnabled()) color.alpha *= 0.5;
  style.color = color;
  style.alignment = TextAlignment::center;
  canvas.drawText(title, bounds(), style);
}

}  // namespace platform
