// The last answers of an app's reading calls, kept by the API as they pass and served after the
// app is gone: which calls are kept, keychain lists without secrets, a per-app clear, and the
// requests that are refused.
#include <httplib.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "host/api/HttpApi.h"
#include "host/serve/HostServer.h"
#include "host/store/EventStore.h"
#include "host/support/InProcessHost.h"
#include "host/support/TestAgent.h"
#include "support/Eventually.h"
#include "support/Process.h"

namespace {

using namespace std::chrono_literals;
using hosttest::TestAgent;

constexpr const char* kSecret = "hunter2-in-the-keychain";

class AnswersApiTest : public hosttest::InProcessHostTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(startHost());
    agent = TestAgent::make();
    agent->handle("qil.keychain", "list", [](const hosttest::AgentCall&, TestAgent::Finish finish) {
      const QILJson items = QILJson::array({{{"acct", "me"}, {"v_PersistentRef", "cmVm"}, {"v_Data", kSecret}}});
      finish({{"list", items.dump()}}, nullptr);
    });
    agent->handle("qil.keychain", "getPassword", [](const hosttest::AgentCall&, TestAgent::Finish finish) {
      finish({{"v_Data", kSecret}}, nullptr);
    });
    ASSERT_TRUE(agent->connect(server->port()));
    ASSERT_TRUE(testsupport::eventually([&] { return server->apps().size() == 1; }, 5s));
  }

  int call(const std::string& service, const std::string& action, const QILJson& userinfo) {
    const QILJson request = {{"service", service}, {"action", action}, {"userinfo", userinfo}};
    auto res = client().Post("/api/v1/apps/1/call", request.dump(), "application/json");
    return res ? res->status : 0;
  }

  httplib::Result kept(const std::string& service, const std::string& action, const std::string& userinfo) {
    httplib::Params params{{"service", service}, {"action", action}};
    if (!userinfo.empty()) params.emplace("userinfo", userinfo);
    return client().Get("/api/v1/apps/1/answers", params, httplib::Headers{});
  }

  void appGone() {
    agent->disconnect();
    ASSERT_TRUE(testsupport::eventually([&] { return !server->apps().at(0).value("connected", true); }, 5s));
  }

  std::shared_ptr<TestAgent> agent;
};

TEST_F(AnswersApiTest, ReadingCallsAreServedAfterTheAppIsGoneOthersAreNot) {
  ASSERT_EQ(call("qil.sandbox", "sandbox", {{"container", "group.x"}, {"content", "the tree"}}), 200);
  ASSERT_EQ(call("qil.localization", "info", QILJson::object()), 200);
  ASSERT_EQ(call("qil.sandbox", "removefile", {{"path", "a"}}), 200);
  ASSERT_EQ(call("qil.keychain", "list", {{"type", 0}}), 200);
  ASSERT_EQ(call("qil.keychain", "getPassword", {{"type", 0}, {"v_PersistentRef", "cmVm"}}), 200);
  ASSERT_NO_FATAL_FAILURE(appGone());

  // The same request with its keys in another order.
  auto tree = kept("qil.sandbox", "sandbox", R"({"content": "the tree", "container": "group.x"})");
  ASSERT_TRUE(tree);
  ASSERT_EQ(tree->status, 200) << tree->body;
  const QILJson answer = QILJson::parse(tree->body);
  EXPECT_EQ(answer["body"], QILJson({{"container", "group.x"}, {"content", "the tree"}}));
  EXPECT_TRUE(answer["time"].is_string() && !answer["time"].get<std::string>().empty()) << tree->body;
  auto info = kept("qil.localization", "info", "");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->status, 200) << info->body;

  auto keychain = kept("qil.keychain", "list", R"({"type": 0})");
  ASSERT_TRUE(keychain);
  ASSERT_EQ(keychain->status, 200) << keychain->body;
  EXPECT_EQ(QILJson::parse(QILJson::parse(keychain->body)["body"]["list"].get<std::string>()),
            QILJson::array({{{"acct", "me"}, {"v_PersistentRef", "cmVm"}}}));

  const struct {
    const char* service;
    const char* action;
    const char* userinfo;
  } notKept[] = {
      {"qil.sandbox", "removefile", R"({"path": "a"})"},
      {"qil.keychain", "getPassword", R"({"type": 0, "v_PersistentRef": "cmVm"})"},
      {"qil.sandbox", "sandbox", R"({"container": "group.y"})"},
  };
  for (const auto& c : notKept) {
    auto res = kept(c.service, c.action, c.userinfo);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404) << c.service << " " << c.action << ": " << res->body;
  }

  // The secret is nowhere in the store's files.
  store->flush();
  for (const auto& entry : std::filesystem::recursive_directory_iterator(store->dataDirectory())) {
    if (!entry.is_regular_file()) continue;
    EXPECT_EQ(testsupport::readFile(entry.path().string()).find(kSecret), std::string::npos) << entry.path();
  }
}

TEST_F(AnswersApiTest, ClearForgetsTheAppsAnswers) {
  ASSERT_EQ(call("qil.sandbox", "sandbox", QILJson::object()), 200);
  ASSERT_EQ(call("qil.localization", "info", QILJson::object()), 200);
  ASSERT_NO_FATAL_FAILURE(appGone());

  // Only a JSON request clears (a form of another page cannot).
  auto refused = client().Post("/api/v1/apps/1/answers/clear", "", "text/plain");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 415);
  EXPECT_EQ(kept("qil.sandbox", "sandbox", "")->status, 200);

  auto cleared = client().Post("/api/v1/apps/1/answers/clear", "{}", "application/json");
  ASSERT_TRUE(cleared);
  ASSERT_EQ(cleared->status, 200) << cleared->body;
  EXPECT_EQ(QILJson::parse(cleared->body)["removed"], 2);
  EXPECT_EQ(kept("qil.sandbox", "sandbox", "")->status, 404);
  EXPECT_EQ(kept("qil.localization", "info", "")->status, 404);
}

TEST_F(AnswersApiTest, BadLookupsAreRefused) {
  const struct {
    std::string path;
    int status;
    const char* message;
  } cases[] = {
      {"/api/v1/apps/1/answers?action=sandbox", 400, "service"},
      {"/api/v1/apps/1/answers?service=qil.sandbox&action=sandbox&userinfo=%7B", 400, "JSON object"},
      {"/api/v1/apps/1/answers?service=qil.sandbox&action=sandbox&userinfo=%5B%5D", 400, "JSON object"},
      {"/api/v1/apps/9/answers?service=qil.sandbox&action=sandbox", 404, ""},
  };
  for (const auto& c : cases) {
    auto res = client().Get(c.path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << c.path << ": " << res->body;
    EXPECT_NE(res->body.find(c.message), std::string::npos) << c.path << ": " << res->body;
  }
}

}  // namespace
