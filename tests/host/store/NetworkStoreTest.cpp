// The host's store of the apps' HTTP traffic, fed with records that the agent's own transaction
// and record classes write, and the shell quoting of the cURL line, checked by a real shell.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "host/common/NetworkExport.h"
#include "host/store/NetworkStore.h"
#include "network/QILNetworkTransaction.h"
#include "network/QILNetworkTransferRecord.h"
#include "support/Eventually.h"
#include "support/Process.h"

namespace {

using namespace std::chrono_literals;

class NetworkStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = host::NetworkStore::open(":memory:", "run-test");
    ASSERT_TRUE(std::holds_alternative<std::shared_ptr<host::NetworkStore>>(opened)) << std::get<std::string>(opened);
    store = std::get<std::shared_ptr<host::NetworkStore>>(opened);
    store->setBodyFetcher([this](int, const std::string& id, std::function<void(std::optional<QILBytes>)> done) {
      {
        std::lock_guard lock(mutex);
        asked.push_back(id);
      }
      auto it = bodies.find(id);
      done(it == bodies.end() ? std::nullopt : std::optional<QILBytes>(it->second));
    });
    store->appConnected(1);
  }

  // One push of the records the agent makes of the transaction in each of the states.
  void push(QILNetworkTransaction& t, std::initializer_list<std::int64_t> states) {
    QILJson list = QILJson::array();
    for (std::int64_t state : states) {
      t.transactionState = state;
      QILNetworkTransferRecord record;
      record.requestID = t.requestID;
      record.transactionState = state;
      record.date = 1767322800;
      record.transactionData = t.transferRecordData();
      list.push_back(record.dicPresentation());
    }
    store->apply(1, {{"list", list}});
    store->flush();
  }

  static QILNetworkTransaction transaction(const std::string& id, const std::string& url, std::int64_t status,
                                           const std::string& type, std::int64_t size) {
    QILNetworkTransaction t;
    t.requestID = id;
    t.request = platform::URLRequest::requestWithURL(*platform::URL::URLWithString(url));
    t.request->allHTTPHeaderFields.setValue("v1", "X-One");
    platform::HTTPURLResponse response;
    response.url = platform::URL::URLWithString(url);
    response.statusCode = status;
    if (!type.empty()) response.allHeaderFields.setValue(type, "Content-Type");
    t.response = response;
    t.startTime = 1767322800.5;
    t.latency = 0.01;
    t.duration = 0.25;
    t.receivedDataLength = size;
    return t;
  }

  QILJson rows(const host::NetworkQuery& query = {}) { return store->list(1, query)["transactions"]; }

  std::vector<std::string> askedIds() {
    std::lock_guard lock(mutex);
    return asked;
  }

  std::shared_ptr<host::NetworkStore> store;
  std::map<std::string, QILBytes> bodies;
  std::mutex mutex;
  std::vector<std::string> asked;
};

TEST_F(NetworkStoreTest, DecodesTheAgentsRecordsIntoOneRowPerTransactionUpdatedInPlace) {
  auto t = transaction("7", "http://127.0.0.1:9/a?b=1", 404, "application/problem+json; charset=utf-8", 0);
  t.request->HTTPMethod = "PUT";
  t.request->HTTPBody = QILBytes{'x', 0, 'y'};
  push(t, {1});
  QILJson list = rows();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["state"], 1);
  EXPECT_EQ(list[0]["status"], nullptr);
  push(t, {3, 4});
  push(t, {6});
  list = rows();
  ASSERT_EQ(list.size(), 1u) << list.dump(2);
  const QILJson& row = list[0];
  EXPECT_EQ(row["requestId"], "7");
  EXPECT_EQ(row["method"], "PUT");
  EXPECT_EQ(row["url"], "http://127.0.0.1:9/a?b=1");
  EXPECT_EQ(row["status"], 404);
  EXPECT_EQ(row["mime"], "application/problem+json");
  EXPECT_EQ(row["state"], 6);
  EXPECT_EQ(row["stateName"], "Failed");
  EXPECT_DOUBLE_EQ(row["startTime"].get<double>(), 1767322800.5);
  EXPECT_DOUBLE_EQ(row["duration"].get<double>(), 0.25);
  EXPECT_EQ(row["requestBodySize"], 3);
  EXPECT_EQ(row["responseBody"], "none");
  const QILJson details = *store->transaction(1, row["id"].get<std::int64_t>());
  EXPECT_EQ(details["requestHeaders"], QILJson::parse(R"([["X-One", "v1"]])"));
  auto body = store->body(1, row["id"].get<std::int64_t>(), host::NetworkStore::Part::request);
  ASSERT_TRUE(std::holds_alternative<host::NetworkBody>(body));
  EXPECT_EQ(std::get<host::NetworkBody>(body).bytes, (QILBytes{'x', 0, 'y'}));
}

TEST_F(NetworkStoreTest, ARedirectIsASecondHopAndALateCopyChangesNothing) {
  auto first = transaction("r", "http://127.0.0.1:9/old", 302, "", 0);
  push(first, {1, 3, 5});
  push(first, {3});  // sent again after a push that seemed to fail
  auto next = transaction("r", "http://127.0.0.1:9/new", 200, "text/plain", 0);
  push(next, {1});
  const QILJson list = rows();
  ASSERT_EQ(list.size(), 2u) << list.dump(2);
  EXPECT_EQ(list[0]["state"], 5);
  EXPECT_EQ(list[0]["status"], 302);
  EXPECT_EQ(list[1]["hop"], 1);
  EXPECT_EQ(list[1]["url"], "http://127.0.0.1:9/new");
  EXPECT_EQ(list[1]["state"], 1);
}

TEST_F(NetworkStoreTest, KeepsSmallTextBodiesAtOnceAndFindsTheirText) {
  const std::string text = "Hello 100% _wild_ body";
  bodies["small"] = QILBytes(text.begin(), text.end());
  bodies["big"] = QILBytes(host::NetworkStore::kAutoFetchLimit + 1, 'a');
  bodies["image"] = QILBytes{0x89, 'P', 'N', 'G'};
  auto small = transaction("small", "http://127.0.0.1:9/s", 200, "text/plain", static_cast<std::int64_t>(text.size()));
  auto big = transaction("big", "http://127.0.0.1:9/b", 200, "application/json", host::NetworkStore::kAutoFetchLimit + 1);
  auto image = transaction("image", "http://127.0.0.1:9/i", 200, "image/png", 4);
  for (auto* t : {&small, &big, &image}) push(*t, {1, 3, 5});
  ASSERT_TRUE(testsupport::eventually([&] { return rows()[0]["responseBody"] == "kept"; }, 10s));
  EXPECT_EQ(askedIds(), std::vector<std::string>{"small"});
  EXPECT_EQ(rows()[1]["responseBody"], "on request");

  const struct {
    std::string text;
    std::size_t found;
  } cases[] = {{"WILD_ BO", 1}, {"100%", 1}, {"0% _", 1}, {"%", 1}, {"_x", 0}, {"/b", 1}, {"png", 1}, {"200", 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    host::NetworkQuery query;
    query.text = c.text;
    EXPECT_EQ(rows(query).size(), c.found);
  }

  // A body asked for is fetched then, and kept.
  const std::int64_t id = rows()[2]["id"];
  auto fetched = store->body(1, id, host::NetworkStore::Part::response);
  ASSERT_TRUE(std::holds_alternative<host::NetworkBody>(fetched));
  EXPECT_EQ(std::get<host::NetworkBody>(fetched).mime, "image/png");
  EXPECT_EQ(rows()[2]["responseBody"], "kept");
  EXPECT_EQ(askedIds().size(), 2u);
}

TEST_F(NetworkStoreTest, AnAppThatStartedAgainCountsItsIdentifiersAfreshAndItsOldBodiesAreGone) {
  bodies["1"] = QILBytes(10, 'x');
  auto before = transaction("1", "http://127.0.0.1:9/before", 200, "application/octet-stream", 10);
  push(before, {1, 3, 5});
  store->appConnected(1);
  auto after = transaction("1", "http://127.0.0.1:9/after", 200, "text/plain", 0);
  push(after, {1});
  const QILJson list = rows();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["url"], "http://127.0.0.1:9/before");
  EXPECT_EQ(list[0]["state"], 5);
  EXPECT_EQ(list[0]["responseBody"], "gone");
  EXPECT_EQ(list[1]["hop"], 0);
  // The new process's body of the same identifier is not the old transaction's.
  auto body = store->body(1, list[0]["id"].get<std::int64_t>(), host::NetworkStore::Part::response);
  EXPECT_TRUE(std::holds_alternative<std::string>(body));
  EXPECT_TRUE(askedIds().empty());
}

TEST_F(NetworkStoreTest, RecordsThatAreNotRecordsAreSkipped) {
  store->apply(1, QILJson::parse(R"({"list": [1, "x", {"transactionState": "1"}, {"requestID": "9",
      "transactionState": "1", "transactionData": {"request": "not base64!", "startTime": "soon"}},
      {"transactionData": {"droppedRecordCount": "4"}}]})"));
  store->apply(1, QILJson::parse(R"({"list": {"requestID": "8"}})"));
  store->flush();
  const QILJson list = store->list(1, {});
  ASSERT_EQ(list["transactions"].size(), 1u);
  EXPECT_EQ(list["transactions"][0]["url"], nullptr);
  EXPECT_EQ(list["transactions"][0]["startTime"], nullptr);
  EXPECT_EQ(list["dropped"], 4);
}

TEST_F(NetworkStoreTest, FlushWaitsForTheWriteOfEveryPushBeforeIt) {
  // The write of a push is queued behind it; flush returns once it is done, not merely queued.
  for (int n = 0; n < 100; ++n) {
    auto t = transaction(std::to_string(n), "http://127.0.0.1:9/" + std::to_string(n), 200, "text/plain", 0);
    QILNetworkTransferRecord record;
    record.requestID = t.requestID;
    record.transactionState = t.transactionState = 1;
    record.transactionData = t.transferRecordData();
    const std::uint64_t before = store->version();
    store->apply(1, {{"list", {record.dicPresentation()}}});
    store->flush();
    // Read without a trip through the store's queue.
    ASSERT_EQ(store->version(), before + 1) << "push " << n;
  }
}

TEST_F(NetworkStoreTest, PagesGoOnFromTheirVersionWithoutSkippingARowChangedMeanwhile) {
  std::vector<QILNetworkTransaction> ts;
  for (int n = 0; n < 5; ++n) ts.push_back(transaction(std::to_string(n), "http://127.0.0.1:9/" + std::to_string(n), 200, "", 0));
  for (auto& t : ts) push(t, {1});
  // The first transaction changes last: it is newest by its version, oldest by its number.
  push(ts[0], {3});
  std::map<std::int64_t, std::int64_t> seen;  // id -> state
  host::NetworkQuery query;
  query.limit = 2;
  for (int page = 0; page < 10; ++page) {
    const QILJson list = store->list(1, query);
    for (const QILJson& t : list["transactions"]) seen[t["id"].get<std::int64_t>()] = t["state"].get<std::int64_t>();
    if (list["transactions"].size() < query.limit) break;
    query.after = list["version"].get<std::uint64_t>();
  }
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen.begin()->second, 3);
}

TEST(ShellQuoteTest, ASingleQuotedWordReachesTheProgramByteForByte) {
  const std::string texts[] = {
      "plain", "", "it's", "''", "$(echo no)", "`echo no`", "a\nb\n", "\\ \\\\ \"", "${HOME} $HOME ~ * ?", "tab\tend",
      "\x01\x1b[31m\x7f", "unicode \xc3\xa9 \xe2\x82\xac", "'$(x)'`y`'"};
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    const auto ran = testsupport::runProcess("/bin/sh", {{"-c", "printf %s " + host::shellQuote(text)}, {}, 10s});
    ASSERT_EQ(ran.exitCode, 0) << ran.err;
    EXPECT_EQ(ran.out, text);
  }
}

}  // namespace

// What a HAR of the filtered rows is made from: details() keeps the rows that list() keeps for the
// same filter, headers included; and clear() forgets the app's rows, which a later one joins.
TEST_F(NetworkStoreTest, DetailsFollowTheFilterAndClearForgetsTheAppsRows) {
  auto ok = transaction("ok", "http://127.0.0.1:9/ok", 200, "text/plain", 0);
  auto missing = transaction("missing", "http://127.0.0.1:9/missing", 404, "text/plain", 0);
  auto failed = transaction("failed", "http://127.0.0.1:9/failed", 200, "", 0);
  failed.response.reset();
  failed.error = QILError{"QILNetwork", 0, "lost"};
  push(ok, {1, 3, 5});
  push(missing, {1, 3, 5});
  push(failed, {1, 6});
  const struct {
    const char* status;
    const char* text;
    std::vector<std::string> urls;
  } cases[] = {
      {"", "", {"/ok", "/missing", "/failed"}},
      {"4xx", "", {"/missing"}},
      {"failed", "", {"/failed"}},
      {"", "/ok", {"/ok"}},
      {"2xx", "missing", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.status) + " " + c.text);
    host::NetworkQuery filter;
    filter.status = c.status;
    filter.text = c.text;
    std::vector<std::string> urls, listed;
    for (const QILJson& row : store->details(1, filter)) {
      urls.push_back(row["url"].get<std::string>().substr(std::string("http://127.0.0.1:9").size()));
      EXPECT_TRUE(row["requestHeaders"].is_array());
    }
    for (const QILJson& row : rows(filter)) listed.push_back(row["url"].get<std::string>().substr(18));
    EXPECT_EQ(urls, c.urls);
    EXPECT_EQ(listed, c.urls);
  }
  EXPECT_EQ(store->list(1, {})["maxRows"], host::NetworkStore::kMaxRowsPerApp);

  EXPECT_EQ(store->clear(1), 3u);
  EXPECT_TRUE(rows().empty());
  EXPECT_TRUE(store->details(1).empty());
  EXPECT_EQ(store->clear(1), 0u);
  auto next = transaction("next", "http://127.0.0.1:9/next", 200, "text/plain", 0);
  push(next, {1, 3, 5});
  ASSERT_EQ(rows().size(), 1u);
  EXPECT_EQ(rows()[0]["url"], "http://127.0.0.1:9/next");
}
