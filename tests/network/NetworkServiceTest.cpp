// The network service's actions over a recorder fed with events (the hooks that capture real
// traffic come with URL loading).
#include "network/QILNetworkActionService.h"

#include <gtest/gtest.h>

#include "base/QILJsonUtil.h"
#include "network/NetworkFixture.h"

using namespace networktest;

namespace {

// Holds copies of what a handler passed to the response block. Both members keep their empty
// defaults when the block does not run, so a null body alone does not prove that an answer came;
// call() checks isFinished() for that.
struct Answer {
  QILJson body;
  QILPayload payload;
};

class NetworkService : public RecorderFixture {
 protected:
  void SetUp() override {
    RecorderFixture::SetUp();
    fake.autoSucceed = true;
    observer = QILNetworkObserver::make(recorder);
    service = std::make_shared<QILNetworkActionService>(observer, recorder, cookies);
    service->onServiceInit();
  }

  void TearDown() override {
    service.reset();
    // The service is dropped first because it was given the observer. The weak pointer then shows
    // whether the observer really dies: any reference still held elsewhere has ten seconds to go
    // away before the base fixture is torn down.
    std::weak_ptr<QILNetworkObserver> watch = observer;
    observer.reset();
    EXPECT_TRUE(testsupport::eventually([&] { return watch.expired(); }, std::chrono::seconds(10)));
    RecorderFixture::TearDown();
  }

  Answer call(void (QILNetworkActionService::*handler)(const std::shared_ptr<QILRequest>&), QILJson body = nullptr) {
    auto request = std::make_shared<QILRequest>();
    request->body = std::move(body);
    Answer answer;
    // The block writes to a local through a reference, so it must run before call() returns. The
    // isFinished() check below holds the handlers to that.
    request->responseBlock = [&answer](const QILJson& b, QILPayload p, const std::shared_ptr<QILRequest>&) {
      answer = {b, std::move(p)};
    };
    (service.get()->*handler)(request);
    EXPECT_TRUE(request->isFinished()) << "handlers answer before they return";
    return answer;
  }
  Answer responseBody(QILJson id) {
    return call(&QILNetworkActionService::onRequestResponseBody, {{"requestId", std::move(id)}});
  }
  // A transaction of the recorder, from request to finish (with a body) or failure.
  void transaction(const std::string& id, const std::string& body, bool fails = false) {
    recorder->recordRequestWillBeSentWithRequestID(id, requestFor("http://127.0.0.1/" + id), std::nullopt);
    recorder->recordResponseReceivedWithRequestID(id, responseFor("http://127.0.0.1/" + id));
    if (fails) {
      recorder->recordLoadingFailedWithRequestID(id, QILError{"NSURLErrorDomain", -1005, "lost"});
    } else {
      // An empty text is recorded as a null payload, not as a payload of zero bytes.
      recorder->recordLoadingFinishedWithRequestID(id, body.empty() ? nullptr : qilMakePayload(std::string_view(body)));
    }
  }

  platform::HTTPCookieStorage cookies;
  std::shared_ptr<QILNetworkObserver> observer;
  std::shared_ptr<QILNetworkActionService> service;
};

TEST_F(NetworkService, StartAndStopSwitchObservationAndAnswerEmpty) {
  // The second round checks that starting while already started gives the same answer and state.
  // The stop loop below does the same.
  for (int i = 0; i < 2; ++i) {
    Answer started = call(&QILNetworkActionService::onRequestNetworkStart);
    EXPECT_TRUE(started.body.is_null());
    EXPECT_FALSE(started.payload);
    EXPECT_TRUE(observer->enabled());
  }
  // Recorded while observation is on, so that stopping has a transaction to forget.
  transaction("kept", "");
  settle();
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(call(&QILNetworkActionService::onRequestNetworkStop).body.is_null());
    EXPECT_FALSE(observer->enabled());
  }
  settle();
  EXPECT_TRUE(recorder->orderedTransactionIDs().empty());
  EXPECT_EQ(recorder->queuedRecordCount(), 0u);
}

TEST_F(NetworkService, ResponseBodiesComeFromTheCacheAlone) {
  transaction("ok", "the body");
  transaction("failed", "", true);
  transaction("empty", "");
  // Three transactions with three records each (request, response, then finish or failure) make
  // nine.
  ASSERT_TRUE(fake.waitForRecords(9));
  settle();

  Answer found = responseBody("ok");
  EXPECT_EQ(found.body, (QILJson{{"success", "1"}}));
  ASSERT_TRUE(found.payload);
  EXPECT_EQ(std::string(found.payload->begin(), found.payload->end()), "the body");

  // Still there after "stop" forgot the transactions.
  call(&QILNetworkActionService::onRequestNetworkStop);
  settle();
  EXPECT_TRUE(responseBody("ok").payload);

  // The first two were recorded but left no body. The ids with dots and slashes must not reach the
  // stored "ok" by way of a path, and 5 and null are not texts at all.
  const std::vector<QILJson> misses = {"failed", "empty", "", "..", ".", "../ok", "x/ok", 5, nullptr, "unknown"};
  for (const QILJson& id : misses) {
    Answer miss = responseBody(id);
    EXPECT_EQ(miss.body, (QILJson{{"success", "0"}})) << id.dump();
    EXPECT_FALSE(miss.payload) << id.dump();
  }
  // Here the request has a null body, so there is not even a requestId to look up.
  EXPECT_EQ(call(&QILNetworkActionService::onRequestResponseBody).body, (QILJson{{"success", "0"}}));
}

TEST_F(NetworkService, MakingTheServiceEmptiesTheBodyCache) {
  transaction("old", "from before");
  settle();
  ASSERT_TRUE(recorder->cachedResponseBodyForTransaction("old"));
  // A second service over the same recorder stands for a fresh start. The test constructs and
  // initializes it before looking, so it does not tell which of the two steps empties the cache.
  auto again = std::make_shared<QILNetworkActionService>(observer, recorder, cookies);
  again->onServiceInit();
  settle();
  EXPECT_FALSE(recorder->cachedResponseBodyForTransaction("old"));
}

TEST_F(NetworkService, CookieListIsAJsonTextOfCookieDictionaries) {
  // The list is JSON inside a string, so no cookies gives the text "[]" and not an empty array.
  EXPECT_EQ(call(&QILNetworkActionService::onRequestCookieList).body, (QILJson{{"list", "[]"}}));
  platform::HTTPCookie session;
  session.name = "sid";
  session.value = "42";
  session.domain = "127.0.0.1";
  session.isHTTPOnly = true;
  cookies.setCookie(session);
  const QILJson body = call(&QILNetworkActionService::onRequestCookieList).body;
  ASSERT_TRUE(body["list"].is_string());
  // The text has to be parsed a second time to reach the cookies.
  const QILJson list = qil_jsonObject(body["list"].get<std::string>());
  ASSERT_EQ(list.size(), 1u);
  // No expiry was set, so the key is absent instead of null or zero. The flags below are numbers,
  // 0 and 1.
  EXPECT_FALSE(list[0].contains("expiresDate"));
  EXPECT_EQ(list[0]["secure"], 0);
  EXPECT_EQ(list[0]["HTTPOnly"], 1);
  EXPECT_EQ(list[0]["name"], "sid");
}

}  // namespace
