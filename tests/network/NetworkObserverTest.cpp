#include "network/QILNetworkObserver.h"

#include <gtest/gtest.h>


#include "base/QILJsonUtil.h"
#include "network/NetworkFixture.h"

using namespace networktest;
using namespace platform;

namespace {

// Stand-ins for the platform's connection, task and delegate objects.
struct Classes {
  Class connection = objc_registerClass("ObserverTestConnection");
  Class task = objc_registerClass("ObserverTestTask");
  Class delegate = objc_registerClass("ObserverTestDelegate");
  Classes() {
    // Answers with a request for the URL that taskFor attached. A task made without one gives an
    // empty optional, as the download task below does, so such a task brings no request of its
    // own.
    class_addMethod(task, NSSelectorFromString("currentRequest"),
                    imp_implementationWithBlock([](const Id& self, Selector) {
                      std::any url = objc_getAssociatedObject(self, "url");
                      const std::string* text = std::any_cast<std::string>(&url);
                      return text != nullptr ? std::optional<URLRequest>(requestFor(*text)) : std::nullopt;
                    }),
                    "@@:");
    class_addMethod(task, NSSelectorFromString("response"), imp_implementationWithBlock([](const Id&, Selector) {
                      return std::optional<HTTPURLResponse>(responseFor("http://127.0.0.1/file"));
                    }),
                    "@@:");
  }
};

// The classes are registered on the first call and never destroyed, so instances made by any test
// keep a valid class until the process ends, and each name is registered once.
const Classes& classes() {
  static const Classes* const made = new Classes();
  return *made;
}

// The URL has to be stored as a std::string: currentRequest reads it back with an any_cast to
// exactly that type and would find nothing under another one.
Id taskFor(const std::string& url) {
  Id task = class_createInstance(classes().task);
  objc_setAssociatedObject(task, "url", url);
  return task;
}

class NetworkObserver : public RecorderFixture {
 protected:
  // The base goes first because it makes the recorder the observer is built on. With autoSucceed
  // every push is answered from the pushing thread, so records keep flowing without a test
  // answering them.
  void SetUp() override {
    RecorderFixture::SetUp();
    fake.autoSucceed = true;
    observer = QILNetworkObserver::make(recorder);
    observer->setEnabled(true);
    delegate = class_createInstance(classes().delegate);
    session = class_createInstance(classes().delegate);
  }
  // Reverse order of SetUp: the observer must be gone before the base drops the recorder, because
  // the base then expects the recorder to expire within ten seconds. The weak pointer shows when
  // queued work has let go of the observer.
  void TearDown() override {
    std::weak_ptr<QILNetworkObserver> watch = observer;
    observer.reset();
    EXPECT_TRUE(testsupport::eventually([&] { return watch.expired(); }, std::chrono::seconds(10)));
    RecorderFixture::TearDown();
  }
  // Waits for the observer queue, then for the recorder.
  void settleAll() {
    (void)observer->requestStateCount();
    // Draining the recorder first would not do: an event still waiting in the observer's queue
    // could reach the recorder after settle() had returned.
    settle();
  }
  // Covers the records of all pushes in order, unlike FakeUplink::states, which reads a single
  // push. How records are split over pushes depends on timing, so the tests here compare the
  // joined list.
  std::vector<int> states() {
    std::vector<int> list;
    for (const QILJson& record : fake.records()) list.push_back(std::stoi(record["transactionState"].get<std::string>()));
    return list;
  }

  std::shared_ptr<QILNetworkObserver> observer;
  Id delegate;
  Id session;
};

TEST_F(NetworkObserver, RequestIdentifiersStayWithTheirObject) {
  // 8-4-4-4-12 upper-case hexadecimal digits, version 4, the RFC 4122 variant.
  auto isUUID = [](const std::string& text) {
    // The length test must stay first; it keeps the reads at 14 and 19 inside the string.
    if (text.size() != 36 || text[14] != '4' || std::string("89AB").find(text[19]) == std::string::npos) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
      const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      if (dash ? text[i] != '-' : std::string("0123456789ABCDEF").find(text[i]) == std::string::npos) return false;
    }
    return true;
  };
  Id first = class_createInstance(classes().connection);
  Id second = class_createInstance(classes().connection);
  const std::string id = QILNetworkObserver::requestIDForConnectionOrTask(first);
  EXPECT_TRUE(isUUID(id)) << id;
  // Checks the checker: dropping the first character and adding a digit keeps the length at 36 but
  // moves the dash from position 8 to 7, where a hexadecimal digit is required.
  EXPECT_FALSE(isUUID(QILNetworkObserver::nextRequestID().substr(1) + "0"));
  EXPECT_EQ(QILNetworkObserver::requestIDForConnectionOrTask(first), id);
  EXPECT_NE(QILNetworkObserver::requestIDForConnectionOrTask(second), id);
  // The second object already had a generated identifier from the line before; setting one
  // replaces it.
  QILNetworkObserver::setRequestID("chosen", second);
  EXPECT_EQ(QILNetworkObserver::requestIDForConnectionOrTask(second), "chosen");
}

TEST_F(NetworkObserver, AConnectionRedirectedOnceAndFinishedWithItsBody) {
  Id connection = class_createInstance(classes().connection);
  observer->connectionWillSendRequest(connection, requestFor("http://127.0.0.1/old"), std::nullopt, delegate);
  // The redirect response passed with the second request closes the first hop with a response and
  // a finish (3, 5) before the new hop opens with 1. That gives 1, 3, 5 for the old URL and 1, 3,
  // 4, 4, 5 for the new one, eight records under one identifier.
  observer->connectionWillSendRequest(connection, requestFor("http://127.0.0.1/new"),
                                      responseFor("http://127.0.0.1/old", 301), delegate);
  HTTPURLResponse response = responseFor("http://127.0.0.1/new");
  response.expectedContentLength = -1;  // unknown: a buffer all the same
  observer->connectionDidReceiveResponse(connection, response, delegate);
  const std::string chunk1 = "hello ", chunk2 = "world";
  observer->connectionDidReceiveData(connection, qil_bytes(chunk1), delegate);
  observer->connectionDidReceiveData(connection, qil_bytes(chunk2), delegate);
  observer->connectionDidFinishLoading(connection, delegate);
  ASSERT_TRUE(fake.waitForRecords(8));
  settleAll();
  EXPECT_EQ(states(), (std::vector<int>{1, 3, 5, 1, 3, 4, 4, 5}));
  // Index 4 is the response record of the second hop, the one checked for the mechanism text.
  EXPECT_EQ(fake.records()[4]["transactionData"]["requestMechanism"], "NSURLConnection (delegate: ObserverTestDelegate)");
  const std::string id = QILNetworkObserver::requestIDForConnectionOrTask(connection);
  for (const QILJson& record : fake.records()) EXPECT_EQ(record["requestID"], id);
  auto body = recorder->cachedResponseBodyForTransaction(id);
  ASSERT_TRUE(body);
  EXPECT_EQ(std::string(body->begin(), body->end()), "hello world");
  EXPECT_EQ(observer->requestStateCount(), 0u);
}

TEST_F(NetworkObserver, ACancelledConnectionIsRecordedAsFailed) {
  Id connection = class_createInstance(classes().connection);
  observer->connectionWillSendRequest(connection, requestFor("http://127.0.0.1/"), std::nullopt, delegate);
  // There is no failure callback after a cancel here, so the cancel itself must produce the final
  // record and remove the state.
  observer->connectionWillCancel(connection);
  ASSERT_TRUE(fake.waitForRecords(2));
  const QILJson failed = fake.records()[1];
  EXPECT_EQ(failed["transactionState"], "6");
  EXPECT_EQ(failed["transactionData"]["error"], "cancelled");
  EXPECT_EQ(observer->requestStateCount(), 0u);

  // A connection whose request was never seen: nothing recorded, state still removed.
  Id unseen = class_createInstance(classes().connection);
  observer->connectionDidFailWithError(unseen, QILError{NSURLErrorDomain, -1, "x"}, delegate);
  settleAll();
  EXPECT_EQ(fake.records().size(), 2u);
  EXPECT_EQ(observer->requestStateCount(), 0u);
}

TEST_F(NetworkObserver, ADataTaskTurningIntoADownloadKeepsItsIdentifier) {
  Id dataTask = taskFor("http://127.0.0.1/file");
  // Made without a URL, so its identifier must be handed over from the data task when the one
  // becomes the other.
  Id downloadTask = class_createInstance(classes().task);
  observer->URLSessionTaskWillResume(dataTask);
  // The second resume must not open the transaction again: the expected states hold a single 1.
  observer->URLSessionTaskWillResume(dataTask);  // resumed again after a suspension
  observer->URLSessionDataTaskDidBecomeDownloadTask(session, dataTask, downloadTask, delegate);
  observer->URLSessionDownloadTaskDidWriteData(session, downloadTask, 4, 4, -1, delegate);
  // The numbers are the bytes of this write and the running total: 4 of 4, then 3 of 7. The final
  // record must say 7; adding up the totals would give 11. No response callback is sent in this
  // test, yet a 3 is expected before the first 4.
  observer->URLSessionDownloadTaskDidWriteData(session, downloadTask, 3, 7, -1, delegate);
  observer->URLSessionTaskDidFinishDownloadingToURL(session, downloadTask, *URL::URLWithString("file:///tmp/x"),
                                                    QILBytes{'f', 'i', 'l', 'e', 'b', 'o', 'd'}, delegate);
  // The body came with the previous callback, but only one 5 may appear for the two ending
  // callbacks together.
  observer->URLSessionTaskDidCompleteWithError(session, downloadTask, std::nullopt, delegate);
  ASSERT_TRUE(fake.waitForRecords(5));
  settleAll();
  EXPECT_EQ(states(), (std::vector<int>{1, 3, 4, 4, 5}));
  const std::string id = QILNetworkObserver::requestIDForConnectionOrTask(dataTask);
  EXPECT_EQ(QILNetworkObserver::requestIDForConnectionOrTask(downloadTask), id);
  for (const QILJson& record : fake.records()) EXPECT_EQ(record["requestID"], id);
  EXPECT_EQ(fake.records()[4]["transactionData"]["receivedDataLength"], "7");
  auto body = recorder->cachedResponseBodyForTransaction(id);
  ASSERT_TRUE(body);
  EXPECT_EQ(std::string(body->begin(), body->end()), "filebod");
}

TEST_F(NetworkObserver, ASessionDataTaskRecordsItsMechanismAndFailure) {
  Id task = taskFor("http://127.0.0.1/data");
  observer->URLSessionTaskWillResume(task);
  observer->URLSessionTaskDidSendBodyData(session, task, 10, 10, 10, delegate);
  observer->URLSessionDataTaskDidReceiveResponse(session, task, responseFor("http://127.0.0.1/data"), nullptr,
                                                 delegate);
  observer->URLSessionTaskDidCompleteWithError(session, task, QILError{NSURLErrorDomain, -1005, "lost"}, delegate);
  ASSERT_TRUE(fake.waitForRecords(4));
  settleAll();
  EXPECT_EQ(states(), (std::vector<int>{1, 2, 3, 6}));
  EXPECT_EQ(fake.records()[2]["transactionData"]["requestMechanism"],
            "NSURLSessionDataTask (delegate: ObserverTestDelegate)");
  // A failed task leaves no body behind, even though a response had arrived.
  EXPECT_FALSE(recorder->cachedResponseBodyForTransaction(QILNetworkObserver::requestIDForConnectionOrTask(task)));
}

// The observer's queue takes its blocks in batches, so a quick request's start and end are often
// handled together: the times recorded are those at which the callbacks were reported.
TEST_F(NetworkObserver, TimesAreThoseOfTheCallbacksNotOfTheQueue) {
  Id task = taskFor("http://127.0.0.1/timed");
  const double started = 1800000000.5;
  {
    const QILNetworkRecorder::EventTimeScope at(started);
    observer->URLSessionTaskWillResume(task);
  }
  {
    const QILNetworkRecorder::EventTimeScope at(started + 0.000250);
    observer->URLSessionDataTaskDidReceiveResponse(session, task, responseFor("http://127.0.0.1/timed"), nullptr,
                                                   delegate);
  }
  {
    const QILNetworkRecorder::EventTimeScope at(started + 0.0015);
    observer->URLSessionTaskDidCompleteWithError(session, task, std::nullopt, delegate);
  }
  ASSERT_TRUE(fake.waitForRecords(3));
  settleAll();
  ASSERT_EQ(states(), (std::vector<int>{1, 3, 5}));
  const auto seconds = [&](std::size_t record, const char* key) {
    return std::stod(fake.records()[record]["transactionData"][key].get<std::string>());
  };
  EXPECT_NEAR(seconds(0, "startTime"), started, 1e-6);
  EXPECT_NEAR(seconds(1, "latency"), 0.000250, 1e-6);
  EXPECT_NEAR(seconds(2, "duration"), 0.0015, 1e-6);
}

TEST_F(NetworkObserver, WithMonitoringOffNothingChangesAndNothingIsRecorded) {
  // Switched off before the first event, so no state exists from earlier. Nothing will arrive to
  // wait for, which is why settleAll comes before the checks.
  observer->setEnabled(false);
  Id connection = class_createInstance(classes().connection);
  Id task = taskFor("http://127.0.0.1/");
  observer->connectionWillSendRequest(connection, requestFor("http://127.0.0.1/"), std::nullopt, delegate);
  observer->connectionDidReceiveData(connection, qil_bytes("x"), delegate);
  observer->connectionWillCancel(connection);
  observer->URLSessionTaskWillResume(task);
  settleAll();
  EXPECT_EQ(observer->requestStateCount(), 0u);
  EXPECT_EQ(fake.pushCount(), 0u);
}

// A task made with a completion callback passes the observer only at resume; its end is
// recorded by the completion wrapper, which also makes the observer forget its state.
TEST_F(NetworkObserver, TasksEndingThroughACompletionCallbackLeaveNoState) {
  Id task = taskFor("http://127.0.0.1/cb");
  observer->URLSessionTaskWillResume(task);
  ASSERT_EQ(observer->requestStateCount(), 1u);
  // Forgetting the state must work while monitoring is off; otherwise a task resumed before the
  // stop would leave its entry behind for good.
  observer->setEnabled(false);  // a stop before the completion runs
  observer->URLSessionTaskDidCompleteThroughCallback(QILNetworkObserver::requestIDForConnectionOrTask(task));
  EXPECT_EQ(observer->requestStateCount(), 0u);
}

}  // namespace
