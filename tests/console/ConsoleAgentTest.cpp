// The console service and the logging functions in a running agent of this process, against a
// loopback host, across a lost and restored connection. The organizer starts once per process,
// so every test here needs a process of its own (ctest runs each test alone).
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "connection/QILAppConnector.h"
#include "console/QILConsoleActionService.h"
#include "console/QILConsoleObserver.h"
#include "console/QILLogger.h"
#include "console/StdStreamsSink.h"
#include "organizer/QILOrganizer.h"
#include "platform/network/NetServiceRegistry.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/Sandbox.h"
#include "platform/foundation/UserDefaults.h"
#include "support/Eventually.h"
#include "support/Process.h"
#include "support/TestHost.h"

using namespace std::chrono_literals;

namespace {

class ConsoleAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (QILOrganizer::sharedOrganizer().isSetUp()) {
      GTEST_SKIP() << "the organizer starts once per process: run each test on its own (as ctest does)";
    }
    platform::Sandbox::setHomeForTesting(home_.path());
    platform::setNetServiceBackend(platform::NetServiceBackend::inProcess);
    port_ = host_.listen();
    ASSERT_NE(port_, 0);
  }

  void TearDown() override {
    QILConsoleObserver::sharedObserver().stop();
    sink_.reset();
    if (!QILOrganizer::sharedOrganizer().isSetUp()) return;
    // The agent outlives the test's host: leave it unconnected and quiet.
    platform::Queue::main().sync([] {
      QILOrganizer& organizer = QILOrganizer::sharedOrganizer();
      organizer.clearAutoConnectTry();
      if (organizer.connector()) organizer.connector()->closeConnection();
    });
    // The host goes away only once it has seen the connection end.
    host_.waitForDisconnect(5s);
  }

  void startAgent(std::vector<std::string> args) {
    args.insert(args.begin(), "app");
    platform::UserDefaults::setArgumentsForTesting(args);
    platform::UserDefaults::resetForTesting();
    QILOrganizer::load();
  }

  // A connection made by hand, as the connection panel makes it.
  void connectByHand() {
    platform::Queue::main().async([port = port_] { QILOrganizer::sharedOrganizer().tryConnectToHost("127.0.0.1", port); });
  }

  static bool working() { return QILOrganizer::sharedOrganizer().isWorking(); }

  testsupport::TempDir home_;
  testsupport::TestHost host_;
  std::uint16_t port_ = 0;
  std::unique_ptr<consoletest::StdStreamsSink> sink_;
};

// 250 chunks written while no host is connected arrive once the connection is back: in order,
// at most 100 to a push, none twice; the first push fails and is sent again first.
TEST_F(ConsoleAgentTest, OutputWrittenWhileDisconnectedArrivesAfterTheConnectionComesBack) {
  startAgent({"-QILHostAddress", "127.0.0.1:" + std::to_string(port_)});
  ASSERT_TRUE(host_.waitForConnection(10s));
  sink_ = std::make_unique<consoletest::StdStreamsSink>();
  ASSERT_TRUE(host_.call("qil.console", "start").ok);
  host_.closeConnection();  // closed by the host: the agent does not reconnect by itself
  ASSERT_TRUE(testsupport::eventually([] { return !working(); }, 10s));

  std::vector<std::string> written;
  for (int i = 0; i < 250; ++i) {
    char text[32];
    std::snprintf(text, sizeof text, "chunk-%03d\n", i);
    written.push_back(text);
    ASSERT_EQ(::write(1, text, std::strlen(text)), static_cast<ssize_t>(std::strlen(text)));
    // Seen at the previous destination, so read on its own: one chunk per write.
    ASSERT_TRUE(sink_->waitFor(1, text));
  }
  EXPECT_EQ(host_.pushCount("qil.logger", "console"), 0u);

  auto consolePushes = std::make_shared<int>(0);
  host_.setResponder([consolePushes](const testsupport::Push& push) -> QILJson {
    if (push.service != "qil.logger" || push.action != "console") return QILJson::object();
    return ++*consolePushes == 1 ? QILJson{{"errorCode", 1}} : QILJson::object();
  });
  connectByHand();
  ASSERT_TRUE(host_.waitForConnection(10s, 2));

  std::vector<std::vector<std::string>> pushes;
  std::vector<std::string> delivered;
  for (std::size_t i = 0; delivered.size() < written.size(); ++i) {
    const auto push = host_.waitForPush("qil.logger", "console", 15s, i);
    ASSERT_TRUE(push) << "push " << i << " never came; " << delivered.size() << " chunks delivered";
    std::vector<std::string> list;
    for (const auto& item : push->userinfo.at("list")) list.push_back(item.get<std::string>());
    ASSERT_LE(list.size(), QILConsoleActionService::kBatchLimit);
    pushes.push_back(list);
    if (i == 0) continue;  // answered with a failure
    for (const auto& text : list) {
      if (text.rfind("chunk-", 0) == 0) delivered.push_back(text);
    }
  }
  EXPECT_EQ(delivered, written);
  ASSERT_GE(pushes.size(), 2u);
  EXPECT_EQ(pushes[0].size(), QILConsoleActionService::kBatchLimit);
  EXPECT_EQ(pushes[1], pushes[0]) << "the failed batch was not sent again first";
}

// An entry logged while no host is connected is lost, also after a later connection.
TEST_F(ConsoleAgentTest, LogEntriesAreNotKeptForALaterConnection) {
  startAgent({"-QILAutoConnectEnabled", "NO", "-QILHostAddress", "127.0.0.1:" + std::to_string(port_)});
  qilLog("offline %d", 1);
  connectByHand();
  ASSERT_TRUE(host_.waitForConnection(10s));
  // Answered: the agent's engine has its connection.
  ASSERT_TRUE(host_.call("qil.tallowmere", "actionlist").ok);
  qilLog("online %d", 2);
  const auto push = host_.waitForPush("qil.logger", "log", 10s);
  ASSERT_TRUE(push);
  EXPECT_EQ(push->userinfo.value("text", ""), "online 2");
  EXPECT_FALSE(host_.waitForPush("qil.logger", "log", 300ms, 1));
}

}  // namespace
