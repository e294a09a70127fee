// The agent's engine, API client and dispatcher against the test host, over loopback.
#include <chrono>
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "base/QILJsonUtil.h"
#include "runtime/QILBuiltinServices.h"
#include "runtime/QILDispatcher.h"
#include "runtime/QILApiClient.h"
#include "protocol/QILPackage.h"
#include "protocol/QILProtocol.h"
#include "protocol/QILProtocolConstants.h"
#include "PackageTestUtil.h"
#include "support/EngineLink.h"
#include "support/Eventually.h"
#include "support/TestHost.h"

using namespace std::chrono_literals;

namespace {

struct PushOutcome {
  bool success = false;
  QILJson body;
  QILPayload payload;
  QILOptionalError error;
  bool onMain = false;
};

class EngineEndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    QILDispatcher::sharedDispatcher().registerService<QILMetaService>();
    QILDispatcher::sharedDispatcher().registerService<QILAppDefaultActionService>();
  }

  void SetUp() override {
    ASSERT_NE(host.listen(), 0);
    engine = QILProtocol::protocol();
    QILApiClient::sharedApi().setProtocol(engine);
    // The agent's side of the connection (the connector's job in the running agent).
    link = testsupport::EngineLink::make(engine);
    ASSERT_TRUE(link->connect(host.port(), platform::Queue::main()));
    ASSERT_TRUE(host.waitForConnection(10s));
  }

  void TearDown() override {
    link->close();
    host.stop();
  }

  // Pushes through the API client and waits for the outcome.
  PushOutcome push(const std::string& service, const std::string& action, const QILJson& body = nullptr,
                   QILPayload payload = nullptr) {
    auto promise = std::make_shared<std::promise<PushOutcome>>();
    QILApiClient::sharedApi().requestWithService(
        service, action, body, std::move(payload), nullptr,
        [promise](const QILJson& b, QILPayload p) {
          promise->set_value({true, b, std::move(p), std::nullopt, platform::Queue::main().isCurrent()});
        },
        [promise](const QILOptionalError& e) {
          promise->set_value({false, nullptr, nullptr, e, platform::Queue::main().isCurrent()});
        });
    auto f = promise->get_future();
    if (f.wait_for(30s) != std::future_status::ready) return {false, nullptr, nullptr, QILError{"test", 0, "no outcome"}};
    return f.get();
  }

  static QILPayload markerPayload(std::size_t size) { return qilMakePayload(packagetest::markerPayload(size)); }

  // Reads issued by the agent's engine that have not completed: in all, and for one tag.
  std::pair<std::size_t, std::size_t> pendingReads(std::uint64_t tag) {
    std::pair<std::size_t, std::size_t> counts;
    engine->queue().sync([&] {
      counts = {engine->pendingReadsForTesting(), engine->readsQueuedForTesting(static_cast<std::int64_t>(tag))};
    });
    return counts;
  }
  // Waits until the agent holds an open session with the tag and this many packages of it.
  bool waitForPackages(std::uint64_t tag, std::size_t count) {
    return testsupport::eventually(
        [&] {
          bool done = false;
          engine->queue().sync([&] {
            auto session = engine->sessionWithTag(static_cast<std::int64_t>(tag));
            done = session && session->response && session->response->packages.size() == count;
          });
          return done;
        },
        10s);
  }

  // A ping the host has received and leaves unanswered; the future gives its failure (none:
  // it succeeded).
  std::future<QILOptionalError> pingInFlight() {
    host.setResponder([](const testsupport::Push&) { return QILJson(); });
    auto promise = std::make_shared<std::promise<QILOptionalError>>();
    QILApiClient::sharedApi().requestWithService(
        "qil.default", "p", [promise](const QILJson&, QILPayload) { promise->set_value(std::nullopt); },
        [promise](const QILOptionalError& e) { promise->set_value(e); });
    EXPECT_TRUE(host.waitForPush("qil.default", "p", 5s));
    return promise->get_future();
  }

  testsupport::TestHost host;
  std::shared_ptr<QILProtocol> engine;
  std::shared_ptr<testsupport::EngineLink> link;
};

TEST_F(EngineEndToEnd, HostCallWithLargePayloadIsAnsweredOnceWithTheHostsTag) {
  QILBytes bytes(100000);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7);
  auto result = host.call("qil.default", "echo", {{"k", 1}}, qilMakePayload(bytes));
  ASSERT_TRUE(result.ok) << (result.error ? result.error->description() : "") << " / agent side: "
                         << (link->disconnectError() ? link->disconnectError()->description() : "none");
  EXPECT_GE(result.tag, 1ull << 31);
  EXPECT_EQ(result.body["k"], 1);
  EXPECT_EQ(result.body["success"], 0);
  ASSERT_TRUE(result.payload);
  EXPECT_EQ(*result.payload, bytes);
  // Exactly one answer: the host's engine holds no session left over.
  host.call("qil.tallowmere", "framework");
}

TEST_F(EngineEndToEnd, HostCallWithMillionsOfKeysIsAnsweredWithTheKeysInOrder) {
  // 2,000,000 keys in the call's body (about 38 MB of JSON): read, dispatched, echoed and read
  // back in time that grows with the body, and every key where it was.
  // Under ThreadSanitizer (every access checked, ten times slower) a tenth of them: still far out
  // of reach of a reader that is quadratic in the keys.
#if defined(__SANITIZE_THREAD__)
  constexpr std::size_t kKeys = 200'000;
#else
  constexpr std::size_t kKeys = 2'000'000;
#endif
  const auto keyAt = [](std::size_t i) { return "k" + std::to_string((i * 7919) % kKeys); };
  QILJson userinfo = QILJson::object();
  auto& members = static_cast<QILJson::object_t::Container&>(userinfo.get_ref<QILJson::object_t&>());
  members.reserve(kKeys);
  for (std::size_t i = 0; i < kKeys; ++i) members.emplace_back(keyAt(i), i);  // distinct keys

  auto result = host.call("qil.default", "echo", userinfo, nullptr, 60s);
  ASSERT_TRUE(result.ok) << (result.error ? result.error->description() : "") << " / agent side: "
                         << (link->disconnectError() ? link->disconnectError()->description() : "none");
  ASSERT_EQ(result.body.size(), kKeys + 3);  // the echo adds client, message and success
  std::size_t i = 0, misplaced = 0;
  for (const auto& [key, value] : result.body.items()) {
    if (i < kKeys && (key != keyAt(i) || value != i)) ++misplaced;
    ++i;
  }
  EXPECT_EQ(misplaced, 0u);
  EXPECT_EQ(result.body["success"], 0);
  EXPECT_TRUE(host.call("qil.tallowmere", "framework").ok) << "the connection stays";
}

TEST_F(EngineEndToEnd, HostCallNestedToTheLimitIsAnswered) {
  // The call's envelope {"api":..., "userinfo": {"d": [[...]]}} nests kQILJsonMaxDepth levels:
  // read, copied, echoed and written back without running out of stack.
  QILJson inner = QILJson::array();
  for (std::size_t depth = 1; depth < kQILJsonMaxDepth - 2; ++depth) inner = QILJson::array({std::move(inner)});
  const QILJson userinfo = {{"d", inner}};
  ASSERT_TRUE(qil_parseJson(QILJson{{"api", {{"service", "qil.default"}}}, {"userinfo", userinfo}}.dump()).ok());
  ASSERT_FALSE(qil_parseJson(QILJson{{"api", 0}, {"userinfo", {{"d", QILJson::array({inner})}}}}.dump()).ok())
      << "one level more is over the limit";
  auto result = host.call("qil.default", "echo", userinfo);
  ASSERT_TRUE(result.ok) << (result.error ? result.error->description() : "");
  EXPECT_EQ(result.body["d"], inner);
}

TEST_F(EngineEndToEnd, HostCallNestedTooDeepIsAnsweredWithTheReason) {
  // One level over the limit: the agent reads no further and answers the call as a bad request.
  QILJson inner = QILJson::array();
  for (std::size_t depth = 1; depth < kQILJsonMaxDepth - 1; ++depth) inner = QILJson::array({std::move(inner)});
  auto result = host.call("qil.default", "echo", {{"d", inner}}, nullptr, 10s);
  ASSERT_TRUE(result.ok) << (result.error ? result.error->description() : "");
  EXPECT_EQ(result.body, (QILJson{{"errorCode", 400}, {"message", "JSON nests deeper than 512 levels"}}));
  EXPECT_TRUE(host.call("qil.tallowmere", "framework").ok) << "the connection stays";
}

TEST_F(EngineEndToEnd, PushWithoutPayloadCompletesAndCallbacksRunOnMain) {
  auto outcome = push("qil.default", "p");
  EXPECT_TRUE(outcome.success);
  EXPECT_TRUE(outcome.onMain);
  EXPECT_EQ(outcome.body, QILJson::object());
  auto seen = host.waitForPush("qil.default", "p", 5s);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->userinfo, QILJson::object());
  EXPECT_LT(seen->tag, 1ull << 31);
}

TEST_F(EngineEndToEnd, EnvelopeOfPushesFollowsTheCallForms) {
  push("svc", "act", QILJson::array({1, 2}));
  auto seen = host.waitForPush("svc", "act", 5s);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->userinfo, QILJson::object());  // a body that is no dictionary is replaced
}

TEST_F(EngineEndToEnd, ErrorAnswersReachTheFailureCallbackAsUserDomain) {
  struct Case {
    QILJson code;
    std::int64_t expected;
  };
  for (const Case& c : {Case{3, 3}, Case{"17", 17}}) {
    host.setResponder([code = c.code](const testsupport::Push&) { return QILJson{{"errorCode", code}, {"other", 1}}; });
    auto outcome = push("qil.logger", "log");
    EXPECT_FALSE(outcome.success);
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->domain, "UserDomain");
    EXPECT_EQ(outcome.error->code, c.expected);
  }
}

TEST_F(EngineEndToEnd, SilentHostFailsTheSessionWithTimeOutAndEndsTheConnection) {
  engine->setPackageTimeoutForTesting(0.3);
  host.setResponder([](const testsupport::Push&) { return QILJson(); });  // never answers
  auto promise = std::make_shared<std::promise<QILOptionalError>>();
  QILApiClient::sharedApi().requestWithService(
      "qil.default", "p", [promise](const QILJson&, QILPayload) { promise->set_value(std::nullopt); },
      [promise](const QILOptionalError& e) { promise->set_value(e); });
  const auto ping = host.waitForPush("qil.default", "p", 5s);
  ASSERT_TRUE(ping);
  // While the listening read is at the head of the read queue, silence goes unnoticed. A call
  // from the host is delivered by it; then the push's own session read is at the head, once
  // the push's last write has been handled (the host may see the push before that).
  const bool sent = testsupport::eventually(
      [&] {
        bool done = false;
        engine->queue().sync([&] {
          auto session = engine->sessionWithTag(static_cast<std::int64_t>(ping->tag));
          done = session && session->status >= QILSessionStatusSent;
        });
        return done;
      },
      5s);
  ASSERT_TRUE(sent) << "the push was never all written";
  EXPECT_TRUE(host.call("qil.tallowmere", "framework").ok);
  auto f = promise->get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  auto error = f.get();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain, "QIL");
  EXPECT_EQ(error->code, -1000);
  EXPECT_EQ(error->failureReason, "time out");
  EXPECT_TRUE(link->waitForDisconnect(10s));
  EXPECT_TRUE(host.waitForDisconnect(10s));
}

TEST_F(EngineEndToEnd, GarbageEndingInPackageEndIsSkipped) {
  const std::string garbage = "this is not a package QIL_PACKAGE_END";
  host.writeRaw(QILBytes(garbage.begin(), garbage.end()));
  auto result = host.call("qil.tallowmere", "framework");
  EXPECT_TRUE(result.ok);
  EXPECT_TRUE(result.body.contains("version"));
}

// While a call from the host arrives, the agent keeps as many reads queued for it as packages
// are still to come (at most eight); once it is in, only the listening read is left.
TEST_F(EngineEndToEnd, ReadsQueuedAheadFollowThePackagesStillExpected) {
  engine->setPackageTimeoutForTesting(60);
  constexpr std::uint64_t kTag = (1ull << 31) + 77;
  // A call of more packages than the window: the reads queued ahead stay at the window until
  // fewer packages than it are still to come, then follow them down to one.
  constexpr std::size_t kWindow = QILProtocol::kReadWindow;
  constexpr std::size_t kPackages = kWindow + 12;
  const auto call = packagetest::cut(kTag, {{"api", {{"service", "qil.default"}, {"action", "p"}}}, {"userinfo", {}}},
                                     qilMakePayload(QILBytes(kPackages * 32768 - 5, 0x41)));
  ASSERT_EQ(call.packages.size(), kPackages);
  struct Step {
    std::size_t received;  // packages written so far
    std::size_t queued;    // reads expected for the call
  };
  std::size_t written = 0;
  for (const Step step : {Step{1, kWindow}, Step{12, kWindow}, Step{13, kWindow - 1}, Step{16, kWindow - 4},
                          Step{kPackages - 1, 1}}) {
    SCOPED_TRACE(step.received);
    QILBytes bytes;
    for (; written < step.received; ++written) {
      bytes.insert(bytes.end(), call.packages[written].begin(), call.packages[written].end());
    }
    host.writeRaw(std::move(bytes));
    ASSERT_TRUE(waitForPackages(kTag, step.received));
    EXPECT_EQ(pendingReads(kTag), std::make_pair(step.queued, step.queued));
  }

  // A whole upload through the host's engine: nothing of it stays queued ahead.
  auto result = host.call("qil.default", "echo", {{"k", 1}}, qilMakePayload(QILBytes(10 * 32768 + 3, 0x42)));
  ASSERT_TRUE(result.ok);
  EXPECT_EQ(pendingReads(result.tag), std::make_pair(std::size_t{1}, std::size_t{0})) << "only the listening read";
}

TEST_F(EngineEndToEnd, MarkerTextsInPayloadsAndBodiesTravelIntactBothWays) {
  const QILPayload big = markerPayload(5u << 20);
  const QILJson userinfo = {{"text", "a QIL_PACKAGE_END b QIL_BODY_END c QIL_METADATA_END"},
                            {"list", {"QIL_PAYLOAD_END", "QIL_PACKAGE_START"}}};
  // Host to agent and back (echo returns both).
  auto result = host.call("qil.default", "echo", userinfo, big, 60s);
  ASSERT_TRUE(result.ok) << (result.error ? result.error->description() : "");
  ASSERT_TRUE(result.payload);
  EXPECT_TRUE(*result.payload == *big);
  EXPECT_EQ(result.body["text"], userinfo["text"]);
  EXPECT_EQ(result.body["list"], userinfo["list"]);

  // Agent to host.
  auto outcome = push("qil.logger", "log", userinfo, big);
  EXPECT_TRUE(outcome.success);
  auto seen = host.waitForPush("qil.logger", "log", 30s);
  ASSERT_TRUE(seen);
  ASSERT_TRUE(seen->payload);
  EXPECT_TRUE(*seen->payload == *big);
  EXPECT_EQ(seen->userinfo, userinfo);
}

// Messages of a peer that cuts its payload plainly into 32768-byte chunks, chunks that hold
// every marker text, the chunk trailer included, are taken whole by either side's engine.
// Neither engine makes these tags. The agent's answer to the hand-written call comes to the
// test host's engine under a tag it never made, so the test host records it as a call of the
// agent; nothing is answered, so that no answer is taken for a new call.
TEST_F(EngineEndToEnd, PlainChunksHoldingEveryMarkerTextTravelBothWays) {
  host.setResponder([](const testsupport::Push&) { return QILJson(); });
  const std::size_t m = packagetest::allMarkers().size();
  const QILBytes payload = packagetest::randomWithMarkers(70000, 11, {0, 5000, 32768 - m, 40000, 70000 - m});

  constexpr std::uint64_t kCallTag = (1ull << 31) + 5'000'000;
  host.writeRaw(packagetest::joined(packagetest::plainPackages(
      kCallTag, R"({"api":{"service":"qil.default","action":"echo"},"userinfo":{"k":1}})", payload)));
  const auto answer = host.waitForPush("", "", 30s);
  ASSERT_TRUE(answer) << "the call was never answered";
  EXPECT_EQ(answer->tag, kCallTag);
  ASSERT_TRUE(answer->payload);
  EXPECT_TRUE(*answer->payload == payload);

  constexpr std::uint64_t kPushTag = 4242;
  // Written beside the agent's engine, under a write tag of no session.
  const auto socket = engine->socket();
  ASSERT_TRUE(socket);
  socket->writeData(packagetest::joined(packagetest::plainPackages(
                        kPushTag, R"({"api":{"service":"qil.logger","action":"log"},"userinfo":{"k":2}})", payload)),
                    10, -7);
  const auto seen = host.waitForPush("qil.logger", "log", 30s);
  ASSERT_TRUE(seen) << "the push never arrived whole";
  EXPECT_EQ(seen->tag, kPushTag);
  EXPECT_EQ(seen->userinfo, QILJson({{"k", 2}}));
  ASSERT_TRUE(seen->payload);
  EXPECT_TRUE(*seen->payload == payload);
}

// A package whose chunk is shorter than its range is rejected once the bytes after it arrive,
// here a call written a few bytes at a time, which is answered; nothing is left of the bad one.
TEST_F(EngineEndToEnd, ChunkShorterThanItsRangeIsRejectedAndTheNextCallAnswered) {
  host.setResponder([](const testsupport::Push&) { return QILJson(); });
  constexpr std::uint64_t kBadTag = (1ull << 31) + 5'000'001, kCallTag = kBadTag + 1;
  const std::string echo = R"({"api":{"service":"qil.default","action":"echo"},"userinfo":{}})";
  const std::string bad = "QIL_PACKAGE_STARTQIL_METADATA_START{\"tag\":\"" + std::to_string(kBadTag) +
                          R"(","isbody":"1","size":"32768","range":"0-32768"})" + "QIL_METADATA_ENDQIL_BODY_START" +
                          echo + "QIL_BODY_ENDQIL_PAYLOAD_STARTshortQIL_PAYLOAD_ENDQIL_PACKAGE_END";
  host.writeRaw(packagetest::bytesOf(bad));

  const std::size_t m = packagetest::allMarkers().size();
  const QILBytes payload = packagetest::randomWithMarkers(40000, 12, {10, 32768 - m});
  const QILBytes call = packagetest::joined(packagetest::plainPackages(kCallTag, echo, payload));
  constexpr std::size_t kPieces[] = {1, 7, 300, 4096};
  for (std::size_t done = 0, i = 0; done < call.size(); ++i) {
    const std::size_t n = std::min(kPieces[i % std::size(kPieces)], call.size() - done);
    host.writeRaw(QILBytes(call.begin() + static_cast<std::ptrdiff_t>(done),
                           call.begin() + static_cast<std::ptrdiff_t>(done + n)));
    done += n;
  }
  const auto answer = host.waitForPush("", "", 30s);
  ASSERT_TRUE(answer) << "the call after the bad package was never answered";
  EXPECT_EQ(answer->tag, kCallTag);
  ASSERT_TRUE(answer->payload);
  EXPECT_TRUE(*answer->payload == payload);
  engine->queue().sync([&] { EXPECT_FALSE(engine->sessionWithTag(static_cast<std::int64_t>(kBadTag))); });
  EXPECT_EQ(host.pushCount("", ""), 1u);
}

TEST_F(EngineEndToEnd, SessionsInFlightFailWhenTheConnectionGoes) {
  auto f = pingInFlight();
  host.closeConnection();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  auto error = f.get();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, kQILErrorCodeConnectionLost);
  EXPECT_TRUE(link->disconnectError());
  EXPECT_EQ(link->disconnectError()->code, 7);
}

TEST_F(EngineEndToEnd, SessionsFailWhenTheirSocketIsGoneBeforeTheEngineLosesIt) {
  auto f = pingInFlight();
  link->release();  // the socket is destroyed; the engine holds it only weakly
  engine->setSocket(nullptr);
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready) << "the call was left waiting for good";
  auto error = f.get();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, kQILErrorCodeConnectionLost);
}

}  // namespace
