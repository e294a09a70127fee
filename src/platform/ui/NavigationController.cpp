#include "platform/ui/NavigationController.h"

#include <algorithm>

#include "platform/system/Log.h"
#include "platform/ui/Button.h"
#include "platform/ui/Label.h"
#include "platform/ui/NavigationItem.h"
#include "platform/ui/Screen.h"

namespace platform {

namespace {

constexpr double kItemMargin = 8;

}  // namespace

Class NavigationController::staticClass() {
  static const Class cls = registerUIClass("UINavigationController", ViewController::staticClass());
  return cls;
}

std::shared_ptr<NavigationController> NavigationController::make(const std::shared_ptr<ViewController>& root) {
  auto navigation = makeObject<NavigationController>();
  if (root) navigation->setViewControllers({root});
  return navigation;
}

void NavigationController::setViewControllers(const std::vector<std::shared_ptr<ViewController>>& controllers,
                                              bool animated) {
  if (!requireMainThread("NavigationController setViewControllers")) return;
  const auto old = topViewController();
  for (const auto& child : std::vector(childViewControllers())) {
    if (std::find(controllers.begin(), controllers.end(), child) == controllers.end()) {
      child->removeFromParentViewController();
    }
  }
  for (const auto& controller : controllers) {
    if (!controller) continue;
    controller->removeFromParentViewController();
    addChildViewController(controller);
  }
  show(old, animated);
}

void NavigationController::pushViewController(const std::shared_ptr<ViewController>& controller, bool animated) {
  if (!requireMainThread("NavigationController pushViewController") || !controller) return;
  if (controller->parentViewController()) {
    logLine(format("NavigationController push refused: %s is in a stack already", controller->description().c_str()));
    return;
  }
  const auto old = topViewController();
  addChildViewController(controller);
  show(old, animated);
}

std::shared_ptr<ViewController> NavigationController::popViewControllerAnimated(bool animated) {
  if (!requireMainThread("NavigationController popViewControllerAnimated")) return nullptr;
  if (childViewControllers().size() < 2) return nullptr;
  auto old = topViewController();
  old->removeFromParentViewController();
  show(old, animated);
  return old;
}

std::vector<std::shared_ptr<ViewController>> NavigationController::popToRootViewControllerAnimated(bool animated) {
  if (!requireMainThread("NavigationController popToRootViewControllerAnimated")) return {};
  const auto& stack = childViewControllers();
  if (stack.size() < 2) return {};
  std::vector<std::shared_ptr<ViewController>> popped(stack.begin() + 1, stack.end());
  const auto old = topViewController();
  for (const auto& controller : popped) controller->removeFromParentViewController();
  show(old, animated);
  return popped;
}

std::shared_ptr<ViewController> NavigationController::topViewController() const {
  const auto& stack = childViewControllers();
  return stack.empty() ? nullptr : stack.back();
}

std::shared_ptr<ViewController> NavigationController::visibleViewController() const {
  if (auto presented = presentedViewController()) return presented;
  return topViewController();
}

const std::shared_ptr<View>& NavigationController::navigationBar() {
  if (!bar_) {
    bar_ = View::make({{0, 0}, {Screen::mainScreen()->bounds().size.width, kBarHeight}});
    bar_->setBackgroundColor(barTintColor_);
  }
  return bar_;
}

void NavigationController::setBarTintColor(Color color) {
  if (!requireMainThread("NavigationController setBarTintColor")) return;
  barTintColor_ = color;
  navigationBar()->setBackgroundColor(color);
}

void NavigationController::setTitleColor(Color color) {
  if (!requireMainThread("NavigationController setTitleColor")) return;
  titleColor_ = color;
  rebuildBar();
}

void NavigationController::setTitleFontSize(double size) {
  if (!requireMainThread("NavigationController setTitleFontSize") || !(size > 0)) return;
  titleFontSize_ = size;
  rebuildBar();
}

void NavigationController::loadView() {
  ViewController::loadView();
  const auto& view = this->view_;
  view->addSubview(navigationBar());
  if (auto top = topViewController()) view->insertSubviewAtIndex(top->view(), 0);
  rebuildBar();
}

void NavigationController::show(const std::shared_ptr<ViewController>& old, bool animated) {
  const auto top = topViewController();
  if (top) {
    const std::weak_ptr<NavigationController> weak = selfAs<NavigationController>();
    top->navigationItem()->onChange_ = [weak] {
      if (auto navigation = weak.lock()) navigation->rebuildBar();
    };
  }
  if (!isViewLoaded() || old == top) {
    rebuildBar();
    return;
  }
  if (top) top->view();  // loaded before it appears
  const bool visible = isViewOnScreen();
  if (visible) {
    if (old) old->beginAppearance(false, animated);
    if (top) top->beginAppearance(true, animated);
  }
  if (old && old->isViewLoaded() && old->view()->superview() == view_) old->view()->removeFromSuperview();
  if (top) view_->insertSubviewAtIndex(top->view(), 0);
  rebuildBar();
  view_->setNeedsLayout();
  if (visible) {
    view_->layoutIfNeeded();
    if (old) old->endAppearance(false, animated);
    if (top) top->endAppearance(true, animated);
  }
}

void NavigationController::rebuildBar() {
  const auto& bar = navigationBar();
  for (const auto& subview : std::vector(bar->subviews())) subview->removeFromSuperview();
  const auto top = topViewController();
  if (!top) return;
  const double width = bar->bounds().size.width;
  const auto& item = top->navigationItem();
  auto title = Label::make({{0, 0}, {width, kBarHeight}});
  title->setText(!item->title().empty() ? item->title() : top->title());
  title->setTextAlignment(TextAlignment::center);
  title->setFontSize(titleFontSize_);
  title->setTextColor(titleColor_);
  bar->addSubview(title);
  auto addItem = [&](const std::shared_ptr<BarButtonItem>& barItem, bool left) {
    if (!barItem) return;
    auto button = Button::make();
    button->setTitle(barItem->title(), ControlStateNormal);
    button->setTitleFontSize(17);
    if (barItem->tintColor()) button->setTitleColor(*barItem->tintColor(), ControlStateNormal);
    button->setEnabled(barItem->isEnabled());
    button->sizeToFit();
    const Size size{button->frame().size.width, kBarHeight};
    button->setFrame({{left ? kItemMargin : width - kItemMargin - size.width, 0}, size});
    button->addHandler([weak = std::weak_ptr<BarButtonItem>(barItem)](Control&) {
      if (auto live = weak.lock()) live->tap();
    }, ControlEventTouchUpInside);
    bar->addSubview(button);
  };
  addItem(item->leftBarButtonItem(), true);
  addItem(item->rightBarButtonItem(), false);
}

void NavigationController::layoutContainer() {
  const Rect b = view_->bounds();
  const auto& bar = navigationBar();
  const bool resized = bar->frame().size.width != b.size.width;
  bar->setFrame({{0, 0}, {b.size.width, kBarHeight}});
  view_->bringSubviewToFront(bar);
  if (resized) rebuildBar();
  if (auto top = topViewController(); top && top->isViewLoaded()) {
    top->view()->setFrame({{0, kBarHeight}, {b.size.width, std::max(0.0, b.size.height - kBarHeight)}});
  }
}

}  // namespace platform
