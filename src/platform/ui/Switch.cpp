#include "platform/ui/Switch.h"

namespace platform {

Class Switch::staticClass() {
  static const Class cls = registerUIClass("UISwitch", Control::staticClass());
  return cls;
}

std::shared_ptr<Switch> Switch::make(Point origin) {
  auto control = makeObject<Switch>();
  control->setFrame({origin, kSize});
  return control;
}

Switch::Switch(Class isa) : Control(isa) {}

void Switch::setOn(bool on, bool) {
  if (!requireMainThread("Switch setOn")) return;
  on_ = on;
}

void Switch::setOnTintColor(Color color) {
  if (!requireMainThread("Switch setOnTintColor")) return;
  onTintColor_ = color;
}

void Switch::tap() {
  if (!requireMainThread("Switch tap") || !isEnabled()) return;
  on_ = !on_;
  sendActionsForControlEvents(ControlEventValueChanged);
}

Size Switch::sizeThatFits(Size) const { return kSize; }

void Switch::draw(Canvas& canvas) {
  // The track and the knob keep the switch's own size at the left of the bounds, centred
  // vertically.
  const Rect b = bounds();
  const Rect track{{b.minX(), b.midY() - kSize.height / 2}, kSize};
  const double radius = kSize.height / 2;
  if (on_) {
    canvas.fillRect(track, isEnabled() ? onTintColor_ : onTintColor_.withAlpha(0.5), radius);
  } else {
    canvas.fillRect(track, Color::colorWithWhite(0.92, 1), radius);
  }
  const double inset = 2;
  const double knob = kSize.height - 2 * inset;
  const double x = on_ ? track.maxX() - inset - knob : track.minX() + inset;
  const Rect knobRect{{x, track.minY() + inset}, {knob, knob}};
  canvas.fillEllipse({{knobRect.minX(), knobRect.minY() + 0.5}, knobRect.size}, Color::colorWithWhite(0, 0.15));
  canvas.fillEllipse(knobRect, Color::whiteColor());
}

}  // namespace platform
