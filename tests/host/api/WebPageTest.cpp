// The web page beside the API, in process: its files with their types and policy, the page's
// own paths, and the host's stream of the app list that keeps the page's app list live.
#include <httplib.h>
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "host/api/WebPage.h"
#include "host/serve/HostServer.h"
#include "host/support/InProcessHost.h"
#include "host/support/TestAgent.h"
#include "support/Eventually.h"
#include "support/Process.h"

namespace {

using namespace std::chrono_literals;
using hosttest::TestAgent;

class WebPageTest : public hosttest::InProcessHostTest {
 protected:
  void SetUp() override { startHost(); }
};

TEST_F(WebPageTest, FilesAndViewsAreServedWithTheirTypesUnderAStrictPolicy) {
  const std::string index(host::webFileFor("/index.html")->bytes);
  const struct {
    const char* path;
    int status;
    const char* type;     // prefix of the Content-Type
    std::string body;     // what the answer holds, "" for anything
  } cases[] = {
      {"/", 200, "text/html", index},
      {"/index.html", 200, "text/html", index},
      // The page's views: a reload of any of them gets the page.
      {"/console", 200, "text/html", index},
      {"/files?app=2&path=Documents", 200, "text/html", index},
      {"/apps/2/anything", 200, "text/html", index},
      {"/js/main.js", 200, "text/javascript", std::string(host::webFileFor("/js/main.js")->bytes)},
      {"/style.css", 200, "text/css", ""},
      {"/icon.svg", 200, "image/svg+xml", ""},
      // A missing script is missing, not the page in its place.
      {"/js/missing.js", 404, "application/json", ""},
      // The API keeps its own answers.
      {"/api/v1/nothing", 404, "application/json", "no such endpoint"},
      {"/api", 404, "application/json", "no such endpoint"},
      {"/api/v1/apps", 200, "application/json", "\"apps\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto res = client().Get(c.path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->get_header_value("Content-Type").rfind(c.type, 0), 0u) << res->get_header_value("Content-Type");
    if (!c.body.empty()) {
      EXPECT_NE(res->body.find(c.body), std::string::npos) << res->body.substr(0, 200);
    }
    if (c.status == 200 && std::string(c.type) != "application/json") {
      const std::string policy = res->get_header_value("Content-Security-Policy");
      EXPECT_NE(policy.find("script-src 'self'"), std::string::npos) << policy;
      EXPECT_NE(policy.find("default-src 'none'"), std::string::npos) << policy;
      EXPECT_EQ(policy.find("unsafe-inline"), std::string::npos) << policy;
      EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff");
      EXPECT_EQ(res->get_header_value("Cache-Control"), "no-cache");
    }
  }
}

TEST_F(WebPageTest, AnUnchangedFileIsAnsweredNotModified) {
  auto first = client().Get("/js/main.js");
  ASSERT_TRUE(first);
  const std::string etag = first->get_header_value("ETag");
  ASSERT_FALSE(etag.empty());
  auto again = client().Get("/js/main.js", {{"If-None-Match", etag}});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 304);
  EXPECT_TRUE(again->body.empty());
  auto other = client().Get("/js/main.js", {{"If-None-Match", "\"older\""}});
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 200);
}

// The page answers under the API's rules: another site's page, or a name that is not loopback,
// gets nothing.
TEST_F(WebPageTest, ThePageIsRefusedToOtherSitesAndNames) {
  const struct {
    httplib::Headers headers;
    int status;
  } cases[] = {
      {{{"Sec-Fetch-Site", "none"}}, 200},
      {{{"Sec-Fetch-Site", "same-origin"}}, 200},
      {{{"Sec-Fetch-Site", "cross-site"}}, 403},
      {{{"Origin", "http://evil.example"}}, 403},
      {{{"Host", "evil.example:" + std::to_string(api->port())}}, 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.headers.begin()->first + ": " + c.headers.begin()->second);
    auto res = client().Get("/console", c.headers);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    if (c.status == 403) {
      EXPECT_EQ(res->body.find("<html"), std::string::npos);
    }
  }
}

// The app list as a stream: the list at once, then again when an app connects, is identified
// and goes; the stream ends when the API stops.
TEST_F(WebPageTest, TheHostStreamSendsTheAppListWhenItChanges) {
  std::mutex m;
  std::string streamed;
  std::thread reader([&] {
    client().Get("/api/v1/host/stream", [&](const char* data, std::size_t n) {
      std::lock_guard lock(m);
      streamed.append(data, n);
      return true;
    });
  });
  // The last "apps" event so far.
  auto lastList = [&] {
    std::lock_guard lock(m);
    const auto at = streamed.rfind("event: apps\ndata: ");
    if (at == std::string::npos) return QILJson();
    const auto start = at + 18;
    const auto end = streamed.find("\n\n", start);
    if (end == std::string::npos) return QILJson();
    return QILJson::parse(streamed.substr(start, end - start), nullptr, false).value("apps", QILJson());
  };
  const bool empty = testsupport::eventually([&] { return lastList() == QILJson::array(); }, 10s);

  auto first = TestAgent::make();
  auto second = TestAgent::make();
  second->handle("qil.appinfo", "appinfo", [](const hosttest::AgentCall&, TestAgent::Finish finish) {
    finish({{"bundleId", "dev.example.second"}, {"appName", "Second"}, {"deviceName", "bench"}}, nullptr);
  });
  // One after the other: apps are numbered in the order their first packages arrive.
  const bool connected =
      first->connect(server->port()) &&
      testsupport::eventually([&] { return lastList().is_array() && lastList().size() == 1; }, 10s) &&
      second->connect(server->port());
  const bool both = testsupport::eventually(
      [&] {
        const QILJson list = lastList();
        return list.is_array() && list.size() == 2 && list[1].value("bundleId", "") == "dev.example.second";
      },
      10s);
  second->disconnect();
  const bool gone = testsupport::eventually(
      [&] {
        const QILJson list = lastList();
        return list.is_array() && list.size() == 2 && list[1].value("connected", true) == false &&
               list[0].value("connected", false) == true;
      },
      10s);
  api->stop();  // ends the stream, so that the reader can be joined
  reader.join();
  EXPECT_TRUE(empty) << streamed;
  EXPECT_TRUE(connected);
  EXPECT_TRUE(both) << streamed;
  EXPECT_TRUE(gone) << streamed;
}

}  // namespace
