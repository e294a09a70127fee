// A stack of controllers under a navigation bar. The bar (44 points high, at the top of the
// controller's view) shows the top controller's navigation item: its title in the middle, its bar
// button items as buttons at the sides, tappable, in the bar's tint. The top controller's view
// fills the rest.
#pragma once

#include <memory>
#include <vector>

#include "platform/ui/ViewController.h"

namespace platform {

class NavigationController : public ViewController {
 public:
  static constexpr double kBarHeight = 44;

  static Class staticClass();  // "UINavigationController"
  static std::shared_ptr<NavigationController> make(const std::shared_ptr<ViewController>& root = nullptr);

  explicit NavigationController(Class isa) : ViewController(isa) {}

  // The stack, bottom to top: the child controllers.
  const std::vector<std::shared_ptr<ViewController>>& viewControllers() const { return childViewControllers(); }
  void setViewControllers(const std::vector<std::shared_ptr<ViewController>>& controllers, bool animated = false);
  // A controller already in a stack (this one or another) is refused (logged).
  void pushViewController(const std::shared_ptr<ViewController>& controller, bool animated);
  // Pops the top controller and answers it; nothing when only the root is left.
  std::shared_ptr<ViewController> popViewControllerAnimated(bool animated);
  // Pops down to the root; answers the popped controllers.
  std::vector<std::shared_ptr<ViewController>> popToRootViewControllerAnimated(bool animated);
  std::shared_ptr<ViewController> topViewController() const;
  // The controller presented over the navigation controller when there is one, else the top.
  std::shared_ptr<ViewController> visibleViewController() const;

  // The bar: its background (white unless set), the tint of its items and its title colour.
  const std::shared_ptr<View>& navigationBar();
  Color barTintColor() const { return barTintColor_; }
  void setBarTintColor(Color color);
  Color titleColor() const { return titleColor_; }
  void setTitleColor(Color color);
  double titleFontSize() const { return titleFontSize_; }
  void setTitleFontSize(double size);

  void loadView() override;

 protected:
  std::shared_ptr<ViewController> shownChild() const override { return topViewController(); }
  void layoutContainer() override;

 private:
  // Puts the top controller's view in place of `old`'s, with the appearance callbacks when on
  // screen.
  void show(const std::shared_ptr<ViewController>& old, bool animated);
  void rebuildBar();
  std::shared_ptr<View> bar_;
  Color barTintColor_ = Color::whiteColor();
  Color titleColor_ = Color::blackColor();
  double titleFontSize_ = 17;
};

}  // namespace platform
