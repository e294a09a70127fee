// The demo app's screen, built on the main queue at start (main screen 375 × 667 points at
// scale 2):
//
//   a tab bar controller with three tabs, "Garden", "Tasks" (selected) and "Settings";
//   the "Tasks" tab is a navigation controller with a stack of two: "Tasks" and, on top, "Watering";
//   "Watering" shows the label "Taps: 0", a line of help text, the button "Water" and the button
//   "Show details". "Water" prints "button tapped" on standard output and counts up the label
//   ("Taps: 1", ...); "Show details" presents a "Details" controller over everything, whose
//   "Close" button dismisses it.
//   Every alertIntervalSeconds (45 by default; TALLOW_DEMO_ALERT_SECONDS, 0 for never) an alert
//   "Garden check" shows in a window of its own above the app for alertVisibleSeconds (5) or
//   until its "OK" is tapped. While it shows, the alert's window is the key window.
//
// Where the buttons lie, in window points and as the fractions of the window's size that the
// device service's "onTouchEvent" takes, below.
#pragma once

#include <memory>

#include "platform/dispatch/Queue.h"
#include "platform/ui/Button.h"
#include "platform/ui/Label.h"
#include "platform/ui/NavigationController.h"
#include "platform/ui/TabBarController.h"
#include "platform/ui/Window.h"

namespace demo {

// "Water": frame {87.5, 244.8, 200, 44} in the window, centre {187.5, 266.8}.
inline constexpr platform::Point kWaterButtonCenter{187.5, 266.8};
inline constexpr const char* kWaterButtonPoint = "{0.5, 0.4}";
// "Show details": frame {87.5, 318.8, 200, 44} in the window, centre {187.5, 340.8}.
inline constexpr platform::Point kDetailsButtonCenter{187.5, 340.8};
// "Close" on "Details": frame {87.5, 400, 200, 44}, centre {187.5, 422}.
inline constexpr platform::Point kCloseButtonCenter{187.5, 422};

struct DemoSceneOptions {
  double alertIntervalSeconds = 45;  // 0: no alerts
  double alertVisibleSeconds = 5;
};

// The options with the interval from TALLOW_DEMO_ALERT_SECONDS when it is set to a number.
DemoSceneOptions demoSceneOptionsFromEnvironment();

class DemoScene : public std::enable_shared_from_this<DemoScene> {
 public:
  // Builds the scene on the main queue (waiting for it) and shows it in a key window.
  static std::shared_ptr<DemoScene> start(DemoSceneOptions options = {});
  // The timers stop, and on the main queue (waiting for it) what is presented is dismissed and
  // the window hidden.
  ~DemoScene();

  // Main queue only.
  std::shared_ptr<platform::Window> window;
  std::shared_ptr<platform::TabBarController> tabs;
  std::shared_ptr<platform::NavigationController> navigation;
  std::shared_ptr<platform::ViewController> watering;
  std::shared_ptr<platform::Label> tapsLabel;
  std::shared_ptr<platform::Button> waterButton, detailsButton;
  int taps = 0;

  // Shows the alert now (what the timer does), over whatever is presented; false when an alert
  // already shows.
  bool showAlert();
  // What "Show details" does.
  void presentDetails();

 private:
  DemoScene() = default;
  void build();

  DemoSceneOptions options_;
  std::unique_ptr<platform::Timer> alertTimer_, dismissTimer_;
};

}  // namespace demo
