// `tallow-host notifications` end to end: a real serve process, the demo app (pending requests
// of every trigger kind, a local notification presented and answered every half second here, a
// remote one through its application delegate), and the command line run as a process.
#include <gtest/gtest.h>

#include <httplib.h>

#include <map>
#include <set>

#include "host/support/HostProcessFixture.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ProcessResult;

class HostNotificationVerbsTest : public hosttest::HostProcessFixture {
 protected:
  void SetUp() override {
    startHost();
    demo = startApp("tallow-demo", {{"TALLOW_HOME", tmp.path() + "/demo"},
                                    {"TALLOW_DEMO_NOTIFICATION_SECONDS", "0.5"},
                                    {"TALLOW_DEMO_REMOTE_SECONDS", "0.7"}});
    ASSERT_TRUE(waitForConnectedApps(1)) << demo->errors();
  }
  std::unique_ptr<testsupport::BackgroundProcess> demo;
};

TEST_F(HostNotificationVerbsTest, SettingsTokenAndPendingRequests) {
  QILJson shown;
  // The token arrives once the demo has registered.
  ASSERT_TRUE(testsupport::eventually([&] {
    const ProcessResult result = cli({"notifications", "1", "--json"});
    if (result.exitCode != 0) return false;
    shown = QILJson::parse(result.out, nullptr, false);
    return shown.is_object() && shown["settings"]["apsToken"]["value"] != "Not Available";
  }, 10s)) << shown.dump();
  EXPECT_EQ(shown["settings"]["settingList"].size(), 9u);
  EXPECT_EQ(shown["settings"]["settingList"][0]["value_des"], "Authorized");
  EXPECT_EQ(shown["settings"]["apsToken"]["value"].get<std::string>().size(), 64u);
  std::set<std::string> kinds;
  for (const QILJson& item : shown["pending"]) kinds.insert(item["triggerType"].get<std::string>());
  EXPECT_EQ(kinds, (std::set<std::string>{"1", "2", "3", "4", "5"}));

  const ProcessResult text = cli({"notifications", "1"});
  ASSERT_EQ(text.exitCode, 0) << text.err;
  EXPECT_NE(text.out.find("Authorization Status"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("demo-morning  Calendar (Hour: 9  Minute: 30) repeats  next "), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("Radius: 150.00 meters  NotifyOnEntry: YES  Identifier: community-garden"), std::string::npos)
      << text.out;

  EXPECT_EQ(cli({"notifications"}).exitCode, 2);
  EXPECT_EQ(cli({"notifications", "7"}).exitCode, 1);
}

TEST_F(HostNotificationVerbsTest, FollowShowsWhatArrivesWithItsSource) {
  testsupport::BackgroundProcess follow(hosttest::hostBinary(), testsupport::ProcessOptions{withApi({"notifications", "1", "--follow"}), {}});
  ASSERT_TRUE(follow.waitForOutput("didReceiveRemoteNotification:fetchCompletionHandler:  Remote Push", 15s))
      << follow.output() << follow.errors();
  ASSERT_TRUE(follow.waitForOutput("willPresentNotification:  Interval  demo-tick", 15s)) << follow.output();
  ASSERT_TRUE(follow.waitForOutput("didReceiveNotificationResponse:  Interval  demo-tick", 15s)) << follow.output();
  EXPECT_EQ(follow.stop(SIGINT), 0) << follow.errors();
}

// The host goes away and comes back on the same port: what the demo received meanwhile arrives
// in the first pushes to the new host, in order and once each.
class HostNotificationOfflineTest : public hosttest::HostProcessFixture {
 protected:
  // The items of the app's "notificationReceived" pushes so far, in the order they arrived.
  std::vector<QILJson> receivedItems() {
    httplib::Client client = apiClient();
    auto res = client.Get("/api/v1/apps/1/events?since=0&limit=10000");
    std::vector<QILJson> items;
    if (!res || res->status != 200) return items;
    const QILJson body = QILJson::parse(res->body, nullptr, false);
    if (!body.is_object()) return items;
    for (const QILJson& record : body.value("events", QILJson::array())) {
      if (record.value("service", "") != "qil.notification" || record.value("action", "") != "notificationReceived") continue;
      for (const QILJson& item : record["userinfo"]["list"]) items.push_back(item);
    }
    return items;
  }

  static std::size_t presentedCount(const std::string& out) {
    std::size_t count = 0;
    for (std::size_t at = out.find("notification presented"); at != std::string::npos;
         at = out.find("notification presented", at + 1)) {
      ++count;
    }
    return count;
  }
};

TEST_F(HostNotificationOfflineTest, WhatArrivesWhileNoHostIsThereComesInOrderOnceEach) {
  startHost();
  const std::uint16_t port = agentPort;
  testsupport::BackgroundProcess demo(
      testsupport::binDir() + "/tallow-demo",
      testsupport::ProcessOptions{{"-QILHostAddress", "127.0.0.1:" + std::to_string(port), "-QILHostAddressRetryEnabled", "YES"},
                                  {{"TALLOW_HOME", tmp.path() + "/demo"},
                                   {"TALLOW_DEMO_NOTIFICATION_SECONDS", "0.3"},
                                   {"TALLOW_DEMO_REMOTE_SECONDS", "1000"}}});
  ASSERT_TRUE(waitForConnectedApps(1)) << demo.errors();
  const auto now = [] { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); };
  ASSERT_EQ(host->stop(SIGTERM), 0) << host->errors();
  const double stopped = now();
  const std::size_t atStop = presentedCount(demo.output());
  // Three or more notifications are presented (and answered) while no host is there.
  ASSERT_TRUE(testsupport::eventually([&] { return presentedCount(demo.output()) >= atStop + 3; }, 10s)) << demo.output();
  const double restarted = now();
  startHost(port);
  ASSERT_TRUE(waitForConnectedApps(1, 15s)) << demo.output();

  std::vector<QILJson> items;
  ASSERT_TRUE(testsupport::eventually([&] { return (items = receivedItems()).size() >= 6; }, 10s));
  // Once each: no capture comes twice; in order: the presentations come by their delivery times.
  std::set<std::pair<std::string, std::string>> seen;
  std::string lastPresented;
  for (const QILJson& item : items) {
    const std::string source = item.value("source", ""), time = item.value("fireTimeinterval", "");
    EXPECT_TRUE(seen.insert({source, time}).second) << source << " " << time;
    if (source == "willPresentNotification:") {
      EXPECT_LT(std::stod(lastPresented.empty() ? "0" : lastPresented), std::stod(time));
      lastPresented = time;
    }
  }
  // Those presented while the host was away are all there.
  EXPECT_GE(std::count_if(items.begin(), items.end(),
                          [&](const QILJson& item) {
                            const double time = std::stod(item.value("fireTimeinterval", "0"));
                            return item.value("source", "") == "willPresentNotification:" && time > stopped &&
                                   time < restarted;
                          }),
            3);
  EXPECT_EQ(demo.stop(SIGTERM), 0);
}

}  // namespace
