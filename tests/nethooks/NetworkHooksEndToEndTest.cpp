// The real agent and a host over loopback: the host's "start" reaches the organizer's network
// service, which installs the hooks; the app's traffic then reaches the host as pushes, and its
// body as the answer of "requestResponseBody".
#include <gtest/gtest.h>

#include "connection/QILAppConnector.h"
#include "organizer/QILOrganizer.h"
#include "nethooks/HooksFixture.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/Sandbox.h"
#include "platform/foundation/UserDefaults.h"
#include "support/Process.h"
#include "support/TestHost.h"

using namespace hookstest;
using namespace networktest;
using namespace platform;

namespace {

// The transaction states the host received for one request, in push order.
std::vector<std::string> pushedStates(const testsupport::TestHost& host, const std::string& requestID) {
  std::vector<std::string> states;
  for (const testsupport::Push& push : host.pushes()) {
    if (push.service != "qil.network" || push.action != "transactionUpdate") continue;
    for (const QILJson& record : push.userinfo["list"]) {
      if (record["requestID"] == requestID) states.push_back(record["transactionState"].get<std::string>());
    }
  }
  return states;
}

// In a running organizer, which exists once per process: ctest runs each test alone.
TEST(NetworkHooksEndToEnd, TheHostStartsMonitoringAndReceivesTheAppsTraffic) {
  if (QILOrganizer::sharedOrganizer().isSetUp()) {
    GTEST_SKIP() << "the organizer starts once per process: run each test on its own (as ctest does)";
  }
  // The stand-in's classes come first, before anything of the agent could register the layer's.
  standin::registerClasses();
  testsupport::TempDir home;
  Sandbox::setHomeForTesting(home.path());
  testsupport::TestHost host;
  const std::uint16_t port = host.listen();
  ASSERT_NE(port, 0);
  UserDefaults::setArgumentsForTesting(std::vector<std::string>{"app", "-QILHostAddress", "127.0.0.1:" + std::to_string(port)});
  UserDefaults::resetForTesting();
  QILOrganizer::load();
  ASSERT_TRUE(host.waitForConnection(std::chrono::seconds(15)));

  const auto start = [&] {
    const auto answer = host.call("qil.network", "start");
    EXPECT_TRUE(answer.ok);
    EXPECT_TRUE(answer.body.is_null() || answer.body.empty()) << answer.body.dump();
  };
  // The first start of this process comes from the host (unless other tests ran before).
  installation(start);
  start();

  standin::setRoute(standin::url("/e2e"), {200, {"hello ", "host"}, {}, {}, {}});
  const Id task = objc_msgSend<Id>(sessionWithDelegate(make("HooksFullDelegate")), sel("dataTaskWithRequest:"),
                                   requestFor(standin::url("/e2e")));
  const std::string id = QILNetworkObserver::requestIDForConnectionOrTask(task);
  objc_msgSend(task, sel("resume"));
  ASSERT_TRUE(testsupport::eventually([&] { return pushedStates(host, id).size() >= 5; }, std::chrono::seconds(20)));
  EXPECT_EQ(pushedStates(host, id), (std::vector<std::string>{"1", "3", "4", "4", "5"}));

  const auto body = host.call("qil.network", "requestResponseBody", {{"requestId", id}});
  ASSERT_TRUE(body.ok);
  EXPECT_EQ(body.body["success"], "1");
  ASSERT_TRUE(body.payload);
  EXPECT_EQ(text(*body.payload), "hello host");

  // Stopped: the body cached before stays; the app's next request passes unseen, the one after
  // a new start is seen again (its pushes come after anything the unseen one could have made).
  EXPECT_TRUE(host.call("qil.network", "stop").ok);
  EXPECT_EQ(host.call("qil.network", "requestResponseBody", {{"requestId", id}}).body["success"], "1");
  const auto request = [&] {
    const Id next = objc_msgSend<Id>(sessionWithDelegate(make("HooksFullDelegate")), sel("dataTaskWithRequest:"),
                                     requestFor(standin::url("/e2e")));
    const std::string nextID = QILNetworkObserver::requestIDForConnectionOrTask(next);
    const std::size_t ended = appLog().count("HooksFullDelegate:URLSession:task:didCompleteWithError:");
    objc_msgSend(next, sel("resume"));
    EXPECT_TRUE(testsupport::eventually(
        [&] { return appLog().count("HooksFullDelegate:URLSession:task:didCompleteWithError:") > ended; },
        std::chrono::seconds(10)));
    return nextID;
  };
  const std::string unseen = request();
  start();
  const std::string seen = request();
  ASSERT_TRUE(testsupport::eventually([&] { return pushedStates(host, seen).size() >= 5; }, std::chrono::seconds(20)));
  EXPECT_TRUE(pushedStates(host, unseen).empty());
  EXPECT_TRUE(host.call("qil.network", "stop").ok);

  Queue::main().sync([&] { QILOrganizer::sharedOrganizer().connector()->closeConnection(); });
  ASSERT_TRUE(host.waitForDisconnect(std::chrono::seconds(10)));
  host.stop();
  Sandbox::setHomeForTesting(std::nullopt);
  UserDefaults::setArgumentsForTesting(std::nullopt);
}

}  // namespace
