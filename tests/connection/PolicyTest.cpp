// The agent's connection policy in a running organizer: automatic connection, recovery,
// keep-alive and the work-status notification, against loopback hosts. The organizer exists
// once per process, so every test needs a process of its own (ctest runs each test alone).
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "connection/QILAppConnector.h"
#include "connection/QILHostAddressRetry.h"
#include "connection/QILKeepAliveService.h"
#include "connection/QILPreferenceService.h"
#include "organizer/QILOrganizer.h"
#include "platform/network/NetServiceRegistry.h"
#include "platform/foundation/Sandbox.h"
#include "platform/foundation/UserDefaults.h"
#include "protocol/QILProtocol.h"
#include "support/Eventually.h"
#include "support/Process.h"
#include "support/RawListener.h"
#include "support/TestHost.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double kPingInterval = 0.3;

constexpr double kPackageTimeout = 0.5;

// The host address retry, shortened: every 0.1 s for a second, then every 0.3 s.
const QILHostAddressRetry::Schedule kRetrySchedule{0.1, 1, 0.3};

class PolicyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (QILOrganizer::sharedOrganizer().isSetUp()) {
      GTEST_SKIP() << "the organizer starts once per process: run each test on its own (as ctest does)";
    }
    platform::Sandbox::setHomeForTesting(home_.path());
    platform::setNetServiceBackend(platform::NetServiceBackend::inProcess);
    QILAppConnector::setSearchTimeoutForTesting(0.3);
    QILKeepAliveService::setPingIntervalForTesting(kPingInterval);
    QILHostAddressRetry::setScheduleForTesting(kRetrySchedule);
    auto& center = platform::NotificationCenter::defaultCenter();
    tokens_[0] = center.addObserver(QILConnectorConnectStatusUpdate, nullptr, [this](const platform::Notification&) {
      std::lock_guard lock(m_);
      statusTimes_.push_back(Clock::now());
      cv_.notify_all();
    });
    tokens_[1] = center.addObserver(QILOrganizerWorkStatusUpdate, nullptr, [this](const platform::Notification& n) {
      std::lock_guard lock(m_);
      EXPECT_EQ(n.object, &QILOrganizer::sharedOrganizer());
      workTimes_.push_back(Clock::now());
      cv_.notify_all();
    });
  }

  void TearDown() override {
    for (auto token : tokens_) platform::NotificationCenter::defaultCenter().removeObserver(token);
    // The agent outlives the test's hosts: leave it unconnected and quiet.
    platform::Queue::main().sync([] {
      QILOrganizer& organizer = QILOrganizer::sharedOrganizer();
      organizer.clearAutoConnectTry();
      if (organizer.connector()) {
        organizer.connector()->stopSearchService();
        organizer.connector()->closeConnection();
      }
    });
    for (auto& s : published_) s->stop();
  }

  // Starts the agent as loading the library would, with these launch arguments.
  void startAgent(std::vector<std::string> args, double packageTimeout = kPackageTimeout) {
    args.insert(args.begin(), "app");
    platform::UserDefaults::setArgumentsForTesting(args);
    platform::UserDefaults::resetForTesting();
    QILOrganizer::load();
    QILOrganizer::sharedOrganizer().protocol()->setPackageTimeoutForTesting(packageTimeout);
  }

  void advertise(const std::string& name, std::uint16_t port) {
    auto service = platform::NetServiceRegistry::makeForPublishing("local.", "_qilp._tcp.", name, port);
    service->setTXTRecordData(platform::NetService::dataFromTXTRecordDictionary({{"name", QILBytes(name.begin(), name.end())}}));
    service->publish();
    published_.push_back(service);
    platform::NetServiceRegistry::drain();
  }

  // Reads the organizer's state on the main queue, where it lives.
  template <class T>
  T onMain(const std::function<T()>& read) {
    T value{};
    platform::Queue::main().sync([&] { value = read(); });
    return value;
  }
  bool connected() { return onMain<bool>([] { return QILOrganizer::sharedOrganizer().connector()->isConnected(); }); }
  bool searching() { return onMain<bool>([] { return QILOrganizer::sharedOrganizer().connector()->isSearching(); }); }

  template <class Pred>
  bool waitFor(Pred pred, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, timeout, pred);
  }

  // Every work-status notification came at least 0.5 s after a status change, one for each.
  void expectWorkStatusFollowsEveryChange() {
    ASSERT_TRUE(waitFor([&] { return workTimes_.size() >= statusTimes_.size(); }, 3s));
    std::lock_guard lock(m_);
    ASSERT_EQ(workTimes_.size(), statusTimes_.size());
    for (std::size_t i = 0; i < statusTimes_.size(); ++i) {
      EXPECT_GE(workTimes_[i] - statusTimes_[i], 490ms) << "change " << i;
    }
  }

  testsupport::TempDir home_;
  platform::NotificationCenter::Token tokens_[2] = {0, 0};
  std::vector<std::shared_ptr<platform::NetService>> published_;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Clock::time_point> statusTimes_;
  std::vector<Clock::time_point> workTimes_;
};

TEST_F(PolicyTest, HostAddressConnectsDirectlyWithoutASearch) {
  testsupport::TestHost host;
  const std::uint16_t port = host.listen();
  EXPECT_FALSE(QILOrganizer::sharedOrganizer().isWorking());
  startAgent({"-QILHostAddress", "127.0.0.1 : " + std::to_string(port)});
  ASSERT_TRUE(host.waitForConnection(5s));
  ASSERT_TRUE(waitFor([&] { return statusTimes_.size() == 1; }));
  EXPECT_FALSE(searching());
  EXPECT_TRUE(QILOrganizer::sharedOrganizer().isWorking());
  EXPECT_EQ(onMain<std::string>([] { return QILOrganizer::sharedOrganizer().workingHost; }), "127.0.0.1");
  EXPECT_EQ(onMain<std::uint16_t>([] { return QILOrganizer::sharedOrganizer().workingPort; }), port);
  // The engine got the socket: a host call is answered.
  EXPECT_TRUE(host.call("qil.tallowmere", "actionlist").ok);
  expectWorkStatusFollowsEveryChange();
}

TEST_F(PolicyTest, AutoConnectSwitchedOffMakesNoAttempt) {
  testsupport::TestHost host;
  const std::uint16_t port = host.listen();
  advertise("Desk", port);
  startAgent({"-QILAutoConnectEnabled", "NO", "-QILHostAddress", "127.0.0.1:" + std::to_string(port)});
  EXPECT_FALSE(host.waitForConnection(800ms));
  EXPECT_FALSE(searching());
  EXPECT_FALSE(onMain<bool>([] { return QILOrganizer::sharedOrganizer().bLaunchAutoConnectRoutine; }));
}

TEST_F(PolicyTest, TheOneAdvertisedHostIsConnected) {
  testsupport::TestHost host;
  advertise("Desk", host.listen());
  startAgent({});
  ASSERT_TRUE(host.waitForConnection(5s));
  EXPECT_TRUE(searching());  // the search is not stopped by the connection
}

TEST_F(PolicyTest, TwoHostsAndNoNameGiveNoConnection) {
  testsupport::TestHost a, b;
  advertise("Desk A", a.listen());
  advertise("Desk B", b.listen());
  startAgent({});
  EXPECT_FALSE(a.waitForConnection(800ms));
  EXPECT_FALSE(b.waitForConnection(10ms));
}

TEST_F(PolicyTest, HostNamePicksTheHostContainingItIgnoringCase) {
  testsupport::TestHost a, b;
  advertise("Alpha Studio", a.listen());
  advertise("Beta Desk", b.listen());
  startAgent({"-QILHostName", "bETA"});
  ASSERT_TRUE(b.waitForConnection(5s));
  EXPECT_FALSE(a.waitForConnection(300ms));
}

TEST_F(PolicyTest, HostNameWithoutMatchConnectsNowhere) {
  testsupport::TestHost a;
  advertise("Alpha Studio", a.listen());
  startAgent({"-QILHostName", "gamma"});
  EXPECT_FALSE(a.waitForConnection(800ms));
}

TEST_F(PolicyTest, HostClosingTheConnectionLeadsToNoReconnection) {
  testsupport::TestHost host;
  const std::uint16_t port = host.listen();
  startAgent({"-QILHostAddress", "127.0.0.1:" + std::to_string(port)});
  ASSERT_TRUE(host.waitForConnection(5s));
  ASSERT_TRUE(waitFor([&] { return statusTimes_.size() == 1; }));
  host.closeConnection();
  ASSERT_TRUE(waitFor([&] { return statusTimes_.size() == 2; }));
  EXPECT_FALSE(host.waitForConnection(800ms, 2));
  EXPECT_EQ(host.connectionCount(), 1);
  EXPECT_EQ(onMain<std::string>([] { return QILOrganizer::sharedOrganizer().workingHost; }), "");
  EXPECT_FALSE(onMain<bool>([] { return QILOrganizer::sharedOrganizer().shouldTryRecoverConnection; }));
  EXPECT_FALSE(QILOrganizer::sharedOrganizer().isWorking());
  expectWorkStatusFollowsEveryChange();
}

TEST_F(PolicyTest, LossWithAnErrorLeadsToOneImmediateReconnection) {
  testsupport::RawListener host;
  ASSERT_TRUE(host.open());
  // The listener never answers a ping: keep the ping's read from timing out (which would end
  // the connection by itself) while the test runs.
  startAgent({"-QILHostAddress", "127.0.0.1:" + std::to_string(host.port())}, 10);
  ASSERT_TRUE(host.accept(5s));
  ASSERT_TRUE(waitFor([&] { return statusTimes_.size() == 1; }));
  host.reset();
  ASSERT_TRUE(host.accept(5s)) << "no reconnection after a reset";
  ASSERT_TRUE(waitFor([&] { return statusTimes_.size() == 3; }));  // connect, loss, reconnect
  {
    std::lock_guard lock(m_);
    EXPECT_LT(statusTimes_[2] - statusTimes_[1], 1s) << "the reconnection was not immediate";
  }
  // Back to working: recovery allowed again, and no further connection is made.
  EXPECT_FALSE(host.accept(800ms));
  EXPECT_TRUE(connected());
  EXPECT_TRUE(onMain<bool>([] { return QILOrganizer::sharedOrganizer().shouldTryRecoverConnection; }));
  EXPECT_EQ(onMain<std::int64_t>([] { return QILOrganizer::sharedOrganizer().tryRecoverConnectionCounter; }), 0);
  expectWorkStatusFollowsEveryChange();
}

TEST_F(PolicyTest, AFailedReconnectionIsNotRepeated) {
  testsupport::RawListener host;
  ASSERT_TRUE(host.open());
  const std::uint16_t port = host.port();
  startAgent({"-QILHostAddress", "127.0.0.1:" + std::to_string(port)});
  ASSERT_TRUE(host.accept(5s));
  ASSERT_TRUE(waitFor([&] { return statusTimes_.size() == 1; }));
  host.closeListener();  // the reconnection will be refused
  host.reset();
  ASSERT_TRUE(waitFor([&] { return statusTimes_.size() >= 3; }));  // connect, loss, refused attempt
  ASSERT_TRUE(host.open(port));
  EXPECT_FALSE(host.accept(1500ms));
  EXPECT_FALSE(connected());
  std::lock_guard lock(m_);
  EXPECT_EQ(statusTimes_.size(), 3u);
}

TEST_F(PolicyTest, PingsFlowWhileConnectedAndStopAfterAFailedOne) {
  // Declared before the host: its responder records here until the host is gone.
  std::mutex pm;
  std::vector<Clock::time_point> pingTimes;
  testsupport::TestHost host;
  const std::uint16_t port = host.listen();
  host.setResponder([&](const testsupport::Push& push) -> QILJson {
    if (push.service != "qil.default" || push.action != "p") return QILJson::object();
    std::lock_guard lock(pm);
    pingTimes.push_back(Clock::now());
    // The third ping is answered with a failure.
    return pingTimes.size() == 3 ? QILJson{{"errorCode", 500}} : QILJson::object();
  });
  // With the pings the reads queued for their answers stop, and the first of them times out
  // after the package time-out; keep that long so that the connection outlives the test.
  startAgent({"-QILHostAddress", "127.0.0.1:" + std::to_string(port)}, 10);
  ASSERT_TRUE(host.waitForConnection(5s));
  Clock::time_point connectedAt;
  {
    ASSERT_TRUE(waitFor([&] { return statusTimes_.size() == 1; }));
    std::lock_guard lock(m_);
    connectedAt = statusTimes_[0];
  }
  const auto failedPing = host.waitForPush("qil.default", "p", 5s, 2);
  ASSERT_TRUE(failedPing);
  // The agent has taken the failed answer once the ping's session has left its engine and the
  // main queue, where the answer is handed to the keep-alive, has caught up.
  auto engine = QILOrganizer::sharedOrganizer().protocol();
  const auto failedTag = static_cast<std::int64_t>(failedPing->tag);
  const bool answered = testsupport::eventually(
      [&] {
        bool open = true;
        engine->queue().sync([&] { open = engine->sessionWithTag(failedTag) != nullptr; });
        return !open;
      },
      5s);
  ASSERT_TRUE(answered) << "the agent never took the answer to its third ping";
  platform::Queue::main().sync([] {});
  // Had the failure not ended the pinging, the next ping would follow one interval later.
  const auto fourIntervals =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::duration<double>(kPingInterval * 4));
  EXPECT_FALSE(host.waitForPush("qil.default", "p", fourIntervals, 3)) << "pinging goes on after a failed ping";
  std::vector<Clock::time_point> pings;
  {
    std::lock_guard lock(pm);  // the host's responder takes it under the host's own lock
    pings = pingTimes;
  }
  ASSERT_EQ(pings.size(), 3u);
  EXPECT_GE(pings[0] - connectedAt, 290ms);
  EXPECT_GE(pings[1] - pings[0], 290ms);
  EXPECT_GE(pings[2] - pings[1], 290ms);
  EXPECT_TRUE(connected());
  EXPECT_EQ(host.connectionCount(), 1);
}

// ---- keeping on trying the host address ------------------------------------------------------

struct RetryCase {
  const char* name;
  std::vector<std::string> args;  // beside the host address
  bool preference;                // the app switched the preference on
  bool closeApp;                  // the host called "closeapp" before it closed the connection
  bool comesBack;
};

class HostAddressRetryPolicyTest : public PolicyTest, public ::testing::WithParamInterface<RetryCase> {};

// The host closes the connection and goes; later a host listens on the same port again.
TEST_P(HostAddressRetryPolicyTest, AfterTheHostClosedAndCameBack) {
  const RetryCase& c = GetParam();
  auto first = std::make_unique<testsupport::TestHost>();
  const std::uint16_t port = first->listen();
  std::vector<std::string> args{"-QILHostAddress", "127.0.0.1:" + std::to_string(port)};
  args.insert(args.end(), c.args.begin(), c.args.end());
  startAgent(args);
  if (c.preference) QILPreferenceService::service().setHostAddressRetryEnabled(true);
  ASSERT_TRUE(first->waitForConnection(5s));
  ASSERT_TRUE(waitFor([&] { return statusTimes_.size() == 1; }));
  if (c.closeApp) {
    ASSERT_TRUE(first->call("qil.appinfo", "closeapp").ok);
  }
  first->closeConnection();
  first->stop();
  first.reset();
  ASSERT_TRUE(waitFor([&] { return statusTimes_.size() >= 2; }));

  if (c.comesBack) {
    // Attempts refused while nothing listens do not end the retrying.
    ASSERT_TRUE(waitFor([&] { return statusTimes_.size() >= 4; })) << "no attempts while the host was away";
  } else {
    // Long enough for the fast attempts and a slow one.
    EXPECT_FALSE(waitFor([&] { return statusTimes_.size() > 2; }, 1500ms)) << "an attempt without the retry";
  }
  testsupport::TestHost second;
  ASSERT_EQ(second.listen(port), port);
  if (!c.comesBack) {
    EXPECT_FALSE(second.waitForConnection(1500ms));
    EXPECT_FALSE(connected());
    EXPECT_FALSE(onMain<bool>([] { return QILOrganizer::sharedOrganizer().shouldKeepTryingHostAddress; }));
    return;
  }
  ASSERT_TRUE(second.waitForConnection(5s)) << "the agent did not come back";
  EXPECT_TRUE(second.call("qil.tallowmere", "actionlist").ok);
  EXPECT_TRUE(connected());
  // Working again: recovery allowed, the retry over, and no further connection made.
  EXPECT_TRUE(onMain<bool>([] { return QILOrganizer::sharedOrganizer().shouldTryRecoverConnection; }));
  EXPECT_EQ(onMain<std::uint16_t>([] { return QILOrganizer::sharedOrganizer().workingPort; }), port);
  EXPECT_FALSE(second.waitForConnection(500ms, 2));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HostAddressRetryPolicyTest,
    ::testing::Values(RetryCase{"launchOption", {"-QILHostAddressRetryEnabled", "YES"}, false, false, true},
                      RetryCase{"preference", {}, true, false, true},
                      RetryCase{"notAskedFor", {}, false, false, false},
                      RetryCase{"launchOptionOffBeforeThePreference", {"-QILHostAddressRetryEnabled", "NO"}, true,
                                false, false},
                      RetryCase{"closeAppForbidsIt", {"-QILHostAddressRetryEnabled", "YES"}, false, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A loss the host did not cause, and the one immediate recovery attempt refused: the retrying
// takes over where the recovery gives up.
TEST_F(PolicyTest, HostAddressRetryGoesOnAfterAFailedRecovery) {
  testsupport::RawListener host;
  ASSERT_TRUE(host.open());
  const std::uint16_t port = host.port();
  // The listener never answers a ping: keep the ping's read from ending the connection.
  startAgent({"-QILHostAddress", "127.0.0.1:" + std::to_string(port), "-QILHostAddressRetryEnabled", "YES"}, 10);
  ASSERT_TRUE(host.accept(5s));
  ASSERT_TRUE(waitFor([&] { return statusTimes_.size() == 1; }));
  host.closeListener();
  host.reset();
  // connect, loss, the refused recovery, then refused retries
  ASSERT_TRUE(waitFor([&] { return statusTimes_.size() >= 5; }));
  {
    std::lock_guard lock(m_);
    EXPECT_LT(statusTimes_[2] - statusTimes_[1], 1s) << "the recovery attempt was not immediate";
  }
  ASSERT_TRUE(host.open(port));
  EXPECT_TRUE(host.accept(5s)) << "the agent did not come back";
}

}  // namespace
