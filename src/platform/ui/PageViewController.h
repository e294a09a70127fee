// Pages: the controllers currently shown (one, or two side by side for a spread), the child
// controllers. The pages' views share the controller's view, side by side.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "platform/ui/ViewController.h"

namespace platform {

enum class PageViewControllerNavigationDirection : int { forward = 0, reverse = 1 };

class PageViewController : public ViewController {
 public:
  static Class staticClass();  // "UIPageViewController"
  static std::shared_ptr<PageViewController> make();

  explicit PageViewController(Class isa) : ViewController(isa) {}

  // The current pages.
  const std::vector<std::shared_ptr<ViewController>>& viewControllers() const { return childViewControllers(); }
  void setViewControllers(const std::vector<std::shared_ptr<ViewController>>& pages,
                          PageViewControllerNavigationDirection direction, bool animated,
                          std::function<void(bool finished)> completion = {});

  void loadView() override;

 protected:
  std::shared_ptr<ViewController> shownChild() const override;
  void layoutContainer() override;
};

}  // namespace platform
