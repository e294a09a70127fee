#include "platform/ui/ViewController.h"

#include <algorithm>

#include "platform/system/Log.h"
#include "platform/ui/NavigationController.h"
#include "platform/ui/NavigationItem.h"
#include "platform/ui/Screen.h"
#include "platform/ui/TabBarController.h"
#include "platform/ui/TabBarItem.h"
#include "platform/ui/Window.h"

namespace platform {

Class ViewController::staticClass() {
  static const Class cls = registerUIClass("UIViewController", ui_detail::responderClass());
  return cls;
}

std::shared_ptr<ViewController> ViewController::make() { return makeObject<ViewController>(); }

ViewController::~ViewController() = default;

std::shared_ptr<View> ViewController::view() {
  if (!requireMainThread("ViewController view")) return nullptr;
  if (!view_ && !loadingView_) {
    loadingView_ = true;
    loadView();
    if (!view_) ViewController::loadView();
    loadingView_ = false;
    viewDidLoad();
  }
  return view_;
}

void ViewController::setView(const std::shared_ptr<View>& view) {
  if (!requireMainThread("ViewController setView")) return;
  if (view_) view_->viewController_.reset();
  view_ = view;
  if (view_) view_->viewController_ = selfAs<ViewController>();
}

void ViewController::loadView() {
  auto view = View::make(Screen::mainScreen()->bounds());
  view->setBackgroundColor(Color::whiteColor());
  setView(view);
}

void ViewController::setTitle(std::string title) {
  if (!requireMainThread("ViewController setTitle")) return;
  title_ = std::move(title);
  navigationItem()->setTitle(title_);
  tabBarItem()->setTitle(title_);
}

const std::shared_ptr<NavigationItem>& ViewController::navigationItem() {
  static const std::shared_ptr<NavigationItem> none;
  if (!requireMainThread("ViewController navigationItem")) return none;
  if (!navigationItem_) navigationItem_ = NavigationItem::make();
  return navigationItem_;
}

const std::shared_ptr<TabBarItem>& ViewController::tabBarItem() {
  static const std::shared_ptr<TabBarItem> none;
  if (!requireMainThread("ViewController tabBarItem")) return none;
  if (!tabBarItem_) tabBarItem_ = TabBarItem::make(title_);
  return tabBarItem_;
}

void ViewController::setTabBarItem(std::shared_ptr<TabBarItem> item) {
  if (!requireMainThread("ViewController setTabBarItem")) return;
  tabBarItem_ = std::move(item);
}

// MARK: containment

void ViewController::addChildViewController(const std::shared_ptr<ViewController>& child) {
  if (!requireMainThread("ViewController addChildViewController") || !child) return;
  for (auto c = selfAs<ViewController>(); c; c = c->parent_.lock()) {
    if (c == child) {
      logLine(format("ViewController addChildViewController refused: %s would contain itself",
                     child->description().c_str()));
      return;
    }
  }
  if (child->parent_.lock().get() == this) return;
  child->removeFromParentViewController();
  children_.push_back(child);
  child->parent_ = selfAs<ViewController>();
}

void ViewController::removeFromParentViewController() {
  if (!requireMainThread("ViewController removeFromParentViewController")) return;
  auto parent = parent_.lock();
  if (!parent) return;
  const auto keep = selfAs<ViewController>();
  std::erase(parent->children_, keep);
  parent_.reset();
}

std::shared_ptr<NavigationController> ViewController::navigationController() const {
  for (auto c = parent_.lock(); c; c = c->parent_.lock()) {
    if (auto navigation = std::dynamic_pointer_cast<NavigationController>(c)) return navigation;
  }
  return nullptr;
}

std::shared_ptr<TabBarController> ViewController::tabBarController() const {
  for (auto c = parent_.lock(); c; c = c->parent_.lock()) {
    if (auto tabs = std::dynamic_pointer_cast<TabBarController>(c)) return tabs;
  }
  return nullptr;
}

// MARK: presentation

std::shared_ptr<ViewController> ViewController::presenterFor() {
  auto top = selfAs<ViewController>();
  while (auto parent = top->parent_.lock()) top = parent;
  return top;
}

bool ViewController::presentViewController(const std::shared_ptr<ViewController>& controller, bool animated,
                                           std::function<void()> completion) {
  if (!requireMainThread("ViewController presentViewController")) return false;
  if (!controller) return false;
  if (controller->presenting_.lock() || controller->parent_.lock()) {
    logLine(format("ViewController present refused: %s is already presented or a child", controller->description().c_str()));
    return false;
  }
  const auto presenter = presenterFor();
  if (presenter->presented_) {
    logLine(format("ViewController present refused: %s already presents %s", presenter->description().c_str(),
                   presenter->presented_->description().c_str()));
    return false;
  }
  if (controller == presenter) return false;
  presenter->presented_ = controller;
  controller->presenting_ = presenter;
  if (!controller->showPresented(*presenter)) {
    presenter->presented_.reset();
    controller->presenting_.reset();
    logLine(format("ViewController present refused: %s is in no window", presenter->description().c_str()));
    return false;
  }
  (void)animated;
  if (completion) completion();
  return true;
}

bool ViewController::showPresented(ViewController& presenter) {
  const auto presenterView = presenter.view();
  const auto window = presenterView ? presenterView->window() : nullptr;
  if (!window) return false;
  const auto view = this->view();
  const bool visible = !window->isHidden();
  if (visible) {
    // A controller covers its presenter, which hears that it goes.
    presenter.beginAppearance(false, true);
    beginAppearance(true, true);
  }
  view->setFrame(window->bounds());
  window->addSubview(view);
  window->layoutIfNeeded();
  if (visible) {
    endAppearance(true, true);
    presenter.endAppearance(false, true);
  }
  return true;
}

bool ViewController::isViewOnScreen() const {
  const auto window = view_ ? view_->window() : nullptr;
  return window && !window->isHidden();
}

void ViewController::hidePresented() {
  const bool visible = isViewOnScreen();
  if (visible) beginAppearance(false, true);
  if (view_) view_->removeFromSuperview();
  if (visible) endAppearance(false, true);
}

void ViewController::dismissViewControllerAnimated(bool animated, std::function<void()> completion) {
  if (!requireMainThread("ViewController dismissViewControllerAnimated")) return;
  (void)animated;
  std::shared_ptr<ViewController> presenter;
  for (auto c = selfAs<ViewController>(); c && !presenter; c = c->parent_.lock()) {
    if (c->presented_) presenter = c;
  }
  if (!presenter) presenter = presenterFor()->presenting_.lock();
  if (!presenter) return;
  // What the dismissed controller presents goes with it, the topmost first.
  std::vector<std::shared_ptr<ViewController>> chain;
  for (auto c = presenter->presented_; c; c = c->presented_) chain.push_back(c);
  const bool uncovers = chain.front()->coversPresenter();
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    const auto controller = *it;
    const auto from = controller->presenting_.lock();
    controller->hidePresented();
    if (from) from->presented_.reset();
    controller->presenting_.reset();
  }
  if (uncovers && presenter->isViewOnScreen()) {
    presenter->beginAppearance(true, true);
    presenter->endAppearance(true, true);
  }
  if (completion) completion();
}

std::shared_ptr<ViewController> ViewController::presentedViewController() const {
  for (auto c = selfAs<ViewController>(); c; c = c->parent_.lock()) {
    if (c->presented_) return c->presented_;
  }
  return nullptr;
}

std::shared_ptr<ViewController> ViewController::presentingViewController() const {
  for (auto c = selfAs<ViewController>(); c; c = c->parent_.lock()) {
    if (auto presenting = c->presenting_.lock()) return presenting;
  }
  return nullptr;
}

void ViewController::beginAppearance(bool appearing, bool animated) {
  if (appearing) {
    viewWillAppear(animated);
  } else {
    viewWillDisappear(animated);
  }
  if (auto child = shownChild()) child->beginAppearance(appearing, animated);
}

void ViewController::endAppearance(bool appearing, bool animated) {
  if (appearing) {
    viewDidAppear(animated);
  } else {
    viewDidDisappear(animated);
  }
  if (auto child = shownChild()) child->endAppearance(appearing, animated);
}

std::string ViewController::description() const {
  if (title_.empty()) return UIObject::description();
  return format("<%s: %p; title = '%s'>", className().c_str(), static_cast<const void*>(this), title_.c_str());
}

}  // namespace platform
