#include "platform/ui/Label.h"

#include <algorithm>

#include "platform/system/Log.h"

namespace platform {

Class Label::staticClass() {
  static const Class cls = registerUIClass("UILabel", View::staticClass());
  return cls;
}

std::shared_ptr<Label> Label::make(Rect frame) {
  auto label = makeObject<Label>();
  label->setFrame(frame);
  return label;
}

Label::Label(Class isa) : View(isa) { userInteractionEnabled_ = false; }

void Label::setText(std::string text) {
  if (!requireMainThread("Label setText")) return;
  text_ = std::move(text);
}

void Label::setFontSize(double size) {
  if (!requireMainThread("Label setFontSize") || !(size > 0)) return;
  fontSize_ = size;
}

void Label::setTextColor(Color color) {
  if (!requireMainThread("Label setTextColor")) return;
  textColor_ = color;
}

void Label::setTextAlignment(TextAlignment alignment) {
  if (!requireMainThread("Label setTextAlignment")) return;
  alignment_ = alignment;
}

void Label::setNumberOfLines(int lines) {
  if (!requireMainThread("Label setNumberOfLines") || lines < 0) return;
  numberOfLines_ = lines;
}

Size Label::sizeThatFits(Size size) const {
  if (text_.empty()) return {0, 0};
  if (numberOfLines_ == 1) return measureText(text_, fontSize_);
  Size measured = measureText(text_, fontSize_, size.width > 0 ? size.width : 0);
  if (numberOfLines_ > 1) measured.height = std::min(measured.height, numberOfLines_ * lineHeight(fontSize_));
  return measured;
}

void Label::draw(Canvas& canvas) {
  if (text_.empty()) return;
  TextStyle style;
  style.fontSize = fontSize_;
  style.color = textColor_;
  style.alignment = alignment_;
  style.numberOfLines = numberOfLines_;
  canvas.drawText(text_, bounds(), style);
}

std::string Label::description() const {
  std::string text = View::description();
  text.insert(text.size() - 1, "; text = '" + text_ + "'");
  return text;
}

}  // namespace platform
