#include "platform/ui/PageViewController.h"

namespace platform {

Class PageViewController::staticClass() {
  static const Class cls = registerUIClass("UIPageViewController", ViewController::staticClass());
  return cls;
}

std::shared_ptr<PageViewController> PageViewController::make() { return makeObject<PageViewController>(); }

void PageViewController::setViewControllers(const std::vector<std::shared_ptr<ViewController>>& pages,
                                            PageViewControllerNavigationDirection, bool,
                                            std::function<void(bool finished)> completion) {
  if (!requireMainThread("PageViewController setViewControllers")) return;
  for (const auto& child : std::vector(childViewControllers())) {
    if (child->isViewLoaded() && view_ && child->view()->superview() == view_) child->view()->removeFromSuperview();
    child->removeFromParentViewController();
  }
  for (const auto& page : pages) {
    if (!page) continue;
    addChildViewController(page);
    if (view_) view_->addSubview(page->view());
  }
  if (view_) view_->setNeedsLayout();
  if (completion) completion(true);
}

void PageViewController::loadView() {
  ViewController::loadView();
  for (const auto& page : childViewControllers()) view_->addSubview(page->view());
}

std::shared_ptr<ViewController> PageViewController::shownChild() const {
  const auto& pages = childViewControllers();
  return pages.empty() ? nullptr : pages.front();
}

void PageViewController::layoutContainer() {
  const auto& pages = childViewControllers();
  if (pages.empty()) return;
  const Rect b = view_->bounds();
  const double width = b.size.width / static_cast<double>(pages.size());
  for (std::size_t i = 0; i < pages.size(); ++i) {
    pages[i]->view()->setFrame({{width * static_cast<double>(i), 0}, {width, b.size.height}});
  }
}

}  // namespace platform
