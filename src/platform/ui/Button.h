// Buttons: a control with a title per state, drawn over its background.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/ui/Control.h"

namespace platform {

class Button : public Control {
 public:
  static Class staticClass();  // "UIButton"
  static std::shared_ptr<Button> make(Rect frame = {});

  explicit Button(Class isa) : Control(isa) {}

  // Titles and title colours per state (ControlStateNormal, ControlStateSelected, ...). A state
  // without a title of its own shows the normal one; without a colour of its own, the normal
  // one, and without that the tint colour.
  void setTitle(std::string title, ControlState state);
  std::string titleForState(ControlState state) const;
  void setTitleColor(Color color, ControlState state);
  Color titleColorForState(ControlState state) const;
  // For the current state (Control::state(); selected wins over highlighted).
  std::string currentTitle() const { return titleForState(displayState()); }
  Color currentTitleColor() const { return titleColorForState(displayState()); }
  // Points; 15 unless set.
  double titleFontSize() const { return titleFontSize_; }
  void setTitleFontSize(double size);

  // The title's size, with a small margin.
  Size sizeThatFits(Size size) const override;
  // The current title centred in the bounds, in the current title colour (at half alpha when
  // the button is disabled).
  void draw(Canvas& canvas) override;

 private:
  ControlState displayState() const;
  std::map<ControlState, std::string> titles_;
  std::map<ControlState, Color> titleColors_;
  double titleFontSize_ = 15;
};

}  // namespace platform
