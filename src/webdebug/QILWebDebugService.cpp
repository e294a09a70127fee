#include "webdebug/QILWebDebugService.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <span>
#include <vector>

#include "platform/dispatch/Queue.h"
#include "platform/foundation/Bundle.h"
#include "platform/system/Log.h"
#include "platform/webkit/UIWebView.h"
#include "platform/webkit/WKWebView.h"
#include "runtime/QILApiClient.h"
#include "runtime/QILFramework.h"
#include "runtime/QILNetworkUtility.h"

using namespace platform;

namespace {

constexpr const char* kDidFinishLoad = "webViewDidFinishLoad:";
constexpr const char* kUIWebViewDelegateMethods[] = {
    "webView:shouldStartLoadWithRequest:navigationType:", "webViewDidStartLoad:", kDidFinishLoad,
    "webView:didFailLoadWithError:"};

// The push of the bridge; the API client unless a test gives its own.
QILWebDebugService::Uplink& uplink() {
  static auto& push = *new QILWebDebugService::Uplink([](const std::string& action, const QILJson& body) {
    QILApiClient::sharedApi().requestWithService("qil.webservice", action, body, nullptr, nullptr);
  });
  return push;
}
std::mutex& uplinkMutex() {
  static auto& mutex = *new std::mutex;
  return mutex;
}

void push(const std::string& action, const QILJson& body) {
  QILWebDebugService::Uplink send;
  {
    std::lock_guard lock(uplinkMutex());
    send = uplink();
  }
  if (send) send(action, body);
}

Class bridgeClass() {
  static const Class cls = [] {
    Class c = objc_registerClass("QILWebDebugService");
    if (!c) return objc_getClass("QILWebDebugService");
    class_addMethod(c, NSSelectorFromString("userContentController:didReceiveScriptMessage:"),
                    imp_implementationWithBlock([](const Id&, Selector, Id controller, Id message) {
                      QILWebDebugService::service().userContentControllerDidReceiveScriptMessage(controller, message);
                    }),
                    "v@:@@");
    return c;
  }();
  return cls;
}

// The web view a hooked delegate method was sent, or null.
Id firstObject(std::span<std::any> args) {
  if (args.empty()) return nullptr;
  const Id* object = std::any_cast<Id>(&args[0]);
  return object ? *object : nullptr;
}

}  // namespace

QILWebDebugService& QILWebDebugService::service() {
  static QILWebDebugService* const bridge = [] {
    auto* made = new QILWebDebugService();
    made->loadJsCode();
    return made;
  }();
  return *bridge;
}

QILWebDebugService::QILWebDebugService()
    : jsSource_(std::make_shared<const std::string>()), handler_(class_createInstance(bridgeClass())) {}

void QILWebDebugService::setUplink(Uplink send) {
  std::lock_guard lock(uplinkMutex());
  uplink() = std::move(send);
}

void QILWebDebugService::loadJsCode() {
  Queue::global().async([this] {
    std::string text;
    const auto resources = qilFrameworkBundle().pathForResource("qilwebdebugger", "bundle");
    const auto path = resources ? Bundle::bundleWithPath(*resources).pathForResource("mock", "js") : std::nullopt;
    if (path) {
      std::ifstream in(*path, std::ios::binary);
      text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      if (in.bad()) text.clear();
    }
    if (text.empty()) NSLog("Web console script not found: web views get no console script");
    auto loaded = std::make_shared<const std::string>(std::move(text));
    std::lock_guard lock(jsSourceMutex_);
    jsSource_ = std::move(loaded);
  });
}

std::string QILWebDebugService::jsSource() const {
  std::shared_ptr<const std::string> source;
  {
    std::lock_guard lock(jsSourceMutex_);
    source = jsSource_;
  }
  return *source;
}

void QILWebDebugService::start() {
  static std::once_flag once;
  std::call_once(once, [] {
    injectUIWebView();
    injectWKWebView();
  });
  enabled_.store(true);
}

// MARK: the older web view

void QILWebDebugService::injectUIWebView() {
  static std::once_flag once;
  std::call_once(once, [] {
    UIWebView::staticClass();  // its delegate protocol
    std::vector<Selector> selectors;
    for (const char* name : kUIWebViewDelegateMethods) selectors.push_back(NSSelectorFromString(name));
    for (Class cls : objc_copyClassList()) {
      if (cls == bridgeClass()) continue;
      bool qualifies = false;
      for (Method method : class_copyMethodList(cls)) {
        for (Selector selector : selectors) qualifies = qualifies || method_getName(method) == selector;
      }
      if (qualifies) injectIntoUIWebViewDelegateClass(cls);
    }
  });
}

void QILWebDebugService::injectIntoUIWebViewDelegateClass(Class cls) {
  static std::mutex mutex;
  static std::vector<Class> hooked;
  {
    std::lock_guard lock(mutex);
    if (std::find(hooked.begin(), hooked.end(), cls) != hooked.end()) return;
    hooked.push_back(cls);
  }
  injectUIWebViewDidFinishLoadIntoDelegateClass(cls);
}

void QILWebDebugService::injectUIWebViewDidFinishLoadIntoDelegateClass(Class cls) {
  const Selector selector = NSSelectorFromString(kDidFinishLoad);
  const Selector swizzled = QILNetworkUtility::swizzledSelectorForSelector(selector);
  const ObjcMethodDescription description =
      protocol_getMethodDescription(objc_getProtocol(kUIWebViewDelegateProtocol), selector, false, true);
  IMP implementation = imp_implementationWithFunction(
      [selector, swizzled](const Id& self, Selector, std::span<std::any> args) -> std::any {
        std::any result;
        const Id webView = firstObject(args);
        QILNetworkUtility::sniffWithoutDuplicationForObject(
            webView, selector, [&] { QILWebDebugService::service().webViewDidFinishLoad(webView); },
            [&] { result = objc_msgSendv(self, swizzled, args); });
        return result;
      });
  IMP undefined = imp_implementationWithFunction([](const Id&, Selector, std::span<std::any> args) -> std::any {
    QILWebDebugService::service().webViewDidFinishLoad(firstObject(args));
    return {};
  });
  QILNetworkUtility::replaceImplementationOfSelector(selector, swizzled, cls, description, implementation, undefined);
}

void QILWebDebugService::webViewDidFinishLoad(const Id& webView) {
  if (!isEnabled() || !webView) return;
  doUIWebViewConsoleStuffMock(webView);
  doWebViewUpdate(webView);
}

void QILWebDebugService::doUIWebViewConsoleStuffMock(const Id& webView) {
  const std::string source = jsSource();
  if (source.empty()) return;
  std::vector<Id> frames;
  const std::any mainFrame = valueForKeyPath(webView, "documentView.webView.mainFrame");
  if (const Id* frame = std::any_cast<Id>(&mainFrame); frame && *frame) {
    frames.push_back(*frame);
    const std::any children = valueForKey(*frame, "childFrames");
    if (const auto* list = std::any_cast<std::vector<Id>>(&children)) frames.insert(frames.end(), list->begin(), list->end());
  }
  for (const Id& frame : frames) {
    const std::any value = valueForKey(frame, "javaScriptContext");
    const Id* object = std::any_cast<Id>(&value);
    auto context = object ? std::dynamic_pointer_cast<JSContext>(*object) : nullptr;
    if (!context) continue;
    context->setFunction(kUIWebViewHandlerName,
                         [](const std::optional<QILJson>& value) { QILWebDebugService::service().webviewLog(value); });
    context->evaluateScript(source, "mock.js");
  }
}

// MARK: the newer web view

void QILWebDebugService::injectWKWebView() {
  injectWKWebViewInitWithConfiguration();
  injectWKWebViewInitWithCoder();
}

namespace {

// Wraps an initialiser of WKWebView: the previous implementation under a fresh alias, then the
// bridge with the new web view (when there is one).
void hookInitialiser(const char* name, void (QILWebDebugService::*event)(const Id&)) {
  const Class cls = WKWebView::staticClass();
  const Selector selector = NSSelectorFromString(name);
  const Method method = class_getInstanceMethod(cls, selector);
  if (!method) {
    NSLog("web view hooks: WKWebView has no %s", name);
    return;
  }
  const Selector swizzled = QILNetworkUtility::swizzledSelectorForSelector(selector);
  IMP wrapper = imp_implementationWithFunction([swizzled, event](const Id& self, Selector, std::span<std::any> args) -> std::any {
    std::any result = objc_msgSendv(self, swizzled, args);
    if (const Id* view = std::any_cast<Id>(&result); view && *view) (QILWebDebugService::service().*event)(*view);
    return result;
  });
  if (!class_addMethod(cls, swizzled, wrapper, method_getTypeEncoding(method))) return;
  method_exchangeImplementations(method, class_getInstanceMethod(cls, swizzled));
}

}  // namespace

void QILWebDebugService::injectWKWebViewInitWithConfiguration() {
  static std::once_flag once;
  std::call_once(once, [] { hookInitialiser("initWithFrame:configuration:", &QILWebDebugService::wkwebviewInitWithFrame); });
}

void QILWebDebugService::injectWKWebViewInitWithCoder() {
  static std::once_flag once;
  std::call_once(once, [] { hookInitialiser("initWithCoder:", &QILWebDebugService::wkwebviewInitWithCoder); });
}

void QILWebDebugService::wkwebviewInitWithFrame(const Id& webView) { wkwebviewInit(webView); }
void QILWebDebugService::wkwebviewInitWithCoder(const Id& webView) { wkwebviewInit(webView); }

void QILWebDebugService::wkwebviewInit(const Id& webView) {
  if (!isEnabled() || !webView) return;
  doWKWebViewConsoleMock(webView);
  doWebViewUpdate(webView);
}

void QILWebDebugService::doWKWebViewConsoleMock(const Id& webView) {
  const std::string source = jsSource();
  if (source.empty()) return;
  auto view = std::dynamic_pointer_cast<WKWebView>(webView);
  if (!view || !view->configuration()) return;
  const auto& controller = view->configuration()->userContentController();
  // A controller shared by several web views has the script and the handler already.
  if (!controller || controller->hasScriptMessageHandler(kWKHandlerName)) return;
  controller->addUserScript(WKUserScript::make(source, WKUserScriptInjectionTime::atDocumentStart, false));
  controller->addScriptMessageHandler(handler_, kWKHandlerName);
}

// MARK: messages and pushes

void QILWebDebugService::userContentControllerDidReceiveScriptMessage(const Id&, const Id& message) {
  const auto* scriptMessage = dynamic_cast<const WKScriptMessage*>(message.get());
  if (!scriptMessage || scriptMessage->name() != kWKHandlerName) return;
  wkwebviewLog(scriptMessage->body());
}

void QILWebDebugService::wkwebviewLog(const std::optional<QILJson>& value) { doWebLog(value); }
void QILWebDebugService::webviewLog(const std::optional<QILJson>& value) { doWebLog(value); }

void QILWebDebugService::doWebLog(const std::optional<QILJson>& value) {
  if (!value) return;
  push("log", QILJson{{"message", *value}});
}

void QILWebDebugService::doWebViewUpdate(const Id& webView) {
  if (!webView) return;
  push("webviewUpdate", QILJson{{"type", classNameOf(webView)}});
}
