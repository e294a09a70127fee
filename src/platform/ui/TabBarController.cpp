#include "platform/ui/TabBarController.h"

#include <algorithm>

#include "platform/system/Log.h"
#include "platform/ui/Button.h"
#include "platform/ui/Screen.h"
#include "platform/ui/TabBarItem.h"

namespace platform {

Class TabBarController::staticClass() {
  static const Class cls = registerUIClass("UITabBarController", ViewController::staticClass());
  return cls;
}

std::shared_ptr<TabBarController> TabBarController::make() { return makeObject<TabBarController>(); }

void TabBarController::setViewControllers(const std::vector<std::shared_ptr<ViewController>>& controllers, bool) {
  if (!requireMainThread("TabBarController setViewControllers")) return;
  const auto old = selectedViewController();
  for (const auto& child : std::vector(childViewControllers())) child->removeFromParentViewController();
  for (const auto& controller : controllers) {
    if (controller) addChildViewController(controller);
  }
  selectedIndex_ = 0;
  show(old);
}

void TabBarController::setSelectedIndex(std::size_t index) {
  if (!requireMainThread("TabBarController setSelectedIndex")) return;
  if (index >= childViewControllers().size()) {
    logLine(format("TabBarController: tab %zu ignored, there are %zu", index, childViewControllers().size()));
    return;
  }
  const auto old = selectedViewController();
  selectedIndex_ = index;
  show(old);
}

std::shared_ptr<ViewController> TabBarController::selectedViewController() const {
  const auto& tabs = childViewControllers();
  return selectedIndex_ < tabs.size() ? tabs[selectedIndex_] : nullptr;
}

void TabBarController::setSelectedViewController(const std::shared_ptr<ViewController>& controller) {
  const auto& tabs = childViewControllers();
  const auto it = std::find(tabs.begin(), tabs.end(), controller);
  if (it != tabs.end()) setSelectedIndex(static_cast<std::size_t>(it - tabs.begin()));
}

const std::shared_ptr<View>& TabBarController::tabBar() {
  if (!bar_) {
    const Rect screen = Screen::mainScreen()->bounds();
    bar_ = View::make({{0, screen.size.height - kBarHeight}, {screen.size.width, kBarHeight}});
    bar_->setBackgroundColor(Color::colorWithWhite(0.97, 1));
  }
  return bar_;
}

void TabBarController::loadView() {
  ViewController::loadView();
  view_->addSubview(tabBar());
  if (auto selected = selectedViewController()) view_->insertSubviewAtIndex(selected->view(), 0);
  rebuildBar();
}

void TabBarController::show(const std::shared_ptr<ViewController>& old) {
  const auto selected = selectedViewController();
  if (!isViewLoaded()) return;
  rebuildBar();
  if (old == selected) return;
  if (selected) selected->view();  // loaded before it appears
  const bool visible = isViewOnScreen();
  if (visible) {
    if (old) old->beginAppearance(false, false);
    if (selected) selected->beginAppearance(true, false);
  }
  if (old && old->isViewLoaded() && old->view()->superview() == view_) old->view()->removeFromSuperview();
  if (selected) view_->insertSubviewAtIndex(selected->view(), 0);
  view_->setNeedsLayout();
  if (visible) {
    view_->layoutIfNeeded();
    if (old) old->endAppearance(false, false);
    if (selected) selected->endAppearance(true, false);
  }
}

void TabBarController::rebuildBar() {
  const auto& bar = tabBar();
  for (const auto& subview : std::vector(bar->subviews())) subview->removeFromSuperview();
  const auto& tabs = childViewControllers();
  if (tabs.empty()) return;
  const double width = bar->bounds().size.width / static_cast<double>(tabs.size());
  for (std::size_t i = 0; i < tabs.size(); ++i) {
    auto button = Button::make({{width * static_cast<double>(i), 0}, {width, kBarHeight}});
    button->setTitle(tabs[i]->tabBarItem()->title(), ControlStateNormal);
    button->setTitleFontSize(10);
    button->setTitleColor(Color::grayColor(), ControlStateNormal);
    button->setTitleColor(bar->tintColor(), ControlStateSelected);
    button->setSelected(i == selectedIndex_);
    button->addHandler([weak = std::weak_ptr<TabBarController>(selfAs<TabBarController>()), i](Control&) {
      if (auto tabsController = weak.lock()) tabsController->setSelectedIndex(i);
    }, ControlEventTouchUpInside);
    bar->addSubview(button);
  }
}

void TabBarController::layoutContainer() {
  const Rect b = view_->bounds();
  const auto& bar = tabBar();
  bar->setFrame({{0, std::max(0.0, b.size.height - kBarHeight)}, {b.size.width, kBarHeight}});
  view_->bringSubviewToFront(bar);
  // The titles follow the tabs' items as they are now.
  rebuildBar();
  if (auto selected = selectedViewController(); selected && selected->isViewLoaded()) {
    selected->view()->setFrame({{0, 0}, {b.size.width, std::max(0.0, b.size.height - kBarHeight)}});
  }
}

}  // namespace platform
