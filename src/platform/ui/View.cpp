#include "platform/ui/View.h"

#include <algorithm>

#include "platform/dispatch/Queue.h"
#include "platform/system/Log.h"
#include "platform/ui/GestureRecognizer.h"
#include "platform/ui/ViewController.h"
#include "platform/ui/Window.h"

namespace platform {

Class View::staticClass() {
  static const Class cls = registerUIClass("UIView", ui_detail::responderClass());
  return cls;
}

std::shared_ptr<View> View::make(Rect frame) {
  auto view = makeObject<View>();
  view->frame_ = frame;
  return view;
}

View::~View() = default;

void View::setFrame(const Rect& frame) {
  if (!requireMainThread("View setFrame")) return;
  const bool resized = frame.size != frame_.size;
  frame_ = frame;
  if (resized) setNeedsLayout();
}

void View::setBounds(const Rect& bounds) {
  if (!requireMainThread("View setBounds")) return;
  boundsOrigin_ = bounds.origin;
  if (bounds.size != frame_.size) {
    // The size changes around the centre, as on the platform.
    const Point c = center();
    frame_ = {{c.x - bounds.size.width / 2, c.y - bounds.size.height / 2}, bounds.size};
    setNeedsLayout();
  }
}

void View::setCenter(Point center) {
  if (!requireMainThread("View setCenter")) return;
  frame_.origin = {center.x - frame_.size.width / 2, center.y - frame_.size.height / 2};
}

void View::setBackgroundColor(Color color) {
  if (!requireMainThread("View setBackgroundColor")) return;
  backgroundColor_ = color;
}

void View::setAlpha(double alpha) {
  if (!requireMainThread("View setAlpha")) return;
  alpha_ = std::clamp(alpha, 0.0, 1.0);
  if (!(alpha_ == alpha_)) alpha_ = 0;  // NaN
}

void View::setHidden(bool hidden) {
  if (!requireMainThread("View setHidden")) return;
  hidden_ = hidden;
}

void View::setCornerRadius(double radius) {
  if (!requireMainThread("View setCornerRadius")) return;
  cornerRadius_ = std::max(0.0, radius);
}

void View::setClipsToBounds(bool clips) {
  if (!requireMainThread("View setClipsToBounds")) return;
  clipsToBounds_ = clips;
}

void View::setTag(int tag) {
  if (!requireMainThread("View setTag")) return;
  tag_ = tag;
}

void View::setUserInteractionEnabled(bool enabled) {
  if (!requireMainThread("View setUserInteractionEnabled")) return;
  userInteractionEnabled_ = enabled;
}

Color View::tintColor() const {
  if (tintColor_) return *tintColor_;
  if (auto superview = superview_.lock()) return superview->tintColor();
  return Color::systemBlueColor();
}

void View::setTintColor(std::optional<Color> color) {
  if (!requireMainThread("View setTintColor")) return;
  tintColor_ = color;
}

// MARK: the tree

void View::addSubview(const std::shared_ptr<View>& view) {
  if (!requireMainThread("View addSubview")) return;
  attach(view, std::nullopt);
}

void View::insertSubviewAtIndex(const std::shared_ptr<View>& view, std::size_t index) {
  if (!requireMainThread("View insertSubviewAtIndex")) return;
  attach(view, index);
}

void View::bringSubviewToFront(const std::shared_ptr<View>& view) {
  if (!requireMainThread("View bringSubviewToFront")) return;
  if (view && view->superview_.lock().get() == this) attach(view, std::nullopt);
}

void View::attach(const std::shared_ptr<View>& view, std::optional<std::size_t> index) {
  if (!view) return;
  if (view.get() == this || isDescendantOfView(*view)) {
    logLine(format("View addSubview refused: %s would contain itself", view->description().c_str()));
    return;
  }
  const std::shared_ptr<View> keep = view;
  if (auto old = view->superview_.lock()) {
    auto& list = old->subviews_;
    list.erase(std::remove(list.begin(), list.end(), view), list.end());
    if (old.get() != this) old->setNeedsLayout();
  }
  const std::size_t at = std::min(index.value_or(subviews_.size()), subviews_.size());
  subviews_.insert(subviews_.begin() + static_cast<std::ptrdiff_t>(at), view);
  view->superview_ = selfAs<View>();
  view->setNeedsLayout();
  setNeedsLayout();
}

void View::removeFromSuperview() {
  if (!requireMainThread("View removeFromSuperview")) return;
  auto superview = superview_.lock();
  if (!superview) return;
  const std::shared_ptr<View> keep = selfAs<View>();
  auto& list = superview->subviews_;
  list.erase(std::remove(list.begin(), list.end(), keep), list.end());
  superview_.reset();
  superview->setNeedsLayout();
}

std::shared_ptr<View> View::viewWithTag(int tag) {
  if (tag_ == tag) return selfAs<View>();
  for (const auto& subview : subviews_) {
    if (auto found = subview->viewWithTag(tag)) return found;
  }
  return nullptr;
}

bool View::isDescendantOfView(const View& ancestor) const {
  for (const View* v = this; v;) {
    if (v == &ancestor) return true;
    auto superview = v->superview_.lock();
    v = superview.get();  // the ancestor chain outlives the walk: each holds the next link
  }
  return false;
}

std::shared_ptr<Window> View::window() const {
  auto superview = superview_.lock();
  return superview ? superview->window() : nullptr;
}

// MARK: touches

std::shared_ptr<View> View::hitTest(Point point, const Event* event) {
  if (hidden_ || !userInteractionEnabled_ || alpha_ < 0.01 || !pointInside(point, event)) return nullptr;
  const auto subviews = subviews_;  // a hit test of a subview may change the tree
  for (auto it = subviews.rbegin(); it != subviews.rend(); ++it) {
    const View& s = **it;
    const Point inSubview{point.x - s.frame_.origin.x + s.boundsOrigin_.x, point.y - s.frame_.origin.y + s.boundsOrigin_.y};
    if (auto hit = (*it)->hitTest(inSubview, event)) return hit;
  }
  return selfAs<View>();
}

bool View::pointInside(Point point, const Event*) const { return bounds().contains(point); }

Point View::toScreen(Point point) const {
  for (const View* v = this; v;) {
    point = {point.x - v->boundsOrigin_.x + v->frame_.origin.x, point.y - v->boundsOrigin_.y + v->frame_.origin.y};
    auto superview = v->superview_.lock();
    v = superview.get();
  }
  return point;
}

Point View::fromScreen(Point point) const {
  std::vector<const View*> chain;
  for (const View* v = this; v;) {
    chain.push_back(v);
    auto superview = v->superview_.lock();
    v = superview.get();
  }
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    const View& v = **it;
    point = {point.x - v.frame_.origin.x + v.boundsOrigin_.x, point.y - v.frame_.origin.y + v.boundsOrigin_.y};
  }
  return point;
}

const View* View::topView() const {
  const View* v = this;
  while (auto superview = v->superview_.lock()) v = superview.get();
  return v;
}

Point View::convertPointToView(Point point, const View* view) const {
  const View* target = view ? view : topView();
  return target->fromScreen(toScreen(point));
}

Point View::convertPointFromView(Point point, const View* view) const {
  const View* source = view ? view : topView();
  return fromScreen(source->toScreen(point));
}

Rect View::convertRectToView(const Rect& rect, const View* view) const {
  return {convertPointToView(rect.origin, view), rect.size};
}

Rect View::convertRectFromView(const Rect& rect, const View* view) const {
  return {convertPointFromView(rect.origin, view), rect.size};
}

// MARK: gesture recognisers

void View::addGestureRecognizer(const std::shared_ptr<GestureRecognizer>& recognizer) {
  if (!requireMainThread("View addGestureRecognizer") || !recognizer) return;
  if (auto old = recognizer->view_.lock()) {
    if (old.get() == this) return;
    auto& list = old->gestureRecognizers_;
    list.erase(std::remove(list.begin(), list.end(), recognizer), list.end());
  }
  recognizer->view_ = selfAs<View>();
  gestureRecognizers_.push_back(recognizer);
}

void View::removeGestureRecognizer(const std::shared_ptr<GestureRecognizer>& recognizer) {
  if (!requireMainThread("View removeGestureRecognizer") || !recognizer) return;
  auto it = std::find(gestureRecognizers_.begin(), gestureRecognizers_.end(), recognizer);
  if (it == gestureRecognizers_.end()) return;
  gestureRecognizers_.erase(it);
  recognizer->view_.reset();
}

// MARK: layout

void View::layoutSubviews() {}

void View::setNeedsLayout() {
  if (!requireMainThread("View setNeedsLayout")) return;
  needsLayout_ = true;
  scheduleLayout();
}

void View::scheduleLayout() {
  auto window = this->window();
  if (!window || window->layoutScheduled_) return;
  window->layoutScheduled_ = true;
  Queue::main().async([weak = std::weak_ptr<Window>(window)] {
    if (auto w = weak.lock()) {
      w->layoutScheduled_ = false;
      w->layoutIfNeeded();
    }
  });
}

void View::layoutIfNeeded() {
  if (!requireMainThread("View layoutIfNeeded")) return;
  const std::shared_ptr<View> keep = selfAs<View>();
  if (needsLayout_) {
    needsLayout_ = false;
    auto controller = viewController_.lock();
    if (controller) controller->viewWillLayoutSubviews();
    layoutSubviews();
    if (controller) {
      controller->layoutContainer();
      controller->viewDidLayoutSubviews();
    }
  }
  const auto subviews = subviews_;
  for (const auto& subview : subviews) subview->layoutIfNeeded();
}

Size View::sizeThatFits(Size) const { return frame_.size; }

void View::sizeToFit() {
  if (!requireMainThread("View sizeToFit")) return;
  setFrame({frame_.origin, sizeThatFits(frame_.size)});
}

// MARK: drawing

void View::draw(Canvas&) {}

void View::drawHierarchy(Canvas& canvas) {
  if (hidden_ || !(alpha_ > 0)) return;
  canvas.save();
  canvas.translate(frame_.origin.x, frame_.origin.y);
  canvas.multiplyAlpha(alpha_);
  const Rect local{{0, 0}, frame_.size};
  if (clipsToBounds_) canvas.clipToRect(local);
  if (!clipsToBounds_ || !canvas.isClippedOut()) {
    if (backgroundColor_.alpha > 0) canvas.fillRect(local, backgroundColor_, cornerRadius_);
    canvas.translate(-boundsOrigin_.x, -boundsOrigin_.y);
    draw(canvas);
    const auto subviews = subviews_;
    for (const auto& subview : subviews) subview->drawHierarchy(canvas);
  }
  canvas.restore();
}

std::string View::description() const {
  std::string text = format("<%s: %p; frame = (%g %g; %g %g)", className().c_str(), static_cast<const void*>(this),
                            frame_.origin.x, frame_.origin.y, frame_.size.width, frame_.size.height);
  if (hidden_) text += "; hidden = YES";
  if (tag_ != 0) text += format("; tag = %d", tag_);
  return text + ">";
}

}  // namespace platform
