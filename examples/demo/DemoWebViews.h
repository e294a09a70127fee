// The demo's web views, made on the main queue once the screen is up (DemoScene.h):
//
//   a newer web view (WKWebView) at the bottom of "Watering", the controller on screen at start,
//   where the web console service looks first. Its page, www/index.html in the app's bundle, logs
//   a message every TALLOW_DEMO_WEB_SECONDS seconds (5 by default) at a level that goes round
//   log, info, warn, error, debug, and every fourth message throws an uncaught error;
//   an older web view (UIWebView) on the "Garden" tab, whose page www/old.html embeds a child
//   frame (www/child.html); its delegate is of the class "DemoWebViewDelegate", which exists
//   before the agent starts (as an app's classes do), so that the agent finds it.
#pragma once

#include <memory>

#include "DemoScene.h"
#include "platform/webkit/UIWebView.h"
#include "platform/webkit/WKWebView.h"

namespace demo {

class DemoWebViews {
 public:
  // Builds both on the main queue (waiting for it) and loads their pages.
  static std::shared_ptr<DemoWebViews> start(DemoScene& scene);
  // Takes them out of the screen on the main queue (waiting for it).
  ~DemoWebViews();

  // Main queue only.
  std::shared_ptr<platform::WKWebView> journal;
  std::shared_ptr<platform::UIWebView> garden;
  platform::Id gardenDelegate;

 private:
  DemoWebViews() = default;
};

}  // namespace demo
