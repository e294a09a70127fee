#include "platform/webkit/WKWebView.h"

#include <utility>

#include "platform/dispatch/Queue.h"
#include "platform/system/Log.h"
#include "platform/ui/UIObject.h"

namespace platform {
namespace {

Class registerOnce(const char* name, Class superclass = nullptr) {
  Class cls = objc_registerClass(name, superclass);
  return cls ? cls : objc_getClass(name);
}

const Selector kDidReceiveScriptMessage = NSSelectorFromString("userContentController:didReceiveScriptMessage:");
const Selector kDidFinishNavigation = NSSelectorFromString("webView:didFinishNavigation:");

}  // namespace

// MARK: user scripts, messages, controller, configuration

Class WKUserScript::staticClass() {
  static const Class cls = registerOnce("WKUserScript");
  return cls;
}

std::shared_ptr<WKUserScript> WKUserScript::make(std::string source, WKUserScriptInjectionTime injectionTime,
                                                 bool forMainFrameOnly) {
  return class_createInstance<WKUserScript>(staticClass(), std::move(source), injectionTime, forMainFrameOnly);
}

Class WKScriptMessage::staticClass() {
  static const Class cls = registerOnce("WKScriptMessage");
  return cls;
}

Class WKUserContentController::staticClass() {
  static const Class cls = registerOnce("WKUserContentController");
  return cls;
}

std::shared_ptr<WKUserContentController> WKUserContentController::make() {
  return class_createInstance<WKUserContentController>(staticClass());
}

void WKUserContentController::addUserScript(const std::shared_ptr<WKUserScript>& script) {
  if (script) userScripts_.push_back(script);
}

void WKUserContentController::removeAllUserScripts() { userScripts_.clear(); }

bool WKUserContentController::addScriptMessageHandler(const Id& handler, const std::string& name) {
  if (!handler || name.empty()) return false;
  if (handlers_.count(name)) {
    NSLog("WKUserContentController: a script message handler named \"%s\" already exists", name.c_str());
    return false;
  }
  handlers_.emplace(name, handler);
  return true;
}

void WKUserContentController::removeScriptMessageHandlerForName(const std::string& name) { handlers_.erase(name); }

std::vector<std::string> WKUserContentController::scriptMessageHandlerNames() const {
  std::vector<std::string> names;
  for (const auto& entry : handlers_) names.push_back(entry.first);
  return names;
}

void WKUserContentController::postMessage(const std::string& name, std::optional<QILJson> body, const Id& webView) {
  std::weak_ptr<ObjcObject> weakSelf = weak_from_this();
  std::weak_ptr<ObjcObject> weakView = webView;
  Queue::main().async([weakSelf, weakView, name, body = std::move(body)] {
    auto self = std::static_pointer_cast<WKUserContentController>(weakSelf.lock());
    if (!self) return;
    const auto found = self->handlers_.find(name);
    if (found == self->handlers_.end()) return;
    const Id handler = found->second;
    const Id message = class_createInstance<WKScriptMessage>(WKScriptMessage::staticClass(), name, body, weakView.lock());
    objc_msgSend(handler, kDidReceiveScriptMessage, Id(self), message);
  });
}

Class WKWebViewConfiguration::staticClass() {
  static const Class cls = registerOnce("WKWebViewConfiguration");
  return cls;
}

std::shared_ptr<WKWebViewConfiguration> WKWebViewConfiguration::make() {
  return class_createInstance<WKWebViewConfiguration>(staticClass());
}

WKWebViewConfiguration::WKWebViewConfiguration(Class isa)
    : ObjcObject(isa), userContentController_(WKUserContentController::make()) {}

void WKWebViewConfiguration::setUserContentController(std::shared_ptr<WKUserContentController> controller) {
  if (controller) userContentController_ = std::move(controller);
}

// MARK: the web view

struct WKWebViewAccess {
  static Id initWithFrame(const Id& self, Rect frame, const Id& configuration) {
    auto* view = dynamic_cast<WKWebView*>(self.get());
    if (!view) return nullptr;
    view->initialise(frame, std::dynamic_pointer_cast<WKWebViewConfiguration>(configuration));
    return self;
  }
};

Class WKWebView::staticClass() {
  static const Class cls = [] {
    Class c = registerUIClass("WKWebView", View::staticClass());
    class_addMethod(c, NSSelectorFromString("initWithFrame:configuration:"),
                    imp_implementationWithBlock([](const Id& self, Selector, Rect frame, Id configuration) -> Id {
                      return WKWebViewAccess::initWithFrame(self, frame, configuration);
                    }),
                    "@@:{CGRect={CGPoint=dd}{CGSize=dd}}@");
    class_addMethod(c, NSSelectorFromString("initWithCoder:"),
                    imp_implementationWithBlock([](const Id& self, Selector, Id /*coder*/) -> Id {
                      return WKWebViewAccess::initWithFrame(self, Rect{}, nullptr);
                    }),
                    "@@:@");
    return c;
  }();
  return cls;
}

std::shared_ptr<WKWebView> WKWebView::make(Rect frame, std::shared_ptr<WKWebViewConfiguration> configuration,
                                           Class cls) {
  if (!requireMainThread("WKWebView::make")) return nullptr;
  auto view = makeObject<WKWebView>(cls);
  if (!view) return nullptr;
  static const Selector init = NSSelectorFromString("initWithFrame:configuration:");
  return std::dynamic_pointer_cast<WKWebView>(objc_msgSend<Id>(Id(view), init, frame, Id(std::move(configuration))));
}

std::shared_ptr<WKWebView> WKWebView::makeWithCoder(const Id& coder, Class cls) {
  if (!requireMainThread("WKWebView::makeWithCoder")) return nullptr;
  auto view = makeObject<WKWebView>(cls);
  if (!view) return nullptr;
  static const Selector init = NSSelectorFromString("initWithCoder:");
  return std::dynamic_pointer_cast<WKWebView>(objc_msgSend<Id>(Id(view), init, coder));
}

void WKWebView::initialise(Rect frame, std::shared_ptr<WKWebViewConfiguration> configuration) {
  setFrame(frame);
  setBackgroundColor(Color::whiteColor());
  configuration_ = configuration ? std::move(configuration) : WKWebViewConfiguration::make();
  // The first, empty page is no navigation: no user scripts run in it.
  mainFrame_ = WebFrame::make(true, limits_);
  mainFrame_->loadBlank({});
}

WebFrame::Hooks WKWebView::hooks() {
  std::weak_ptr<ObjcObject> weak = weak_from_this();
  const auto injectAt = [weak](WKUserScriptInjectionTime time) {
    return [weak, time](WebFrame& frame) {
      auto self = std::static_pointer_cast<WKWebView>(weak.lock());
      if (!self || !self->configuration_) return;
      const auto controller = self->configuration_->userContentController();
      if (time == WKUserScriptInjectionTime::atDocumentStart) {
        std::weak_ptr<ObjcObject> weakController = controller;
        for (const std::string& name : controller->scriptMessageHandlerNames()) {
          frame.context()->addMessageHandler(name, [weakController, weak, name](const std::optional<QILJson>& body) {
            if (auto c = std::static_pointer_cast<WKUserContentController>(weakController.lock())) {
              c->postMessage(name, body, weak.lock());
            }
          });
        }
      }
      // A copy: a script may lead to scripts being added.
      const auto scripts = controller->userScripts();
      for (const auto& script : scripts) {
        if (script->injectionTime() != time) continue;
        if (script->isForMainFrameOnly() && !frame.isMainFrame()) continue;
        frame.context()->runPageScript(script->source(), "user-script");
      }
    };
  };
  return WebFrame::Hooks{injectAt(WKUserScriptInjectionTime::atDocumentStart),
                         injectAt(WKUserScriptInjectionTime::atDocumentEnd)};
}

void WKWebView::loadHTMLString(const std::string& html, const std::optional<std::string>& baseDirectory) {
  PageSource source;
  source.html = html;
  source.baseDirectory = baseDirectory;
  if (baseDirectory) source.url = "file://" + *baseDirectory + "/";
  load(std::move(source));
}

void WKWebView::loadFileURL(const std::string& path) {
  std::optional<PageSource> source = pageSourceFromFile(path);
  if (!source) {
    NSLog("WKWebView: page %s not loaded (not a readable file of at most %zu bytes)", path.c_str(), kMaxPageBytes);
    return;
  }
  load(std::move(*source));
}

void WKWebView::load(PageSource source) {
  ++pendingLoads_;
  const std::uint64_t generation = ++loadGeneration_;
  std::weak_ptr<ObjcObject> weak = weak_from_this();
  Queue::main().async([weak, generation, source = std::move(source)] {
    auto self = std::static_pointer_cast<WKWebView>(weak.lock());
    if (!self) return;
    --self->pendingLoads_;
    if (generation != self->loadGeneration_) return;  // a later load replaced it
    auto frame = WebFrame::make(true, self->limits_);
    self->mainFrame_ = frame;
    frame->load(source, self->hooks());
    self->setNeedsLayout();
    if (const Id delegate = self->navigationDelegate(); delegate && objectRespondsToSelector(delegate, kDidFinishNavigation)) {
      objc_msgSend(delegate, kDidFinishNavigation, Id(self), Id());
    }
  });
}

std::string WKWebView::title() const {
  return mainFrame_ && mainFrame_->context() ? mainFrame_->context()->documentTitle() : "";
}

std::string WKWebView::URL() const { return mainFrame_ ? mainFrame_->url() : ""; }

void WKWebView::evaluateJavaScript(const std::string& script, EvaluationCompletion completion) {
  std::weak_ptr<ObjcObject> weak = weak_from_this();
  Queue::main().async([weak, script, completion = std::move(completion)] {
    auto self = std::static_pointer_cast<WKWebView>(weak.lock());
    if (!self || !self->mainFrame_ || !self->mainFrame_->context()) {
      if (completion) completion(std::nullopt, QILError{kErrorDomain, kErrorJavaScriptExceptionOccurred, "A JavaScript exception occurred: the web view is gone"});
      return;
    }
    const JSResult result = self->mainFrame_->context()->evaluateScript(script, self->mainFrame_->url());
    if (!completion) return;
    if (result.error) {
      completion(std::nullopt, QILError{kErrorDomain, kErrorJavaScriptExceptionOccurred,
                                        "A JavaScript exception occurred: " + result.error->failureReason});
    } else {
      completion(result.value, std::nullopt);
    }
  });
}

void WKWebView::draw(Canvas& canvas) {
  // No rendering of pages: the title stands for the page.
  TextStyle style;
  style.fontSize = 13;
  style.color = Color::grayColor();
  style.alignment = TextAlignment::center;
  const Rect b = bounds();
  canvas.drawText(title(), Rect{{b.origin.x + 8, b.origin.y + 8}, {b.size.width - 16, 20}}, style);
}

}  // namespace platform
