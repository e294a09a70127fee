#include "platform/webkit/JSContext.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/dispatch/Queue.h"
#include "platform/foundation/Base64.h"
#include "support/Eventually.h"

using platform::JSContext;
using platform::JSLimits;
using platform::JSResult;
using namespace std::chrono_literals;

namespace {

JSLimits shortLimits() {
  JSLimits limits;
  limits.time = 50ms;
  limits.memoryBytes = std::size_t{8} << 20;
  return limits;
}

struct ValueCase {
  const char* script;
  QILJson value;        // null: no value expected
  const char* text;
};

TEST(JSContext, CompletionValuesComeBackAsJsonAndText) {
  const std::vector<ValueCase> cases = {
      {"1+1", 2, "2"},
      {"'中文' + 'ok'", "中文ok", "中文ok"},
      {"'😀'.length", 2, "2"},
      {"'😀'", "😀", "😀"},
      {"({a: 1, b: [true, null, 'x']})", QILJson::parse(R"({"a":1,"b":[true,null,"x"]})"), "[object Object]"},
      {"JSON.stringify({a: 1}, null, 4)", "{\n    \"a\": 1\n}", "{\n    \"a\": 1\n}"},
      {"var x = 5; x * 2", 10, "10"},
      {"0.5", 0.5, "0.5"},
      {"typeof window + ' ' + typeof JSON + ' ' + typeof setTimeout + ' ' + typeof escape + ' ' + typeof decodeURIComponent",
       "object object function function function", "object object function function function"},
      {"window === this && self === window", true, "true"},
      {"btoa('hello')", "aGVsbG8=", "aGVsbG8="},
      {"atob('aGVsbG8')", "hello", "hello"},
      {"decodeURIComponent(escape(atob('5Lit5paH')))", "中文", "中文"},
  };
  auto context = JSContext::make();
  for (const ValueCase& c : cases) {
    SCOPED_TRACE(c.script);
    const JSResult result = context->evaluateScript(c.script);
    ASSERT_TRUE(result.ok()) << result.error->failureReason;
    if (c.value.is_null()) {
      EXPECT_FALSE(result.value.has_value());
    } else {
      ASSERT_TRUE(result.value.has_value());
      EXPECT_EQ(*result.value, c.value);
    }
    EXPECT_EQ(result.text, c.text);
  }
  const JSResult undefinedResult = context->evaluateScript("undefined");
  EXPECT_TRUE(undefinedResult.ok());
  EXPECT_FALSE(undefinedResult.value.has_value());
  EXPECT_EQ(undefinedResult.text, "undefined");
}

TEST(JSContext, ExceptionsAreErrorsWithTheirText) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"throw new Error('boom')", "Error: boom"},
      {"nosuchname", "ReferenceError: identifier 'nosuchname' undefined"},
      {"var v = undefined; v.toString()", "TypeError"},
      {"btoa('中')", "InvalidCharacterError"},
      {"atob('!!!')", "InvalidCharacterError"},
      {"if (", "SyntaxError"},
  };
  auto context = JSContext::make();
  for (const auto& [script, text] : cases) {
    SCOPED_TRACE(script);
    const JSResult result = context->evaluateScript(script);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error->domain, platform::kJSErrorDomain);
    EXPECT_EQ(result.error->code, platform::kJSErrorException);
    EXPECT_NE(result.error->failureReason.find(text), std::string::npos) << result.error->failureReason;
  }
}

// Every way a page can keep the engine busy ends with the time error, and the context serves the
// next script.
TEST(JSContext, EndlessScriptsStopAtTheTimeBound) {
  const std::vector<const char*> scripts = {
      "while (true) {}",
      "for (;;) {}",
      "for (var i = 0; ; i++) {}",
      "do {} while (true)",
      "var n = 0; while (true) n++;",
      "function fib(n) { return n < 2 ? n : fib(n - 1) + fib(n - 2); } fib(60)",
      "function f() { 'use strict'; for (;;) {} } f()",
      "try { while (true) {} } catch (e) {} 'caught'",
      "for (;;) { try { for (;;) {} } catch (e) {} }",
      "eval('while (true) {}')",
      "new Function('for (;;) {}')()",
      "(function () {}).constructor('while (1) {}')()",
      "var o = { get x() { for (;;) {} } }; o.x",
      "({ m() { while (1); } }).m()",
      "[1, 2].forEach(function () { while (true) {} })",
      "__tallow_step = function () {}; while (true) {}",
      "[3, 1, 2].sort(function (a, b) { for (;;) {} })",
      "JSON.parse('[1]', function (k, v) { while (true) {} })",
      "label: for (;;) { continue label; }",
  };
  auto context = JSContext::make(shortLimits());
  for (const char* script : scripts) {
    SCOPED_TRACE(script);
    const JSResult result = context->evaluateScript(script);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error->code, platform::kJSErrorTimeLimit);
    EXPECT_EQ(result.error->failureReason, "script ran longer than 50 ms and was stopped");
    const JSResult next = context->evaluateScript("1+1");
    ASSERT_TRUE(next.ok()) << next.error->failureReason;
    EXPECT_EQ(next.text, "2");
  }
}

TEST(JSContext, RunawayAllocationStopsAtTheMemoryBound) {
  const std::vector<const char*> scripts = {
      "var kept = []; for (;;) kept.push(new Array(10000).join('x') + kept.length);",
      "var s = 'x'; for (;;) s = s + s;",
      "new Array(100000000).join('x')",
      "var o = {}; for (var i = 0; ; i++) o['k' + i] = i;",
  };
  auto context = JSContext::make(shortLimits());
  for (const char* script : scripts) {
    SCOPED_TRACE(script);
    const JSResult result = context->evaluateScript(script);
    ASSERT_FALSE(result.ok());
    // Filling 8 MiB may take longer than 50 ms on a slow machine: either bound ends it.
    if (result.error->code == platform::kJSErrorMemoryLimit) {
      EXPECT_EQ(result.error->failureReason, "script exceeded the memory limit of 8 MiB");
    } else {
      EXPECT_EQ(result.error->code, platform::kJSErrorTimeLimit);
    }
    EXPECT_LE(context->heapBytes(), context->limits().memoryBytes);
    // What the script kept is let go; the context serves the next script.
    const JSResult next = context->evaluateScript("kept = null; s = null; o = null; 1+1");
    ASSERT_TRUE(next.ok()) << next.error->failureReason;
    EXPECT_EQ(next.text, "2");
  }
}

TEST(JSContext, MemoryBoundIsReachedBeforeTheTimeBoundWithTimeToSpare) {
  JSLimits limits;
  limits.time = 5000ms;
  limits.memoryBytes = std::size_t{4} << 20;
  auto context = JSContext::make(limits);
  const JSResult result = context->evaluateScript("var s = 'x'; for (;;) s = s + s;");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error->code, platform::kJSErrorMemoryLimit);
  EXPECT_EQ(result.error->failureReason, "script exceeded the memory limit of 4 MiB");
}

// A page script that fills its heap to the last bytes fails as any other, and its error still
// goes to the page's listeners as far as the heap allows: nothing of the reporting may need
// memory outside a protected call.
TEST(JSContext, APageScriptThatFillsItsHeapToTheLastBytesFailsCleanly) {
  JSLimits limits;
  limits.memoryBytes = std::size_t{2} << 20;
  limits.time = std::chrono::milliseconds(5000);
  for (const char* script : {"var a = []; for (;;) a.push({});", "var b = []; for (;;) b.push(b.length);"}) {
    SCOPED_TRACE(script);
    auto context = JSContext::make(limits);
    ASSERT_TRUE(context->runPageScript("window.onerror = function (m) { window.lastError = m; };", "setup").ok());
    const JSResult result = context->runPageScript(script, std::string(200, 'p'));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error->code, platform::kJSErrorMemoryLimit) << result.error->failureReason;
    EXPECT_TRUE(context->evaluateScript("a = b = null; 1").ok());
  }
}

TEST(JSContext, NativeFunctionsReceiveTheValueUnchanged) {
  auto context = JSContext::make();
  std::vector<std::optional<QILJson>> received;
  context->setFunction("webviewjsHandler", [&](const std::optional<QILJson>& value) { received.push_back(value); });
  ASSERT_TRUE(context->evaluateScript("webviewjsHandler(42); webviewjsHandler({level: 'log', args: ['a', 1]});"
                                      "webviewjsHandler('中文'); webviewjsHandler(undefined); webviewjsHandler(1.5)")
                  .ok());
  ASSERT_EQ(received.size(), 5u);
  EXPECT_EQ(*received[0], QILJson(42));
  EXPECT_TRUE(received[0]->is_number_integer());
  EXPECT_EQ(*received[1], QILJson::parse(R"({"level":"log","args":["a",1]})"));
  EXPECT_EQ(*received[2], QILJson("中文"));
  EXPECT_FALSE(received[3].has_value());
  EXPECT_EQ(*received[4], QILJson(1.5));
}

TEST(JSContext, MessageHandlersAreNamedOnce) {
  auto context = JSContext::make();
  std::vector<QILJson> received;
  ASSERT_TRUE(context->addMessageHandler("h", [&](const std::optional<QILJson>& v) { received.push_back(v.value_or(nullptr)); }));
  EXPECT_FALSE(context->addMessageHandler("h", [](const std::optional<QILJson>&) {}));
  ASSERT_TRUE(context->evaluateScript("window.webkit.messageHandlers.h.postMessage({n: 42})").ok());
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0], QILJson::parse(R"({"n":42})"));
  context->removeMessageHandler("h");
  EXPECT_FALSE(context->evaluateScript("window.webkit.messageHandlers.h.postMessage(1)").ok());
  EXPECT_TRUE(context->addMessageHandler("h", [](const std::optional<QILJson>&) {}));
}

TEST(JSContext, UncaughtErrorsOfPageScriptsReachTheErrorListeners) {
  auto context = JSContext::make();
  std::vector<QILJson> errors;
  context->setFunction("report", [&](const std::optional<QILJson>& v) { errors.push_back(v.value_or(nullptr)); });
  ASSERT_TRUE(context
                  ->runPageScript("window.onerror = function (m, f, l) { report({m: m, f: f, l: l}); };"
                                  "addEventListener('error', function (e) { report(e.message); });",
                                  "page.html")
                  .ok());
  const JSResult failed = context->runPageScript("\nthrow new Error('boom')", "page.html");
  ASSERT_FALSE(failed.ok());
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0]["m"], "Uncaught Error: boom");
  EXPECT_EQ(errors[0]["f"], "page.html");
  EXPECT_EQ(errors[0]["l"], 2);
  EXPECT_EQ(errors[1], "Uncaught Error: boom");
  // An evaluation's error goes back to whoever asked, not to the page.
  EXPECT_FALSE(context->evaluateScript("throw new Error('quiet')").ok());
  EXPECT_EQ(errors.size(), 2u);
}

TEST(JSContext, DocumentTitleAndLocation) {
  auto context = JSContext::make();
  context->setDocumentTitle("Start – 始");
  context->setLocation("file:///app/index.html");
  EXPECT_EQ(context->evaluateScript("document.title + ' ' + location.href").text, "Start – 始 file:///app/index.html");
  ASSERT_TRUE(context->evaluateScript("document.title = 'Changed'").ok());
  EXPECT_EQ(context->documentTitle(), "Changed");
}

// Timers run on the main queue, where pages live.
class JSContextTimers : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::Queue::main().sync([&] {
      context_ = JSContext::make(shortLimits());
      context_->setFunction("note", [this](const std::optional<QILJson>& v) {
        std::lock_guard lock(mutex_);
        notes_.push_back(v.value_or(nullptr));
      });
    });
  }
  void TearDown() override {
    platform::Queue::main().sync([&] { context_.reset(); });
  }
  void run(const char* script) {
    platform::Queue::main().sync([&] {
      const JSResult result = context_->runPageScript(script, "page");
      ASSERT_TRUE(result.ok()) << result.error->failureReason;
    });
  }
  std::vector<QILJson> notes() {
    std::lock_guard lock(mutex_);
    return notes_;
  }

  std::shared_ptr<JSContext> context_;
  std::mutex mutex_;
  std::vector<QILJson> notes_;
};

TEST_F(JSContextTimers, TimeoutsFireInOrderAndCanBeCleared) {
  run("setTimeout(function (a) { note(a); }, 20, 'second');"
      "setTimeout(function () { note('first'); }, 0);"
      "var c = setTimeout(function () { note('cleared'); }, 5); clearTimeout(c);"
      "setTimeout(function () { note('last'); }, 40);");
  ASSERT_TRUE(testsupport::eventually([&] { return notes().size() >= 3; }, 5s));
  EXPECT_EQ(notes(), (std::vector<QILJson>{"first", "second", "last"}));
  platform::Queue::main().sync([&] { EXPECT_EQ(context_->pendingTimers(), 0u); });
}

TEST_F(JSContextTimers, IntervalsRepeatUntilCleared) {
  run("var n = 0; var id = setInterval(function () { n++; note(n); if (n === 3) clearInterval(id); }, 1);");
  ASSERT_TRUE(testsupport::eventually([&] { return notes().size() >= 3; }, 5s));
  platform::Queue::main().sync([&] { EXPECT_EQ(context_->pendingTimers(), 0u); });
  EXPECT_EQ(notes(), (std::vector<QILJson>{1, 2, 3}));
}

TEST_F(JSContextTimers, AnEndlessTimerCallbackIsStoppedAndReportedAndLaterTimersRun) {
  run("window.onerror = function (m) { note(m); };"
      "setTimeout(function () { while (true) {} }, 0);"
      "setTimeout(function () { throw new Error('late'); }, 10);"
      "setTimeout(function () { note('after'); }, 20);");
  ASSERT_TRUE(testsupport::eventually([&] { return notes().size() >= 2; }, 5s));
  // The stopped callback has no time left for listeners; the later error and timer do.
  EXPECT_EQ(notes(), (std::vector<QILJson>{"Uncaught Error: late", "after"}));
}

TEST_F(JSContextTimers, PendingTimersAreBounded) {
  platform::Queue::main().sync([&] {
    const JSResult result =
        context_->evaluateScript("for (var i = 0; i < 2000; i++) setTimeout(function () {}, 100000);");
    ASSERT_FALSE(result.ok());
    EXPECT_NE(result.error->failureReason.find("too many pending timers"), std::string::npos);
    EXPECT_EQ(context_->pendingTimers(), JSContext::kMaxPendingTimers);
  });
}

TEST_F(JSContextTimers, TimersOfADestroyedContextNeverFire) {
  run("setTimeout(function () { note('late'); }, 20);");
  platform::Queue::main().sync([&] { context_.reset(); });
  std::atomic<bool> passed{false};
  platform::Queue::main().after(60ms, [&] { passed = true; });
  ASSERT_TRUE(testsupport::eventually([&] { return passed.load(); }, 5s));
  EXPECT_TRUE(notes().empty());
}

}  // namespace
