#include "webdebug/QILWebDebugActionService.h"

#include <unordered_set>

#include "base/QILValueFilters.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/Base64.h"
#include "platform/ui/Application.h"
#include "platform/ui/NavigationController.h"
#include "platform/ui/TabBarController.h"
#include "platform/ui/ViewController.h"
#include "platform/ui/Window.h"
#include "platform/webkit/UIWebView.h"
#include "platform/webkit/WKWebView.h"

using namespace platform;

const QILServiceClass& QILWebDebugActionService::clazz() {
  static const QILServiceClass& clazz = *new QILServiceClass(
      QILServiceClassBuilder<QILWebDebugActionService>("qil.webconsole")
          .action("jscall", "onRequestRunJS:", &QILWebDebugActionService::onRequestRunJS)
          .build());
  return clazz;
}

const std::string& QILWebDebugActionService::scriptTemplate() {
  static const std::string& text = *new std::string([] {
    static constexpr const char* statements[] = {
        "var result ='';",
        "var value = eval(decodeURIComponent(escape(window.atob('%@'))));",
        "if(typeof(value)=='object'){",
        "result = JSON.stringify(value,null,4);",
        "}else{",
        "result = value.toString();",
        "}",
        "result;",
    };
    const std::string indent(22, ' ');
    std::string joined;
    for (const char* statement : statements) joined += indent + statement;
    return joined + indent;
  }());
  return text;
}

std::string QILWebDebugActionService::wrappedScript(const std::string& script) {
  const std::string encoded =
      base64Encode(QILByteView(reinterpret_cast<const std::uint8_t*>(script.data()), script.size()));
  std::string wrapped = scriptTemplate();
  wrapped.replace(wrapped.find("%@"), 2, encoded);
  return wrapped;
}

void QILWebDebugActionService::onRequestRunJS(const std::shared_ptr<QILRequest>& request) {
  Queue::main().async([request] {
    const QILJson& body = request->body;
    std::string script;
    if (body.is_object()) {
      const auto found = body.find("js");
      if (found != body.end() && found->is_string()) script = found->get<std::string>();
    }
    const Id webView = findWebView();
    if (!webView) {
      responseRunJsRequest(request, QILJson{{"success", qilvf_const_strfalse()}, {"msg", kNotFound}});
      return;
    }
    runJs(script, webView, [request](const std::string& result, const QILOptionalError& error) {
      if (error) {
        responseRunJsRequest(request, QILJson{{"success", qilvf_const_strfalse()}, {"msg", error->failureReason}});
      } else {
        responseRunJsRequest(request, QILJson{{"success", qilvf_const_strtrue()}, {"response", qilvf_safestringfy(result)}});
      }
    });
  });
}

void QILWebDebugActionService::runJs(const std::string& script, const Id& webView, RunCompletion completion) {
  const std::string wrapped = wrappedScript(script);
  if (auto old = std::dynamic_pointer_cast<UIWebView>(webView)) {
    const std::string result = old->stringByEvaluatingJavaScriptFromString(wrapped);
    if (completion) completion(result, std::nullopt);
    return;
  }
  if (auto wk = std::dynamic_pointer_cast<WKWebView>(webView)) {
    wk->evaluateJavaScript(wrapped, [completion](const std::optional<QILJson>& result, const QILOptionalError& error) {
      if (!completion) return;
      if (error) {
        completion("", error);
        return;
      }
      // The wrapper's value is text; anything else as the platform would print it.
      if (!result) {
        completion("", std::nullopt);
      } else if (result->is_string()) {
        completion(result->get<std::string>(), std::nullopt);
      } else {
        completion(result->dump(), std::nullopt);
      }
    });
  }
}

void QILWebDebugActionService::responseRunJsRequest(const std::shared_ptr<QILRequest>& request, const QILJson& reply) {
  request->finishWithBody(reply);
}

Id QILWebDebugActionService::findWebView() {
  return findWebViewInViewController(topViewController(appTopViewController()));
}

std::shared_ptr<ViewController> QILWebDebugActionService::appTopViewController() {
  const auto window = Application::sharedApplication()->keyWindow();
  return window ? window->rootViewController() : nullptr;
}

std::shared_ptr<ViewController> QILWebDebugActionService::topViewController(std::shared_ptr<ViewController> controller) {
  // A chain of controllers cannot be longer than the controllers that exist; this bound only
  // keeps a cycle from running for ever.
  std::unordered_set<const ViewController*> seen;
  while (controller && seen.insert(controller.get()).second) {
    std::shared_ptr<ViewController> next;
    if (auto tab = std::dynamic_pointer_cast<TabBarController>(controller)) {
      next = tab->selectedViewController();
      if (!next) return nullptr;
    } else if (auto navigation = std::dynamic_pointer_cast<NavigationController>(controller)) {
      next = navigation->visibleViewController();
      if (!next) return nullptr;
    } else {
      next = controller->presentedViewController();
      if (!next) return controller;
    }
    if (next == controller) return controller;
    controller = std::move(next);
  }
  return controller;
}

Id QILWebDebugActionService::findWebViewInViewController(const std::shared_ptr<ViewController>& controller) {
  if (!controller || !controller->isViewLoaded()) return nullptr;
  return findWebViewInView(controller->view());
}

Id QILWebDebugActionService::findWebViewInView(const std::shared_ptr<View>& view) {
  if (!view) return nullptr;
  if (isWebview(view)) return view;
  for (const auto& subview : view->subviews()) {
    if (Id found = findWebViewInView(subview)) return found;
  }
  return nullptr;
}

bool QILWebDebugActionService::isWebview(const Id& view) {
  return isKindOfClassNamed(view, "UIWebView") || isKindOfClassNamed(view, "WKWebView");
}
