// Windows: the top views of the scene, each on the main screen at a level. The application
// (platform/ui/Application.h) lists every window that exists, back to front.
//
// A window starts hidden. When it becomes visible (setHidden(false), makeKeyAndVisible) it moves
// in front of the other windows of its level and "UIWindowDidBecomeVisibleNotification" is posted
// through the default NotificationCenter with the window (its ObjcObject*) as the object, once
// per change from hidden to visible.
#pragma once

#include <memory>

#include "platform/ui/View.h"

namespace platform {

class Screen;

using WindowLevel = double;
inline constexpr WindowLevel WindowLevelNormal = 0;
inline constexpr WindowLevel WindowLevelStatusBar = 1000;
inline constexpr WindowLevel WindowLevelAlert = 2000;

inline constexpr const char* kWindowDidBecomeVisibleNotification = "UIWindowDidBecomeVisibleNotification";

class Window : public View {
 public:
  static Class staticClass();  // "UIWindow"
  // A hidden window with that frame (in screen coordinates).
  static std::shared_ptr<Window> make(Rect frame);
  // The same, filling the main screen.
  static std::shared_ptr<Window> make();

  explicit Window(Class isa);
  ~Window() override;

  // The window joins the application's list.
  void didCreate() override;

  WindowLevel windowLevel() const { return windowLevel_; }
  void setWindowLevel(WindowLevel level);
  void setHidden(bool hidden) override;
  // Makes the window the application's key window.
  void makeKeyWindow();
  // Makes it key, then visible; a window already visible moves to the front of its level.
  void makeKeyAndVisible();
  bool isKeyWindow() const;
  // Always the main screen.
  std::shared_ptr<Screen> screen() const;
  std::shared_ptr<Window> window() const override;

  // The controller whose view fills the window (laid out to the window's bounds). Setting one
  // replaces the view of the one before.
  std::shared_ptr<ViewController> rootViewController() const { return rootViewController_; }
  void setRootViewController(const std::shared_ptr<ViewController>& controller);

  // Draws the window and its views at the origin of `rect` (window coordinates are the rect's),
  // at the window's own size, clipped to the rect, after running pending layout. The screenshot
  // service calls it for each window of Application::windows(), which is already back to front
  // (by level): it does not sort them itself.
  void drawViewHierarchyInRect(Canvas& canvas, const Rect& rect);

  // What a touch would do, for tests, the demo and the host's remote tap. simulateTap: hit-tests
  // the point (window coordinates) and taps the first enabled control from the hit view up (see
  // Control::tap); answers whether one was tapped. simulateLongPress: a long press at the point
  // (the window's centre when none) with that many touches: every enabled long-press recogniser
  // on the hit view, its superviews and the window whose numberOfTouchesRequired equals `touches`
  // fires once. Answers how many fired.
  bool simulateTap(Point point);
  int simulateLongPress(int touches, std::optional<Point> point = std::nullopt);

  void layoutSubviews() override;

 private:
  friend class Application;
  friend class View;
  std::shared_ptr<ViewController> rootViewController_;
  WindowLevel windowLevel_ = WindowLevelNormal;
  std::uint64_t order_ = 0;      // place among the windows of its level; higher is in front
  bool layoutScheduled_ = false;
};

}  // namespace platform
