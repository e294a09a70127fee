// The DNS-SD layer over the in-process registry, TXT records and the type/domain forms.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/network/NetService.h"
#include "platform/network/NetServiceRegistry.h"
#include "platform/dispatch/Queue.h"
#include "platform/network/TxtRecord.h"

using namespace std::chrono_literals;
using platform::NetService;
using platform::NetServiceAddress;
using platform::NetServiceBrowser;
using platform::NetServiceRegistry;
using platform::TxtDictionary;
using platform::TxtRecord;

namespace {

QILBytes bytes(std::string_view text) { return QILBytes(text.begin(), text.end()); }

// ---- TXT records ------------------------------------------------------------------------------

struct DecodeCase {
  const char* what;
  std::string wire;
  std::optional<TxtDictionary> expected;
};

void PrintTo(const DecodeCase& c, std::ostream* out) { *out << c.what; }

class TxtDecodeTest : public testing::TestWithParam<DecodeCase> {};

TEST_P(TxtDecodeTest, Decodes) {
  const auto& c = GetParam();
  EXPECT_EQ(TxtRecord::decode(bytes(c.wire)), c.expected) << c.what;
  // The platform form never fails: malformed bytes give an empty dictionary.
  EXPECT_EQ(NetService::dictionaryFromTXTRecordData(bytes(c.wire)), c.expected.value_or(TxtDictionary{})) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TxtDecodeTest,
    testing::Values(
        DecodeCase{"no bytes", "", TxtDictionary{}},
        DecodeCase{"the one empty string", std::string(1, '\0'), TxtDictionary{}},
        DecodeCase{"one entry", "\x09name=Mac1", TxtDictionary{{"name", bytes("Mac1")}}},
        DecodeCase{"two entries", "\x09name=Mac1\x03v=2", TxtDictionary{{"name", bytes("Mac1")}, {"v", bytes("2")}}},
        DecodeCase{"key without value", "\x04"
                                        "flag",
                   TxtDictionary{{"flag", {}}}},
        DecodeCase{"empty value", "\x02k=", TxtDictionary{{"k", {}}}},
        DecodeCase{"value holding '='", "\x05k=a=b", TxtDictionary{{"k", bytes("a=b")}}},
        DecodeCase{"value with zero and high bytes", std::string("\x05k=\x00\xff\x01", 6),
                   TxtDictionary{{"k", QILBytes{0x00, 0xff, 0x01}}}},
        DecodeCase{"UTF-8 value", "\x10name=K\xc3\xbc"
                                  "che \xf0\x9f\x8c\xbf",
                   TxtDictionary{{"name", bytes("K\xc3\xbc"
                                                "che \xf0\x9f\x8c\xbf")}}},
        DecodeCase{"missing key is skipped", "\x06=value\x03k=v", TxtDictionary{{"k", bytes("v")}}},
        DecodeCase{"empty strings between entries", std::string("\x00\x03k=v\x00", 6), TxtDictionary{{"k", bytes("v")}}},
        DecodeCase{"first of a repeated key counts, whatever its case", "\x06Name=a\x06name=b",
                   TxtDictionary{{"Name", bytes("a")}}},
        DecodeCase{"length past the end", "\x09name=Ma", std::nullopt},
        DecodeCase{"length byte alone at the end", "\x03k=v\x05", std::nullopt}),
    [](const testing::TestParamInfo<DecodeCase>& info) {
      std::string name;
      for (const char* c = info.param.what; *c != '\0'; ++c) name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
      return name;
    });

TEST(TxtRecordTest, EncodesInKeyOrderAndDecodesBack) {
  const TxtDictionary dictionary{{"name", bytes("Desk")}, {"a", {}}, {"bin", QILBytes{0, 61, 255}}};
  const auto wire = TxtRecord::encode(dictionary);
  ASSERT_TRUE(wire);
  EXPECT_EQ(*wire, bytes(std::string("\x02"
                                     "a=\x07"
                                     "bin=\x00=\xff\x09name=Desk",
                                     21)));
  EXPECT_EQ(TxtRecord::decode(*wire), dictionary);
  EXPECT_EQ(TxtRecord::encode({}), QILBytes{0});
  EXPECT_EQ(TxtRecord::text(dictionary, "name"), "Desk");
  EXPECT_EQ(TxtRecord::text(dictionary, "none"), std::nullopt);
}

TEST(TxtRecordTest, RefusesWhatCannotBeEncoded) {
  const std::string longest(255 - 2, 'x');
  EXPECT_TRUE(TxtRecord::encode({{"k", bytes(longest)}}));  // "k=" + 253 bytes: exactly 255
  const struct {
    const char* what;
    TxtDictionary dictionary;
  } refused[] = {
      {"empty key", {{"", bytes("v")}}},
      {"key with '='", {{"a=b", bytes("v")}}},
      {"key with a control byte", {{"a\nb", bytes("v")}}},
      {"key with a non-ASCII byte", {{"k\xc3\xbc", bytes("v")}}},
      {"entry longer than 255 bytes", {{"k", bytes(longest + "x")}}},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(TxtRecord::encode(c.dictionary), std::nullopt) << c.what;
    EXPECT_TRUE(NetService::dataFromTXTRecordDictionary(c.dictionary).empty()) << c.what;
  }
}

TEST(NetServiceNamesTest, TypeAndDomainForms) {
  const struct {
    std::string type;
    std::optional<std::string> bare;
  } types[] = {{"_qilp._tcp.", "_qilp._tcp"}, {"_qilp._tcp", "_qilp._tcp"}, {"_qilp._TCP.", "_qilp._tcp"},
               {"_x-1._udp", "_x-1._udp"},    {"qilp._tcp.", std::nullopt}, {"_qilp.", std::nullopt},
               {"_qilp._sctp.", std::nullopt}, {"", std::nullopt},          {"_._tcp", std::nullopt},
               {"_a.b._tcp", std::nullopt}};
  for (const auto& c : types) EXPECT_EQ(platform::netServiceBareType(c.type), c.bare) << c.type;
  EXPECT_EQ(platform::netServiceBareDomain("local."), "local");
  EXPECT_EQ(platform::netServiceBareDomain("Local"), "local");
  EXPECT_EQ(platform::netServiceBareDomain(""), "local");
}

// ---- In-process registry ----------------------------------------------------------------------

struct Event {
  std::string kind;  // found, removed, notsearched, stopped, resolved, notresolved, published, notpublished
  std::string name;
  bool moreComing = false;
  QILError error;
  std::shared_ptr<NetService> service;
};

// Records every delegate call, in order, and checks that each arrives on the chosen queue.
class Recorder : public platform::NetServiceBrowserDelegate, public platform::NetServiceDelegate {
 public:
  explicit Recorder(platform::Queue& queue) : queue_(queue) {}

  void didFindService(NetServiceBrowser&, const std::shared_ptr<NetService>& s, bool more) override {
    add({"found", s->name(), more, {}, s});
  }
  void didRemoveService(NetServiceBrowser&, const std::shared_ptr<NetService>& s, bool more) override {
    add({"removed", s->name(), more, {}, s});
  }
  void didNotSearch(NetServiceBrowser&, const QILError& e) override { add({"notsearched", "", false, e, nullptr}); }
  void didStopSearch(NetServiceBrowser&) override { add({"stopped", "", false, {}, nullptr}); }
  void didResolveAddress(NetService& s) override { add({"resolved", s.name(), false, {}, nullptr}); }
  void didNotResolve(NetService& s, const QILError& e) override { add({"notresolved", s.name(), false, e, nullptr}); }
  void didPublish(NetService& s) override { add({"published", s.name(), false, {}, nullptr}); }
  void didNotPublish(NetService& s, const QILError& e) override { add({"notpublished", s.name(), false, e, nullptr}); }

  // Waits until `count` events have arrived in all; returns them.
  std::vector<Event> waitFor(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 5s, [&] { return events_.size() >= count; });
    return events_;
  }
  std::vector<Event> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  bool offQueue() const { return offQueue_.load(); }

 private:
  void add(Event event) {
    if (!queue_.isCurrent()) offQueue_ = true;
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
    changed_.notify_all();
  }

  platform::Queue& queue_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Event> events_;
  std::atomic<bool> offQueue_{false};
};

class NetServiceRegistryTest : public testing::Test {
 protected:
  NetServiceRegistryTest()
      : queue_(platform::Queue::serial(".test.dnssd")),
        recorder_(std::make_shared<Recorder>(*queue_)),
        type_("_t" + std::to_string(++counter_) + "._tcp.") {}
  ~NetServiceRegistryTest() override {
    for (auto& p : publishers_) p->stop();
    settle();
    EXPECT_FALSE(recorder_->offQueue()) << "a delegate call arrived off its queue";
  }

  // A published service; waits for didPublish.
  std::shared_ptr<NetService> publish(const std::string& name, int port, platform::InProcessPublishOptions options = {},
                                      const std::string& txtName = "") {
    auto service = NetServiceRegistry::makeForPublishing("local.", type_, name, port, std::move(options));
    service->setTXTRecordData(
        NetService::dataFromTXTRecordDictionary({{"name", bytes(txtName.empty() ? name : txtName)}}));
    service->setDelegate(recorder_, *queue_);
    const std::size_t before = recorder_->events().size();
    service->publish();
    settle();
    const auto events = recorder_->events();
    const bool published = std::any_of(events.begin() + before, events.end(),
                                       [](const Event& e) { return e.kind == "published"; });
    EXPECT_TRUE(published) << name;
    publishers_.push_back(service);
    return service;
  }

  std::shared_ptr<NetServiceBrowser> browse() {
    auto browser = NetServiceRegistry::makeBrowser(recorder_, *queue_);
    browser->searchForServicesOfType(type_, "local.");
    return browser;
  }

  // Everything asked of the registry so far has been handled and delivered.
  void settle() {
    NetServiceRegistry::drain();
    queue_->sync([] {});
  }

  std::vector<Event> eventsOf(const std::string& kind) {
    std::vector<Event> out;
    for (auto& e : recorder_->events()) {
      if (e.kind == kind) out.push_back(e);
    }
    return out;
  }

  static inline std::atomic<int> counter_{0};
  std::shared_ptr<platform::Queue> queue_;
  std::shared_ptr<Recorder> recorder_;
  const std::string type_;
  std::vector<std::shared_ptr<NetService>> publishers_;
};

TEST_F(NetServiceRegistryTest, BrowsingReportsServicesInBatchesWithMoreComing) {
  const struct {
    int before;  // published before the search starts
    int after;   // published one at a time while it runs
    std::vector<bool> moreComing;
  } cases[] = {
      {0, 0, {}},
      {1, 0, {false}},
      {3, 0, {true, true, false}},
      {0, 2, {false, false}},
      {2, 2, {true, false, false, false}},
  };
  int round = 0;
  for (const auto& c : cases) {
    const std::string tag = "round" + std::to_string(++round) + "-";
    for (int i = 0; i < c.before; ++i) publish(tag + std::to_string(i), 1000 + i);
    const std::size_t start = recorder_->events().size();
    auto browser = browse();
    settle();
    for (int i = 0; i < c.after; ++i) {
      publish(tag + std::to_string(c.before + i), 2000 + i);
      settle();
    }
    std::vector<bool> flags;
    std::vector<std::string> names;
    for (std::size_t i = start; i < recorder_->events().size(); ++i) {
      const auto e = recorder_->events()[i];
      if (e.kind != "found") continue;
      flags.push_back(e.moreComing);
      names.push_back(e.name);
    }
    EXPECT_EQ(flags, c.moreComing) << c.before << " before, " << c.after << " after";
    for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(names[i], tag + std::to_string(i));  // publishing order
    browser->stop();
    for (auto& p : publishers_) p->stop();
    publishers_.clear();
    settle();
  }
}

TEST_F(NetServiceRegistryTest, ResolveGivesAddressesPortHostAndTXT) {
  using Family = NetServiceAddress::Family;
  const struct {
    const char* what;
    std::vector<NetServiceAddress> published;
    std::vector<NetServiceAddress> expected;
  } cases[] = {
      {"loopback by default", {}, {{Family::ipv4, "127.0.0.1", 4100}}},
      {"the publisher's addresses, in order",
       {{Family::ipv6, "fe80::1%eth0", 4100}, {Family::ipv4, "192.168.3.7", 4100}, {Family::ipv4, "10.0.0.9", 4100}},
       {{Family::ipv6, "fe80::1%eth0", 4100}, {Family::ipv4, "192.168.3.7", 4100}, {Family::ipv4, "10.0.0.9", 4100}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    platform::InProcessPublishOptions options;
    options.addresses = c.published;
    options.hostName = "desk.local.";
    auto publisher = publish(std::string("Desk ") + c.what, 4100, options, "Kitchen Mac");
    const std::size_t before = recorder_->events().size();
    auto browser = browse();
    auto events = recorder_->waitFor(before + 1);
    ASSERT_EQ(events.back().kind, "found");
    auto found = events.back().service;
    EXPECT_EQ(found->type(), type_);
    EXPECT_EQ(found->domain(), "local.");
    EXPECT_EQ(found->port(), -1);
    EXPECT_TRUE(found->addresses().empty());

    found->setDelegate(recorder_);  // keeps the browser's queue
    found->resolveWithTimeout(5);
    events = recorder_->waitFor(events.size() + 1);
    ASSERT_EQ(events.back().kind, "resolved");
    EXPECT_EQ(found->addresses(), c.expected);
    EXPECT_EQ(found->port(), 4100);
    EXPECT_EQ(found->hostName(), "desk.local.");
    const auto txt = NetService::dictionaryFromTXTRecordData(found->TXTRecordData());
    EXPECT_EQ(TxtRecord::text(txt, "name"), "Kitchen Mac");
    browser->stop();
    publisher->stop();
    settle();
  }
}

TEST_F(NetServiceRegistryTest, ResolveThatNeverAnswersTimesOut) {
  platform::InProcessPublishOptions silent;
  silent.resolvable = false;
  publish("Silent", 4200, silent);
  auto browser = browse();
  auto events = recorder_->waitFor(2);
  ASSERT_EQ(events.back().kind, "found");
  auto found = events.back().service;
  found->setDelegate(recorder_);
  found->resolveWithTimeout(0.05);
  // Resolving again while the first runs is refused; the first still times out.
  found->resolveWithTimeout(0.05);
  events = recorder_->waitFor(4);
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[2].kind, "notresolved");
  EXPECT_EQ(events[2].error.code, platform::kNetServicesActivityInProgress);
  EXPECT_EQ(events[3].kind, "notresolved");
  EXPECT_EQ(events[3].error.code, platform::kNetServicesTimeoutError);
  EXPECT_EQ(events[3].error.domain, platform::kNetServicesErrorDomain);
  EXPECT_TRUE(found->addresses().empty());
  // After the time-out a new resolution may start (and times out again).
  found->resolveWithTimeout(0.01);
  events = recorder_->waitFor(5);
  EXPECT_EQ(events.back().kind, "notresolved");
}

TEST_F(NetServiceRegistryTest, StoppedResolutionReportsNothing) {
  platform::InProcessPublishOptions silent;
  silent.resolvable = false;
  publish("Silent", 4300, silent);
  auto browser = browse();
  auto found = recorder_->waitFor(2).back().service;
  ASSERT_TRUE(found);
  found->setDelegate(recorder_);
  found->resolveWithTimeout(0.02);
  found->stop();
  std::this_thread::sleep_for(60ms);  // past the time-out that must not fire
  settle();
  EXPECT_TRUE(eventsOf("notresolved").empty());
}

TEST_F(NetServiceRegistryTest, StoppingAPublisherRemovesTheFoundService) {
  auto first = publish("First", 4400);
  auto second = publish("Second", 4401);
  auto browser = browse();
  auto events = recorder_->waitFor(4);
  ASSERT_EQ(events[3].kind, "found");
  auto foundFirst = events[2].service;

  first->stop();
  events = recorder_->waitFor(5);
  ASSERT_EQ(events[4].kind, "removed");
  EXPECT_EQ(events[4].service, foundFirst);  // the very object reported as found
  EXPECT_FALSE(events[4].moreComing);

  // A publisher that is let go of is removed as well.
  publishers_.clear();
  second.reset();
  events = recorder_->waitFor(6);
  ASSERT_EQ(events[5].kind, "removed");
  EXPECT_EQ(events[5].name, "Second");

  // Resolving a service that is gone runs into its time-out.
  foundFirst->setDelegate(recorder_);
  foundFirst->resolveWithTimeout(0.02);
  events = recorder_->waitFor(7);
  EXPECT_EQ(events[6].kind, "notresolved");
}

TEST_F(NetServiceRegistryTest, StoppedBrowserReportsStopAndNothingAfter) {
  auto browser = browse();
  settle();
  EXPECT_TRUE(browser->isSearching());
  browser->stop();
  browser->stop();  // a second stop reports nothing
  EXPECT_FALSE(browser->isSearching());
  publish("Late", 4500);
  settle();
  const auto events = recorder_->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].kind, "stopped");
  EXPECT_EQ(events[1].kind, "published");

  // It can search again and finds what is there now.
  browser->searchForServicesOfType(type_, "local");
  EXPECT_EQ(recorder_->waitFor(3).back().kind, "found");
}

TEST_F(NetServiceRegistryTest, SearchErrors) {
  auto browser = NetServiceRegistry::makeBrowser(recorder_, *queue_);
  browser->searchForServicesOfType("qilp", "local.");
  auto events = recorder_->waitFor(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, "notsearched");
  EXPECT_EQ(events[0].error.code, platform::kNetServicesBadArgumentError);
  EXPECT_FALSE(browser->isSearching());

  browser->searchForServicesOfType(type_, "local.");
  browser->searchForServicesOfType(type_, "local.");
  events = recorder_->waitFor(2);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].kind, "notsearched");
  EXPECT_EQ(events[1].error.code, platform::kNetServicesActivityInProgress);
  EXPECT_TRUE(browser->isSearching());  // the first search goes on
}

TEST_F(NetServiceRegistryTest, TwoPublishersOfOneNameAreBothFoundUnderDistinctNames) {
  auto a = publish("Desk", 4600);
  auto b = publish("desk", 4601);  // names compare without regard to case
  EXPECT_EQ(a->name(), "Desk");
  EXPECT_EQ(b->name(), "desk (2)");
  auto browser = browse();
  auto events = recorder_->waitFor(4);
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[2].name, "Desk");
  EXPECT_TRUE(events[2].moreComing);
  EXPECT_EQ(events[3].name, "desk (2)");
  EXPECT_FALSE(events[3].moreComing);
  // Each resolves to its own publisher.
  for (int i : {2, 3}) {
    events[i].service->setDelegate(recorder_);
    events[i].service->resolveWithTimeout(5);
  }
  recorder_->waitFor(6);
  EXPECT_EQ(events[2].service->port(), 4600);
  EXPECT_EQ(events[3].service->port(), 4601);
  // Other types and domains are not reported.
  auto other = NetServiceRegistry::makeBrowser(recorder_, *queue_);
  other->searchForServicesOfType("_none._tcp.", "local.");
  auto elsewhere = NetServiceRegistry::makeBrowser(recorder_, *queue_);
  elsewhere->searchForServicesOfType(type_, "example.org.");
  settle();
  EXPECT_EQ(recorder_->events().size(), 6u);
}

TEST_F(NetServiceRegistryTest, PublishErrorsAndTXTUpdates) {
  auto bad = NetServiceRegistry::makeForPublishing("local.", "nonsense", "X", 1);
  bad->setDelegate(recorder_, *queue_);
  bad->publish();
  auto events = recorder_->waitFor(1);
  ASSERT_EQ(events.back().kind, "notpublished");
  EXPECT_EQ(events.back().error.code, platform::kNetServicesBadArgumentError);

  auto badPort = NetServiceRegistry::makeForPublishing("local.", type_, "X", 70000);
  badPort->setDelegate(recorder_, *queue_);
  badPort->publish();
  EXPECT_EQ(recorder_->waitFor(2).back().kind, "notpublished");

  EXPECT_FALSE(badPort->setTXTRecordData(bytes("\x09name=Ma")));  // not a TXT record

  auto service = publish("Changing", 4700);
  ASSERT_TRUE(service->setTXTRecordData(NetService::dataFromTXTRecordDictionary({{"name", bytes("Renamed")}})));
  auto browser = browse();
  auto found = recorder_->waitFor(4).back().service;
  ASSERT_TRUE(found);
  found->setDelegate(recorder_);
  found->resolveWithTimeout(5);
  EXPECT_EQ(recorder_->waitFor(5).back().kind, "resolved");
  EXPECT_EQ(TxtRecord::text(NetService::dictionaryFromTXTRecordData(found->TXTRecordData()), "name"), "Renamed");
}

TEST(NetServiceBackendTest, SettingChoosesTheBackend) {
  const auto saved = platform::netServiceBackend();
  platform::setNetServiceBackend(platform::NetServiceBackend::inProcess);
  EXPECT_EQ(platform::effectiveNetServiceBackend(), platform::NetServiceBackend::inProcess);
  platform::setNetServiceBackend(platform::NetServiceBackend::avahi);
  EXPECT_EQ(platform::effectiveNetServiceBackend(), platform::NetServiceBackend::avahi);
  platform::setNetServiceBackend(saved);
}

TEST(NetServiceBackendTest, InProcessFactoriesMeet) {
  // The generic factories of the in-process backend find each other.
  const auto saved = platform::netServiceBackend();
  platform::setNetServiceBackend(platform::NetServiceBackend::inProcess);
  auto queue = platform::Queue::serial(".test.dnssd.factory");
  auto recorder = std::make_shared<Recorder>(*queue);
  auto service = NetService::makeForPublishing("", "_factory._tcp", "Self", 4800);
  service->publish();
  auto browser = NetServiceBrowser::make(recorder, *queue);
  browser->searchForServicesOfType("_factory._tcp.", "local.");
  const auto events = recorder->waitFor(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "Self");
  EXPECT_EQ(events[0].service->type(), "_factory._tcp.");
  service->stop();
  browser->stop();
  platform::setNetServiceBackend(saved);
}

}  // namespace
