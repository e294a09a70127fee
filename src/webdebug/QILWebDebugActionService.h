// The web console service ("qil.webconsole"): runs the host's JavaScript in the web view the user
// is looking at and answers with the result as text.
//
// "jscall" {"js"} -> {"success": "1", "response"} or {"success": "0", "msg"}. The script travels
// as Base64 of its UTF-8 inside a fixed wrapper (kScriptTemplate), which evaluates it and turns
// its value into text: objects and arrays as JSON indented by 4, anything else by toString. The
// web view is the first one, depth first, in the view of the topmost controller of the key
// window (following the selected tab, the navigation stack's visible controller and
// presentations). All of it runs on the main queue.
//
// Bounds: the evaluation has the page's bounds (by default 2 s per run, 32 MiB per frame);
// a script that goes past them fails with "A JavaScript exception occurred: script ran longer
// than 2000 ms and was stopped" (or "... exceeded the memory limit of 32 MiB") in a newer web
// view; in an older one it answers an empty "response", as that web view reports no errors.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/QILTypes.h"
#include "platform/objc/ObjcRuntime.h"
#include "runtime/QILService.h"

namespace platform {
class View;
class ViewController;
}  // namespace platform

class QILWebDebugActionService : public QILServiceBase<QILWebDebugActionService> {
 public:
  static const QILServiceClass& clazz();

  void onRequestRunJS(const std::shared_ptr<QILRequest>& request);  // "jscall"

  // Runs the script through the wrapper; the completion gets the result text and an error.
  using RunCompletion = std::function<void(const std::string& result, const QILOptionalError& error)>;
  static void runJs(const std::string& script, const platform::Id& webView, RunCompletion completion);
  static void responseRunJsRequest(const std::shared_ptr<QILRequest>& request, const QILJson& reply);

  // The wrapper around the host's script, with the Base64 of its UTF-8 in the placeholder.
  static std::string wrappedScript(const std::string& script);

  static platform::Id findWebView();
  static std::shared_ptr<platform::ViewController> appTopViewController();
  static std::shared_ptr<platform::ViewController> topViewController(std::shared_ptr<platform::ViewController> controller);
  static platform::Id findWebViewInViewController(const std::shared_ptr<platform::ViewController>& controller);
  static platform::Id findWebViewInView(const std::shared_ptr<platform::View>& view);
  static bool isWebview(const platform::Id& view);

  // 383 characters on one line; "%@" receives the encoded script.
  static const std::string& scriptTemplate();
  static constexpr const char* kNotFound = "sorry, webview not found";
};
