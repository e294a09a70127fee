// The older web view: a delegate told of each load ("webViewDidStartLoad:",
// "webViewDidFinishLoad:", "webView:didFailLoadWithError:" of the "UIWebViewDelegate" protocol,
// each sent as a message when the delegate answers it), synchronous evaluation, and frames each
// with a JavaScript context, reached the way the platform's internal objects are: by key-value
// access along "documentView.webView.mainFrame" (objects of the classes "UIWebDocumentView",
// "WebView" and "WebFrame"), then "childFrames" and "javaScriptContext" on a frame
// (platform/webkit/WebFrame.h).
//
// Loads happen later on the main queue; the delegate hears of the start, then of the finish once
// the page's scripts have run and "load" has been dispatched. Script runs have the bounds of
// scriptLimits() (2 s per run, 32 MiB per frame by default).
//
// Main queue only (platform/ui/UIObject.h).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/ui/View.h"
#include "platform/webkit/JSContext.h"
#include "platform/webkit/WebFrame.h"

namespace platform {

// The protocol's name and its methods' selectors.
inline constexpr const char* kUIWebViewDelegateProtocol = "UIWebViewDelegate";

class UIWebView : public View {
 public:
  static Class staticClass();  // "UIWebView"; registers "UIWebViewDelegate" too
  static std::shared_ptr<UIWebView> make(Rect frame = {}, Class cls = nullptr);

  explicit UIWebView(Class isa) : View(isa) {}
  void didCreate() override;

  // Not owned.
  Id delegate() const { return delegate_.lock(); }
  void setDelegate(const Id& delegate) { delegate_ = delegate; }

  void loadHTMLString(const std::string& html, const std::optional<std::string>& baseDirectory = std::nullopt);
  // A page file; one that cannot be read fails the load ("webView:didFailLoadWithError:" with
  // the web view and a QILError).
  void loadFile(const std::string& path);
  bool isLoading() const { return pendingLoads_ > 0; }

  // The completion value of the script in the main frame as text; "" when it failed.
  std::string stringByEvaluatingJavaScriptFromString(const std::string& script);

  const std::shared_ptr<WebFrame>& mainFrame() const { return mainFrame_; }
  JSLimits scriptLimits() const { return limits_; }
  void setScriptLimits(JSLimits limits) { limits_ = limits; }

  void draw(Canvas& canvas) override;

 private:
  friend struct UIWebViewAccess;
  void load(std::optional<PageSource> source, std::string failure);

  std::weak_ptr<ObjcObject> delegate_;
  std::shared_ptr<WebFrame> mainFrame_;
  Id documentView_;  // "UIWebDocumentView", whose "webView" leads to the main frame
  JSLimits limits_;
  int pendingLoads_ = 0;
  std::uint64_t loadGeneration_ = 0;
};

}  // namespace platform
