// The network hooks on the real URL-loading layer, against the demo's own loopback server: the
// demo's requests along every road give the app the same results, callbacks and order before
// the hooks exist, with monitoring on and after it is stopped; while it is on, every road is
// recorded from its start to its end with the mechanism it took, the upload with its body.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "DemoServer.h"
#include "DemoURLRoads.h"
#include "network/NetworkFixture.h"
#include "network/QILNetworkHooks.h"
#include "network/QILNetworkObserver.h"
#include "network/QILNetworkTransaction.h"
#include "platform/urlloading/URLTypes.h"

namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

class DemoRoadsTest : public networktest::RecorderFixture {
 protected:
  void SetUp() override {
    RecorderFixture::SetUp();
    fake.autoSucceed = true;
    observer = QILNetworkObserver::make(recorder);
    QILNetworkHooks::setObserver(observer);
  }
  void TearDown() override {
    QILNetworkHooks::setObserver(nullptr);
    observer.reset();
    RecorderFixture::TearDown();
  }

  std::shared_ptr<QILNetworkObserver> observer;
};

TEST_F(DemoRoadsTest, TheAppSeesTheSameWithTheHooksAndEveryRoadIsRecorded) {
  DemoServer server;
  ASSERT_TRUE(server.listening());
  const demo::URLRoadsTargets targets{server.baseURL(), demo::closedLoopbackURL()};

  // Before the first start nothing is replaced.
  const std::vector<std::string> plain = demo::runURLRoads(targets);
  EXPECT_THAT(plain, Not(Contains(HasSubstr("(no end"))));
  EXPECT_THAT(plain, Contains("delegate: response status 200"));
  EXPECT_THAT(plain, Contains(HasSubstr("connection: redirected by status 302 to /hello")));
  EXPECT_THAT(plain, Contains(HasSubstr("data task: status 200, body \"{\"plant\": \"basil\", \"water\": true}\"")));
  EXPECT_THAT(plain, Contains(HasSubstr("download: status 200, file of 1048576 bytes")));
  EXPECT_THAT(plain, Contains(HasSubstr("async connection: no response, no data, error NSURLErrorDomain -1004")));
  EXPECT_THAT(plain, Contains(HasSubstr("cancelled: no response, no data, error NSURLErrorDomain -999")));

  observer->start();
  EXPECT_EQ(demo::runURLRoads(targets), plain);

  // Every road reaches an end record, with its mechanism.
  const std::set<std::string> mechanisms = {
      "NSURLSessionDataTask (delegate: DemoSessionDelegate)",
      "+[NSURLSession dataTaskWithRequest:completionHandler:]",
      "+[NSURLSession downloadTaskWithURL:completionHandler:]",
      "+[NSURLSession uploadTaskWithRequest:fromData:completionHandler:]",
      "NSURLConnection (delegate: DemoConnectionDelegate)",
      "+[NSURLConnection sendAsynchronousRequest:queue:completionHandler:]",
      "+[NSURLConnection sendSynchronousRequest:returningResponse:error:]",
  };
  std::set<std::string> seen;
  int finished = 0;
  int failed = 0;
  ASSERT_TRUE(testsupport::eventually([&] {
    seen.clear();
    finished = failed = 0;
    for (const QILJson& record : fake.records()) {
      const QILJson& data = record["transactionData"];
      if (data.contains("requestMechanism")) seen.insert(data["requestMechanism"].get<std::string>());
      const std::string state = data.value("transactionState", "");
      finished += state == "5";
      failed += state == "6";
    }
    return std::includes(seen.begin(), seen.end(), mechanisms.begin(), mechanisms.end()) && finished >= 6 &&
           failed >= 2;
  }, std::chrono::seconds(20)))
      << "finished " << finished << ", failed " << failed << ", mechanisms seen: " << ::testing::PrintToString(seen);

  // The upload's recorded request carries the body it posted: the echo route answered it back.
  std::string uploadID;
  for (const QILJson& record : fake.records()) {
    if (record["transactionData"].value("requestMechanism", "") ==
        "+[NSURLSession uploadTaskWithRequest:fromData:completionHandler:]") {
      uploadID = record.value("requestID", "");
    }
  }
  ASSERT_FALSE(uploadID.empty());
  std::optional<platform::URLRequest> uploadRequest;
  for (const QILJson& record : fake.records()) {
    const QILJson& data = record["transactionData"];
    if (record.value("requestID", "") == uploadID && data.value("transactionState", "") == "1") {
      const auto archive = QILNetworkTransaction::unbase64Data(data.value("request", ""));
      if (archive) uploadRequest = platform::URLRequest::unarchivedFromData(*archive);
    }
  }
  ASSERT_TRUE(uploadRequest);
  ASSERT_TRUE(uploadRequest->HTTPBody);
  EXPECT_FALSE(uploadRequest->HTTPBody->empty());
  EXPECT_EQ(recorder->cachedResponseBodyForTransaction(uploadID), uploadRequest->HTTPBody);

  observer->stop();
  const std::size_t recordsWhenStopped = fake.records().size();
  EXPECT_EQ(demo::runURLRoads(targets), plain);
  settle();
  EXPECT_EQ(fake.records().size(), recordsWhenStopped);
}

}  // namespace
