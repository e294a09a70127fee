#include "platform/webkit/UIWebView.h"

#include <utility>

#include "platform/dispatch/Queue.h"
#include "platform/system/Log.h"
#include "platform/ui/UIObject.h"

namespace platform {
namespace {

const Selector kDidStartLoad = NSSelectorFromString("webViewDidStartLoad:");
const Selector kDidFinishLoad = NSSelectorFromString("webViewDidFinishLoad:");
const Selector kDidFailLoad = NSSelectorFromString("webView:didFailLoadWithError:");
const Selector kValueForKey = NSSelectorFromString("valueForKey:");
const char kKeptWebView = 0;

// The platform's internal objects between a web view and its main frame: each holds the next
// one, weakly, as the key-value path reads it.
class WebInternalObject : public ObjcObject {
 public:
  WebInternalObject(Class isa, std::string key, std::weak_ptr<ObjcObject> next)
      : ObjcObject(isa), key_(std::move(key)), next_(std::move(next)) {}
  std::any valueFor(const std::string& key) const {
    if (key == key_) return Id(next_.lock());
    return {};
  }
  void setNext(std::weak_ptr<ObjcObject> next) { next_ = std::move(next); }

 private:
  const std::string key_;
  std::weak_ptr<ObjcObject> next_;
};

Class internalClass(const char* name) {
  Class cls = objc_registerClass(name);
  if (!cls) return objc_getClass(name);
  class_addMethod(cls, kValueForKey, imp_implementationWithBlock([](const Id& self, Selector, std::string key) -> std::any {
                    const auto* object = dynamic_cast<const WebInternalObject*>(self.get());
                    return object ? object->valueFor(key) : std::any{};
                  }),
                  "@@:@");
  return cls;
}

Class documentViewClass() {
  static const Class cls = internalClass("UIWebDocumentView");
  return cls;
}

Class legacyWebViewClass() {
  static const Class cls = internalClass("WebView");
  return cls;
}

}  // namespace

struct UIWebViewAccess {
  // documentView -> its WebView -> the main frame, rebuilt on every load.
  static void link(UIWebView& view) {
    auto webView = class_createInstance<WebInternalObject>(legacyWebViewClass(), "mainFrame", view.mainFrame_);
    auto documentView = class_createInstance<WebInternalObject>(documentViewClass(), "webView", webView);
    // The document view keeps its WebView; the web view keeps the document view.
    objc_setAssociatedObject(documentView, &kKeptWebView, Id(webView));
    view.documentView_ = documentView;
  }
};

Class UIWebView::staticClass() {
  static const Class cls = [] {
    objc_registerProtocol(ObjcProtocol{
        kUIWebViewDelegateProtocol,
        {},
        {{NSSelectorFromString("webView:shouldStartLoadWithRequest:navigationType:"), "B@:@@q"},
         {kDidStartLoad, "v@:@"},
         {kDidFinishLoad, "v@:@"},
         {kDidFailLoad, "v@:@@"}},
        {},
        {}});
    Class c = registerUIClass("UIWebView", View::staticClass());
    class_addMethod(c, kValueForKey, imp_implementationWithBlock([](const Id& self, Selector, std::string key) -> std::any {
                      const auto* view = dynamic_cast<const UIWebView*>(self.get());
                      if (view && key == "documentView") return view->documentView_;
                      return {};
                    }),
                    "@@:@");
    return c;
  }();
  return cls;
}

std::shared_ptr<UIWebView> UIWebView::make(Rect frame, Class cls) {
  if (!requireMainThread("UIWebView::make")) return nullptr;
  auto view = makeObject<UIWebView>(cls);
  if (view) view->setFrame(frame);
  return view;
}

void UIWebView::didCreate() {
  setBackgroundColor(Color::whiteColor());
  mainFrame_ = WebFrame::make(true, limits_);
  mainFrame_->loadBlank({});
  UIWebViewAccess::link(*this);
}

void UIWebView::loadHTMLString(const std::string& html, const std::optional<std::string>& baseDirectory) {
  PageSource source;
  source.html = html;
  source.baseDirectory = baseDirectory;
  if (baseDirectory) source.url = "file://" + *baseDirectory + "/";
  load(std::move(source), {});
}

void UIWebView::loadFile(const std::string& path) {
  std::optional<PageSource> source = pageSourceFromFile(path);
  load(std::move(source), "page " + path + " not loaded (not a readable file of at most " +
                              std::to_string(kMaxPageBytes) + " bytes)");
}

void UIWebView::load(std::optional<PageSource> source, std::string failure) {
  ++pendingLoads_;
  const std::uint64_t generation = ++loadGeneration_;
  std::weak_ptr<ObjcObject> weak = weak_from_this();
  Queue::main().async([weak, generation, source = std::move(source), failure = std::move(failure)] {
    auto self = std::static_pointer_cast<UIWebView>(weak.lock());
    if (!self) return;
    --self->pendingLoads_;
    if (generation != self->loadGeneration_) return;
    const Id me = self;
    const auto tell = [&](Selector selector, auto... args) {
      const Id delegate = self->delegate();
      if (delegate && objectRespondsToSelector(delegate, selector)) objc_msgSend(delegate, selector, me, args...);
    };
    tell(kDidStartLoad);
    if (!source) {
      NSLog("UIWebView: %s", failure.c_str());
      tell(kDidFailLoad, QILError{"NSURLErrorDomain", -1100, failure});
      return;
    }
    auto frame = WebFrame::make(true, self->limits_);
    frame->load(*source, {});
    self->mainFrame_ = frame;
    UIWebViewAccess::link(*self);
    self->setNeedsLayout();
    tell(kDidFinishLoad);
  });
}

std::string UIWebView::stringByEvaluatingJavaScriptFromString(const std::string& script) {
  if (!mainFrame_ || !mainFrame_->context()) return "";
  const JSResult result = mainFrame_->context()->evaluateScript(script, mainFrame_->url());
  return result.ok() ? result.text : "";
}

void UIWebView::draw(Canvas& canvas) {
  TextStyle style;
  style.fontSize = 13;
  style.color = Color::grayColor();
  style.alignment = TextAlignment::center;
  const Rect b = bounds();
  const std::string title = mainFrame_ && mainFrame_->context() ? mainFrame_->context()->documentTitle() : "";
  canvas.drawText(title, Rect{{b.origin.x + 8, b.origin.y + 8}, {b.size.width - 16, 20}}, style);
}

}  // namespace platform
