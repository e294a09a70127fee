// The network monitor end to end: a real serve process, the demo (which makes HTTP requests to
// a loopback server of its own every 5 s, along every road of URL loading and through libcurl)
// and the command line's call verb, all over loopback.
#include <gtest/gtest.h>

#include <set>

#include "host/support/HostProcessFixture.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ProcessResult;
using testsupport::readFile;

class HostNetworkMonitorTest : public hosttest::HostProcessFixture {
 protected:
  void SetUp() override {
    startHost();
    demo = startDemo("demo");
    ASSERT_TRUE(waitForConnectedApps(1)) << demo->errors();
  }

  // The records of the app's "transactionUpdate" pushes after `since`, and the last sequence
  // number seen.
  std::vector<QILJson> networkRecords(std::uint64_t since, std::uint64_t* last = nullptr) {
    httplib::Client client = apiClient();
    std::vector<QILJson> records;
    for (;;) {
      auto res = client.Get("/api/v1/apps/1/events?since=" + std::to_string(since) + "&limit=1000");
      if (!res || res->status != 200) break;
      const QILJson answer = QILJson::parse(res->body, nullptr, false);
      if (!answer.is_object() || answer["events"].empty()) break;
      for (const QILJson& event : answer["events"]) {
        since = event["seq"].get<std::uint64_t>();
        if (event["service"] != "qil.network" || event["action"] != "transactionUpdate") continue;
        if (last) *last = since;
        const QILJson& userinfo = event["userinfo"];
        if (!userinfo.is_object() || !userinfo["list"].is_array()) continue;
        for (const QILJson& record : userinfo["list"]) records.push_back(record["transactionData"]);
      }
    }
    return records;
  }

  // How many rounds of requests the demo has made so far.
  std::size_t demoRounds() {
    const std::string out = demo->output();
    std::size_t rounds = 0;
    for (std::size_t at = out.find("[demo] URL loading:"); at != std::string::npos;
         at = out.find("[demo] URL loading:", at + 1)) {
      ++rounds;
    }
    return rounds;
  }

  std::unique_ptr<testsupport::BackgroundProcess> demo;
};

TEST_F(HostNetworkMonitorTest, StartStreamsEveryRoadBodiesAndCookiesAndStopEndsIt) {
  const ProcessResult started = cli({"call", "1", "qil.network", "start"});
  ASSERT_EQ(started.exitCode, 0) << started.err;

  // Every road of the demo's next round reaches the host.
  const std::set<std::string> mechanisms = {
      "NSURLSessionDataTask (delegate: DemoSessionDelegate)",
      "+[NSURLSession dataTaskWithRequest:completionHandler:]",
      "+[NSURLSession downloadTaskWithURL:completionHandler:]",
      "+[NSURLSession uploadTaskWithRequest:fromData:completionHandler:]",
      "+[NSURLSession dataTaskWithURL:completionHandler:]",
      "NSURLConnection (delegate: DemoConnectionDelegate)",
      "+[NSURLConnection sendAsynchronousRequest:queue:completionHandler:]",
      "+[NSURLConnection sendSynchronousRequest:returningResponse:error:]",
      "libcurl easy",
      "libcurl multi",
  };
  std::set<std::string> seen;
  std::string synchronousID;
  std::set<std::string> finished;
  ASSERT_TRUE(testsupport::eventually([&] {
    for (const QILJson& record : networkRecords(0)) {
      const std::string id = record.value("requestID", "");
      if (record.contains("requestMechanism")) {
        seen.insert(record["requestMechanism"].get<std::string>());
        if (record["requestMechanism"] == "+[NSURLConnection sendSynchronousRequest:returningResponse:error:]") {
          synchronousID = id;
        }
      }
      if (record.value("transactionState", "") == "5") finished.insert(id);
    }
    return std::includes(seen.begin(), seen.end(), mechanisms.begin(), mechanisms.end()) && !synchronousID.empty() &&
           finished.count(synchronousID) == 1;
  }, 30s)) << "mechanisms seen: " << ::testing::PrintToString(seen);

  // The body of the synchronous GET of /hello, byte for byte.
  const std::string bodyFile = tmp.path() + "/hello-body";
  const ProcessResult body = cli({"call", "1", "qil.network", "requestResponseBody",
                                  R"({"requestId": ")" + synchronousID + R"("})", "--out", bodyFile});
  ASSERT_EQ(body.exitCode, 0) << body.err << body.out;
  EXPECT_EQ(readFile(bodyFile), "Hello from the tallow-demo server.\n");

  // The session cookie the demo's server set.
  const ProcessResult cookies = cli({"call", "1", "qil.network", "cookieList", "--json"});
  ASSERT_EQ(cookies.exitCode, 0) << cookies.err;
  EXPECT_NE(cookies.out.find("demo_session"), std::string::npos) << cookies.out;

  // The cURL line of the demo's JSON POST, run by the shell, gets the same answer from the
  // demo's server as the app got.
  std::string postID;
  ASSERT_TRUE(testsupport::eventually([&] {
    httplib::Client client = apiClient();
    auto res = client.Get("/api/v1/apps/1/network");
    const QILJson list = res && res->status == 200 ? QILJson::parse(res->body, nullptr, false) : QILJson();
    if (!list.is_object() || !list["transactions"].is_array()) return false;
    for (const QILJson& t : list["transactions"]) {
      if (t.value("mechanism", "") == "+[NSURLSession dataTaskWithRequest:completionHandler:]" &&
          t.value("stateName", "") == "Finished") {
        postID = t["id"].dump();
        return true;
      }
    }
    return false;
  }, 30s));
  const ProcessResult line = cli({"net", "1", "curl", postID});
  ASSERT_EQ(line.exitCode, 0) << line.err;
  const ProcessResult replayed = testsupport::runProcess("/bin/sh", {{"-c", line.out}, {}, 30s});
  ASSERT_EQ(replayed.exitCode, 0) << replayed.err << "\n" << line.out;
  EXPECT_EQ(replayed.out, R"({"plant": "basil", "water": true})");

  // After stop: a whole round of the demo's requests passes without a push.
  const ProcessResult stopped = cli({"call", "1", "qil.network", "stop"});
  ASSERT_EQ(stopped.exitCode, 0) << stopped.err;
  const std::size_t rounds = demoRounds();
  ASSERT_TRUE(testsupport::eventually([&] { return demoRounds() >= rounds + 1; }, 20s)) << demo->output();
  std::uint64_t lastAfterFirstRound = 0;
  networkRecords(0, &lastAfterFirstRound);
  ASSERT_TRUE(testsupport::eventually([&] { return demoRounds() >= rounds + 2; }, 20s)) << demo->output();
  std::uint64_t lastAfterSecondRound = 0;
  networkRecords(0, &lastAfterSecondRound);
  EXPECT_EQ(lastAfterSecondRound, lastAfterFirstRound);
}

}  // namespace
