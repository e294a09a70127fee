// What a controller shows in a tab bar: its title.
#pragma once

#include <memory>
#include <string>

#include "platform/ui/UIObject.h"

namespace platform {

class TabBarItem : public UIObject {
 public:
  static Class staticClass();  // "UITabBarItem"
  static std::shared_ptr<TabBarItem> make(std::string title = {});

  explicit TabBarItem(Class isa) : UIObject(isa) {}

  const std::string& title() const { return title_; }
  void setTitle(std::string title);
  int tag() const { return tag_; }
  void setTag(int tag);

 private:
  std::string title_;
  int tag_ = 0;
};

}  // namespace platform
