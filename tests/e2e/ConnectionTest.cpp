// The agent finding its host in a real app process: launch arguments over loopback, and the
// real DNS-SD daemon inside network namespaces of the test's own.
#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "support/NetnsAvahi.h"
#include "support/Process.h"
#include "support/RawListener.h"
#include "support/TestHost.h"

using namespace std::chrono_literals;

namespace {

using testsupport::BackgroundProcess;
using testsupport::ProcessOptions;

std::string app(const std::string& name) { return testsupport::binDir() + "/" + name; }

struct LaunchCase {
  const char* name;
  const char* program;
  // "PORT" stands for the host's port.
  std::vector<std::string> args;
  bool connects;
};

class LaunchArgumentsTest : public ::testing::TestWithParam<LaunchCase> {
 protected:
  testsupport::TempDir home_;
};

TEST_P(LaunchArgumentsTest, ReachTheHostOverLoopback) {
  const LaunchCase& c = GetParam();
  testsupport::TestHost host;
  const std::string port = std::to_string(host.listen());
  std::vector<std::string> args;
  for (std::string arg : c.args) {
    if (const auto at = arg.find("PORT"); at != std::string::npos) arg.replace(at, 4, port);
    args.push_back(arg);
  }
  BackgroundProcess agent(app(c.program), ProcessOptions{args, {{"TALLOW_HOME", home_.path()}}});
  if (!c.connects) {
    EXPECT_FALSE(host.waitForConnection(1500ms));
    EXPECT_TRUE(agent.running());
    return;
  }
  ASSERT_TRUE(host.waitForConnection(10s)) << agent.output() << agent.errors();
  // The connection carries calls both ways: the host's call is answered by the app's agent.
  const auto answer = host.call("qil.tallowmere", "actionlist");
  ASSERT_TRUE(answer.ok);
  EXPECT_TRUE(answer.body.is_object());
  EXPECT_EQ(host.connectionCount(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LaunchArgumentsTest,
    ::testing::Values(LaunchCase{"hostAddress", "tallow-testapp", {"-QILHostAddress", "127.0.0.1:PORT"}, true},
                      LaunchCase{"spacesAroundTheColon", "tallow-testapp", {"-QILHostAddress", "127.0.0.1 : PORT"}, true},
                      LaunchCase{"staticallyLinked", "tallow-testapp-static", {"-QILHostAddress", "127.0.0.1:PORT"}, true},
                      LaunchCase{"autoConnectOff",
                                 "tallow-testapp",
                                 {"-QILAutoConnectEnabled", "NO", "-QILHostAddress", "127.0.0.1:PORT"},
                                 false},
                      LaunchCase{"portMissing", "tallow-testapp", {"-QILHostAddress", "127.0.0.1"}, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A host that closes the connection, goes away and later listens again on the same port: an app
// given its address and told to keep trying it connects again on its own.
TEST(ConnectionAfterHostRestartTest, AnAppThatKeepsTryingTheAddressComesBack) {
  testsupport::TempDir home;
  auto first = std::make_unique<testsupport::TestHost>();
  const std::uint16_t port = first->listen();
  ASSERT_NE(port, 0);
  BackgroundProcess agent(app("tallow-testapp"),
                          ProcessOptions{{"-QILHostAddress", "127.0.0.1:" + std::to_string(port),
                                          "-QILHostAddressRetryEnabled", "YES"},
                                         {{"TALLOW_HOME", home.path()}}});
  ASSERT_TRUE(first->waitForConnection(10s)) << agent.output() << agent.errors();
  first->closeConnection();
  first->stop();
  first.reset();

  testsupport::TestHost second;
  ASSERT_EQ(second.listen(port), port);
  ASSERT_TRUE(second.waitForConnection(15s)) << "the app did not come back\n" << agent.output() << agent.errors();
  EXPECT_TRUE(second.call("qil.tallowmere", "actionlist").ok);
  EXPECT_TRUE(agent.running());
}

// The real DNS-SD stack: a host advertised by the Avahi daemon of one namespace is found by the
// agent of an app in the other namespace, which connects to it on its own.
TEST(AvahiAutoConnectTest, AgentFindsAndConnectsToTheAdvertisedHost) {
  testsupport::NetnsAvahi net;
  if (net.unsupported()) GTEST_SKIP() << net.failure();
  ASSERT_TRUE(net.ok()) << net.failure();

  testsupport::RawListener host;
  bool listening = false;
  ASSERT_TRUE(net.runInNamespace(0, [&] { listening = host.open(0, net.address(0)); }));
  ASSERT_TRUE(listening);
  const std::string port = std::to_string(host.port());
  auto publisher = net.start(0, app("tallow-dnssd-probe"),
                             ProcessOptions{{"-QILAutoConnectEnabled", "NO", "publish", "Desk Host", port, "60"},
                                            {{"TALLOW_DNSSD", "avahi"}},
                                            60s});
  ASSERT_TRUE(publisher->waitForOutput("published Desk Host", 20s)) << publisher->output() << publisher->errors();

  testsupport::TempDir home;
  auto agent = net.start(1, app("tallow-testapp"),
                         ProcessOptions{{}, {{"TALLOW_DNSSD", "avahi"}, {"TALLOW_HOME", home.path()}}, 60s});
  EXPECT_TRUE(host.accept(20s)) << "the agent did not connect\n"
                                << agent->output() << agent->errors() << net.daemonLogs();
}

}  // namespace
