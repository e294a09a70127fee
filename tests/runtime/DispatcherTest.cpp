#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/QILBuiltinServices.h"
#include "runtime/QILDispatcher.h"
#include "platform/dispatch/Queue.h"
#include "support/Eventually.h"

namespace {

// Counts the instances made, to tell shared from per-request services.
std::atomic<int> gInitCount{0};

class CountingService : public QILServiceBase<CountingService> {
 public:
  static const QILServiceClass& clazz() {
    static const QILServiceClass& c = *new QILServiceClass(QILServiceClassBuilder<CountingService>("test.counting")
                                                               .action("who", "onRequestWho:", &CountingService::onRequestWho)
                                                               .build());
    return c;
  }
  void onServiceInit() override { ++gInitCount; }
  void onRequestWho(const std::shared_ptr<QILRequest>& r) {
    r->finishWithBody({{"instance", reinterpret_cast<std::uintptr_t>(this)}});
  }
};

// A subclass sharing the parent's handlers under another service name.
class DerivedCountingService : public CountingService {
 public:
  static const QILServiceClass& clazz() {
    static const QILServiceClass& c = *new QILServiceClass([] {
      QILServiceClass k = QILServiceClassBuilder<DerivedCountingService>("test.derived")
                              .action("who", "onRequestWho:", &DerivedCountingService::onRequestWho)
                              .build();
      return k;
    }());
    return c;
  }
  const QILServiceClass& serviceClass() const override { return clazz(); }
};

class PerRequestService : public QILServiceBase<PerRequestService> {
 public:
  static const QILServiceClass& clazz() {
    static const QILServiceClass& c = *new QILServiceClass(
        QILServiceClassBuilder<PerRequestService>("test.perrequest", /*isShared=*/false)
            .action("who", "onRequestWho:", &PerRequestService::onRequestWho)
            .build());
    return c;
  }
  void onServiceInit() override { ++gInitCount; }
  void onRequestWho(const std::shared_ptr<QILRequest>& r) {
    r->finishWithBody({{"instance", reinterpret_cast<std::uintptr_t>(this)}});
  }
};

// Handlers that misbehave: one is missing from the handler table, one throws, one finishes
// twice, one finishes later on another thread.
class AwkwardService : public QILServiceBase<AwkwardService> {
 public:
  static const QILServiceClass& clazz() {
    static const QILServiceClass& c = *new QILServiceClass(
        QILServiceClassBuilder<AwkwardService>("test.awkward")
            .actionOnly("missing", "onRequestMissing:")
            .action("throws", "onRequestThrows:", &AwkwardService::onRequestThrows)
            .action("twice", "onRequestTwice:", &AwkwardService::onRequestTwice)
            .action("later", "onRequestLater:", &AwkwardService::onRequestLater)
            .build());
    return c;
  }
  void onServiceInit() override {}
  void onRequestThrows(const std::shared_ptr<QILRequest>&) { throw std::runtime_error("boom"); }
  void onRequestTwice(const std::shared_ptr<QILRequest>& r) {
    r->finishWithBody({{"n", 1}});
    r->finishWithBody({{"n", 2}});
  }
  void onRequestLater(const std::shared_ptr<QILRequest>& r) {
    platform::Queue::global().async([r] { r->finishWithBody({{"late", true}, {"echo", r->body}}, r->payload); });
  }
};

struct Answer {
  QILJson body;
  QILPayload payload;
  int calls = 0;
};

class DispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dispatcher.registerService<QILMetaService>();
    dispatcher.registerService<QILAppDefaultActionService>();
    dispatcher.registerService<CountingService>();
    dispatcher.registerService<DerivedCountingService>();
    dispatcher.registerService<PerRequestService>();
    dispatcher.registerService<AwkwardService>();
  }

  static QILJson envelope(const QILJson& service, const QILJson& action, const QILJson& userinfo = QILJson::object()) {
    QILJson api = QILJson::object();
    if (!service.is_null()) api["service"] = service;
    if (!action.is_null()) api["action"] = action;
    return {{"api", api}, {"userinfo", userinfo}};
  }

  // Dispatches and returns the answer (for handlers that finish before returning).
  Answer call(const QILJson& body, QILPayload payload = nullptr) {
    Answer answer;
    dispatcher.dispatchRequest(body, std::move(payload), {}, [&](const QILJson& b, QILPayload p, std::weak_ptr<QILSession>) {
      answer.body = b;
      answer.payload = std::move(p);
      ++answer.calls;
    });
    return answer;
  }

  QILDispatcher dispatcher;
};

TEST_F(DispatcherTest, UnknownOrMalformedCallsFallBackToEcho) {
  struct Case {
    const char* name;
    QILJson body;
  };
  const QILJson userinfo = {{"mine", 1}, {"success", 1}};
  const std::vector<Case> cases = {
      {"unknown action of a known service", envelope("test.counting", "nope", userinfo)},
      {"unknown service", envelope("qil.nothing", "who", userinfo)},
      {"api missing", QILJson{{"userinfo", userinfo}}},
      {"api not a dictionary", QILJson{{"api", "text"}, {"userinfo", userinfo}}},
      {"names not text", envelope(5, QILJson::array(), userinfo)},
      {"empty names", envelope("", "", userinfo)},
      {"case differs", envelope("TEST.COUNTING", "who", userinfo)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = call(c.body, qilMakePayload(std::string_view("0123456789")));
    ASSERT_EQ(a.calls, 1);
    EXPECT_EQ(a.body["mine"], 1);
    EXPECT_EQ(a.body["success"], 0);
    EXPECT_EQ(a.body["client"], "Hi, I`m App :)");
    EXPECT_EQ(a.body["message"],
              "If you received this message, it means your app could not reponse to the action correctly.");
    ASSERT_TRUE(a.payload);
    EXPECT_EQ(a.payload->size(), 10u);
  }
}

TEST_F(DispatcherTest, UserinfoOfWrongTypeReachesTheHandlerAsNone) {
  Answer a = call(QILJson{{"api", {{"service", "qil.default"}, {"action", "echo"}}}, {"userinfo", QILJson::array({1, 2})}});
  ASSERT_EQ(a.calls, 1);
  EXPECT_EQ(a.body, (QILJson{{"client", "Hi, I`m App :)"},
                             {"message", "If you received this message, it means your app could not reponse to the action correctly."},
                             {"success", 0}}));
  EXPECT_FALSE(a.payload);
}

TEST_F(DispatcherTest, NoEchoRegisteredMeansNoAnswer) {
  QILDispatcher bare;
  bare.registerService<CountingService>();
  int calls = 0;
  bare.dispatchRequest(envelope("test.unknown", "x"), nullptr, {}, [&](auto&&...) { ++calls; });
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(bare.pendingRequestCount(), 0u);
}

TEST_F(DispatcherTest, SharedServicesAreMadeOnceAndReusedByKind) {
  gInitCount = 0;
  Answer first = call(envelope("test.counting", "who"));
  Answer second = call(envelope("test.counting", "who"));
  EXPECT_EQ(gInitCount, 1);
  EXPECT_EQ(first.body["instance"], second.body["instance"]);

  // The shared lookup is a kind-of test: an instance of the parent class does not serve the
  // subclass, but once the subclass's instance exists the parent's lookup would accept it.
  QILDispatcher other;
  auto derived = other.sharedServiceWithClazz(DerivedCountingService::clazz());
  EXPECT_EQ(other.sharedServiceWithClazz(CountingService::clazz()), derived);
}

TEST_F(DispatcherTest, PerRequestServicesGetAFreshInstanceEachTime) {
  gInitCount = 0;
  Answer first = call(envelope("test.perrequest", "who"));
  Answer second = call(envelope("test.perrequest", "who"));
  EXPECT_EQ(gInitCount, 2);
  EXPECT_EQ(first.calls, 1);
  EXPECT_EQ(second.calls, 1);
  EXPECT_EQ(dispatcher.pendingRequestCount(), 0u);
}

TEST_F(DispatcherTest, DuplicateRegistrationKeepsTheFirstClass) {
  const auto before = dispatcher.registeredActionList();
  QILServiceClass impostor = QILServiceClassBuilder<PerRequestService>("test.counting")
                                 .action("who", "onRequestWho:", &PerRequestService::onRequestWho)
                                 .action("extra", "onRequestWho:", &PerRequestService::onRequestWho)
                                 .build();
  dispatcher.registerService(impostor);
  EXPECT_EQ(dispatcher.registeredActionList(), before);
  gInitCount = 0;
  call(envelope("test.counting", "who"));
  call(envelope("test.counting", "who"));
  EXPECT_LE(gInitCount, 1);  // still the shared CountingService, never a per-request one
}

TEST_F(DispatcherTest, ServiceListIsSortedWithoutRegardToCase) {
  QILDispatcher d;
  for (const char* name : {"qil.b", "QIL.a", "qil.C", "Zeta", "alpha", "qil.A2"}) {
    static std::vector<std::unique_ptr<QILServiceClass>> keep;
    auto clazz = std::make_unique<QILServiceClass>(QILServiceClassBuilder<CountingService>(name).build());
    d.registerService(*clazz);
    keep.push_back(std::move(clazz));
  }
  EXPECT_EQ(d.registeredServiceList(), (std::vector<std::string>{"alpha", "QIL.a", "qil.A2", "qil.b", "qil.C", "Zeta"}));
}

TEST_F(DispatcherTest, MetaServiceListsServicesAndActions) {
  Answer a = call(envelope("qil.tallowmere", "actionlist"));
  ASSERT_EQ(a.calls, 1);
  // "actionlist" always reports the shared dispatcher's registrations; here only check shape.
  EXPECT_TRUE(a.body["service"].is_array());
  EXPECT_TRUE(a.body["action"].is_array());
  const QILJson actions = dispatcher.registeredActionList();
  EXPECT_EQ(actions[0], (QILJson{{"action", "actionlist"}, {"service", "qil.tallowmere"}}));
  EXPECT_EQ(actions[1], (QILJson{{"action", "framework"}, {"service", "qil.tallowmere"}}));
  EXPECT_EQ(actions[2], (QILJson{{"action", "echo"}, {"service", "qil.default"}}));
}

TEST_F(DispatcherTest, MisbehavingHandlersNeverBringTheAgentDown) {
  // A handler named in the action table but not implemented: logged, no answer, no leak.
  Answer missing = call(envelope("test.awkward", "missing"));
  EXPECT_EQ(missing.calls, 0);
  EXPECT_EQ(dispatcher.pendingRequestCount(), 0u);

  // A handler that throws is answered with an error reply.
  Answer thrown = call(envelope("test.awkward", "throws"));
  ASSERT_EQ(thrown.calls, 1);
  EXPECT_TRUE(thrown.body.contains("errorCode"));

  // A second finish is ignored: exactly one answer, the first.
  Answer twice = call(envelope("test.awkward", "twice"));
  EXPECT_EQ(twice.calls, 1);
  EXPECT_EQ(twice.body["n"], 1);
  EXPECT_EQ(dispatcher.pendingRequestCount(), 0u);
}

TEST_F(DispatcherTest, FinishingOnOtherThreadsUnderLoadKeepsTheListsSound) {
  constexpr int kRequests = 2000;
  std::mutex m;
  std::condition_variable cv;
  int answered = 0;
  std::vector<int> seen(kRequests, 0);
  auto queue = platform::Queue::serial(".test.engine");
  for (int i = 0; i < kRequests; ++i) {
    queue->async([&, i] {
      dispatcher.dispatchRequest(envelope("test.awkward", "later", {{"i", i}}), nullptr, {},
                                 [&](const QILJson& body, QILPayload, std::weak_ptr<QILSession>) {
                                   std::lock_guard lock(m);
                                   ++seen[body["echo"]["i"].get<int>()];
                                   ++answered;
                                   cv.notify_all();
                                 });
    });
  }
  std::unique_lock lock(m);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return answered == kRequests; }));
  lock.unlock();
  for (int i = 0; i < kRequests; ++i) EXPECT_EQ(seen[i], 1) << i;
  // The clean-up runs right after the completion on the finishing thread; give it a moment.
  testsupport::eventually([&] { return dispatcher.pendingRequestCount() == 0; }, std::chrono::seconds(1));
  EXPECT_EQ(dispatcher.pendingRequestCount(), 0u);
}

}  // namespace
