// tallow-host and tallow-demo as separate processes over loopback: the command line, the HTTP
// API and its event stream, several apps, agents and hosts that go away, and bad input.
#include <httplib.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <mutex>
#include <sstream>
#include <cctype>
#include <thread>

#include "host/common/ApiCodec.h"
#include "host/support/HostProcessFixture.h"
#include "host/support/TestAgent.h"
#include "support/Eventually.h"
#include "support/Process.h"

namespace {

using namespace std::chrono_literals;
using testsupport::BackgroundProcess;
using testsupport::ProcessOptions;
using testsupport::ProcessResult;

class HostProcessTest : public hosttest::HostProcessFixture {};

using hosttest::hostBinary;

TEST_F(HostProcessTest, EchoCarriesAPayloadInAndOutThroughTheCommandLineAndTheApi) {
  startHost();
  auto demo = startDemo("demo");
  ASSERT_TRUE(waitForConnectedApps(1)) << demo->output();

  std::string sent(100000, '\0');
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 13 % 256);
  testsupport::writeFile(tmp.path() + "/in.bin", sent);
  auto result = cli({"call", "1", "qil.default", "echo", R"({"mine": 1})", "--payload", tmp.path() + "/in.bin", "--out",
                     tmp.path() + "/out.bin", "--json"});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  const QILJson answer = QILJson::parse(result.out);
  EXPECT_EQ(answer["body"]["mine"], 1);
  EXPECT_EQ(answer["body"]["success"], 0);
  EXPECT_EQ(answer["payloadSize"], sent.size());
  EXPECT_EQ(testsupport::readFile(tmp.path() + "/out.bin"), sent);

  // For people: the body, and a short text payload shown as it is.
  testsupport::writeFile(tmp.path() + "/hello.txt", "hello");
  result = cli({"call", "1", "qil.default", "echo", "--payload", tmp.path() + "/hello.txt"});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  EXPECT_NE(result.out.find("\"client\": \"Hi, I`m App :)\""), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("payload: 5 bytes: hello"), std::string::npos) << result.out;

  // The same over HTTP, waiting for the answer.
  httplib::Client client = apiClient();
  auto res = client.Post("/api/v1/apps/1/call",
                         R"({"service":"qil.tallowmere","action":"actionlist","payload":"AAEC"})", "application/json");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  const QILJson http = QILJson::parse(res->body);
  EXPECT_TRUE(http["body"]["service"].is_array());
  EXPECT_TRUE(http["payload"].is_null());

  // The app list says who the app is, or where it connected from.
  const QILJson app = apps()[0];
  if (!app["bundleId"].get<std::string>().empty()) {
    EXPECT_EQ(app["bundleId"], "com.tallowmere.demo");
  } else {
    EXPECT_EQ(app["name"], app["peer"]);
  }
  result = cli({"apps"});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  EXPECT_NE(result.out.find("connected"), std::string::npos);
}

TEST_F(HostProcessTest, PushesReachTheEventStreamTheListAndTheFiles) {
  startHost();
  auto agent = hosttest::TestAgent::make();
  ASSERT_TRUE(agent->connect(agentPort));
  ASSERT_TRUE(waitForConnectedApps(1));

  // A follower on the command line, and one on the raw stream.
  BackgroundProcess follower(hostBinary(), ProcessOptions{withApi({"events", "1", "--follow", "--json"}), {}});
  std::mutex m;
  std::string streamed;
  std::thread reader([&] {
    httplib::Client client = apiClient();
    client.set_read_timeout(30s);
    client.Get("/api/v1/apps/1/events/stream", [&](const char* data, std::size_t n) {
      std::lock_guard lock(m);
      streamed.append(data, n);
      return true;
    });
  });
  // The push must find the raw stream open, so that it is sent as it happens rather than
  // replayed; the stream opens with a comment. (The follower starts from the first record,
  // so it sees the push whenever it gets there.)
  const bool streamOpen = testsupport::eventually(
      [&] {
        std::lock_guard lock(m);
        return !streamed.empty();
      },
      10s);
  if (!streamOpen) {
    agent->disconnect();  // ends the stream, so that the reader can be joined
    reader.join();
    FAIL() << "the event stream did not open";
  }

  auto pushed = agent->push("qil.logger", "log", {{"text", "from the agent"}}, qilMakePayload("attached"));
  ASSERT_TRUE(pushed.ok);
  EXPECT_EQ(pushed.body, QILJson::object());
  ASSERT_TRUE(follower.waitForOutput("from the agent", 10s)) << follower.errors();
  const QILJson followed = QILJson::parse(follower.output().substr(0, follower.output().find('\n')));
  EXPECT_EQ(followed["service"], "qil.logger");
  EXPECT_EQ(followed["payload"]["size"], 8);

  // The listing and the saved payload.
  auto listed = cli({"events", "1"});
  ASSERT_EQ(listed.exitCode, 0) << listed.err;
  EXPECT_NE(listed.out.find("#1"), std::string::npos);
  EXPECT_NE(listed.out.find("qil.logger/log"), std::string::npos);
  httplib::Client client = apiClient();
  auto payload = client.Get("/api/v1/apps/1/events/1/payload");
  ASSERT_TRUE(payload);
  EXPECT_EQ(payload->body, "attached");

  // The app goes: both streams end, the follower with success.
  agent->disconnect();
  reader.join();
  {
    std::lock_guard lock(m);
    EXPECT_NE(streamed.find("id: 1\nevent: push\ndata: {"), std::string::npos) << streamed;
    EXPECT_NE(streamed.find("event: disconnected"), std::string::npos) << streamed;
  }
  EXPECT_TRUE(testsupport::eventually([&] { return !follower.running(); }, 5s)) << "the follower outlived its app";
  EXPECT_EQ(follower.stop(), 0);
  EXPECT_NE(follower.errors().find("app 1 disconnected"), std::string::npos);
}

TEST_F(HostProcessTest, TheEventStreamCarriesWhatARealAppPushes) {
  startHost();
  auto demo = startDemo("demo");
  ASSERT_TRUE(waitForConnectedApps(1));

  std::mutex m;
  std::string streamed;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    httplib::Client client = apiClient();
    client.set_read_timeout(30s);
    client.Get("/api/v1/apps/1/events/stream", [&](const char* data, std::size_t n) {
      std::lock_guard lock(m);
      streamed.append(data, n);
      return !done.load();
    });
  });

  // The app's file browser reports changes in its Documents folder once asked to watch it.
  auto watch = cli({"call", "1", "qil.sandbox", "activityStart", R"({"start": true, "workpath": "Documents"})"});
  ASSERT_EQ(watch.exitCode, 0) << watch.err;
  testsupport::writeFile(tmp.path() + "/demo/Documents/arrived.txt", "new");
  const bool seen = testsupport::eventually(
      [&] {
        std::lock_guard lock(m);
        return streamed.find("arrived.txt") != std::string::npos;
      },
      10s);
  done = true;
  EXPECT_TRUE(seen) << "no push reached the stream";
  {
    std::lock_guard lock(m);
    EXPECT_NE(streamed.find("event: push\ndata: {"), std::string::npos) << streamed;
    EXPECT_NE(streamed.find("\"service\":\"qil.filebrowser\",\"action\":\"fileUpdate\""), std::string::npos) << streamed;
  }
  // Stopping the app ends the stream.
  EXPECT_EQ(demo->stop(SIGTERM), 0);
  reader.join();
}

TEST_F(HostProcessTest, TwoAppsAtOnceAreServedApart) {
  startHost();
  auto first = startDemo("first");
  auto second = startDemo("second");
  ASSERT_TRUE(waitForConnectedApps(2));
  for (const char* app : {"1", "2"}) {
    auto result = cli({"call", app, "qil.default", "echo", R"({"to": 1})", "--json"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(QILJson::parse(result.out)["body"]["to"], 1);
  }
  // The two connected in either order; one goes away, the other stays reachable.
  EXPECT_EQ(first->stop(SIGTERM), 0);
  ASSERT_TRUE(waitForConnectedApps(1));
  std::string goneId, stillId;
  for (const QILJson& app : apps()) (app["connected"] == true ? stillId : goneId) = app["id"].dump();
  ASSERT_FALSE(goneId.empty());
  ASSERT_FALSE(stillId.empty());
  auto gone = cli({"call", goneId, "qil.default", "echo"});
  EXPECT_EQ(gone.exitCode, 1);
  EXPECT_EQ(gone.err, "tallow-host: app " + goneId + " is not connected\n");
  auto still = cli({"call", stillId, "qil.default", "echo"});
  EXPECT_EQ(still.exitCode, 0) << still.err;
}

TEST_F(HostProcessTest, AnAppThatStallsOrDiesDuringACallGivesAClearError) {
  startHost();
  auto demo = startDemo("demo");
  ASSERT_TRUE(waitForConnectedApps(1));
  ASSERT_EQ(kill(demo->pid(), SIGSTOP), 0);

  auto slow = cli({"call", "1", "qil.default", "echo", "--timeout", "0.5"});
  EXPECT_EQ(slow.exitCode, 1);
  EXPECT_EQ(slow.err, "tallow-host: no answer from app 1 within 0.5 s\n");

  BackgroundProcess waiting(hostBinary(), ProcessOptions{withApi({"call", "1", "qil.default", "echo", "--timeout", "60"}), {}});
  // The app dies only once the host has sent it the call: the host numbers calls from 1, and
  // the slow one above was the first. Asking about a running call leaves it to its caller.
  httplib::Client client = apiClient();
  const bool underWay = testsupport::eventually(
      [&] {
        auto res = client.Get("/api/v1/calls/2");
        if (!res || res->status != 200) return false;
        const QILJson state = QILJson::parse(res->body, nullptr, false);
        return state.is_object() && state.value("state", "") == "running";
      },
      10s);
  ASSERT_TRUE(underWay) << "the host never had the call: " << waiting.errors();
  ASSERT_TRUE(waiting.running());
  ASSERT_EQ(kill(demo->pid(), SIGKILL), 0);
  ASSERT_TRUE(testsupport::eventually([&] { return !waiting.running(); }, 10s)) << "the call outlived its app";
  EXPECT_EQ(waiting.stop(), 1);
  EXPECT_EQ(waiting.errors(), "tallow-host: app 1 disconnected during the call\n");
  EXPECT_TRUE(waitForConnectedApps(0));
}

TEST_F(HostProcessTest, AHostThatQuitsIsNotRedialledButTheNextDemoFindsTheNewHost) {
  startHost();
  auto demo = startDemo("demo");
  ASSERT_TRUE(waitForConnectedApps(1));
  const std::uint16_t port = agentPort;
  EXPECT_EQ(host->stop(SIGTERM), 0);
  EXPECT_TRUE(demo->running());

  startHost(port);
  ASSERT_EQ(agentPort, port);
  // The old demo stays away: the host closed the connection itself.
  std::this_thread::sleep_for(2s);
  EXPECT_TRUE(apps().empty());
  auto again = startDemo("again");
  EXPECT_TRUE(waitForConnectedApps(1));
  EXPECT_EQ(demo->stop(SIGTERM), 0);
}

TEST_F(HostProcessTest, BadInputGetsOneClearMessageAndTheHostCarriesOn) {
  startHost();
  auto agent = hosttest::TestAgent::make();
  ASSERT_TRUE(agent->connect(agentPort));
  ASSERT_TRUE(waitForConnectedApps(1));

  const std::string missing = tmp.path() + "/missing.bin";
  struct CliCase {
    std::vector<std::string> args;
    int exitCode;
    std::string message;
  } cliCases[] = {
      {{"call", "9", "qil.default", "echo"}, 1, "no app \"9\"; connected apps: 1"},
      {{"call", "1", "qil.default", "echo", "{bad"}, 1, "the userinfo is not valid JSON"},
      {{"call", "1", "qil.default", "echo", "[1]"}, 1, "the userinfo must be a JSON object"},
      {{"call", "1", "qil.default", "echo", "--payload", missing}, 1, "cannot read " + missing},
      {{"call", "1", "qil.default", "echo", "--out", tmp.path() + "/no/dir/f"}, 1, "cannot write"},
      {{"call", "1", "qil.default", "echo", "--timeout", "0"}, 2, "--timeout must be"},
      {{"call", "1"}, 2, "call needs APP SERVICE ACTION"},
      {{"events", "nobody"}, 1, "no app \"nobody\""},
      {{"events", "nobody", "--follow"}, 1, "no app \"nobody\""},
      {{"bogus"}, 2, "unknown command \"bogus\""},
      {{"apps", "--api", "1"}, 1, "cannot reach tallow-host at 127.0.0.1:1"},
      {{"serve", "--port", std::to_string(agentPort), "--api", "0", "--data-dir", tmp.path()}, 1, "cannot listen for agents"},
      {{"serve", "--port", "http"}, 2, "--port must be a port number"},
      {{"serve", "--keep-bytes", "lots"}, 2, "--keep-bytes must be a number of bytes"},
      {{"serve", "--keep-days", "-1"}, 2, "--keep-days must be a number of days"},
      {{"events", "1", "--grep", ""}, 2, "--grep needs some text"},
      {{"events", "1", "--follow", "--grep", "x"}, 2, "--follow goes with neither"},
      {{"events", "com.example", "--run", "1"}, 2, "with --run, APP is the app's number"},
      {{"events", "1", "--run", "999"}, 1, "no app 1 in run 999"},
      {{"export"}, 2, "export needs APP"},
  };
  for (const auto& c : cliCases) {
    SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
    auto result = cli(c.args, 10s);
    EXPECT_EQ(result.exitCode, c.exitCode) << result.err;
    EXPECT_EQ(result.err.rfind("tallow-host: ", 0), 0u) << result.err;
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
  }

  struct HttpCase {
    std::string method, path, contentType, body, hostHeader;
    int status;
    std::string message;
  } httpCases[] = {
      {"POST", "/api/v1/apps/1/call", "application/json", "{bad", "", 400, "not valid JSON"},
      {"POST", "/api/v1/apps/1/call", "application/json", R"({"service":"s"})", "", 400, "\"action\""},
      {"POST", "/api/v1/apps/1/call", "text/plain", R"({"service":"s","action":"a"})", "", 415, "application/json"},
      {"POST", "/api/v1/apps/9/call", "application/json", R"({"service":"s","action":"a"})", "", 404, "no app \"9\""},
      {"GET", "/api/v1/apps/1/events?since=x", "", "", "", 400, "\"since\""},
      {"GET", "/api/v1/apps/1/events?limit=0", "", "", "", 400, "\"limit\""},
      {"GET", "/api/v1/runs/999/apps/1/events", "", "", "", 404, "no app 1 in run 999"},
      {"GET", "/api/v1/apps/1/events/9/payload", "", "", "", 404, "no saved payload"},
      {"GET", "/api/v1/calls/77", "", "", "", 404, "no call \"77\""},
      {"GET", "/api/v1/nothing", "", "", "", 404, "no such endpoint"},
      {"GET", "/api/v1/apps", "", "", "evil.example", 403, "loopback"},
  };
  httplib::Client client = apiClient();
  for (const auto& c : httpCases) {
    SCOPED_TRACE(c.method + " " + c.path);
    httplib::Headers headers;
    if (!c.hostHeader.empty()) headers.emplace("Host", c.hostHeader);
    auto res = c.method == "GET" ? client.Get(c.path, headers) : client.Post(c.path, headers, c.body, c.contentType);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    const QILJson error = QILJson::parse(res->body, nullptr, false);
    ASSERT_TRUE(error.is_object()) << res->body;
    EXPECT_NE(error.value("error", "").find(c.message), std::string::npos) << res->body;
  }

  // Still serving, and the app still answers.
  auto echo = cli({"call", "1", "qil.default", "echo", R"({"after": true})", "--json"});
  ASSERT_EQ(echo.exitCode, 0) << echo.err;
  EXPECT_EQ(QILJson::parse(echo.out)["body"]["after"], true);
  EXPECT_TRUE(host->running());
}

// Every record stays readable, not only the newest ones, and is found by its text, exported as
// JSON lines, and read again by the next host that runs on the same data.
TEST_F(HostProcessTest, EveryRecordStaysReadableSearchableAndExportableInLaterRuns) {
  startHost();
  constexpr int kPushes = 10050;  // more than an app's records ever kept in memory
  {
    auto agent = hosttest::TestAgent::make();
    ASSERT_TRUE(agent->connect(agentPort));
    ASSERT_TRUE(waitForConnectedApps(1));
    for (int i = 1; i <= kPushes; ++i) {
      const std::string line = "line " + std::to_string(i) + (i % 2 ? " Odd" : " even") + "\n";
      ASSERT_TRUE(agent->push("qil.logger", "console", {{"list", {line}}}).ok) << i;
    }
    agent->disconnect();
  }
  ASSERT_TRUE(testsupport::eventually(
      [&] {
        auto last = cli({"events", "1", "--since", std::to_string(kPushes - 1), "--json"});
        return last.out.find("\"seq\":" + std::to_string(kPushes)) != std::string::npos;
      },
      30s));

  auto first = cli({"events", "1", "--limit", "2", "--json"});
  ASSERT_EQ(first.exitCode, 0) << first.err;
  EXPECT_EQ(QILJson::parse(first.out.substr(0, first.out.find('\n')))["userinfo"]["list"][0], "line 1 Odd\n");

  // Found by any part of their text, in any case.
  auto found = cli({"events", "1", "--grep", "LINE 1005 odd", "--json"});
  ASSERT_EQ(found.exitCode, 0) << found.err;
  std::vector<int> seqs;
  std::istringstream lines(found.out);
  for (std::string line; std::getline(lines, line);) seqs.push_back(QILJson::parse(line)["seq"].get<int>());
  EXPECT_EQ(seqs, (std::vector<int>{1005}));
  auto console = cli({"console", "1", "--grep", "line 1000"});
  ASSERT_EQ(console.exitCode, 0) << console.err;
  EXPECT_EQ(console.out, "line 1000 even\nline 10000 even\nline 10001 Odd\nline 10002 even\nline 10003 Odd\n"
                         "line 10004 even\nline 10005 Odd\nline 10006 even\nline 10007 Odd\nline 10008 even\n"
                         "line 10009 Odd\n");
  auto none = cli({"events", "1", "--grep", "no such line"});
  EXPECT_EQ(none.out, "no push matches\n");

  auto exported = cli({"export", "1", "--out", tmp.path() + "/app1.jsonl"});
  ASSERT_EQ(exported.exitCode, 0) << exported.err;
  {
    std::istringstream file(testsupport::readFile(tmp.path() + "/app1.jsonl"));
    int count = 0;
    for (std::string line; std::getline(file, line);) {
      const QILJson record = QILJson::parse(line, nullptr, false);
      ASSERT_EQ(record.value("seq", 0), ++count) << line;
    }
    EXPECT_EQ(count, kPushes);
  }

  // The next host on the same data lists this run and reads it.
  ASSERT_EQ(host->stop(SIGTERM), 0) << host->errors();
  startHost();
  auto runs = cli({"runs", "--json"});
  ASSERT_EQ(runs.exitCode, 0) << runs.err;
  const QILJson list = QILJson::parse(runs.out);
  ASSERT_EQ(list.size(), 2u) << runs.out;
  EXPECT_TRUE(list[0]["current"]);
  EXPECT_EQ(list[1]["apps"][0]["records"], kPushes);
  const std::string earlier = std::to_string(list[1]["run"].get<int>());
  auto last = cli({"events", "1", "--run", earlier, "--since", std::to_string(kPushes - 1), "--json"});
  ASSERT_EQ(last.exitCode, 0) << last.err;
  EXPECT_EQ(QILJson::parse(last.out)["userinfo"]["list"][0], "line 10050 even\n");
  auto again = cli({"export", "1", "--run", earlier, "--grep", "line 10050"});
  ASSERT_EQ(again.exitCode, 0) << again.err;
  EXPECT_EQ(QILJson::parse(again.out)["seq"], kPushes);
}

}  // namespace
