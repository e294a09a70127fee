// `tallow-host notifications` end to end: a real serve process, the demo app (pending requests
// of every trigger kind, a local notification presented and answered every half second here, a
// remote one through its application delegate), and the command line run as a process.
#include <gtest/gtest.h>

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

}  // namespace
