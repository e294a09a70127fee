#include "platform/ui/TabBarItem.h"

namespace platform {

Class TabBarItem::staticClass() {
  static const Class cls = registerUIClass("UITabBarItem", nullptr);
  return cls;
}

std::shared_ptr<TabBarItem> TabBarItem::make(std::string title) {
  auto item = makeObject<TabBarItem>();
  item->title_ = std::move(title);
  return item;
}

void TabBarItem::setTitle(std::string title) {
  if (!requireMainThread("TabBarItem setTitle")) return;
  title_ = std::move(title);
}

void TabBarItem::setTag(int tag) {
  if (!requireMainThread("TabBarItem setTag")) return;
  tag_ = tag;
}

}  // namespace platform
