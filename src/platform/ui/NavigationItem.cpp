#include "platform/ui/NavigationItem.h"

namespace platform {

Class BarButtonItem::staticClass() {
  static const Class cls = registerUIClass("UIBarButtonItem", nullptr);
  return cls;
}

std::shared_ptr<BarButtonItem> BarButtonItem::make(std::string title, BarButtonItemStyle style, const Id& target,
                                                   Selector action) {
  auto item = makeObject<BarButtonItem>();
  item->title_ = std::move(title);
  item->style_ = style;
  item->target_ = target;
  item->action_ = action;
  return item;
}

std::shared_ptr<BarButtonItem> BarButtonItem::make(std::string title, BarButtonItemStyle style,
                                                   std::function<void(BarButtonItem&)> handler) {
  auto item = makeObject<BarButtonItem>();
  item->title_ = std::move(title);
  item->style_ = style;
  item->handler_ = std::move(handler);
  return item;
}

void BarButtonItem::setTitle(std::string title) {
  if (!requireMainThread("BarButtonItem setTitle")) return;
  title_ = std::move(title);
}

void BarButtonItem::setTintColor(std::optional<Color> color) {
  if (!requireMainThread("BarButtonItem setTintColor")) return;
  tintColor_ = color;
}

void BarButtonItem::setEnabled(bool enabled) {
  if (!requireMainThread("BarButtonItem setEnabled")) return;
  enabled_ = enabled;
}

void BarButtonItem::tap() {
  if (!requireMainThread("BarButtonItem tap") || !enabled_) return;
  const Id self = shared_from_this();
  if (Id target = target_.lock()) ui_detail::sendAction(target, action_, self);
  if (handler_) {
    const auto handler = handler_;
    handler(*this);
  }
}

Class NavigationItem::staticClass() {
  static const Class cls = registerUIClass("UINavigationItem", nullptr);
  return cls;
}

std::shared_ptr<NavigationItem> NavigationItem::make() { return makeObject<NavigationItem>(); }

void NavigationItem::setTitle(std::string title) {
  if (!requireMainThread("NavigationItem setTitle")) return;
  title_ = std::move(title);
  changed();
}

void NavigationItem::setLeftBarButtonItem(std::shared_ptr<BarButtonItem> item) {
  if (!requireMainThread("NavigationItem setLeftBarButtonItem")) return;
  left_ = std::move(item);
  changed();
}

void NavigationItem::setRightBarButtonItem(std::shared_ptr<BarButtonItem> item) {
  if (!requireMainThread("NavigationItem setRightBarButtonItem")) return;
  right_ = std::move(item);
  changed();
}

void NavigationItem::changed() {
  if (onChange_) {
    const auto onChange = onChange_;
    onChange();
  }
}

}  // namespace platform
