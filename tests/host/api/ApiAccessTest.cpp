// Who the API lets in: requests with its token (Authorization: Bearer, or the page's cookie that
// a one-time login address sets); everything else gets 401 and nothing of what it asked for.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/QILTypes.h"
#include "host/support/InProcessHost.h"
#include "support/Eventually.h"
#include "host/support/TestAgent.h"

namespace {

using namespace std::chrono_literals;

class ApiAccessTest : public hosttest::InProcessHostTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(startHost());
    agent = hosttest::TestAgent::make();
    ASSERT_TRUE(agent->connect(server->port()));
    ASSERT_TRUE(testsupport::eventually([&] { return server->apps().size() == 1; }, 5s));
  }

  std::string cookie(const std::string& value) const { return host::apiCookieName(api->port()) + "=" + value; }

  // The code of a new login address.
  std::string loginCode() {
    const std::string url = api->newLoginUrl().value();
    const std::string prefix = "http://127.0.0.1:" + std::to_string(api->port()) + "/?login=";
    EXPECT_EQ(url.rfind(prefix, 0), 0u) << url;
    return url.substr(prefix.size());
  }

  std::shared_ptr<hosttest::TestAgent> agent;
};

// Every route, the page's files and event streams too, is closed without the token, and the
// answer holds nothing of the route's.
TEST_F(ApiAccessTest, RequestsWithoutTheTokenGet401AndNothingElse) {
  std::string near = token;
  near.back() = near.back() == '0' ? '1' : '0';
  const std::vector<std::pair<std::string, httplib::Headers>> credentials = {
      {"none", {}},
      {"another token", {{"Authorization", "Bearer " + std::string(64, '0')}}},
      {"one digit off", {{"Authorization", "Bearer " + near}}},
      {"a prefix", {{"Authorization", "Bearer " + token.substr(0, 63)}}},
      {"another scheme", {{"Authorization", "Basic " + token}}},
      {"the token without a scheme", {{"Authorization", token}}},
      {"the cookie of another port", {{"Cookie", host::apiCookieName(api->port() + 1) + "=" + token}}},
      {"a wrong cookie", {{"Cookie", cookie(near)}}},
      {"the token elsewhere", {{"X-Token", token}}},
  };
  const std::vector<std::string> paths = {"/api/v1/apps", "/api/v1/host", "/api/v1/apps/1/events",
                                          "/api/v1/host/stream", "/api/v1/apps/1/events/stream", "/",
                                          "/js/main.js", "/console", "/api/v1/nothing"};
  const std::size_t callsBefore = agent->calls().size();
  for (const auto& [name, headers] : credentials) {
    for (const std::string& path : paths) {
      SCOPED_TRACE(name + " " + path);
      auto res = clientWithoutToken().Get(path, headers);
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, 401);
      EXPECT_EQ(res->get_header_value("WWW-Authenticate"), "Bearer");
      EXPECT_LT(res->body.size(), 200u) << res->body;
      for (const char* leak : {"bundleId", "<html", "event:", "tallow-host\",", token.c_str()}) {
        EXPECT_EQ(res->body.find(leak), std::string::npos) << res->body;
      }
    }
    auto call = clientWithoutToken().Post("/api/v1/apps/1/call", headers, R"({"service":"qil.default","action":"echo"})",
                                          "application/json");
    ASSERT_TRUE(call);
    EXPECT_EQ(call->status, 401) << name;
    auto login = clientWithoutToken().Post("/api/v1/login", headers, "{}", "application/json");
    ASSERT_TRUE(login);
    EXPECT_EQ(login->status, 401) << name;
  }
  EXPECT_EQ(agent->calls().size(), callsBefore) << "a call went through";

  // Loopback and cross-site checks still come first.
  auto foreign = clientWithoutToken().Get("/api/v1/apps", {{"Host", "example.com"}});
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->status, 403);
}

TEST_F(ApiAccessTest, TheTokenLetsInAsBearerOrCookie) {
  const std::vector<std::pair<std::string, httplib::Headers>> credentials = {
      {"bearer", {{"Authorization", "Bearer " + token}}},
      {"bearer in lower case", {{"Authorization", "bearer  " + token}}},
      {"cookie", {{"Cookie", cookie(token)}}},
      {"cookie among others", {{"Cookie", "other=1; " + cookie(token) + "; more=2"}}},
      {"a wrong bearer beside the right cookie", {{"Authorization", "Bearer x"}, {"Cookie", cookie(token)}}},
  };
  for (const auto& [name, headers] : credentials) {
    SCOPED_TRACE(name);
    auto apps = clientWithoutToken().Get("/api/v1/apps", headers);
    ASSERT_TRUE(apps);
    EXPECT_EQ(apps->status, 200);
    EXPECT_NE(apps->body.find("\"apps\""), std::string::npos);
    auto page = clientWithoutToken().Get("/", headers);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
  }
}

// A login code lets one browser in once: the answer sets the HttpOnly, SameSite=Strict cookie and
// sends the browser on without the code; a used, unknown or crowded-out code gets 401 and no cookie.
TEST_F(ApiAccessTest, ALoginCodeSetsThePagesCookieOnce) {
  const std::string code = loginCode();
  auto first = clientWithoutToken().Get("/?login=" + code);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 303);
  EXPECT_EQ(first->get_header_value("Location"), "/");
  const std::string set = first->get_header_value("Set-Cookie");
  EXPECT_EQ(set, cookie(token) + "; Path=/; HttpOnly; SameSite=Strict");
  EXPECT_EQ(first->get_header_value("Cache-Control"), "no-store");

  std::string near = code;
  near.back() = near.back() == '0' ? '1' : '0';
  for (const std::string& refused : {code, near, std::string(""), std::string(32, '0'), std::string("x")}) {
    SCOPED_TRACE(refused);
    auto again = clientWithoutToken().Get("/?login=" + refused);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 401);
    EXPECT_FALSE(again->has_header("Set-Cookie"));
  }

  // Past the bound of kept codes, the oldest is forgotten.
  const std::string oldest = loginCode();
  std::vector<std::string> newer;
  for (std::size_t i = 0; i < host::HttpApi::kMaxLoginCodes; ++i) newer.push_back(loginCode());
  EXPECT_EQ(clientWithoutToken().Get("/?login=" + oldest)->status, 401);
  EXPECT_EQ(clientWithoutToken().Get("/?login=" + newer.front())->status, 303);

  // The API makes codes for whoever has the token.
  auto made = client().Post("/api/v1/login", "{}", "application/json");
  ASSERT_TRUE(made);
  ASSERT_EQ(made->status, 200) << made->body;
  const std::string url = QILJson::parse(made->body).value("url", "");
  const std::string path = url.substr(url.find("/?login="));
  EXPECT_EQ(clientWithoutToken().Get(path)->status, 303);
}

}  // namespace
