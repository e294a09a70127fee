// Gesture recognisers: attached to a view, they send their actions when their gesture is seen.
// The stand-in has no touch input: the long press is triggered by Window::simulateLongPress.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "platform/ui/UIObject.h"

namespace platform {

class View;

enum class GestureRecognizerState : int { possible = 0, began = 1, changed = 2, ended = 3, cancelled = 4, failed = 5 };

class GestureRecognizer : public UIObject {
 public:
  static Class staticClass();  // "UIGestureRecognizer"
  static std::shared_ptr<GestureRecognizer> make();

  explicit GestureRecognizer(Class isa) : UIObject(isa) {}

  // An action is a selector sent to the target with no argument, or with the recogniser when
  // the selector takes one (ends with ':'); the target is not kept alive. Handlers get the
  // recogniser.
  void addTarget(const Id& target, Selector action);
  void removeTarget(const Id& target, Selector action);
  void addHandler(std::function<void(GestureRecognizer&)> handler);

  bool isEnabled() const { return enabled_; }
  void setEnabled(bool enabled);
  GestureRecognizerState state() const { return state_; }
  std::shared_ptr<View> view() const { return view_.lock(); }

  // Sends every action once (targets in the order added, then handlers) with the recogniser in
  // that state, which it leaves for possible afterwards, its gesture over. Nothing when disabled.
  void fire(GestureRecognizerState state);

 private:
  friend class View;
  struct Target {
    std::weak_ptr<ObjcObject> target;
    Selector action;
  };
  std::vector<Target> targets_;
  std::vector<std::function<void(GestureRecognizer&)>> handlers_;
  std::weak_ptr<View> view_;
  bool enabled_ = true;
  GestureRecognizerState state_ = GestureRecognizerState::possible;
};

class LongPressGestureRecognizer : public GestureRecognizer {
 public:
  static Class staticClass();  // "UILongPressGestureRecognizer"
  static std::shared_ptr<LongPressGestureRecognizer> make();

  explicit LongPressGestureRecognizer(Class isa) : GestureRecognizer(isa) {}

  // 1 unless set; a value below 1 is ignored.
  int numberOfTouchesRequired() const { return numberOfTouchesRequired_; }
  void setNumberOfTouchesRequired(int touches);
  // Seconds; 0.5 unless set.
  double minimumPressDuration() const { return minimumPressDuration_; }
  void setMinimumPressDuration(double seconds);

 private:
  int numberOfTouchesRequired_ = 1;
  double minimumPressDuration_ = 0.5;
};

}  // namespace platform
