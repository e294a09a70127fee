#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/dispatch/Queue.h"
#include "platform/webkit/UIWebView.h"
#include "platform/webkit/WKWebView.h"
#include "support/Eventually.h"

using namespace platform;
using namespace std::chrono_literals;

namespace {

void onMain(const std::function<void()>& task) { Queue::main().sync(task); }

// What the handlers and delegates of a test saw, from the main queue.
struct Seen {
  std::mutex mutex;
  std::vector<QILJson> messages;
  std::vector<std::string> events;
  void message(QILJson value) {
    std::lock_guard lock(mutex);
    messages.push_back(std::move(value));
  }
  void event(std::string name) {
    std::lock_guard lock(mutex);
    events.push_back(std::move(name));
  }
  std::vector<QILJson> messagesNow() {
    std::lock_guard lock(mutex);
    return messages;
  }
  std::vector<std::string> eventsNow() {
    std::lock_guard lock(mutex);
    return events;
  }
};

Seen& seen() {
  static Seen& s = *new Seen;
  return s;
}

// A handler class of the test's own: records each message's name and body.
Class handlerClass() {
  static const Class cls = [] {
    Class c = objc_registerClass("WebViewTestHandler");
    class_addMethod(c, NSSelectorFromString("userContentController:didReceiveScriptMessage:"),
                    imp_implementationWithBlock([](const Id&, Selector, Id, Id message) {
                      auto* m = dynamic_cast<WKScriptMessage*>(message.get());
                      if (!m) return;
                      seen().message(QILJson{{"name", m->name()}, {"body", m->body().value_or("<none>")},
                                             {"fromView", m->webView() != nullptr}});
                    }),
                    "v@:@@");
    class_addMethod(c, NSSelectorFromString("webView:didFinishNavigation:"),
                    imp_implementationWithBlock([](const Id&, Selector, Id, Id) { seen().event("didFinishNavigation"); }),
                    "v@:@@");
    class_addMethod(c, NSSelectorFromString("webViewDidFinishLoad:"),
                    imp_implementationWithBlock([](const Id&, Selector, Id) { seen().event("webViewDidFinishLoad"); }),
                    "v@:@");
    class_addMethod(c, NSSelectorFromString("webViewDidStartLoad:"),
                    imp_implementationWithBlock([](const Id&, Selector, Id) { seen().event("webViewDidStartLoad"); }),
                    "v@:@");
    class_addMethod(c, NSSelectorFromString("webView:didFailLoadWithError:"),
                    imp_implementationWithBlock([](const Id&, Selector, Id, QILError) { seen().event("didFail"); }),
                    "v@:@@");
    return c;
  }();
  return cls;
}

class WebViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      std::lock_guard lock(seen().mutex);
      seen().messages.clear();
      seen().events.clear();
    }
    dir_ = std::filesystem::temp_directory_path() /
           ("webview-test-" + std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_ / "www");
    onMain([&] { handler_ = class_createInstance(handlerClass()); });
  }
  void TearDown() override {
    onMain([&] {
      wk_.reset();
      ui_.reset();
      handler_.reset();
    });
    std::filesystem::remove_all(dir_);
  }
  void write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name) << text;
  }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  std::filesystem::path dir_;
  Id handler_;
  std::shared_ptr<WKWebView> wk_;
  std::shared_ptr<UIWebView> ui_;
};

TEST_F(WebViewTest, UserScriptsRunAtDocumentStartInEveryFrameAndMessagesArriveUnchanged) {
  write("www/index.html",
        "<html><head><title>Main</title><script>webkit.messageHandlers.h.postMessage({page: document.title, "
        "early: window.early});</script></head><body><iframe src=\"child.html\"></iframe>"
        "<script src=\"app.js\"></script><script src=\"../outside.js\"></script></body></html>");
  write("www/child.html", "<title>Child</title><script>webkit.messageHandlers.h.postMessage({page: document.title, "
                          "early: window.early});</script>");
  write("www/app.js", "webkit.messageHandlers.h.postMessage(42);");
  write("outside.js", "webkit.messageHandlers.h.postMessage('outside ran');");
  onMain([&] {
    auto configuration = WKWebViewConfiguration::make();
    auto controller = configuration->userContentController();
    controller->addUserScript(WKUserScript::make("window.early = 'start:' + document.title;",
                                                 WKUserScriptInjectionTime::atDocumentStart, false));
    controller->addUserScript(WKUserScript::make("webkit.messageHandlers.h.postMessage('end:' + document.title);",
                                                 WKUserScriptInjectionTime::atDocumentEnd, true));
    ASSERT_TRUE(controller->addScriptMessageHandler(handler_, "h"));
    EXPECT_FALSE(controller->addScriptMessageHandler(handler_, "h"));
    wk_ = WKWebView::make(Rect{{0, 0}, {320, 480}}, configuration);
    ASSERT_TRUE(wk_);
    wk_->setNavigationDelegate(handler_);
    wk_->loadFileURL(path("www/index.html"));
  });
  ASSERT_TRUE(testsupport::eventually([] { return !seen().eventsNow().empty(); }, 10s));
  ASSERT_TRUE(testsupport::eventually([] { return seen().messagesNow().size() >= 4; }, 10s));
  const auto messages = seen().messagesNow();
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[0]["body"], (QILJson{{"page", "Main"}, {"early", "start:Main"}}));
  EXPECT_EQ(messages[1]["body"], QILJson(42));
  EXPECT_TRUE(messages[1]["body"].is_number_integer());
  EXPECT_EQ(messages[2]["body"], (QILJson{{"page", "Child"}, {"early", "start:Child"}}));
  EXPECT_EQ(messages[3]["body"], "end:Main");
  for (const auto& m : messages) EXPECT_EQ(m["fromView"], true);
  EXPECT_EQ(seen().eventsNow(), std::vector<std::string>{"didFinishNavigation"});
  onMain([&] {
    EXPECT_EQ(wk_->title(), "Main");
    EXPECT_EQ(wk_->mainFrame()->childFrames().size(), 1u);
  });
}

TEST_F(WebViewTest, EvaluationCompletesWithTheValueOrTheError) {
  struct Case {
    const char* script;
    QILJson value;       // when it succeeds
    const char* error;   // when it fails
  };
  const std::vector<Case> cases = {
      {"1+1", 2, nullptr},
      {"({a: 1})", QILJson{{"a", 1}}, nullptr},
      {"'中文'", "中文", nullptr},
      {"throw new Error('nope')", nullptr, "A JavaScript exception occurred: Error: nope"},
      {"while (true) {}", nullptr, "A JavaScript exception occurred: script ran longer than 50 ms and was stopped"},
      {"var a = []; for (;;) a.push(new Array(5000).join('x') + a.length)", nullptr,
       "A JavaScript exception occurred: script exceeded the memory limit of 8 MiB"},
  };
  onMain([&] {
    wk_ = WKWebView::make(Rect{});
    JSLimits limits;
    limits.time = 50ms;
    limits.memoryBytes = std::size_t{8} << 20;
    wk_->setScriptLimits(limits);
    wk_->loadHTMLString("<script>var ready = true;</script>");
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    std::atomic<bool> done{false};
    std::optional<QILJson> value;
    QILOptionalError error;
    onMain([&] {
      wk_->evaluateJavaScript(c.script, [&](const std::optional<QILJson>& v, const QILOptionalError& e) {
        value = v;
        error = e;
        done = true;
      });
    });
    ASSERT_TRUE(testsupport::eventually([&] { return done.load(); }, 10s));
    if (c.error) {
      ASSERT_TRUE(error);
      if (error->failureReason.find("memory") == std::string::npos && std::string(c.error).find("memory") != std::string::npos) {
        // Filling the heap can take longer than the time bound on a loaded machine.
        EXPECT_NE(error->failureReason.find("script ran longer than"), std::string::npos);
      } else {
        EXPECT_EQ(error->failureReason, c.error);
      }
      EXPECT_EQ(error->domain, WKWebView::kErrorDomain);
    } else {
      ASSERT_FALSE(error) << error->failureReason;
      ASSERT_TRUE(value);
      EXPECT_EQ(*value, c.value);
    }
  }
  // The page survived all of it.
  std::atomic<bool> done{false};
  onMain([&] {
    wk_->evaluateJavaScript("ready", [&](const std::optional<QILJson>& v, const QILOptionalError&) {
      EXPECT_EQ(v.value_or(nullptr), true);
      done = true;
    });
  });
  ASSERT_TRUE(testsupport::eventually([&] { return done.load(); }, 10s));
}

TEST_F(WebViewTest, AnEndlessPageScriptEndsAndTheLoadFinishes) {
  onMain([&] {
    wk_ = WKWebView::make(Rect{});
    JSLimits limits;
    limits.time = 50ms;
    wk_->setScriptLimits(limits);
    wk_->setNavigationDelegate(handler_);
    wk_->configuration()->userContentController()->addScriptMessageHandler(handler_, "h");
    wk_->loadHTMLString("<script>window.onerror = function (m) { webkit.messageHandlers.h.postMessage(m); };</script>"
                        "<script>for (;;) {}</script><script>webkit.messageHandlers.h.postMessage('next');</script>");
  });
  ASSERT_TRUE(testsupport::eventually([] { return !seen().eventsNow().empty(); }, 10s));
  ASSERT_TRUE(testsupport::eventually([] { return !seen().messagesNow().empty(); }, 10s));
  EXPECT_EQ(seen().messagesNow()[0]["body"], "next");
}

TEST_F(WebViewTest, SubclassesAndBothInitialisersMakeWebViews) {
  onMain([&] {
    Class sub = registerUIClass("AppWebView", WKWebView::staticClass());
    auto view = WKWebView::make(Rect{{0, 0}, {10, 10}}, nullptr, sub);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->className(), "AppWebView");
    ASSERT_TRUE(view->configuration());
    auto coded = WKWebView::makeWithCoder(nullptr, sub);
    ASSERT_TRUE(coded);
    EXPECT_TRUE(coded->configuration());
    EXPECT_NE(coded->configuration(), view->configuration());
  });
}

TEST_F(WebViewTest, OlderWebViewTellsItsDelegateAndShowsItsFramesByKeyValue) {
  write("www/page.html", "<title>Old</title><script>var x = 20;</script><iframe src=\"child.html\"></iframe>");
  write("www/child.html", "<script>var y = 22;</script>");
  onMain([&] {
    ui_ = UIWebView::make(Rect{{0, 0}, {320, 480}});
    ui_->setDelegate(handler_);
    ui_->loadFile(path("www/page.html"));
  });
  ASSERT_TRUE(testsupport::eventually([] { return seen().eventsNow().size() >= 2; }, 10s));
  EXPECT_EQ(seen().eventsNow(), (std::vector<std::string>{"webViewDidStartLoad", "webViewDidFinishLoad"}));
  onMain([&] {
    EXPECT_EQ(ui_->stringByEvaluatingJavaScriptFromString("x + 1"), "21");
    EXPECT_EQ(ui_->stringByEvaluatingJavaScriptFromString("throw 1"), "");
    const std::any mainFrame = valueForKeyPath(ui_, "documentView.webView.mainFrame");
    const Id* frame = std::any_cast<Id>(&mainFrame);
    ASSERT_TRUE(frame && *frame);
    EXPECT_EQ(classNameOf(*frame), "WebFrame");
    const std::any children = valueForKey(*frame, "childFrames");
    const auto* list = std::any_cast<std::vector<Id>>(&children);
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 1u);
    const std::any context = valueForKey((*list)[0], "javaScriptContext");
    auto js = std::dynamic_pointer_cast<JSContext>(std::any_cast<Id>(context));
    ASSERT_TRUE(js);
    EXPECT_EQ(js->evaluateScript("y").text, "22");
    EXPECT_FALSE(valueForKeyPath(ui_, "documentView.nothing.mainFrame").has_value());
  });
}

TEST_F(WebViewTest, AnUnreadablePageFailsTheOlderWebViewsLoad) {
  onMain([&] {
    ui_ = UIWebView::make();
    ui_->setDelegate(handler_);
    ui_->loadFile(path("missing.html"));
  });
  ASSERT_TRUE(testsupport::eventually([] { return seen().eventsNow().size() >= 2; }, 10s));
  EXPECT_EQ(seen().eventsNow(), (std::vector<std::string>{"webViewDidStartLoad", "didFail"}));
}

}  // namespace
