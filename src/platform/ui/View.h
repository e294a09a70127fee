// Views: rectangles in a tree, each drawn into a Canvas, each hit-tested for touches.
//
// Geometry. A view's frame is in its superview's coordinates; its bounds are its own (origin 0,
// 0 unless moved, size the frame's). A window's frame is in screen coordinates.
//
// Drawing (drawHierarchy): a hidden view, or one whose alpha is 0, draws nothing, nor do its
// subviews. Otherwise the view's alpha multiplies everything it and its subviews draw; it fills
// its bounds with its background colour (rounded by cornerRadius), then draws its content
// (draw, which subclasses override: a label's text, a button's title), then its subviews in
// order, back to front; with clipsToBounds, all of that is clipped to its bounds (the rectangle:
// rounded corners round the background only).
//
// Hit testing follows the platform: hidden views, views whose alpha is below 0.01 and views that
// do not take user interaction are skipped with their subviews; of the subviews that contain the
// point, the frontmost answers with its deepest descendant that does, else the view itself.
//
// Layout: setNeedsLayout marks a view, and a layout pass of its window follows on the main queue
// (or comes at once with layoutIfNeeded, a hit test or a drawing of the window): layoutSubviews
// runs for each marked view, top down. A view whose frame changes size is marked.
//
// Every call is for the main queue (platform/ui/UIObject.h); changes from other threads are
// refused.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/ui/Canvas.h"
#include "platform/ui/Color.h"
#include "platform/ui/Geometry.h"
#include "platform/ui/UIObject.h"

namespace platform {

class GestureRecognizer;
class ViewController;
class Window;

// What a hit test is asked for; the stand-in has no touch events of its own, so tests and the
// host pass none.
struct Event {};

class View : public UIObject {
 public:
  static Class staticClass();  // "UIView"
  static std::shared_ptr<View> make(Rect frame = {});

  explicit View(Class isa) : UIObject(isa) {}
  ~View() override;

  Rect frame() const { return frame_; }
  void setFrame(const Rect& frame);
  Rect bounds() const { return {boundsOrigin_, frame_.size}; }
  // Moves the bounds' origin (what the view shows at its top left) and sets the frame's size.
  void setBounds(const Rect& bounds);
  Point center() const { return {frame_.midX(), frame_.midY()}; }
  void setCenter(Point center);

  Color backgroundColor() const { return backgroundColor_; }
  void setBackgroundColor(Color color);
  double alpha() const { return alpha_; }
  // Clamped to 0...1.
  void setAlpha(double alpha);
  bool isHidden() const { return hidden_; }
  virtual void setHidden(bool hidden);
  double cornerRadius() const { return cornerRadius_; }
  void setCornerRadius(double radius);
  bool clipsToBounds() const { return clipsToBounds_; }
  void setClipsToBounds(bool clips);
  int tag() const { return tag_; }
  void setTag(int tag);
  bool isUserInteractionEnabled() const { return userInteractionEnabled_; }
  void setUserInteractionEnabled(bool enabled);
  // The tint the view was given, else its superview's, else the system blue.
  Color tintColor() const;
  // Nothing gives the view its own tint back (the inherited one).
  void setTintColor(std::optional<Color> color);

  // MARK: the tree

  const std::vector<std::shared_ptr<View>>& subviews() const { return subviews_; }
  std::shared_ptr<View> superview() const { return superview_.lock(); }
  // Adds the view in front of the other subviews (moving it there when it is one already, taking
  // it from another superview otherwise). Adding a view to itself or to one of its descendants is
  // refused (logged).
  void addSubview(const std::shared_ptr<View>& view);
  // The same, at that place among the subviews (clamped to the end).
  void insertSubviewAtIndex(const std::shared_ptr<View>& view, std::size_t index);
  void bringSubviewToFront(const std::shared_ptr<View>& view);
  void removeFromSuperview();
  // This view or its first descendant (depth first) with that tag.
  std::shared_ptr<View> viewWithTag(int tag);
  // True when the view is `ancestor` or lies below it.
  bool isDescendantOfView(const View& ancestor) const;
  // The window the view lies in; null when it lies in none.
  virtual std::shared_ptr<Window> window() const;

  // MARK: touches

  // The deepest view at the point (in this view's coordinates) that takes touches; null when
  // there is none.
  virtual std::shared_ptr<View> hitTest(Point point, const Event* event = nullptr);
  // Whether the point (in this view's coordinates) lies inside the bounds.
  virtual bool pointInside(Point point, const Event* event = nullptr) const;

  // Converts a point or rectangle from this view's coordinates into those of `view` (null: those
  // of the view's window, or of its topmost superview outside a window), and back. Views of
  // different windows convert through screen coordinates, where windows' frames lie.
  Point convertPointToView(Point point, const View* view) const;
  Point convertPointFromView(Point point, const View* view) const;
  Rect convertRectToView(const Rect& rect, const View* view) const;
  Rect convertRectFromView(const Rect& rect, const View* view) const;

  // MARK: gesture recognisers

  void addGestureRecognizer(const std::shared_ptr<GestureRecognizer>& recognizer);
  void removeGestureRecognizer(const std::shared_ptr<GestureRecognizer>& recognizer);
  const std::vector<std::shared_ptr<GestureRecognizer>>& gestureRecognizers() const { return gestureRecognizers_; }

  // MARK: layout

  // Lays the subviews out; the default does nothing.
  virtual void layoutSubviews();
  void setNeedsLayout();
  // Runs the pending layout of this view and its descendants now, top down. The controller whose
  // view this is hears of it (viewWillLayoutSubviews, viewDidLayoutSubviews) around
  // layoutSubviews.
  void layoutIfNeeded();
  // The size the view would like within `size`; the default is the current size.
  virtual Size sizeThatFits(Size size) const;
  // Resizes the view to sizeThatFits of its current size, keeping the origin.
  void sizeToFit();

  // MARK: drawing

  // The view's own content, in its bounds' coordinates, after the background and before the
  // subviews; the default draws nothing.
  virtual void draw(Canvas& canvas);
  // The view and its subviews, as the top comment says, with the canvas's origin at the view's
  // superview's bounds origin.
  void drawHierarchy(Canvas& canvas);

  // The controller whose view this is, if any.
  std::shared_ptr<ViewController> viewController() const { return viewController_.lock(); }

  std::string description() const override;

 protected:
  // A layout pass of the window follows on the main queue (at most one pending per window).
  void scheduleLayout();

 private:
  friend class ViewController;
  friend class Window;
  void attach(const std::shared_ptr<View>& view, std::optional<std::size_t> index);
  Point toScreen(Point point) const;
  Point fromScreen(Point point) const;
  const View* topView() const;

  Rect frame_;
  Point boundsOrigin_;
  Color backgroundColor_ = Color::clearColor();
  double alpha_ = 1;
  bool hidden_ = false;
  double cornerRadius_ = 0;
  bool clipsToBounds_ = false;
  int tag_ = 0;
  bool needsLayout_ = true;
  std::optional<Color> tintColor_;

 protected:
  bool userInteractionEnabled_ = true;

 private:
  std::vector<std::shared_ptr<View>> subviews_;
  std::weak_ptr<View> superview_;
  std::vector<std::shared_ptr<GestureRecognizer>> gestureRecognizers_;
  std::weak_ptr<ViewController> viewController_;
};

}  // namespace platform
