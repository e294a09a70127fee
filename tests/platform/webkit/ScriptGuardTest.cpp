#include "platform/webkit/ScriptGuard.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/webkit/JSContext.h"

using platform::guardScript;

namespace {

// Guarded scripts mean what they meant: each case runs guarded (evaluateScript guards) and gives
// its value. The cases are the shapes the rewrite could get wrong.
TEST(ScriptGuard, GuardedScriptsKeepTheirMeaning) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"var s = 0; for (var i = 0; i < 4; i++) s += i; s", "6"},
      {"var s = 0; for (var i = 0; ; i++) { if (i > 3) break; s += i; } s", "6"},
      {"var s = ''; for (var k in {a: 1, b: 2}) s += k; s", "ab"},
      {"var n = 0; do { n++; } while (n < 3); n", "3"},
      {"var n = 0; while (n < 5) n += 2; n", "6"},
      {"(function () { 'use strict'; return this === undefined; })()", "true"},
      {"(function () { \"use strict\"\n return this === undefined; })()", "true"},
      {"(function f() { 'a'; 'use strict'; return this === undefined; })()", "true"},
      {"(function () { 'not a directive'.length; return 1; })()", "1"},
      {"'while (true) {}'", "while (true) {}"},
      {"/for\\(;;\\)/.test('for(;;)')", "true"},
      {"var a = 4, b = 2, g = 1; a / b / g", "2"},
      {"if (true) /while(1)/.source", "while(1)"},
      {"var o = { while: 1, for: 2 }; o.while + o.for", "3"},
      {"var o = { get v() { return 7; }, m(x) { return x * 2; } }; o.v + o.m(2)", "11"},
      {"// while (true) {}\n 1", "1"},
      {"/* for (;;) {} */ 2", "2"},
      {"for (var i = 0, f = function () { for (var j = 0; j < 2; j++); return j; }; i < f(); i++); i", "2"},
      {"outer: for (var i = 0; i < 3; i++) { for (;;) { continue outer; } } i", "3"},
      {"var x = 1\nwhile (x < 3) x++\nx", "3"},
      {"switch (2) { case 2: 'two'; break; default: 'other' }", "two"},
      {"try { throw 1 } catch (e) { e + 1 }", "2"},
      {"eval('var z = 0; for (var i = 0; i < 3; i++) z += i; z')", "3"},
      {"new Function('a', 'b', 'var r = 0; while (r < a + b) r++; return r')(2, 3)", "5"},
      {"0x1e+1", "31"},
      {"1e+2 + .5", "100.5"},
  };
  auto context = platform::JSContext::make();
  for (const auto& [script, expected] : cases) {
    SCOPED_TRACE(script);
    const platform::JSResult result = context->evaluateScript(script);
    ASSERT_TRUE(result.ok()) << result.error->failureReason << "\nguarded: " << guardScript(script);
    EXPECT_EQ(result.text, expected);
  }
}

TEST(ScriptGuard, ChecksGoWhereTheLoopsAndBodiesAre) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"while (a) b();", "while (__tallow_step()&&(a)) b();"},
      {"for (;;) {}", "for (;__tallow_step();) {}"},
      {"for (i = 0; i < n; i++) {}", "for (i = 0;__tallow_step()&&( i < n); i++) {}"},
      {"for (k in o) {}", "for (k in o) {}"},
      {"function f(a) { return a; }", "function f(a) {__tallow_step(); return a; }"},
      {"function f() { 'use strict'; x(); }", "function f() { 'use strict';__tallow_step(); x(); }"},
      {"x.while(1)", "x.while(1)"},
      {"if (a) { b(); }", "if (a) { b(); }"},
      {"'for (;;) {}'", "'for (;;) {}'"},
  };
  for (const auto& [script, expected] : cases) {
    EXPECT_EQ(guardScript(script), expected) << script;
  }
}

TEST(ScriptGuard, TextThatIsNoScriptComesBackWithoutFailing) {
  for (const char* text : {"", "(", ")", "}}}", "for (", "while", "'unterminated", "/* open", "/unterminated regex",
                           "function (", "\\", "for (;", "\xff\xfe"}) {
    SCOPED_TRACE(text);
    const std::string guarded = guardScript(text);
    EXPECT_GE(guarded.size(), std::string(text).size());
  }
}

}  // namespace
