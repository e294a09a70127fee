// The web console service: the wrapper, the answers for both kinds of web view, the bounds of
// an evaluation, and which web view the search finds.
#include <string>
#include <vector>

#include "platform/ui/NavigationController.h"
#include "platform/ui/TabBarController.h"
#include "platform/webkit/UIWebView.h"
#include "platform/webkit/WKWebView.h"
#include "support/DispatcherCall.h"
#include "webdebug/QILWebDebugActionService.h"
#include "webdebug/WebDebugFixture.h"

using namespace platform;

namespace webtest {
namespace {

class WebConsole : public WebDebugTest {
 protected:
  QILJson jscall(const QILJson& userinfo) {
    const auto answer = testsupport::callService<QILWebDebugActionService>("jscall", userinfo);
    EXPECT_TRUE(answer.done);
    return answer.body;
  }
  QILJson run(const std::string& js) { return jscall(QILJson{{"js", js}}); }

  // A newer web view whose page defines `name`, with short bounds for the tests of the bounds.
  std::shared_ptr<WKWebView> webView(const std::string& name) {
    auto view = WKWebView::make(Rect{{0, 0}, {100, 100}});
    JSLimits limits;
    limits.time = std::chrono::milliseconds(100);
    limits.memoryBytes = std::size_t{8} << 20;
    view->setScriptLimits(limits);
    view->loadHTMLString("<script>var name = '" + name + "';</script>");
    return view;
  }
  std::shared_ptr<ViewController> controllerWith(const std::shared_ptr<View>& view) {
    auto controller = ViewController::make();
    if (view) controller->view()->addSubview(view);
    return controller;
  }
};

TEST_F(WebConsole, TheWrapperIsTheFixedTemplate) {
  const std::string& wrapper = QILWebDebugActionService::scriptTemplate();
  EXPECT_EQ(wrapper.size(), 383u);
  EXPECT_EQ(wrapper.find('\n'), std::string::npos);
  EXPECT_EQ(wrapper.substr(0, 37), std::string(22, ' ') + "var result ='';");
  EXPECT_EQ(wrapper.substr(wrapper.size() - 29), "result;" + std::string(22, ' '));
  EXPECT_NE(wrapper.find("window.atob('%@')"), std::string::npos);
  EXPECT_NE(QILWebDebugActionService::wrappedScript("中").find("window.atob('5Lit')"), std::string::npos);
}

TEST_F(WebConsole, NoWebViewIsNotFound) {
  EXPECT_EQ(run("1+1"), (QILJson{{"success", "0"}, {"msg", "sorry, webview not found"}}));
  onMain([&] { show(controllerWith(View::make())); });
  EXPECT_EQ(run("1+1"), (QILJson{{"success", "0"}, {"msg", "sorry, webview not found"}}));
}

TEST_F(WebConsole, ScriptsInTheNewerWebView) {
  struct Case {
    std::string js;
    QILJson answer;
  };
  const std::vector<Case> cases = {
      {"1+1", {{"success", "1"}, {"response", "2"}}},
      {"({a: 1})", {{"success", "1"}, {"response", "{\n    \"a\": 1\n}"}}},
      {"[1, 'x']", {{"success", "1"}, {"response", "[\n    1,\n    \"x\"\n]"}}},
      {"'中文字符串' + '😀'", {{"success", "1"}, {"response", "中文字符串😀"}}},
      {"name", {{"success", "1"}, {"response", "page"}}},
      {"document.title = 'x'; null", {{"success", "1"}, {"response", "null"}}},
      {"throw new Error('bad')", {{"success", "0"}, {"msg", "A JavaScript exception occurred: Error: bad"}}},
      {"while (true) {}",
       {{"success", "0"}, {"msg", "A JavaScript exception occurred: script ran longer than 100 ms and was stopped"}}},
      {"var s = 'x'; for (;;) s = s + s",
       {{"success", "0"}, {"msg", "A JavaScript exception occurred: script exceeded the memory limit of 8 MiB"}}},
  };
  onMain([&] { show(controllerWith(webView("page"))); });
  for (const Case& c : cases) {
    EXPECT_EQ(run(c.js), c.answer) << c.js;
  }
  // undefined has no text: the wrapper throws.
  const QILJson undefinedAnswer = run("undefined");
  EXPECT_EQ(undefinedAnswer["success"], "0");
  EXPECT_NE(undefinedAnswer.value("msg", "").find("TypeError"), std::string::npos);
  // No "js", or one that is no text: an empty script, whose value is undefined.
  EXPECT_EQ(jscall(QILJson::object())["success"], "0");
  EXPECT_EQ(jscall(QILJson{{"js", 5}})["success"], "0");
  // The page keeps serving.
  EXPECT_EQ(run("name"), (QILJson{{"success", "1"}, {"response", "page"}}));
}

TEST_F(WebConsole, ScriptsInTheOlderWebView) {
  onMain([&] {
    auto view = UIWebView::make();
    view->loadHTMLString("<script>var old = 41;</script>");
    show(controllerWith(view));
  });
  EXPECT_EQ(run("old + 1"), (QILJson{{"success", "1"}, {"response", "42"}}));
  // The older web view reports no error: whatever it returns, empty here, is the response.
  EXPECT_EQ(run("throw new Error('x')"), (QILJson{{"success", "1"}, {"response", ""}}));
}

TEST_F(WebConsole, TheSearchFollowsTheVisiblePath) {
  onMain([&] {
    auto tabs = TabBarController::make();
    auto hiddenTab = controllerWith(webView("hidden tab"));
    auto navigation = NavigationController::make(controllerWith(webView("under the top")));
    navigation->pushViewController(controllerWith(webView("top of stack")), false);
    tabs->setViewControllers({hiddenTab, navigation});
    tabs->setSelectedIndex(1);
    show(tabs);
  });
  EXPECT_EQ(run("name"), (QILJson{{"success", "1"}, {"response", "top of stack"}}));
}

TEST_F(WebConsole, APresentedControllerIsSearchedAndTheFirstWebViewDepthFirstIsUsed) {
  onMain([&] {
    auto root = controllerWith(webView("root"));
    show(root);
    auto container = View::make();
    auto inner = View::make();
    inner->addSubview(webView("deep first"));
    container->addSubview(inner);
    container->addSubview(webView("shallow second"));
    root->presentViewController(controllerWith(container), false);
  });
  EXPECT_EQ(run("name"), (QILJson{{"success", "1"}, {"response", "deep first"}}));
}

TEST_F(WebConsole, AControllerWhoseViewIsNotLoadedHasNoWebViewAndKeepsItUnloaded) {
  onMain([&] {
    auto controller = ViewController::make();
    EXPECT_EQ(QILWebDebugActionService::findWebViewInViewController(controller), nullptr);
    EXPECT_FALSE(controller->isViewLoaded());
  });
}

}  // namespace
}  // namespace webtest
