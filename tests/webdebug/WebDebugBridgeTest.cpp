// The web view console bridge: the script and its channel in both kinds of web view, the
// pushes, the hooks on the older web view's delegates, and what happens before start and while
// disabled. Each test runs in a process of its own (ctest), so "before start" is before it.
#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/webkit/UIWebView.h"
#include "platform/webkit/WKWebView.h"
#include "webdebug/WebDebugFixture.h"

using namespace platform;

namespace webtest {
namespace {

std::mutex callsMutex;
std::vector<std::string> calls;  // the app's own delegate methods, as they ran

void called(const std::string& what) {
  std::lock_guard lock(callsMutex);
  calls.push_back(what);
}
std::vector<std::string> callsNow() {
  std::lock_guard lock(callsMutex);
  return calls;
}

const Selector kFinish = NSSelectorFromString("webViewDidFinishLoad:");

// The app's delegate classes, registered before the bridge starts (as an app's classes exist
// before anything runs).
struct DelegateClasses {
  Class failOnly, base, sub, inheritsOnly;
};
const DelegateClasses& delegateClasses() {
  static const DelegateClasses classes = [] {
    DelegateClasses c{};
    c.failOnly = objc_registerClass("WebTestFailOnlyDelegate");
    class_addMethod(c.failOnly, NSSelectorFromString("webView:didFailLoadWithError:"),
                    imp_implementationWithBlock([](const Id&, Selector, Id, QILError) { called("fail"); }), "v@:@@");
    c.base = objc_registerClass("WebTestBaseDelegate");
    class_addMethod(c.base, kFinish, imp_implementationWithBlock([](const Id&, Selector, Id) { called("base"); }), "v@:@");
    c.sub = objc_registerClass("WebTestSubDelegate", c.base);
    const Class base = c.base;
    class_addMethod(c.sub, kFinish, imp_implementationWithBlock([base](const Id& self, Selector, Id webView) {
                      called("sub");
                      objc_msgSendSuper(self, base, kFinish, webView);
                    }),
                    "v@:@");
    c.inheritsOnly = objc_registerClass("WebTestInheritsOnlyDelegate", c.base);
    return c;
  }();
  return classes;
}

class Bridge : public WebDebugTest {
 protected:
  void startBridge() {
    delegateClasses();
    QILWebDebugService::service().start();
    ASSERT_TRUE(scriptLoaded());
  }
  void TearDown() override {
    QILWebDebugService::service().stop();
    WebDebugTest::TearDown();
    std::lock_guard lock(callsMutex);
    calls.clear();
  }

  // An older web view with a delegate of `cls`, loading a page with a child frame.
  std::shared_ptr<UIWebView> loadOld(Class cls) {
    const auto dir = std::filesystem::temp_directory_path() / ("webdebug-bridge-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "page.html") << "<title>Old</title><iframe src=\"child.html\"></iframe>";
    std::ofstream(dir / "child.html") << "<title>Child</title>";
    std::shared_ptr<UIWebView> view;
    onMain([&] {
      const Id delegate = class_createInstance(cls);
      kept.push_back(delegate);
      view = UIWebView::make();
      kept.push_back(view);
      view->setDelegate(delegate);
      view->loadFile((dir / "page.html").string());
    });
    return view;
  }
};

TEST_F(Bridge, AWebViewMadeBeforeStartGetsNothingOneMadeAfterIsReportedOnce) {
  std::shared_ptr<WKWebView> before;
  onMain([&] {
    before = WKWebView::make(Rect{});
    kept.push_back(before);
  });
  startBridge();
  std::shared_ptr<WKWebView> after;
  onMain([&] {
    Class sub = registerUIClass("WebTestAppWebView", WKWebView::staticClass());
    after = WKWebView::make(Rect{}, nullptr, sub);
    kept.push_back(after);
    EXPECT_FALSE(before->configuration()->userContentController()->hasScriptMessageHandler("wkwebviewjsHandler"));
    EXPECT_TRUE(before->configuration()->userContentController()->userScripts().empty());
    EXPECT_TRUE(after->configuration()->userContentController()->hasScriptMessageHandler("wkwebviewjsHandler"));
    ASSERT_EQ(after->configuration()->userContentController()->userScripts().size(), 1u);
    EXPECT_FALSE(after->configuration()->userContentController()->userScripts()[0]->isForMainFrameOnly());
  });
  ASSERT_TRUE(pushes().waitFor("webviewUpdate", 1));
  EXPECT_EQ(pushes().bodies("webviewUpdate"), (std::vector<QILJson>{QILJson{{"type", "WebTestAppWebView"}}}));
}

TEST_F(Bridge, AnInitialiserThatYieldsNoWebViewInstallsAndPushesNothing) {
  startBridge();
  onMain([&] {
    // An object of the class that is no web view inside: the initialiser gives nothing back.
    const Id bare = class_createInstance(WKWebView::staticClass());
    kept.push_back(bare);
    EXPECT_EQ(objc_msgSend<Id>(bare, NSSelectorFromString("initWithFrame:configuration:"), Rect{}, Id()), nullptr);
    EXPECT_EQ(objc_msgSend<Id>(bare, NSSelectorFromString("initWithCoder:"), Id()), nullptr);
    auto working = WKWebView::make(Rect{});
    kept.push_back(working);
  });
  ASSERT_TRUE(pushes().waitFor("webviewUpdate", 1));
  onMain([] {});
  EXPECT_EQ(pushes().bodies("webviewUpdate"), (std::vector<QILJson>{QILJson{{"type", "WKWebView"}}}));
}

TEST_F(Bridge, ValuesThePagePostsArriveUnchanged) {
  startBridge();
  onMain([&] {
    auto view = WKWebView::make(Rect{});
    kept.push_back(view);
    view->loadHTMLString(
        "<script>webkit.messageHandlers.wkwebviewjsHandler.postMessage(42);"
        "webkit.messageHandlers.wkwebviewjsHandler.postMessage({a: [1, 'b'], c: {d: null}});"
        "webkit.messageHandlers.wkwebviewjsHandler.postMessage(undefined);</script>");
  });
  ASSERT_TRUE(pushes().waitFor("log", 2));
  const auto logs = pushes().bodies("log");
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0], (QILJson{{"message", 42}}));
  EXPECT_TRUE(logs[0]["message"].is_number_integer());
  EXPECT_EQ(logs[1], QILJson::parse(R"({"message": {"a": [1, "b"], "c": {"d": null}}})"));
}

TEST_F(Bridge, TheConsoleScriptSendsConsoleCallsAndUncaughtErrorsFromEveryFrame) {
  startBridge();
  const auto dir = std::filesystem::temp_directory_path() / ("webdebug-console-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "index.html") << "<title>Main</title><script>console.warn('careful', {n: 1}, [2]);</script>"
                                       "<iframe src=\"child.html\"></iframe><script>\nthrow new Error('boom');</script>";
  std::ofstream(dir / "child.html") << "<title>Child</title><script>console.debug('from child');</script>";
  onMain([&] {
    auto view = WKWebView::make(Rect{});
    kept.push_back(view);
    view->loadFileURL((dir / "index.html").string());
  });
  ASSERT_TRUE(pushes().waitFor("log", 3));
  const auto logs = pushes().bodies("log");
  ASSERT_EQ(logs.size(), 3u);
  const QILJson& warn = logs[0]["message"];
  EXPECT_EQ(warn["type"], "console");
  EXPECT_EQ(warn["level"], "warn");
  EXPECT_EQ(warn["message"], "careful {\"n\":1} [2]");
  EXPECT_EQ(warn["args"], (QILJson{"careful", "{\"n\":1}", "[2]"}));
  EXPECT_EQ(warn["title"], "Main");
  EXPECT_TRUE(warn["time"].is_number());
  const QILJson& error = logs[1]["message"];
  EXPECT_EQ(error["type"], "error");
  EXPECT_EQ(error["level"], "error");
  EXPECT_EQ(error["message"], "Uncaught Error: boom");
  EXPECT_EQ(error["line"], 2);
  const QILJson& child = logs[2]["message"];
  EXPECT_EQ(child["level"], "debug");
  EXPECT_EQ(child["title"], "Child");
  std::filesystem::remove_all(dir);
}

TEST_F(Bridge, WebViewsSharingAConfigurationGetTheScriptAndHandlerOnce) {
  startBridge();
  onMain([&] {
    auto configuration = WKWebViewConfiguration::make();
    auto first = WKWebView::make(Rect{}, configuration);
    auto second = WKWebView::make(Rect{}, configuration);
    kept.push_back(first);
    kept.push_back(second);
    EXPECT_EQ(configuration->userContentController()->userScripts().size(), 1u);
    second->loadHTMLString("<script>console.log('once')</script>");
  });
  ASSERT_TRUE(pushes().waitFor("log", 1));
  ASSERT_TRUE(pushes().waitFor("webviewUpdate", 2));
  EXPECT_EQ(pushes().bodies("log").size(), 1u);
}

TEST_F(Bridge, AnOlderWebViewWhoseDelegateOnlyHandlesFailuresStillReportsFinishedLoads) {
  startBridge();
  auto view = loadOld(delegateClasses().failOnly);
  ASSERT_TRUE(pushes().waitFor("webviewUpdate", 1));
  EXPECT_EQ(pushes().bodies("webviewUpdate")[0], (QILJson{{"type", "UIWebView"}}));
  onMain([&] {
    // The script and its function are in the main frame and its child frame.
    view->stringByEvaluatingJavaScriptFromString("console.info('main frame')");
    const std::any children = valueForKeyPath(view, "documentView.webView.mainFrame.childFrames");
    const auto* list = std::any_cast<std::vector<Id>>(&children);
    ASSERT_TRUE(list && list->size() == 1);
    auto context = std::dynamic_pointer_cast<JSContext>(std::any_cast<Id>(valueForKey((*list)[0], "javaScriptContext")));
    ASSERT_TRUE(context);
    context->evaluateScript("console.error('child frame')");
  });
  ASSERT_TRUE(pushes().waitFor("log", 2));
  const auto logs = pushes().bodies("log");
  EXPECT_EQ(logs[0]["message"]["message"], "main frame");
  EXPECT_EQ(logs[0]["message"]["title"], "Old");
  EXPECT_EQ(logs[1]["message"]["level"], "error");
  EXPECT_EQ(logs[1]["message"]["title"], "Child");
}

TEST_F(Bridge, ASubclassCallingItsSuperclassReportsEachFinishedLoadOnce) {
  startBridge();
  loadOld(delegateClasses().sub);
  ASSERT_TRUE(testsupport::eventually([] { return callsNow().size() >= 2; }, 10s));
  ASSERT_TRUE(pushes().waitFor("webviewUpdate", 1));
  // Give a second report the time to show up if there were one: the load is over once the
  // delegate ran, and pushes are made on the same main-queue task.
  onMain([] {});
  EXPECT_EQ(callsNow(), (std::vector<std::string>{"sub", "base"}));
  EXPECT_EQ(pushes().bodies("webviewUpdate").size(), 1u);
}

TEST_F(Bridge, AClassThatOnlyInheritsTheMethodIsLeftAloneAndStillReports) {
  startBridge();
  // The class has no method of its own: the wrapper sits in the class that has one.
  EXPECT_TRUE(class_copyMethodList(delegateClasses().inheritsOnly).empty());
  loadOld(delegateClasses().inheritsOnly);
  ASSERT_TRUE(pushes().waitFor("webviewUpdate", 1));
  onMain([] {});
  EXPECT_EQ(callsNow(), std::vector<std::string>{"base"});
  EXPECT_EQ(pushes().bodies("webviewUpdate").size(), 1u);
}

TEST_F(Bridge, WhileDisabledNothingIsInstalledOrPushedAndTheAppsDelegateStillRuns) {
  startBridge();
  QILWebDebugService::service().stop();
  EXPECT_FALSE(QILWebDebugService::service().isEnabled());
  std::shared_ptr<WKWebView> wk;
  onMain([&] {
    wk = WKWebView::make(Rect{});
    kept.push_back(wk);
    wk->loadHTMLString("<script>console.log('quiet')</script>");
  });
  auto old = loadOld(delegateClasses().base);
  ASSERT_TRUE(testsupport::eventually([] { return !callsNow().empty(); }, 10s));
  onMain([&] {
    EXPECT_TRUE(wk->configuration()->userContentController()->userScripts().empty());
    EXPECT_EQ(old->stringByEvaluatingJavaScriptFromString("typeof webviewjsHandler"), "undefined");
  });
  EXPECT_EQ(callsNow(), std::vector<std::string>{"base"});
  EXPECT_TRUE(pushes().all().empty());
}

}  // namespace
}  // namespace webtest
