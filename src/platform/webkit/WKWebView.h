// The newer web view and what comes with it: a configuration with a user content controller
// (user scripts, script message handlers), loading pages from a string or a file, evaluation with
// a completion, and a navigation delegate told of finished loads. Each class is a class of the
// runtime under the platform's name ("WKWebView", "WKWebViewConfiguration",
// "WKUserContentController", "WKUserScript", "WKScriptMessage"); a web view is made through its
// initialisers, "initWithFrame:configuration:" and "initWithCoder:", sent as messages, so hooks on
// them see every web view, of any subclass.
//
// Pages: the web view starts with an empty page. A load replaces the page later on the main
// queue (platform/webkit/WebFrame.h says how a document loads), then the navigation delegate gets
// "webView:didFinishNavigation:" (the web view, a null navigation) when it answers it. User
// scripts run in each frame at document start or end, in every frame or the main frame only; the
// controller's message handlers are reachable from every frame as
// window.webkit.messageHandlers.<name>.postMessage(value), and each message reaches its
// handler later on the main queue as "userContentController:didReceiveScriptMessage:" (the
// controller, a WKScriptMessage).
//
// Bounds: every script run in a page has the time and memory bounds of scriptLimits() (by default
// 2 s per run and 32 MiB per frame); evaluateJavaScript fails with "A JavaScript exception
// occurred: " and what stopped the script.
//
// Main queue only (platform/ui/UIObject.h).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/View.h"
#include "platform/webkit/JSContext.h"
#include "platform/webkit/WebFrame.h"

namespace platform {

class WKUserContentController;

enum class WKUserScriptInjectionTime : int { atDocumentStart = 0, atDocumentEnd = 1 };

class WKUserScript : public ObjcObject {
 public:
  static Class staticClass();  // "WKUserScript"
  // initWithSource:injectionTime:forMainFrameOnly:
  static std::shared_ptr<WKUserScript> make(std::string source, WKUserScriptInjectionTime injectionTime,
                                            bool forMainFrameOnly);
  WKUserScript(Class isa, std::string source, WKUserScriptInjectionTime injectionTime, bool forMainFrameOnly)
      : ObjcObject(isa), source_(std::move(source)), injectionTime_(injectionTime), forMainFrameOnly_(forMainFrameOnly) {}

  const std::string& source() const { return source_; }
  WKUserScriptInjectionTime injectionTime() const { return injectionTime_; }
  bool isForMainFrameOnly() const { return forMainFrameOnly_; }

 private:
  const std::string source_;
  const WKUserScriptInjectionTime injectionTime_;
  const bool forMainFrameOnly_;
};

class WKScriptMessage : public ObjcObject {
 public:
  static Class staticClass();  // "WKScriptMessage"
  WKScriptMessage(Class isa, std::string name, std::optional<QILJson> body, Id webView)
      : ObjcObject(isa), name_(std::move(name)), body_(std::move(body)), webView_(std::move(webView)) {}

  const std::string& name() const { return name_; }
  // The posted value as JSON; none for undefined or a value JSON cannot hold.
  const std::optional<QILJson>& body() const { return body_; }
  Id webView() const { return webView_.lock(); }

 private:
  const std::string name_;
  const std::optional<QILJson> body_;
  const std::weak_ptr<ObjcObject> webView_;
};

class WKUserContentController : public ObjcObject {
 public:
  static Class staticClass();  // "WKUserContentController"
  static std::shared_ptr<WKUserContentController> make();
  explicit WKUserContentController(Class isa) : ObjcObject(isa) {}

  void addUserScript(const std::shared_ptr<WKUserScript>& script);
  void removeAllUserScripts();
  const std::vector<std::shared_ptr<WKUserScript>>& userScripts() const { return userScripts_; }

  // The handler (a runtime object answering "userContentController:didReceiveScriptMessage:") is
  // kept until removed. A name can hold one handler: adding another under it is refused (logged,
  // false), as the platform refuses it.
  bool addScriptMessageHandler(const Id& handler, const std::string& name);
  void removeScriptMessageHandlerForName(const std::string& name);
  bool hasScriptMessageHandler(const std::string& name) const { return handlers_.count(name) != 0; }
  std::vector<std::string> scriptMessageHandlerNames() const;

  // Delivers a message posted in a page of `webView` to the handler of that name, on the main
  // queue later (nothing when the name has no handler by then).
  void postMessage(const std::string& name, std::optional<QILJson> body, const Id& webView);

 private:
  std::vector<std::shared_ptr<WKUserScript>> userScripts_;
  std::map<std::string, Id> handlers_;
};

class WKWebViewConfiguration : public ObjcObject {
 public:
  static Class staticClass();  // "WKWebViewConfiguration"
  static std::shared_ptr<WKWebViewConfiguration> make();
  explicit WKWebViewConfiguration(Class isa);

  const std::shared_ptr<WKUserContentController>& userContentController() const { return userContentController_; }
  void setUserContentController(std::shared_ptr<WKUserContentController> controller);

 private:
  std::shared_ptr<WKUserContentController> userContentController_;
};

class WKWebView : public View {
 public:
  static Class staticClass();  // "WKWebView"
  // A web view of `cls` (WKWebView or a class below it) through "initWithFrame:configuration:";
  // a null configuration gets a fresh one. Null when the initialiser yields no web view.
  static std::shared_ptr<WKWebView> make(Rect frame, std::shared_ptr<WKWebViewConfiguration> configuration = nullptr,
                                         Class cls = nullptr);
  // The same through "initWithCoder:" (the coder may be null), with a fresh configuration.
  static std::shared_ptr<WKWebView> makeWithCoder(const Id& coder, Class cls = nullptr);

  explicit WKWebView(Class isa) : View(isa) {}

  const std::shared_ptr<WKWebViewConfiguration>& configuration() const { return configuration_; }

  void loadHTMLString(const std::string& html, const std::optional<std::string>& baseDirectory = std::nullopt);
  // A page file; its scripts and frames are read beside it. A file that cannot be read leaves
  // the page as it was (logged) and finishes no navigation.
  void loadFileURL(const std::string& path);
  bool isLoading() const { return pendingLoads_ > 0; }
  std::string title() const;
  std::string URL() const;

  // Runs the script in the main frame, later on the main queue; the completion gets the
  // completion value as JSON (none for undefined) or the error.
  using EvaluationCompletion = std::function<void(const std::optional<QILJson>& result, const QILOptionalError& error)>;
  void evaluateJavaScript(const std::string& script, EvaluationCompletion completion);

  const Id navigationDelegate() const { return navigationDelegate_.lock(); }
  void setNavigationDelegate(const Id& delegate) { navigationDelegate_ = delegate; }

  const std::shared_ptr<WebFrame>& mainFrame() const { return mainFrame_; }

  // The bounds of every script run in the web view's pages, from the next load on.
  JSLimits scriptLimits() const { return limits_; }
  void setScriptLimits(JSLimits limits) { limits_ = limits; }

  void draw(Canvas& canvas) override;

  // The error domain of evaluateJavaScript and its one code.
  static constexpr const char* kErrorDomain = "WKErrorDomain";
  static constexpr std::int64_t kErrorJavaScriptExceptionOccurred = 4;

 private:
  friend struct WKWebViewAccess;
  void initialise(Rect frame, std::shared_ptr<WKWebViewConfiguration> configuration);
  void load(PageSource source);
  WebFrame::Hooks hooks();

  std::shared_ptr<WKWebViewConfiguration> configuration_;
  std::shared_ptr<WebFrame> mainFrame_;
  std::weak_ptr<ObjcObject> navigationDelegate_;
  JSLimits limits_;
  int pendingLoads_ = 0;
  std::uint64_t loadGeneration_ = 0;
};

}  // namespace platform
