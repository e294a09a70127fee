// The web view console bridge: puts the console script into every page the app's web views
// load, gives the script a channel back into the agent, and pushes each message it sends to the
// host ("qil.webservice"/"log"), together with a notice whenever a web view is made or finishes
// a page ("qil.webservice"/"webviewUpdate").
//
// The newer web view: its initialisers are hooked on WKWebView itself (subclasses inherit them);
// a new web view gets the script as a user script at document start in every frame, and the
// bridge as the script message handler "wkwebviewjsHandler" of its user content controller (once
// per controller: web views that share a configuration share it). The older web view: every
// class that defines one of its delegate methods gets "webViewDidFinishLoad:" wrapped (or added),
// and each finished load puts the script into the main frame and its direct child frames, with a
// global function "webviewjsHandler" that hands its argument to the bridge.
//
// Hooks are installed once, by the first start; stop only switches the bridge off, after which
// hooked calls run the app's code and nothing else.
//
// Threads: the hooks run where web views are made and loads finish (the main queue); the script
// is read once on the global queue; pushes may start on any thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/QILTypes.h"
#include "platform/objc/ObjcRuntime.h"

class QILWebDebugService {
 public:
  // The shared bridge; making it starts loadJsCode.
  static QILWebDebugService& service();

  // Reads the console script ("mock" of type "js" in the resource bundle "qilwebdebugger" of the
  // library's bundle) on the global queue into jsSource.
  void loadJsCode();
  // The console script; "" until it has been read, and when it cannot be read.
  std::string jsSource() const;

  // Installs the hooks the first time (injectUIWebView, then injectWKWebView), then enables.
  void start();
  void stop() { enabled_.store(false); }
  bool isEnabled() const { return enabled_.load(); }

  // Hook installers, each at most once per process.
  static void injectUIWebView();
  static void injectIntoUIWebViewDelegateClass(platform::Class cls);
  static void injectUIWebViewDidFinishLoadIntoDelegateClass(platform::Class cls);
  static void injectWKWebView();
  static void injectWKWebViewInitWithConfiguration();
  static void injectWKWebViewInitWithCoder();

  // Events from the hooks.
  void webViewDidFinishLoad(const platform::Id& webView);
  void wkwebviewInitWithFrame(const platform::Id& webView);  // wkwebview:initWithFrame:configuration:
  void wkwebviewInitWithCoder(const platform::Id& webView);  // wkwebview:initWithCoder:
  void wkwebviewInit(const platform::Id& webView);

  // Script installation.
  void doUIWebViewConsoleStuffMock(const platform::Id& webView);
  void doWKWebViewConsoleMock(const platform::Id& webView);

  // Messages from the script. `message` is a WKScriptMessage.
  void userContentControllerDidReceiveScriptMessage(const platform::Id& controller, const platform::Id& message);
  void wkwebviewLog(const std::optional<QILJson>& value);
  void webviewLog(const std::optional<QILJson>& value);

  // Pushes.
  void doWebLog(const std::optional<QILJson>& value);
  void doWebViewUpdate(const platform::Id& webView);

  // The bridge as an object of the runtime: the script message handler registered on
  // controllers (class "QILWebDebugService").
  const platform::Id& handlerObject() const { return handler_; }

  // Where pushes go: the API client's requestWithService ("qil.webservice", the action, the
  // body; replies ignored) unless replaced (tests record them instead).
  using Uplink = std::function<void(const std::string& action, const QILJson& body)>;
  static void setUplink(Uplink send);

  static constexpr const char* kWKHandlerName = "wkwebviewjsHandler";
  static constexpr const char* kUIWebViewHandlerName = "webviewjsHandler";

 private:
  QILWebDebugService();

  std::atomic<bool> enabled_{false};
  // Replaced whole once; readers see "" or the whole script. The lock is held only to copy the
  // pointer.
  mutable std::mutex jsSourceMutex_;
  std::shared_ptr<const std::string> jsSource_;
  platform::Id handler_;
};
