#include "network/QILNetworkRecorder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "network/NetworkFixture.h"
#include "network/QILNetworkTransaction.h"
#include "platform/urlloading/HTTPCookieStorage.h"

using namespace networktest;

namespace {

// The view carries the length of the text, so a zero byte inside it does not cut the payload
// short.
QILPayload bytes(const std::string& text) { return qilMakePayload(std::string_view(text)); }

// States travel as decimal text; a record without a numeric state would make stoi throw.
int stateOf(const QILJson& record) { return std::stoi(record["transactionState"].get<std::string>()); }

std::vector<int> statesOf(const std::vector<QILJson>& records) {
  std::vector<int> states;
  for (const QILJson& record : records) states.push_back(stateOf(record));
  return states;
}

// Records, answered and handled: everything the recorder does after the events so far.
class NetworkRecorder : public RecorderFixture {};

TEST_F(NetworkRecorder, OneTransactionFromRequestToFinishWithItsBodyCachedFirst) {
  fake.autoSucceed = true;
  auto bodyThereAtFinish = std::make_shared<std::atomic<bool>>(false);
  // Looks at the cache when the push carrying the finished record goes out (from the push queue,
  // which may not wait for the recorder's: the body goes to its file at once).
  auto uplink = fake.uplink();
  // The original push must be copied out before the member is replaced, since the wrapper calls it
  // to store the push and answer it.
  auto push = uplink.push;
  // The flag is shared and the path is held by value because the recorder's queued work may still
  // hold this function after the test body has returned.
  uplink.push = [bodyThereAtFinish, push, path = workPath + "/r1"](const QILJson& body, std::function<void()> ok,
                                                                  std::function<void()> failed) {
    for (const QILJson& record : body["list"]) {
      if (stateOf(record) == 5) *bodyThereAtFinish = std::filesystem::exists(path);
    }
    push(body, std::move(ok), std::move(failed));
  };
  // Takes the place of the fixture's recorder over the same folder. The zero retry delay set in
  // SetUp does not carry over, which does not matter while every push succeeds.
  recorder = QILNetworkRecorder::make(uplink, workPath);
  // Without memory for bodies this one has to go to a file, which is what the wrapper looks for
  // when the 5 goes out.
  recorder->setBodyMemoryByteLimit(0);

  recorder->recordRequestWillBeSentWithRequestID("r1", requestFor("http://127.0.0.1/a"), std::nullopt);
  recorder->recordResponseReceivedWithRequestID("r1", responseFor("http://127.0.0.1/a"));
  recorder->recordDataReceivedWithRequestID("r1", 3);
  // The two chunks of 3 and 4 bytes add up to the 7 expected in the finished record.
  recorder->recordDataReceivedWithRequestID("r1", 4);
  recorder->recordLoadingFinishedWithRequestID("r1", bytes("abcdefg"));
  ASSERT_TRUE(fake.waitForRecords(5));
  const std::vector<QILJson> records = fake.records();
  EXPECT_EQ(statesOf(records), (std::vector<int>{1, 3, 4, 4, 5}));
  const QILJson& finished = records[4]["transactionData"];
  EXPECT_EQ(finished["receivedDataLength"], "7");
  EXPECT_TRUE(finished.contains("duration"));
  EXPECT_TRUE(*bodyThereAtFinish);
  EXPECT_EQ(records[0]["requestID"], "r1");
  EXPECT_TRUE(records[0].contains("date"));

  // Once the final record is delivered the transaction goes; the body stays.
  EXPECT_TRUE(testsupport::eventually([&] { return !recorder->transactionWithId("r1"); }, std::chrono::seconds(10)));
  auto body = recorder->cachedResponseBodyForTransaction("r1");
  ASSERT_TRUE(body);
  EXPECT_EQ(std::string(body->begin(), body->end()), "abcdefg");
}

TEST_F(NetworkRecorder, WaitingRecordsGoOutInPushesOfTwentyInQueueOrder) {
  fake.working = false;
  for (int i = 0; i < 45; ++i) {
    recorder->recordRequestWillBeSentWithRequestID("id" + std::to_string(i), requestFor("http://127.0.0.1/"),
                                                   std::nullopt);
  }
  settle();
  EXPECT_EQ(fake.pushCount(), 0u) << "nothing is pushed while no host is connected";
  fake.working = true;
  // Changing the flag in the fake tells the recorder nothing; this call makes it look at its
  // waiting records again.
  recorder->dispatchTransferRecords();
  std::vector<std::size_t> sizes;
  for (std::size_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(fake.waitForPushes(i + 1));
    sizes.push_back(fake.push(i).body["list"].size());
    // The next push goes out only after this answer, so the loop must confirm each one before
    // waiting for another. 45 records leave as 20, 20 and 5, and no empty fourth push follows.
    fake.push(i).onSuccess();
  }
  settle();
  EXPECT_EQ(sizes, (std::vector<std::size_t>{20, 20, 5}));
  EXPECT_EQ(fake.pushCount(), 3u);
  const std::vector<QILJson> records = fake.records();
  for (int i = 0; i < 45; ++i) EXPECT_EQ(records[i]["requestID"], "id" + std::to_string(i));
}

TEST_F(NetworkRecorder, AFailedPushSendsAgainOnlyTheNecessaryStates) {
  fake.working = false;
  recorder->recordRequestWillBeSentWithRequestID("a", requestFor("http://127.0.0.1/a"), std::nullopt);
  recorder->recordDataSentWithRequestID("a", 5, 5);
  recorder->recordResponseReceivedWithRequestID("a", responseFor("http://127.0.0.1/a"));
  recorder->recordDataReceivedWithRequestID("a", 2);
  recorder->recordLoadingFinishedWithRequestID("a", nullptr);
  recorder->recordRequestWillBeSentWithRequestID("b", requestFor("http://127.0.0.1/b"), std::nullopt);
  recorder->recordLoadingFailedWithRequestID("b", QILError{"NSURLErrorDomain", -1004, "could not connect"});
  settle();
  fake.working = true;
  recorder->dispatchTransferRecords();
  ASSERT_TRUE(fake.waitForPushes(1));
  EXPECT_EQ(fake.states(0), (std::vector<int>{1, 2, 3, 4, 5, 1, 6}));
  // After the failure the progress states 2 and 4 are left out, so the seven records 1, 2, 3, 4,
  // 5, 1, 6 shrink to 1, 3, 5, 1, 6. Index 4 of the new push is therefore the failure of b. The
  // fixture's zero retry delay lets it follow at once.
  fake.push(0).onFailed();
  ASSERT_TRUE(fake.waitForPushes(2));
  EXPECT_EQ(fake.states(1), (std::vector<int>{1, 3, 5, 1, 6}));
  const QILJson failed = fake.push(1).body["list"][4]["transactionData"];
  EXPECT_EQ(failed["error"], "could not connect");
  EXPECT_TRUE(recorder->transactionWithId("a")) << "undelivered transactions are kept";
  fake.push(1).onSuccess();
  EXPECT_TRUE(testsupport::eventually([&] { return recorder->orderedTransactionIDs().empty(); },
                                      std::chrono::seconds(10)));
}

// A redirect: the first hop ends (response, finished without body), the next hop starts under
// the same identifier. Delivering the first hop's final record removes the first hop, not the
// next one that now holds the identifier.
TEST_F(NetworkRecorder, ARedirectEndsTheFirstHopAndKeepsTheNextOne) {
  fake.autoSucceed = true;
  recorder->recordRequestWillBeSentWithRequestID("r", requestFor("http://127.0.0.1/old"), std::nullopt);
  // This one call yields three records: the response and the finish of the old hop, then the
  // request of the new one.
  recorder->recordRequestWillBeSentWithRequestID("r", requestFor("http://127.0.0.1/new"),
                                                 responseFor("http://127.0.0.1/old", 302));
  ASSERT_TRUE(fake.waitForRecords(4));
  EXPECT_EQ(statesOf(fake.records()), (std::vector<int>{1, 3, 5, 1}));
  settle();
  EXPECT_FALSE(recorder->cachedResponseBodyForTransaction("r"));
  auto next = recorder->transactionWithId("r");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->request->url->path(), "/new");
  EXPECT_EQ(recorder->orderedTransactionIDs(), std::vector<std::string>{"r"}) << "only the first hop went";
}

TEST_F(NetworkRecorder, RequestsCarryTheCookiesOfTheSharedStore) {
  fake.autoSucceed = true;
  platform::HTTPCookie cookie;
  cookie.name = "session";
  cookie.value = "s3cr3t";
  cookie.domain = "cookies.recorder.test";
  platform::HTTPCookieStorage::sharedHTTPCookieStorage().setCookie(cookie);
  recorder->recordRequestWillBeSentWithRequestID("c", requestFor("http://cookies.recorder.test/x"), std::nullopt);
  ASSERT_TRUE(fake.waitForRecords(1));
  // The cookie store is shared by the whole process, so the cookie is taken out again. This must
  // wait until the record has arrived, because the cookie has to be in the store when the request
  // is recorded.
  platform::HTTPCookieStorage::sharedHTTPCookieStorage().deleteCookie(cookie);
  const QILJson record = fake.records()[0];
  // The record carries the request as a base64 archive. Unpacking it shows that the cookie header
  // was added to the recorded request, as the one passed in had none.
  auto archive = QILNetworkTransaction::unbase64Data(record["transactionData"]["request"].get<std::string>());
  ASSERT_TRUE(archive);
  auto request = platform::URLRequest::unarchivedFromData(*archive);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->valueForHTTPHeaderField("cookie"), "session=s3cr3t");
  EXPECT_EQ(request->url->host(), "cookies.recorder.test");
}

TEST_F(NetworkRecorder, EmptyBodiesAndUnknownIdentifiersLeaveNoTrace) {
  fake.autoSucceed = true;
  recorder->recordRequestWillBeSentWithRequestID("e", requestFor("http://127.0.0.1/"), std::nullopt);
  // An empty body still finishes the transaction with a 5 but is not cached. The three calls for
  // "nobody" add nothing, so two records remain in total.
  recorder->recordLoadingFinishedWithRequestID("e", bytes(""));
  recorder->recordDataReceivedWithRequestID("nobody", 5);
  recorder->recordLoadingFinishedWithRequestID("nobody", bytes("x"));
  recorder->recordMechanism("mechanism", "nobody");
  ASSERT_TRUE(fake.waitForRecords(2));
  settle();
  EXPECT_EQ(statesOf(fake.records()), (std::vector<int>{1, 5}));
  EXPECT_FALSE(std::filesystem::exists(recorder->transactionResponseBodyPath("e")));
  EXPECT_FALSE(recorder->cachedResponseBodyForTransaction("e"));
  EXPECT_FALSE(recorder->cachedResponseBodyForTransaction("nobody"));
  // Identifiers serve as file names in the work folder. These would name the folder itself, its
  // parent or a path beyond a plain name, and must find no body.
  for (const char* bad : {"", ".", "..", "../e", "a/b"}) EXPECT_FALSE(recorder->cachedResponseBodyForTransaction(bad));
}

TEST_F(NetworkRecorder, ClearingWhileAPushIsOutstandingIgnoresItsAnswer) {
  recorder->recordRequestWillBeSentWithRequestID("x", requestFor("http://127.0.0.1/"), std::nullopt);
  ASSERT_TRUE(fake.waitForPushes(1));
  recorder->clearRecordedActivity();
  settle();
  // A failure would normally queue the request record again, as state 1 is one of those resent.
  // After the clear, the late answer must neither refill the queue nor start a second push.
  fake.push(0).onFailed();
  settle();
  EXPECT_EQ(recorder->queuedRecordCount(), 0u);
  EXPECT_TRUE(recorder->orderedTransactionIDs().empty());
  EXPECT_EQ(fake.pushCount(), 1u) << "nothing of the forgotten push goes out again";
}

// While pushes cannot go out, the queue stays within its bound: the oldest waiting records go,
// one marker at the front counts them, and dropped final records take their transactions along.
TEST_F(NetworkRecorder, QueuedRecordsStayWithinTheirBoundWhileNoHostTakesThem) {
  fake.working = false;
  recorder->setQueuedByteLimit(4000);
  for (int i = 0; i < 60; ++i) {
    const std::string id = "t" + std::to_string(i);
    recorder->recordRequestWillBeSentWithRequestID(id, requestFor("http://127.0.0.1/" + id), std::nullopt);
    recorder->recordLoadingFinishedWithRequestID(id, nullptr);
  }
  settle();
  // The marker is part of this count, so only kept - 1 of the queued records are real ones.
  const std::size_t kept = recorder->queuedRecordCount();
  EXPECT_LT(kept, 120u);
  EXPECT_LT(recorder->orderedTransactionIDs().size(), 60u) << "transactions whose final record went are gone";
  fake.working = true;
  // Set before the dispatch, so that each push is confirmed and the next can follow until the
  // queue is empty.
  fake.autoSucceed = true;
  recorder->dispatchTransferRecords();
  ASSERT_TRUE(fake.waitForRecords(kept));
  const std::vector<QILJson> records = fake.records();
  ASSERT_EQ(records.size(), kept);
  const QILJson& marker = records[0];
  EXPECT_FALSE(marker.contains("requestID"));
  const std::size_t dropped = std::stoul(marker["transactionData"]["droppedRecordCount"].get<std::string>());
  // 60 transactions with a request and a finish each make 120 records. If 15 were kept, for
  // example, 14 would be real and the marker would have to say 106.
  EXPECT_EQ(dropped + kept - 1, 120u) << "every record is either sent or counted";
  EXPECT_EQ(records.back()["requestID"], "t59");
  EXPECT_EQ(stateOf(records.back()), 5);
  EXPECT_TRUE(testsupport::eventually([&] { return recorder->orderedTransactionIDs().empty(); },
                                      std::chrono::seconds(10)));
}

TEST_F(NetworkRecorder, TheBodyCacheDropsItsOldestBodiesPastItsBound) {
  recorder->setBodyCacheByteLimit(10);
  // All three are opened first because a finish for an unknown identifier is ignored and would
  // cache nothing.
  for (const char* id : {"first", "second", "huge"}) {
    recorder->recordRequestWillBeSentWithRequestID(id, requestFor("http://127.0.0.1/"), std::nullopt);
  }
  recorder->recordLoadingFinishedWithRequestID("first", bytes("123456"));
  recorder->recordLoadingFinishedWithRequestID("second", bytes("abcdef"));
  // With a limit of 10, the first two bodies of 6 bytes make 12, so the older one goes. This one
  // has 11 bytes and can never fit; it must be turned away without pushing out "second".
  recorder->recordLoadingFinishedWithRequestID("huge", bytes("01234567890"));
  settle();
  EXPECT_FALSE(recorder->cachedResponseBodyForTransaction("first"));
  EXPECT_TRUE(recorder->cachedResponseBodyForTransaction("second"));
  EXPECT_FALSE(recorder->cachedResponseBodyForTransaction("huge"));

  std::atomic<bool> cleared{false};
  recorder->clearContext([&] { cleared = true; });
  // The callback writes to a local variable, so the test waits for it to run before going on.
  // Clearing empties the cache but leaves the folder in place for later bodies.
  ASSERT_TRUE(testsupport::eventually([&] { return cleared.load(); }, std::chrono::seconds(10)));
  EXPECT_FALSE(recorder->cachedResponseBodyForTransaction("second"));
  EXPECT_TRUE(std::filesystem::is_directory(workPath));
}

// A small body is served from memory and has no file; with no memory for bodies it is in its
// file, named by its identifier, with the exact bytes.
TEST_F(NetworkRecorder, BodiesAreServedFromMemoryOrFromTheirFiles) {
  for (const char* id : {"inMemory", "inFile"}) {
    recorder->recordRequestWillBeSentWithRequestID(id, requestFor("http://127.0.0.1/"), std::nullopt);
  }
  recorder->recordLoadingFinishedWithRequestID("inMemory", bytes("kept in memory"));
  settle();
  auto body = recorder->cachedResponseBodyForTransaction("inMemory");
  ASSERT_TRUE(body);
  EXPECT_EQ(std::string(body->begin(), body->end()), "kept in memory");
  EXPECT_FALSE(std::filesystem::exists(recorder->transactionResponseBodyPath("inMemory")));

  // Lowered between the two finishes, so only the body recorded after it is forced into a file.
  recorder->setBodyMemoryByteLimit(0);
  // Nine bytes with a zero and a 0xFF among them; the explicit length keeps what follows the zero.
  // The literal is split because the f of "file" would otherwise be read as another digit of the
  // hexadecimal escape.
  const std::string binary("in\0a\xFF" "file", 9);
  recorder->recordLoadingFinishedWithRequestID("inFile", bytes(binary));
  settle();
  const std::string path = recorder->transactionResponseBodyPath("inFile");
  ASSERT_TRUE(std::filesystem::exists(path));
  std::ifstream in(path, std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), binary);
  body = recorder->cachedResponseBodyForTransaction("inFile");
  ASSERT_TRUE(body);
  EXPECT_EQ(std::string(body->begin(), body->end()), binary);
}

}  // namespace
