#include "host/cli/WebFormat.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>

namespace host {
namespace {

// 2026-01-01 12:34:56.789 in local time, as milliseconds since 1970.
double localMillis() {
  std::tm local{};
  local.tm_year = 126;
  local.tm_mon = 0;
  local.tm_mday = 1;
  local.tm_hour = 12;
  local.tm_min = 34;
  local.tm_sec = 56;
  local.tm_isdst = -1;
  return static_cast<double>(std::mktime(&local)) * 1000 + 789;
}

TEST(WebFormat, MessagesOfTheConsoleScriptAreOneLineEach) {
  const double at = localMillis();
  struct Case {
    QILJson message;
    std::string line;
    std::string level;
  };
  const std::vector<Case> cases = {
      {{{"type", "console"}, {"level", "warn"}, {"message", "careful {\"n\":1}"}, {"title", "Demo"}, {"url", "file:///a"},
        {"time", at}},
       "12:34:56.789 warn  Demo — careful {\"n\":1}", "warn"},
      {{{"type", "console"}, {"level", "debug"}, {"message", "x"}, {"title", ""}, {"url", "file:///a.html"}, {"time", at}},
       "12:34:56.789 debug file:///a.html — x", "debug"},
      {{{"type", "error"}, {"level", "error"}, {"message", "Uncaught Error: boom"}, {"title", "T"}, {"source", "app.js"},
        {"line", 12}, {"time", at}},
       "12:34:56.789 error T — Uncaught Error: boom (at app.js:12)", "error"},
      {{{"type", "console"}, {"level", "log"}, {"message", "two\nlines\x1b[31m"}, {"time", "soon"}},
       "--:--:--.--- log   two\\nlines\\x1b[31m", "log"},
      {42, "--:--:--.--- log   42", "log"},
      {{{"a", 1}}, "--:--:--.--- log   {\"a\":1}", "log"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(webMessageLine(c.message), c.line) << c.message.dump();
    EXPECT_EQ(webMessageLevel(c.message), c.level) << c.message.dump();
  }
}

TEST(WebFormat, WebViewUpdates) {
  EXPECT_EQ(webViewLine({{"type", "WKWebView"}}), "web view WKWebView");
  EXPECT_EQ(webViewLine({{"type", "App\tView"}}), "web view App\\tView");
  EXPECT_EQ(webViewLine(QILJson::object()), "web view (unknown)");
}

}  // namespace
}  // namespace host
