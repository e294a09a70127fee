/*
 * Checks how a network transaction is turned into transfer records and read back, how its display
 * texts are formed, and how cookies become dictionaries. Most transaction tests start from one
 * fully filled sample and change its state, since the state decides which fields a record carries.
 * In the round trip, transferRecordData() fills a record, the record passes through JSON text, and
 * updateWithTransferRecord() applies it to an empty transaction. Other tests feed incomplete or
 * malformed data and expect fields to keep their defaults.
 */
#include "network/QILNetworkTransaction.h"

#include <gtest/gtest.h>

#include "network/NetworkFixture.h"
#include "network/QILNetworkCookie.h"
#include "network/QILNetworkTransferRecord.h"

using namespace networktest;

namespace {

// Returns the keys in iteration order. The callers compare whole vectors, so they pin the order of
// the keys as well as their presence.
std::vector<std::string> keysOf(const QILJson& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

// Fills the fields of every state at once, even a response together with an error. A key missing
// from a record is then due to the state and not to missing data.
QILNetworkTransaction sample() {
  QILNetworkTransaction transaction;
  transaction.requestID = "ID-1";
  transaction.request = requestFor("http://127.0.0.1:8080/a/b?x=1#top");
  transaction.request->HTTPMethod = "POST";
  transaction.request->allHTTPHeaderFields.setValue("application/x-www-form-urlencoded", "Content-Type");
  transaction.request->HTTPBody = QILBytes{'x', '=', '1'};
  transaction.response = responseFor("http://127.0.0.1:8080/a/b", 201);
  transaction.response->allHeaderFields.setValue("application/problem+json", "Content-Type");
  transaction.response->MIMEType = "application/problem+json";
  transaction.response->expectedContentLength = 12;
  transaction.error = QILError{"NSURLErrorDomain", -1001, "timed out"};
  transaction.startTime = 1700000000.5;
  transaction.latency = 0.125;
  transaction.duration = 0.25;
  transaction.sentDataLength = 3;
  transaction.receivedDataLength = 12;
  transaction.cachedRequestBody = QILBytes{'x', '=', '1'};
  transaction.requestMechanism = "NSURLConnection (delegate: AppDelegate)";
  return transaction;
}

TEST(NetworkTransaction, EachStateCarriesItsOwnKeysAllAsTexts) {
  struct Case {
    std::int64_t state;
    std::vector<std::string> keys;
  };
  // States 1 to 6 each add their own keys to the two common ones. 0 and 7 lie just outside that
  // range and must give the common keys alone.
  const std::vector<Case> cases = {
      {1, {"requestID", "transactionState", "request", "startTime"}},
      {2, {"requestID", "transactionState", "sentDataLength"}},
      {3, {"requestID", "transactionState", "requestBody", "response", "latency", "requestMechanism"}},
      {4, {"requestID", "transactionState", "receivedDataLength"}},
      {5, {"requestID", "transactionState", "duration", "receivedDataLength"}},
      {6, {"requestID", "transactionState", "error", "duration", "receivedDataLength"}},
      {0, {"requestID", "transactionState"}},
      {7, {"requestID", "transactionState"}},
  };
  for (const Case& c : cases) {
    QILNetworkTransaction transaction = sample();
    transaction.transactionState = c.state;
    const QILJson data = transaction.transferRecordData();
    EXPECT_EQ(keysOf(data), c.keys) << "state " << c.state;
    // Numbers travel as texts too, so the reading side has to parse them.
    for (const auto& [key, value] : data.items()) EXPECT_TRUE(value.is_string()) << key;
    EXPECT_EQ(data["transactionState"], std::to_string(c.state));
  }
  // Missing objects leave their keys out.
  QILNetworkTransaction bare;
  bare.transactionState = 1;
  // The absent request drops its key, but startTime is a plain number with no missing state and is
  // written even at its default.
  EXPECT_EQ(keysOf(bare.transferRecordData()), (std::vector<std::string>{"requestID", "transactionState", "startTime"}));
  bare.transactionState = 6;
  EXPECT_EQ(keysOf(bare.transferRecordData()),
            (std::vector<std::string>{"requestID", "transactionState", "duration", "receivedDataLength"}));
  QILNetworkTransaction started = sample();
  started.transactionState = 1;
  // Times are written with six decimals: 1700000000.5 becomes "1700000000.500000".
  EXPECT_EQ(started.transferRecordData()["startTime"], "1700000000.500000");
}

TEST(NetworkTransaction, RecordsReadBackIntoTheFieldsTheirStateCarries) {
  for (std::int64_t state = 1; state <= 6; ++state) {
    QILNetworkTransaction written = sample();
    written.transactionState = state;
    QILNetworkTransferRecord record;
    record.requestID = written.requestID;
    record.transactionState = state;
    record.date = 1700000001.25;
    record.transactionData = written.transferRecordData();
    // Dumping and parsing again makes the record pass through real JSON text, so a value that
    // survives only in memory would be noticed.
    const QILJson wire = QILJson::parse(record.dicPresentation().dump());

    const QILNetworkTransferRecord read = QILNetworkTransferRecord::recordWithData(wire);
    EXPECT_EQ(read.requestID, written.requestID);
    EXPECT_EQ(read.transactionState, state);
    EXPECT_DOUBLE_EQ(read.date, 1700000001.25);
    EXPECT_EQ(read.transferState, 0u);

    // Starts empty, so whatever matches below must have come out of the record.
    QILNetworkTransaction back;
    back.updateWithTransferRecord(read);
    EXPECT_EQ(back.transactionState, state);
    switch (state) {
      case 1:
        EXPECT_EQ(back.request, written.request);
        EXPECT_DOUBLE_EQ(back.startTime, written.startTime);
        break;
      case 2:
        EXPECT_EQ(back.sentDataLength, 3);
        break;
      case 3:
        EXPECT_EQ(back.response, written.response);
        EXPECT_DOUBLE_EQ(back.latency, 0.125);
        // The body was written under the key requestBody and comes back into the cached body, not
        // into a request.
        EXPECT_EQ(back.cachedRequestBody, written.cachedRequestBody);
        EXPECT_EQ(back.requestMechanism, written.requestMechanism);
        break;
      case 4:
        EXPECT_EQ(back.receivedDataLength, 12);
        break;
      case 5:
      case 6:
        EXPECT_DOUBLE_EQ(back.duration, 0.25);
        EXPECT_EQ(back.receivedDataLength, 12);
        if (state == 6) {
          // An error travels as its text alone. The original domain and the code -1001 are lost,
          // and the reader fills in "QILNetwork" and 0.
          EXPECT_EQ(back.error, (QILError{"QILNetwork", 0, "timed out"}));
        }
        break;
    }
  }
}

TEST(NetworkTransaction, BadEntriesLeaveFieldsUnset) {
  QILNetworkTransferRecord record;
  // State 3 is the one that carries a response and a latency. The response entry below is valid
  // base64 but holds the archive of a request, and the latency is a number where a text is
  // expected.
  record.transactionState = 3;
  record.transactionData = {{"request", "not base64!"},
                            {"response", QILNetworkTransaction::base64Presentation(requestFor("http://h/").archivedData())},
                            {"latency", 7},
                            {"receivedDataLength", "12abc"}};
  QILNetworkTransaction transaction;
  transaction.updateWithTransferRecord(record);
  EXPECT_FALSE(transaction.request);
  EXPECT_FALSE(transaction.response) << "a request archive is no response";
  EXPECT_EQ(transaction.latency, 0);
  // The state itself is still taken over when the entries are unusable.
  EXPECT_EQ(transaction.transactionState, 3);
  // A record that is not even an object reads as state 0 instead of failing.
  EXPECT_EQ(QILNetworkTransferRecord::recordWithData("garbage").transactionState, 0);
}

TEST(NetworkTransaction, DisplayHelpers) {
  // The unit changes exactly at 1024, and again at 1024 * 1024 = 1048576.
  EXPECT_EQ(QILNetworkTransaction::readbleBytesSize(1023), "1023 Bytes");
  EXPECT_EQ(QILNetworkTransaction::readbleBytesSize(1024), "1.00 KB");
  EXPECT_EQ(QILNetworkTransaction::readbleBytesSize(1048576), "1.00 MB");
  QILNetworkTransaction transaction = sample();
  transaction.transactionState = 5;
  // The duration is kept in seconds: 0.25 is shown as 250 ms, while 1.5 is shown in seconds with
  // two decimals.
  EXPECT_EQ(transaction.readableDuration(), "250 ms");
  transaction.duration = 1.5;
  EXPECT_EQ(transaction.readableDuration(), "1.50 s");
  // In state 3 the duration stays hidden although the field is still set to 1.5.
  transaction.transactionState = 3;
  EXPECT_EQ(transaction.readableDuration(), "");
  transaction.transactionState = 4;
  // The text for state 4 includes the bytes received so far, 12 in the sample.
  EXPECT_EQ(transaction.readbleTransactionState(), "Receiving Data (12 Bytes)");
  EXPECT_FALSE(QILNetworkTransaction::readableStringFromTransactionState(7));
  // The path keeps the query and the fragment, and the host below keeps its port.
  EXPECT_EQ(transaction.requestPath(), "/a/b?x=1#top");
  EXPECT_EQ(transaction.requestHost(), "127.0.0.1:8080");
  EXPECT_EQ(transaction.responseCode(), "201");
  EXPECT_TRUE(transaction.hasQuery());
  // The sample's type is application/problem+json, so the +json suffix is enough to count as JSON.
  EXPECT_TRUE(transaction.isJsonResponse());
  EXPECT_TRUE(transaction.hasUrlEncodedForm());
  // The lower-case name must replace the header that sample() set as "Content-Type". Otherwise the
  // old value would still make this a form.
  transaction.request->allHTTPHeaderFields.setValue("application/x-www-form-urlencoded; charset=utf-8",
                                                    "content-type");
  EXPECT_FALSE(transaction.hasUrlEncodedForm()) << "a type with parameters is no form";
  EXPECT_EQ(transaction.requestCookie(), "");
  EXPECT_FALSE(transaction.requestHasCookie());
}

TEST(NetworkTransaction, RequestBodyComesFromTheCacheElseTheRequest) {
  QILNetworkTransaction transaction;
  EXPECT_FALSE(transaction.requestBody());
  transaction.request = requestFor("http://h/");
  transaction.request->HTTPBody = QILBytes{1, 2};
  EXPECT_EQ(transaction.requestBody(), (QILBytes{1, 2}));
  // The first read copied the request's body into the cache, so asking for the body changes the
  // transaction.
  EXPECT_EQ(transaction.cachedRequestBody, (QILBytes{1, 2}));
  transaction.setRequestBody(QILBytes{9});
  // The explicitly set body wins although the request still holds {1, 2}.
  EXPECT_EQ(transaction.requestBody(), (QILBytes{9}));
}

TEST(NetworkCookie, DictionariesKeepFlagsAsNumbersAndLeaveOutWhatIsMissing) {
  platform::HTTPCookie session;
  session.name = "a";
  session.value = "1";
  session.domain = "example.test";
  session.commentURL = "http://example.test/about-cookies";
  const QILJson data = QILNetworkCookie::cookieWithHttpCookie(session).dicPresentation();
  // The path appears although the test did not set one, while expiresDate and portList are left
  // out because they have no value.
  EXPECT_EQ(keysOf(data), (std::vector<std::string>{"name", "value", "domain", "path", "secure", "HTTPOnly", "comment"}));
  EXPECT_EQ(data["secure"], 0);
  EXPECT_EQ(data["HTTPOnly"], 0);
  // The comment is taken from commentURL, as no plain comment was set.
  EXPECT_EQ(data["comment"], "http://example.test/about-cookies");

  platform::HTTPCookie lasting = session;
  lasting.expiresDate = 1800000000.0;
  lasting.portList = std::vector<int>{80, 8080};
  lasting.isSecure = true;
  const QILJson full = QILNetworkCookie::cookieWithHttpCookie(lasting).dicPresentation();
  EXPECT_EQ(full["expiresDate"], 1800000000.0);
  EXPECT_EQ(full["portList"], QILJson::array({80, 8080}));
  EXPECT_EQ(full["secure"], 1);

  // A value of the wrong type reads as an empty text, and the text "YES" counts as a true flag.
  const QILNetworkCookie read = QILNetworkCookie::cookieWithData({{"value", 5}, {"secure", "YES"}});
  EXPECT_EQ(read.name, "");
  EXPECT_EQ(read.value, "");
  EXPECT_TRUE(read.isSecure());
  EXPECT_FALSE(read.expiresDate);
}

}  // namespace
