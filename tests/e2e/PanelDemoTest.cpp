// The connection panel in the demo app: tallow-demo as a process connected to a loopback test
// host; SIGUSR1 is the demo's two-finger long press on its key window.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/Eventually.h"
#include "support/Process.h"
#include "support/TestHost.h"

namespace {

using namespace std::chrono_literals;

TEST(PanelDemoTest, ALongPressOnTheDemosWindowBringsUpThePanel) {
  testsupport::TempDir tmp;
  testsupport::TestHost host;
  const std::uint16_t port = host.listen();
  ASSERT_NE(port, 0);
  testsupport::BackgroundProcess demo(
      testsupport::binDir() + "/tallow-demo",
      {{"-QILHostAddress", "127.0.0.1:" + std::to_string(port)},
       {{"TALLOW_HOME", tmp.path() + "/demo"}, {"TALLOW_DEMO_ALERT_SECONDS", "0"}, {"TALLOW_DNSSD", "inprocess"}}});
  ASSERT_TRUE(host.waitForConnection(20s)) << demo.errors();
  ASSERT_TRUE(demo.waitForOutput("[demo] connection panel: kill -USR1", 10s)) << demo.output();

  // The controllers of the key window.
  const auto keyWindowControllers = [&] {
    const auto answer = host.call("qil.controller-hierarchy", "hierarchy");
    return answer.ok ? answer.body.value("content", std::string()) : std::string();
  };
  const std::string before = keyWindowControllers();
  ASSERT_NE(before.find("UITabBarController"), std::string::npos) << before;
  EXPECT_EQ(before.find("QILConnectViewController"), std::string::npos);

  ASSERT_EQ(kill(demo.pid(), SIGUSR1), 0);
  std::string after;
  EXPECT_TRUE(testsupport::eventually(
      [&] {
        after = keyWindowControllers();
        return after.find("QILConnectViewController") != std::string::npos;
      },
      10s, 50ms))
      << after;
  EXPECT_NE(after.find("UINavigationController"), std::string::npos) << after;
  // The panel searches beside the connection it shows; the agent stays connected.
  EXPECT_TRUE(host.call("qil.tallowmere", "actionlist").ok);
}

}  // namespace
