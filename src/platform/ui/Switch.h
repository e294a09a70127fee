// The on/off switch: made 51 × 31 points, its track and knob drawn at that size at the left of its
// bounds, centred vertically, whatever frame it is given later; a tap toggles it and sends its
// value-changed actions.
#pragma once

#include <memory>

#include "platform/ui/Control.h"

namespace platform {

class Switch : public Control {
 public:
  static constexpr Size kSize{51, 31};

  static Class staticClass();  // "UISwitch"
  // Off, at that origin.
  static std::shared_ptr<Switch> make(Point origin = {});

  explicit Switch(Class isa);

  bool isOn() const { return on_; }
  // Sets the value without sending actions.
  void setOn(bool on, bool animated = false);
  // The track's colour when on; green unless set.
  Color onTintColor() const { return onTintColor_; }
  void setOnTintColor(Color color);

  // Toggles and sends ControlEventValueChanged (when enabled).
  void tap() override;
  Size sizeThatFits(Size size) const override;
  void draw(Canvas& canvas) override;

 private:
  bool on_ = false;
  Color onTintColor_ = Color::colorWithRed(52.0 / 255, 199.0 / 255, 89.0 / 255, 1);
};

}  // namespace platform
