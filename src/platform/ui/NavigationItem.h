// What a controller shows in the navigation bar while it is on top of a navigation stack: a title
// and bar button items on the left and right.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/ui/Color.h"
#include "platform/ui/UIObject.h"

namespace platform {

enum class BarButtonItemStyle : int { plain = 0, bordered = 1, done = 2 };

class BarButtonItem : public UIObject {
 public:
  static Class staticClass();  // "UIBarButtonItem"
  // A titled item whose tap sends `action` to `target` (no argument, or the item when the
  // selector takes one; the target is not kept alive).
  static std::shared_ptr<BarButtonItem> make(std::string title, BarButtonItemStyle style, const Id& target,
                                             Selector action);
  // The same with a C++ handler.
  static std::shared_ptr<BarButtonItem> make(std::string title, BarButtonItemStyle style,
                                             std::function<void(BarButtonItem&)> handler);

  explicit BarButtonItem(Class isa) : UIObject(isa) {}

  const std::string& title() const { return title_; }
  void setTitle(std::string title);
  BarButtonItemStyle style() const { return style_; }
  Id target() const { return target_.lock(); }
  Selector action() const { return action_; }
  // The item's own tint; none: the bar's.
  std::optional<Color> tintColor() const { return tintColor_; }
  void setTintColor(std::optional<Color> color);
  bool isEnabled() const { return enabled_; }
  void setEnabled(bool enabled);

  // Sends the action (what a tap on the item in the bar does); nothing when disabled.
  void tap();

 private:
  std::string title_;
  BarButtonItemStyle style_ = BarButtonItemStyle::plain;
  std::weak_ptr<ObjcObject> target_;
  Selector action_ = nullptr;
  std::function<void(BarButtonItem&)> handler_;
  std::optional<Color> tintColor_;
  bool enabled_ = true;
};

class NavigationItem : public UIObject {
 public:
  static Class staticClass();  // "UINavigationItem"
  static std::shared_ptr<NavigationItem> make();

  explicit NavigationItem(Class isa) : UIObject(isa) {}

  const std::string& title() const { return title_; }
  void setTitle(std::string title);
  const std::shared_ptr<BarButtonItem>& leftBarButtonItem() const { return left_; }
  void setLeftBarButtonItem(std::shared_ptr<BarButtonItem> item);
  const std::shared_ptr<BarButtonItem>& rightBarButtonItem() const { return right_; }
  void setRightBarButtonItem(std::shared_ptr<BarButtonItem> item);

 private:
  friend class NavigationController;
  // The navigation bar showing the item rebuilds its views when it changes.
  void changed();
  std::string title_;
  std::shared_ptr<BarButtonItem> left_, right_;
  std::function<void()> onChange_;
};

}  // namespace platform
