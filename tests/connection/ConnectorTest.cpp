// The connector: preferred addresses, DNS-SD search over the in-process registry, and the
// connection to a loopback host with its status notifications.
#include "connection/QILAppConnector.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>

#include "platform/network/NetServiceRegistry.h"
#include "support/Eventually.h"
#include "support/RawListener.h"
#include "support/TestHost.h"

using namespace std::chrono_literals;
using platform::NetServiceAddress;

namespace {

// ---- preferred address ---------------------------------------------------------------------

NetServiceAddress v4(const std::string& host) { return {NetServiceAddress::Family::ipv4, host, 1}; }
// Port 1 is a filler for the address cases, which compare hosts only. A test that checks the port
// must overwrite it.
NetServiceAddress v6(const std::string& host) { return {NetServiceAddress::Family::ipv6, host, 1}; }

// An empty local text means the device's own address is unknown; an expected value of none means
// that no address may be chosen.
struct AddressCase {
  const char* name;
  std::vector<NetServiceAddress> addresses;
  std::string local;
  std::optional<std::string> expected;
};

class PreferredAddressTest : public ::testing::TestWithParam<AddressCase> {};

TEST_P(PreferredAddressTest, Chooses) {
  const AddressCase& c = GetParam();
  const auto chosen = QILAppConnector::getPreferedAddressData(c.addresses, c.local);
  // Returns early because the host can only be read from a chosen address.
  if (!c.expected) {
    EXPECT_FALSE(chosen);
    return;
  }
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->host, *c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PreferredAddressTest,
    ::testing::Values(
        AddressCase{"empty", {}, "192.168.1.5", std::nullopt},
        AddressCase{"noLocalAddressTakesFirst", {v6("fe80::1"), v4("10.0.0.2")}, "", "fe80::1"},
        AddressCase{"longestPrefixWins", {v4("10.0.0.2"), v4("192.168.7.9"), v4("192.168.1.20")}, "192.168.1.5",
                    "192.168.1.20"},
        AddressCase{"firstOfEqualPrefixes", {v4("192.168.1.20"), v4("192.168.1.21")}, "192.168.1.5", "192.168.1.20"},
        AddressCase{"ipv4BeforeIpv6", {v6("fe80::1"), v4("172.16.0.3")}, "10.1.1.1", "172.16.0.3"},
        AddressCase{"onlyIpv6TakesFirst", {v6("fe80::1"), v6("fe80::2")}, "10.1.1.1", "fe80::1"},
        AddressCase{"ipv6WithDotsNotConfused", {v6("::ffff:10.1.2.3"), v4("10.1.9.9")}, "10.1.2.4", "10.1.9.9"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LocalAddressTest, IsEmptyOrADottedIPv4Address) {
  const std::string local = QILAppConnector::getLocalIPAddress();
  if (local.empty()) GTEST_SKIP() << "this machine has no IPv4 address on en0 or the default route";
  EXPECT_EQ(std::count(local.begin(), local.end(), '.'), 3) << local;
}

// ---- search and connection -------------------------------------------------------------------

// Runs on the main queue, where the connector lives, and waits.
void onMain(const std::function<void()>& fn) { platform::Queue::main().sync(fn); }

// Drives the connector on the main queue and records its callbacks and notifications for the test
// thread to examine. Recording takes m_, so a test must not hold m_ while it calls onMain: a
// callback waiting for the lock on the main queue would then block both sides.
class ConnectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The in-process registry is selected before the connector is made and before anything is
    // published, so the tests need no DNS-SD service on the machine.
    platform::setNetServiceBackend(platform::NetServiceBackend::inProcess);
    connector_ = QILAppConnector::make();
    // The connector is given as the notification's object, which limits the recording to this
    // connector's own status changes.
    token_ = platform::NotificationCenter::defaultCenter().addObserver(
        QILConnectorConnectStatusUpdate, connector_.get(), [this](const platform::Notification& n) {
          std::lock_guard lock(m_);
          notifications_.push_back(n);
          cv_.notify_all();
        });
  }
  // The order matters because the recorded callbacks capture this fixture. The connector is
  // stopped first, then the services, then work still queued in the registry and on the main queue
  // is run, and only afterwards may the members go away.
  void TearDown() override {
    onMain([&] {
      connector_->stopSearchService();
      connector_->closeConnection();
    });
    for (auto& s : published_) s->stop();
    platform::NetServiceRegistry::drain();
    // An empty block run synchronously returns once the blocks queued ahead of it have finished.
    // Several tests use the same step to let late reports arrive.
    onMain([] {});
    platform::NotificationCenter::defaultCenter().removeObserver(token_);
    // The timeout is a static setting, so a value shortened by one test would otherwise carry over
    // into the next.
    QILAppConnector::setSearchTimeoutForTesting(0);
  }

  // Publishes a host and waits until the registry has handled it, so a search started afterwards
  // can find it. The options control which addresses the service resolves to and whether it
  // resolves at all.
  void publish(const std::string& name, int port, platform::InProcessPublishOptions options = {}) {
    auto service = platform::NetServiceRegistry::makeForPublishing("local.", "_qilp._tcp.", name, port, options);
    if (!name.empty()) {
      service->setTXTRecordData(platform::NetService::dataFromTXTRecordDictionary({{"name", QILBytes(name.begin(), name.end())}}));
    }
    service->publish();
    // Keeps the service alive after this call and lets TearDown stop it.
    published_.push_back(service);
    platform::NetServiceRegistry::drain();
  }

  // The callbacks only append, so a test can check the whole sequence of reports and not just the
  // last one. A second call adds to the same lists, which is why tests compare sizes.
  void search() {
    onMain([&] {
      connector_->startSearchService(
          [this](const std::vector<QILRemoteService>& list, bool more) {
            std::lock_guard lock(m_);
            updates_.push_back({list, more});
            cv_.notify_all();
          },
          [this](const QILOptionalError& error) {
            std::lock_guard lock(m_);
            failures_.push_back(error);
            cv_.notify_all();
          });
    });
  }

  // The predicate runs with m_ held and must not lock it again. The result is false if the time
  // runs out first, so a short timeout with EXPECT_FALSE checks that something does not happen.
  template <class Pred>
  bool waitFor(Pred pred, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, timeout, pred);
  }

  std::shared_ptr<QILAppConnector> connector_;
  std::vector<std::shared_ptr<platform::NetService>> published_;
  // Guards the three lists below as well as the local variables that callbacks in the tests write
  // to.
  std::mutex m_;
  std::condition_variable cv_;
  // Each entry is a reported host list with its "more coming" flag; false marks a settled list.
  std::vector<std::pair<std::vector<QILRemoteService>, bool>> updates_;
  std::vector<QILOptionalError> failures_;
  std::vector<platform::Notification> notifications_;
  platform::NotificationCenter::Token token_ = 0;
};

// Three services are published but two entries are expected, because the second "Alpha" is dropped
// even though its port differs.
TEST_F(ConnectorTest, ListsEveryResolvedHostOnceAndSettlesWithNoMoreComing) {
  publish("Alpha", 4001);
  publish("Beta", 4002);
  publish("Alpha", 4003);  // the same display name again: not listed
  search();
  ASSERT_TRUE(waitFor([&] { return !updates_.empty() && !updates_.back().second; }));
  std::lock_guard lock(m_);
  const auto& [list, more] = updates_.back();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].host, "127.0.0.1");
  std::vector<std::string> names{list[0].name, list[1].name};
  // Sorted because the test does not rely on the order in which the hosts resolve.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "Beta"}));
  // Until every service found has resolved, the list is reported as still growing.
  for (std::size_t i = 0; i + 1 < updates_.size(); ++i) EXPECT_TRUE(updates_[i].second);
  EXPECT_TRUE(failures_.empty());
}

TEST_F(ConnectorTest, PrefersTheAddressOnTheDevicesNetwork) {
  const std::string local = QILAppConnector::getLocalIPAddress();
  if (local.empty()) GTEST_SKIP() << "this machine has no local IPv4 address";
  platform::InProcessPublishOptions options;
  // The device's own address comes last, behind an IPv6 address and an IPv4 address from
  // elsewhere, so taking the first address, or the first IPv4 one, would fail.
  options.addresses = {{NetServiceAddress::Family::ipv6, "fe80::1", 4100},
                       {NetServiceAddress::Family::ipv4, "203.0.113.9", 4100},
                       {NetServiceAddress::Family::ipv4, local, 4100}};
  publish("Multi", 4100, options);
  search();
  ASSERT_TRUE(waitFor([&] { return !updates_.empty(); }));
  std::lock_guard lock(m_);
  EXPECT_EQ(updates_.back().first.at(0).host, local);
}

// The lookups of the two address families answer one after the other, IPv6 first: the host
// is listed with the address the preferred-address rule picks among all of them.
TEST_F(ConnectorTest, TheAddressIsChosenAmongEveryAddressTheResolutionFound) {
  const std::string local = QILAppConnector::getLocalIPAddress();
  if (local.empty()) GTEST_SKIP() << "this machine has no local IPv4 address";
  platform::InProcessPublishOptions options;
  options.addresses = {v6("fe80::1%lo"), v6("::1"), v4(local)};
  // Replaces the filler port 1 from v4 and v6 with the port expected in the list.
  for (auto& address : options.addresses) address.port = 4500;
  // Delivers the addresses separately. A connector that listed the host at the first answer would
  // show fe80::1%lo.
  options.addressesOneByOne = true;
  publish("DualStack", 4500, options);
  search();
  ASSERT_TRUE(waitFor([&] { return !updates_.empty() && !updates_.back().second; })) << "no settled host list";
  onMain([] {});
  std::lock_guard lock(m_);
  // Checks each update and not just the final one, so a wrong address may not appear even briefly.
  for (const auto& [list, more] : updates_) {
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list.front().host, local) << "listed with an address the rule would not choose";
    EXPECT_EQ(list.front().port, 4500);
  }
}

TEST_F(ConnectorTest, SearchThatFindsNothingReportsTheTimeoutAndGoesOn) {
  // Shortens the wait to 0.2 seconds, well inside the 5 seconds that waitFor allows.
  QILAppConnector::setSearchTimeoutForTesting(0.2);
  search();
  ASSERT_TRUE(waitFor([&] { return !failures_.empty(); }));
  {
    std::lock_guard lock(m_);
    ASSERT_TRUE(failures_[0]);
    EXPECT_EQ(failures_[0]->domain, "qil.servicesearch");
    EXPECT_EQ(failures_[0]->code, 1);
    EXPECT_EQ(failures_[0]->failureReason, "search service timeout");
  }
  bool searching = false;
  onMain([&] { searching = connector_->isSearching(); });
  EXPECT_TRUE(searching);
  // The search goes on: a host that appears later is still listed.
  publish("Late", 4200);
  ASSERT_TRUE(waitFor([&] { return !updates_.empty(); }));
}

// A service that was found but does not resolve still counts as a find, so the timeout must stay
// silent. The 600 ms wait is three times the 0.2 second timeout, long enough for a wrong report to
// show up.
TEST_F(ConnectorTest, FoundButNeverResolvedReportsNeitherHostNorTimeout) {
  QILAppConnector::setSearchTimeoutForTesting(0.2);
  platform::InProcessPublishOptions options;
  options.resolvable = false;
  publish("Mute", 4300, options);
  search();
  EXPECT_FALSE(waitFor([&] { return !updates_.empty() || !failures_.empty(); }, 600ms));
}

TEST_F(ConnectorTest, StopReportsNoneAndForgetsTheResults) {
  publish("Alpha", 4001);
  search();
  ASSERT_TRUE(waitFor([&] { return !updates_.empty(); }));
  std::vector<QILRemoteService> list;
  // Stopping and reading the list in one block shows that the results are cleared by the time the
  // stop returns, not by work queued later.
  onMain([&] {
    connector_->stopSearchService();
    list = connector_->serviceList();
  });
  EXPECT_TRUE(list.empty());
  bool searching = true;
  onMain([&] { searching = connector_->isSearching(); });
  EXPECT_FALSE(searching);
  // The browser's stop reaches the failure callback, with no error, once.
  ASSERT_TRUE(waitFor([&] { return !failures_.empty(); })) << "the stop was not reported";
  // Gives a duplicate report the chance to arrive before the exact count is checked.
  onMain([] {});
  std::lock_guard lock(m_);
  ASSERT_EQ(failures_.size(), 1u);
  EXPECT_FALSE(failures_.front().has_value()) << failures_.front()->failureReason;
}

// A new search stops the one before it without reporting that stop to either search.
TEST_F(ConnectorTest, ANewSearchDoesNotReportTheStopOfTheOneItReplaces) {
  publish("Alpha", 4001);
  search();
  ASSERT_TRUE(waitFor([&] { return !updates_.empty(); }));
  search();
  ASSERT_TRUE(waitFor([&] { return updates_.size() >= 2; }));
  // A stray stop report could be waiting on the main queue, in the registry, or on the main queue
  // again after the registry has run, so the three are emptied in that order before the failures
  // are counted.
  onMain([] {});
  platform::NetServiceRegistry::drain();
  onMain([] {});
  std::lock_guard lock(m_);
  EXPECT_TRUE(failures_.empty()) << failures_.size() << " failure report(s)";
}

TEST_F(ConnectorTest, ConnectsAnnouncesAndCloseConnectionPostsNothing) {
  testsupport::TestHost host;
  const std::uint16_t port = host.listen();
  std::shared_ptr<platform::AsyncSocket> connected;
  // The connect callback writes to a local variable by reference, so it takes m_ like the
  // fixture's own recorders.
  onMain([&] {
    connector_->connectToRemoteHost(
        "127.0.0.1", port,
        [&](const std::shared_ptr<platform::AsyncSocket>& s) {
          std::lock_guard lock(m_);
          connected = s;
        },
        [](const QILOptionalError&) {});
    // The socket connects on the io lane: a connection to loopback may already be made (but not
    // yet announced on this queue) by the time the call returns.
    EXPECT_TRUE(connector_->isConnecting() || connector_->isConnected());
  });
  ASSERT_TRUE(waitFor([&] { return notifications_.size() == 1; }));
  bool matches = false;
  onMain([&] {
    EXPECT_TRUE(connector_->isConnected());
    EXPECT_EQ(connector_->connectedHost(), "127.0.0.1");
    EXPECT_EQ(connector_->connectedPort(), port);
    // The match depends on host and port: the same address with port + 1 must not count as
    // connected. The name "x" belongs to no published service and does not matter.
    matches = connector_->isRemoteServiceConnected({"x", "127.0.0.1", port}) &&
              !connector_->isRemoteServiceConnected({"x", "127.0.0.1", static_cast<std::uint16_t>(port + 1)});
  });
  EXPECT_TRUE(matches);
  {
    std::lock_guard lock(m_);
    EXPECT_TRUE(connected);
    // A successful connection is announced without user info; a lost or refused one carries its
    // error there.
    EXPECT_TRUE(notifications_[0].userInfo.is_null());
  }
  ASSERT_TRUE(host.waitForConnection(5s));
  onMain([&] {
    connector_->closeConnection();
    EXPECT_FALSE(connector_->isConnected());
    EXPECT_FALSE(connector_->socket());
  });
  ASSERT_TRUE(host.waitForDisconnect(5s));
  // The count must stay at the single notification for the connection. The host has already seen
  // the disconnect, and the extra 300 ms would expose a late announcement.
  EXPECT_FALSE(waitFor([&] { return notifications_.size() > 1; }, 300ms));
}

// The three notifications are, in order, the connection made, the loss when the peer closes, and
// the refused second attempt. Null callbacks are allowed, in which case the notifications alone
// tell the outcome.
TEST_F(ConnectorTest, PeerCloseAndRefusalCarryTheSocketError) {
  testsupport::TestHost host;
  const std::uint16_t port = host.listen();
  onMain([&] { connector_->connectToRemoteHost("127.0.0.1", port, nullptr, nullptr); });
  ASSERT_TRUE(host.waitForConnection(5s));
  ASSERT_TRUE(waitFor([&] { return notifications_.size() == 1; }));
  host.closeConnection();
  ASSERT_TRUE(waitFor([&] { return notifications_.size() == 2; }));
  {
    std::lock_guard lock(m_);
    const auto error = qilUnderlyingError(notifications_[1]);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain, platform::kAsyncSocketErrorDomain);
    EXPECT_EQ(error->code, platform::kAsyncSocketClosedError);
  }

  // With the listener gone, the same port now refuses connections.
  host.stop();
  QILOptionalError refused;
  bool failedCalled = false;
  onMain([&] {
    connector_->connectToRemoteHost("127.0.0.1", port, nullptr, [&](const QILOptionalError& e) {
      std::lock_guard lock(m_);
      failedCalled = true;
      refused = e;
    });
  });
  // Waits for the notification but then expects the failure callback to have run already, so the
  // connector must call the callback before it posts.
  ASSERT_TRUE(waitFor([&] { return notifications_.size() == 3; }));
  std::lock_guard lock(m_);
  EXPECT_TRUE(failedCalled);
  ASSERT_TRUE(refused);
  // A refusal must be distinguishable from a peer closing an established connection, and the
  // callback and the notification must carry the same error.
  EXPECT_NE(refused->code, platform::kAsyncSocketClosedError);
  EXPECT_EQ(qilUnderlyingError(notifications_[2]), refused);
}

TEST_F(ConnectorTest, EventsOfAReplacedSocketAreIgnored) {
  testsupport::TestHost first, second;
  const std::uint16_t p1 = first.listen(), p2 = second.listen();
  onMain([&] { connector_->connectToRemoteHost("127.0.0.1", p1, nullptr, nullptr); });
  // Both ends of the first connection must be up before it is replaced; otherwise its later close
  // would not test an event from an established socket.
  ASSERT_TRUE(waitFor([&] { return notifications_.size() == 1; }));
  ASSERT_TRUE(first.waitForConnection(5s));
  // A new connect replaces the first socket without a notification; its close is not reported.
  onMain([&] { connector_->connectToRemoteHost("127.0.0.1", p2, nullptr, nullptr); });
  ASSERT_TRUE(waitFor([&] { return notifications_.size() == 2; }));
  first.closeConnection();
  EXPECT_FALSE(waitFor([&] { return notifications_.size() > 2; }, 300ms));
  // The old socket's close must also leave the connector's state alone, so the port is still that
  // of the second host.
  onMain([&] { EXPECT_EQ(connector_->connectedPort(), p2); });
}

// The socket lives on the I/O lane and may fail there before its connection has been announced
// on the main queue. Whoever reads the connector in a status notification must still see the
// state that notification announces: connected, then lost with the socket's error.
TEST_F(ConnectorTest, EachStatusNotificationIsReadInTheStateItAnnounces) {
  testsupport::RawListener host;
  ASSERT_TRUE(host.open());
  // What an observer reads in each notification: connected, and the peer.
  std::vector<std::string> seen;
  // Reads the connector inside the observer, since a reading taken later on the test thread could
  // already show the next state.
  auto token = platform::NotificationCenter::defaultCenter().addObserver(
      QILConnectorConnectStatusUpdate, connector_.get(), [&](const platform::Notification&) {
        std::lock_guard lock(m_);
        seen.push_back(connector_->isConnected() ? connector_->connectedHost() + ":" + std::to_string(connector_->connectedPort())
                                                 : "-");
        cv_.notify_all();
      });
  // Acts as a scope guard: a shared_ptr runs its deleter even for a null pointer. The observer
  // refers to local variables, so it has to be removed on an early return from a failed assertion
  // too.
  const std::shared_ptr<void> unobserve(nullptr, [token](void*) {
    platform::NotificationCenter::defaultCenter().removeObserver(token);
  });
  // Connect, then hold the main queue while the connection is made and reset underneath it.
  std::promise<void> release;
  // Two promises steer the main queue: this one tells the test that the connect call has been
  // made, and release lets the queue go on.
  std::promise<void> holding;
  // Queued with async because a synchronous call would block this thread, which has to accept and
  // reset the connection meanwhile.
  platform::Queue::main().async([&] {
    connector_->connectToRemoteHost("127.0.0.1", host.port(), nullptr, nullptr);
    holding.set_value();
    release.get_future().wait();
  });
  holding.get_future().wait();
  // Read from the test thread while the main queue stands still in the block above, so the
  // connector is not changing the socket at the same time.
  const auto socket = connector_->socket();
  ASSERT_TRUE(host.accept(5s));
  // The comma expression resets the connection only after the socket has been seen connected, then
  // waits for the loss. Both changes therefore happen before the main queue can announce either.
  const bool madeThenLost = testsupport::eventually([&] { return socket->isConnected(); }, 5s) &&
                            (host.reset(), testsupport::eventually([&] { return !socket->isConnected(); }, 5s));
  // Comes before the check of the outcome, so that the main queue runs again whether or not the
  // sequence worked.
  release.set_value();
  ASSERT_TRUE(madeThenLost);
  ASSERT_TRUE(waitFor([&] { return seen.size() == 2; }));
  std::lock_guard lock(m_);
  // By now the socket is already lost. A connector that answered from the socket's live state
  // would give "-" twice; the expected first entry is the address and port.
  EXPECT_EQ(seen, (std::vector<std::string>{"127.0.0.1:" + std::to_string(host.port()), "-"}));
  const auto error = qilUnderlyingError(notifications_[1]);
  ASSERT_TRUE(error);
  // The host reset the connection rather than closing it in the normal way, so the error must
  // differ from the code for an orderly close.
  EXPECT_NE(error->code, platform::kAsyncSocketClosedError);
}

// Packs an error into user info and reads it back unchanged. With no error the user info is an
// empty object, not null, and reading it gives none.
TEST_F(ConnectorTest, ErrorsSurviveTheNotificationUserInfo) {
  const QILError error{"platform.asyncsocket", 7, "closed"};
  platform::Notification n{QILConnectorConnectStatusUpdate, nullptr, qilErrorUserInfo(error)};
  EXPECT_EQ(qilUnderlyingError(n), error);
  n.userInfo = qilErrorUserInfo(std::nullopt);
  EXPECT_TRUE(n.userInfo.is_object() && n.userInfo.empty());
  EXPECT_FALSE(qilUnderlyingError(n));
}

}  // namespace
