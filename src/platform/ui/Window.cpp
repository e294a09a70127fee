#include "platform/ui/Window.h"

#include "platform/foundation/NotificationCenter.h"
#include "platform/system/Log.h"
#include "platform/ui/Application.h"
#include "platform/ui/Control.h"
#include "platform/ui/GestureRecognizer.h"
#include "platform/ui/Screen.h"
#include "platform/ui/TableView.h"
#include "platform/ui/TableViewCell.h"
#include "platform/ui/ViewController.h"

namespace platform {

Class Window::staticClass() {
  static const Class cls = registerUIClass("UIWindow", View::staticClass());
  return cls;
}

std::shared_ptr<Window> Window::make(Rect frame) {
  auto window = makeObject<Window>();
  window->frame_ = frame;
  return window;
}

std::shared_ptr<Window> Window::make() { return make(Screen::mainScreen()->bounds()); }

Window::Window(Class isa) : View(isa) { hidden_ = true; }

Window::~Window() = default;

void Window::didCreate() {
  if (!requireMainThread("Window create (the window is not listed by the application)")) return;
  Application::sharedApplication()->addWindow(selfAs<Window>());
}

void Window::setWindowLevel(WindowLevel level) {
  if (!requireMainThread("Window setWindowLevel")) return;
  windowLevel_ = level;
}

void Window::setHidden(bool hidden) {
  if (!requireMainThread("Window setHidden")) return;
  const bool wasHidden = isHidden();
  if (wasHidden == hidden) return;
  const std::shared_ptr<Window> keep = selfAs<Window>();
  const auto root = rootViewController_;
  if (root) root->beginAppearance(!hidden, false);
  View::setHidden(hidden);
  auto& application = *Application::sharedApplication();
  if (hidden) {
    application.windowDidHide(*this);
  } else {
    application.windowDidBecomeVisible(*this);
    layoutIfNeeded();
  }
  if (root) root->endAppearance(!hidden, false);
  if (!hidden) {
    NotificationCenter::defaultCenter().post(kWindowDidBecomeVisibleNotification, static_cast<const ObjcObject*>(this));
  }
}

void Window::makeKeyWindow() {
  if (!requireMainThread("Window makeKeyWindow")) return;
  Application::sharedApplication()->makeKey(selfAs<Window>());
}

void Window::makeKeyAndVisible() {
  if (!requireMainThread("Window makeKeyAndVisible")) return;
  makeKeyWindow();
  if (isHidden()) {
    setHidden(false);
  } else {
    Application::sharedApplication()->windowDidBecomeVisible(*this);  // to the front of its level
  }
}

bool Window::isKeyWindow() const { return Application::sharedApplication()->keyWindow().get() == this; }

std::shared_ptr<Screen> Window::screen() const { return Screen::mainScreen(); }

std::shared_ptr<Window> Window::window() const {
  return std::const_pointer_cast<Window>(selfAs<Window>());
}

void Window::setRootViewController(const std::shared_ptr<ViewController>& controller) {
  if (!requireMainThread("Window setRootViewController")) return;
  if (controller == rootViewController_) return;
  const bool visible = !isHidden();
  const auto old = rootViewController_;
  if (old) {
    if (visible) old->beginAppearance(false, false);
    if (old->view_ && old->view_->superview().get() == this) old->view_->removeFromSuperview();
    if (visible) old->endAppearance(false, false);
  }
  rootViewController_ = controller;
  if (controller) {
    const auto view = controller->view();
    if (visible) controller->beginAppearance(true, false);
    view->setFrame(bounds());
    insertSubviewAtIndex(view, 0);
    if (visible) {
      layoutIfNeeded();
      controller->endAppearance(true, false);
    }
  }
}

void Window::layoutSubviews() {
  // The root controller's view, and those of controllers presented in the window, fill it.
  for (const auto& subview : subviews()) {
    if (subview->viewController()) subview->setFrame(bounds());
  }
}

void Window::drawViewHierarchyInRect(Canvas& canvas, const Rect& rect) {
  if (!requireMainThread("Window drawViewHierarchyInRect")) return;
  layoutIfNeeded();
  canvas.save();
  canvas.clipToRect(rect);
  canvas.translate(rect.origin.x - frame().origin.x, rect.origin.y - frame().origin.y);
  drawHierarchy(canvas);
  canvas.restore();
}

bool Window::simulateTap(Point point) {
  if (!requireMainThread("Window simulateTap")) return false;
  const std::shared_ptr<Window> keep = selfAs<Window>();
  layoutIfNeeded();
  for (auto view = hitTest(point); view; view = view->superview()) {
    if (auto control = std::dynamic_pointer_cast<Control>(view); control && control->isEnabled()) {
      control->tap();
      return true;
    }
    if (auto cell = std::dynamic_pointer_cast<TableViewCell>(view)) {
      if (auto table = cell->tableView()) {
        if (auto indexPath = table->indexPathForCell(*cell)) {
          table->selectRowAtIndexPath(*indexPath);
          return true;
        }
      }
    }
  }
  return false;
}

int Window::simulateLongPress(int touches, std::optional<Point> point) {
  if (!requireMainThread("Window simulateLongPress")) return 0;
  if (isHidden()) return 0;
  const std::shared_ptr<Window> keep = selfAs<Window>();
  layoutIfNeeded();
  const Rect b = bounds();
  std::vector<std::shared_ptr<View>> chain;
  for (auto view = hitTest(point.value_or(Point{b.midX(), b.midY()})); view; view = view->superview()) {
    chain.push_back(view);
  }
  if (chain.empty() || chain.back().get() != this) chain.push_back(keep);
  int fired = 0;
  for (const auto& view : chain) {
    const auto recognizers = view->gestureRecognizers();
    for (const auto& recognizer : recognizers) {
      auto press = std::dynamic_pointer_cast<LongPressGestureRecognizer>(recognizer);
      if (!press || !press->isEnabled() || press->numberOfTouchesRequired() != touches) continue;
      press->fire(GestureRecognizerState::began);
      ++fired;
    }
  }
  return fired;
}

}  // namespace platform
