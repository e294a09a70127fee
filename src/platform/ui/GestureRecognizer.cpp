#include "platform/ui/GestureRecognizer.h"

#include <algorithm>

#include "platform/ui/View.h"

namespace platform {

Class GestureRecognizer::staticClass() {
  static const Class cls = registerUIClass("UIGestureRecognizer", nullptr);
  return cls;
}

std::shared_ptr<GestureRecognizer> GestureRecognizer::make() { return makeObject<GestureRecognizer>(); }

void GestureRecognizer::addTarget(const Id& target, Selector action) {
  if (!requireMainThread("GestureRecognizer addTarget") || !target || !action) return;
  for (const auto& t : targets_) {
    if (t.target.lock() == target && t.action == action) return;
  }
  targets_.push_back({target, action});
}

void GestureRecognizer::removeTarget(const Id& target, Selector action) {
  if (!requireMainThread("GestureRecognizer removeTarget")) return;
  std::erase_if(targets_, [&](const Target& t) {
    const Id live = t.target.lock();
    return (!target || live == target) && (!action || t.action == action);
  });
}

void GestureRecognizer::addHandler(std::function<void(GestureRecognizer&)> handler) {
  if (!requireMainThread("GestureRecognizer addHandler") || !handler) return;
  handlers_.push_back(std::move(handler));
}

void GestureRecognizer::setEnabled(bool enabled) {
  if (!requireMainThread("GestureRecognizer setEnabled")) return;
  enabled_ = enabled;
}

void GestureRecognizer::fire(GestureRecognizerState state) {
  if (!requireMainThread("GestureRecognizer fire") || !enabled_) return;
  const Id self = shared_from_this();
  state_ = state;
  const auto targets = targets_;  // an action may add or remove targets
  for (const auto& t : targets) {
    if (Id target = t.target.lock()) ui_detail::sendAction(target, t.action, self);
  }
  const auto handlers = handlers_;
  for (const auto& handler : handlers) handler(*this);
  state_ = GestureRecognizerState::possible;
}

Class LongPressGestureRecognizer::staticClass() {
  static const Class cls = registerUIClass("UILongPressGestureRecognizer", GestureRecognizer::staticClass());
  return cls;
}

std::shared_ptr<LongPressGestureRecognizer> LongPressGestureRecognizer::make() {
  return makeObject<LongPressGestureRecognizer>();
}

void LongPressGestureRecognizer::setNumberOfTouchesRequired(int touches) {
  if (!requireMainThread("LongPressGestureRecognizer setNumberOfTouchesRequired") || touches < 1) return;
  numberOfTouchesRequired_ = touches;
}

void LongPressGestureRecognizer::setMinimumPressDuration(double seconds) {
  if (!requireMainThread("LongPressGestureRecognizer setMinimumPressDuration") || !(seconds >= 0)) return;
  minimumPressDuration_ = seconds;
}

}  // namespace platform
