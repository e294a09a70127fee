#include "platform/ui/Control.h"

#include "platform/system/Log.h"

namespace platform {

Class Control::staticClass() {
  static const Class cls = registerUIClass("UIControl", View::staticClass());
  return cls;
}

std::shared_ptr<Control> Control::make(Rect frame) {
  auto control = makeObject<Control>();
  control->setFrame(frame);
  return control;
}

void Control::addTarget(const Id& target, Selector action, ControlEvents events) {
  if (!requireMainThread("Control addTarget") || !target || !action || events == 0) return;
  for (auto& entry : entries_) {
    if (!entry.handler && entry.action == action && entry.target.lock() == target) {
      entry.events |= events;
      return;
    }
  }
  entries_.push_back({events, target, action, nullptr, 0});
}

void Control::removeTarget(const Id& target, Selector action, ControlEvents events) {
  if (!requireMainThread("Control removeTarget")) return;
  for (auto& entry : entries_) {
    if (entry.handler || entry.target.lock() != target || (action && entry.action != action)) continue;
    entry.events &= ~events;
  }
  std::erase_if(entries_, [](const Entry& e) { return e.events == 0; });
}

std::uint64_t Control::addHandler(Handler handler, ControlEvents events) {
  if (!requireMainThread("Control addHandler") || !handler || events == 0) return 0;
  const std::uint64_t token = nextToken_++;
  entries_.push_back({events, {}, nullptr, std::move(handler), token});
  return token;
}

void Control::removeHandler(std::uint64_t token) {
  if (!requireMainThread("Control removeHandler")) return;
  std::erase_if(entries_, [&](const Entry& e) { return e.handler && e.token == token; });
}

void Control::sendActionsForControlEvents(ControlEvents events) {
  if (!requireMainThread("Control sendActionsForControlEvents")) return;
  const Id self = shared_from_this();
  const auto entries = entries_;  // an action may change the list
  for (const auto& entry : entries) {
    if ((entry.events & events) == 0) continue;
    if (entry.handler) {
      entry.handler(*this);
    } else if (Id target = entry.target.lock()) {
      ui_detail::sendAction(target, entry.action, self);
    }
  }
}

void Control::setEnabled(bool enabled) {
  if (!requireMainThread("Control setEnabled")) return;
  enabled_ = enabled;
}

void Control::setSelected(bool selected) {
  if (!requireMainThread("Control setSelected")) return;
  selected_ = selected;
}

void Control::setHighlighted(bool highlighted) {
  if (!requireMainThread("Control setHighlighted")) return;
  highlighted_ = highlighted;
}

ControlState Control::state() const {
  ControlState state = ControlStateNormal;
  if (highlighted_) state |= ControlStateHighlighted;
  if (!enabled_) state |= ControlStateDisabled;
  if (selected_) state |= ControlStateSelected;
  return state;
}

void Control::tap() {
  if (!requireMainThread("Control tap") || !enabled_) return;
  sendActionsForControlEvents(ControlEventTouchDown);
  sendActionsForControlEvents(ControlEventTouchUpInside);
}

std::string Control::description() const {
  std::string text = View::description();
  if (!enabled_) text.insert(text.size() - 1, "; enabled = NO");
  if (selected_) text.insert(text.size() - 1, "; selected = YES");
  return text;
}

}  // namespace platform
