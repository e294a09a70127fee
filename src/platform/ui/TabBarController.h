// Controllers side by side, one shown at a time, chosen in a tab bar (49 points high, at the
// bottom of the controller's view) that shows each controller's tab bar item title; tapping a tab
// selects it. The selected controller's view fills the rest.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "platform/ui/ViewController.h"

namespace platform {

class TabBarController : public ViewController {
 public:
  static constexpr double kBarHeight = 49;

  static Class staticClass();  // "UITabBarController"
  static std::shared_ptr<TabBarController> make();

  explicit TabBarController(Class isa) : ViewController(isa) {}

  // The tabs: the child controllers. Setting them selects the first.
  const std::vector<std::shared_ptr<ViewController>>& viewControllers() const { return childViewControllers(); }
  void setViewControllers(const std::vector<std::shared_ptr<ViewController>>& controllers, bool animated = false);
  // The selected tab; an index out of range is ignored (logged).
  std::size_t selectedIndex() const { return selectedIndex_; }
  void setSelectedIndex(std::size_t index);
  // Null with no tabs; setting a controller that is not a tab is ignored.
  std::shared_ptr<ViewController> selectedViewController() const;
  void setSelectedViewController(const std::shared_ptr<ViewController>& controller);

  const std::shared_ptr<View>& tabBar();
  void loadView() override;

 protected:
  std::shared_ptr<ViewController> shownChild() const override { return selectedViewController(); }
  void layoutContainer() override;

 private:
  void show(const std::shared_ptr<ViewController>& old);
  void rebuildBar();
  std::shared_ptr<View> bar_;
  std::size_t selectedIndex_ = 0;
};

}  // namespace platform
