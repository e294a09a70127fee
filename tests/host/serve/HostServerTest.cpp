// The host's agent side, in process: a test agent made of the protocol code talks to a
// HostServer over loopback.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "host/serve/HostServer.h"
#include "host/store/EventStore.h"
#include "host/support/InProcessHost.h"
#include "host/support/TestAgent.h"
#include "protocol/QILProtocol.h"
#include "support/Eventually.h"
#include "support/Process.h"

namespace {

using namespace std::chrono_literals;
using hosttest::TestAgent;
using host::PendingCall;

// A connected raw socket to the port on loopback, with reads that give up after 10 s.
int connectRaw(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  const timeval wait{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  return fd;
}

// The tag of the next package the host sends (its bytes read up to the package's end).
std::string readPackageTag(int fd, std::string& buffer) {
  char bytes[4096];
  std::size_t end;
  while ((end = buffer.find("QIL_PACKAGE_END")) == std::string::npos) {
    const ssize_t n = ::recv(fd, bytes, sizeof bytes, 0);
    if (n <= 0) return "";
    buffer.append(bytes, static_cast<std::size_t>(n));
  }
  const std::string package = buffer.substr(0, end);
  buffer.erase(0, end + 15);
  const auto at = package.find("\"tag\":\"");
  return at == std::string::npos ? "" : package.substr(at + 7, package.find('"', at + 7) - at - 7);
}

// A package written by hand: metadata fields, an optional body, an optional payload chunk.
std::string package(const std::string& metadata, const std::string& body, const std::string& chunk) {
  std::string out = "QIL_PACKAGE_STARTQIL_METADATA_START{" + metadata + "}QIL_METADATA_END";
  if (!body.empty()) out += "QIL_BODY_START" + body + "QIL_BODY_END";
  if (!chunk.empty()) out += "QIL_PAYLOAD_START" + chunk + "QIL_PAYLOAD_END";
  return out + "QIL_PACKAGE_END";
}

bool sendAll(int fd, const std::string& bytes) {
  return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

class HostServerTest : public hosttest::InProcessHostTest {
 protected:
  void SetUp() override { startServer(); }

  // A connected agent that is listed by the host.
  std::shared_ptr<TestAgent> connectAgent(std::size_t expectedApps) {
    auto agent = TestAgent::make();
    EXPECT_TRUE(agent->connect(server->port()));
    testsupport::eventually([&] { return server->apps().size() >= expectedApps; }, 2s);
    EXPECT_EQ(server->apps().size(), expectedApps);
    return agent;
  }

  host::CallRequest request(const std::string& service, const std::string& action, double timeout = 10) {
    host::CallRequest r;
    r.service = service;
    r.action = action;
    r.timeout = timeout;
    return r;
  }
};

TEST_F(HostServerTest, PushesAreAnsweredWithAnEmptyBodyAndKeptPingsOnlyCounted) {
  auto agent = connectAgent(1);
  auto log = agent->push("qil.logger", "log", {{"text", "hello"}}, qilMakePayload("bytes!"));
  ASSERT_TRUE(log.ok) << (log.error ? log.error->description() : "");
  EXPECT_EQ(log.body, QILJson::object());
  auto ping = agent->push("qil.default", "p", QILJson::object());
  ASSERT_TRUE(ping.ok);
  EXPECT_EQ(ping.body, QILJson::object());

  store->flush();
  const auto events = store->events(1, 0, 100);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["service"], "qil.logger");
  EXPECT_EQ(events[0]["action"], "log");
  EXPECT_EQ(events[0]["userinfo"]["text"], "hello");
  EXPECT_EQ(events[0]["payload"]["size"], 6);
  // The record and its payload are on disk too.
  const std::string dir = store->appDirectory(1);
  EXPECT_EQ(testsupport::readFile(dir + "/" + events[0]["payload"]["file"].get<std::string>()), "bytes!");

  testsupport::eventually([&] { return server->app(1).value()["pings"] == 1; }, 1s);
  EXPECT_EQ(server->app(1).value()["pings"], 1);
  EXPECT_EQ(server->app(1).value()["pushes"], 1);
}

TEST_F(HostServerTest, CallsCarryBodyAndPayloadBothWaysWithHostTags) {
  auto agent = connectAgent(1);
  // A payload of several packages each way.
  QILBytes big(100000);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 31 % 251);
  auto r = request("qil.default", "echo");
  r.userinfo = {{"key", 1}};
  r.payload = qilMakePayload(big);
  const auto result = server->call(1, r)->wait();
  ASSERT_EQ(result.state, PendingCall::State::answered) << result.message;
  EXPECT_EQ(result.body, QILJson({{"key", 1}}));
  ASSERT_TRUE(result.payload);
  EXPECT_EQ(*result.payload, big);
  EXPECT_EQ(result.progress, 1.0f);

  // The first call of the host asks who the app is; every call of the host carries a tag no
  // agent makes.
  const auto calls = agent->calls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls.front().service, "qil.appinfo");
  for (const auto& call : calls) EXPECT_GE(call.tag, 1ull << 31);
}

TEST_F(HostServerTest, AppsAreNamedByTheirAppInfoOrElseByTheirPeer) {
  auto known = TestAgent::make();
  known->handle("qil.appinfo", "appinfo", [](const hosttest::AgentCall&, TestAgent::Finish finish) {
    finish({{"deviceName", "bench"}, {"bundleId", "com.example.known"}, {"appName", "Known"}, {"appVersion", "2.1"},
            {"buildVersion", "210"}},
           nullptr);
  });
  ASSERT_TRUE(known->connect(server->port()));
  // Numbers go by the first package, which the other agent could otherwise send first.
  ASSERT_TRUE(testsupport::eventually([&] { return server->apps().size() == 1; }, 5s));
  auto unknown = connectAgent(2);  // answers appinfo with an echo, which names nobody

  QILJson first;
  testsupport::eventually(
      [&] {
        first = server->app(1).value();
        return first["bundleId"] == "com.example.known";
      },
      2s);
  EXPECT_EQ(first["name"], "Known");
  EXPECT_EQ(first["deviceName"], "bench");
  EXPECT_EQ(first["appVersion"], "2.1");
  EXPECT_EQ(first["buildVersion"], "210");
  const QILJson second = server->app(2).value();
  EXPECT_EQ(second["bundleId"], "");
  EXPECT_EQ(second["appVersion"], "");
  EXPECT_EQ(second["name"], second["peer"]);
  EXPECT_EQ(second["link"], "plain-loopback");
  store->flush();
  EXPECT_EQ(QILJson::parse(testsupport::readFile(store->appDirectory(1) + "/app.json"))["bundleId"], "com.example.known");

  struct Case {
    std::string selector;
    int app;  // 0: no such app
  } cases[] = {{"1", 1}, {"2", 2}, {"com.example.known", 1}, {"Known", 1}, {"3", 0}, {"other", 0}, {"", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.selector);
    auto resolved = server->resolveApp(c.selector);
    if (c.app == 0) {
      ASSERT_TRUE(std::holds_alternative<std::string>(resolved));
      EXPECT_NE(std::get<std::string>(resolved).find("connected apps: 1 (com.example.known), 2"), std::string::npos);
    } else {
      ASSERT_TRUE(std::holds_alternative<int>(resolved));
      EXPECT_EQ(std::get<int>(resolved), c.app);
    }
  }
}

// An app that comes back pushes at once on connecting, before it answers who it is; its second
// connection answers, goes before answering, or is still unanswered when the host stops. Every
// push lands under the number the connection ends up with, once, and is answered only once kept.
TEST_F(HostServerTest, WhatAReturningAppPushesBeforeItIsIdentifiedLandsUnderItsFinalNumber) {
  enum class Then { answers, goes, hostStops };
  struct Case {
    const char* name;
    Then then;
    int landsUnder;  // the number the second connection's records have
  } cases[] = {{"answers", Then::answers, 1}, {"goes first", Then::goes, 2}, {"host stops", Then::hostStops, 2}};
  const QILJson who = {{"bundleId", "com.example.back"}, {"appName", "Back"}, {"deviceName", "bench"}};
  constexpr int kEarly = 6;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A host of its own for each case, numbering from 1.
    server->stop();
    store = hosttest::openStore(tmp.path(), std::string("run-") + std::to_string(&c - cases));
    ASSERT_TRUE(store);
    server = host::HostServer::make(options, store);
    ASSERT_FALSE(server->start());

    auto first = TestAgent::make();
    first->handle("qil.appinfo", "appinfo",
                  [&](const hosttest::AgentCall&, TestAgent::Finish finish) { finish(who, nullptr); });
    ASSERT_TRUE(first->connect(server->port()));
    ASSERT_TRUE(first->push("test.run", "mark", {{"run", 1}}).ok);
    ASSERT_TRUE(testsupport::eventually([&] { return server->app(1).value()["bundleId"] == "com.example.back"; }, 5s));
    first->disconnect();
    ASSERT_TRUE(testsupport::eventually([&] { return server->app(1).value()["connected"] == false; }, 5s));

    // The second run holds its answer to who it is until its pushes have reached the host.
    std::promise<TestAgent::Finish> asked;
    auto second = TestAgent::make();
    second->handle("qil.appinfo", "appinfo", [&](const hosttest::AgentCall&, TestAgent::Finish finish) {
      asked.set_value(std::move(finish));
    });
    ASSERT_TRUE(second->connect(server->port()));
    std::vector<std::future<hosttest::PushResult>> pushes;
    for (int i = 0; i < kEarly; ++i) {
      pushes.push_back(std::async(std::launch::async, [&second, i] {
        return second->push("test.run", "mark", {{"run", 2}, {"i", i}});
      }));
    }
    auto finish = asked.get_future().get();
    // Each push has been answered, or waits at the host beside its question.
    ASSERT_TRUE(testsupport::eventually(
        [&] {
          const bool answered = std::all_of(pushes.begin(), pushes.end(), [](auto& f) {
            return f.wait_for(0s) == std::future_status::ready;
          });
          return answered || server->sessionsInFlight(2) >= kEarly + 1;
        },
        5s));
    if (c.then == Then::answers) {
      finish(who, nullptr);
      for (auto& p : pushes) EXPECT_TRUE(p.get().ok);
      ASSERT_TRUE(testsupport::eventually([&] { return !server->app(2); }, 5s)) << "app 2 is not app 1 back";
      EXPECT_EQ(server->app(1).value()["pushes"], 1 + kEarly);
    } else if (c.then == Then::goes) {
      second->disconnect();
      for (auto& p : pushes) p.wait();
      ASSERT_TRUE(testsupport::eventually([&] { return server->app(2).value()["connected"] == false; }, 15s));
    } else {
      server->stop();
    }
    store->flush();

    std::vector<int> early;
    for (int app : {1, 2}) {
      for (const auto& record : store->events(app, 0, 100)) {
        if (record["userinfo"]["run"] != 2) continue;
        EXPECT_EQ(app, c.landsUnder) << record.dump();
        early.push_back(record["userinfo"]["i"].get<int>());
      }
    }
    std::sort(early.begin(), early.end());
    EXPECT_EQ(early, (std::vector<int>{0, 1, 2, 3, 4, 5})) << "each push kept once";
    EXPECT_EQ(store->events(1, 0, 100).front()["userinfo"]["run"], 1);
    second->disconnect();
  }
}

// What waits for the answer to who the app is stays bounded: pushes past the bound are kept and
// answered under the number the connection has, the question still open.
TEST_F(HostServerTest, PushesHeldBeforeTheAppIsIdentifiedAreBoundedInBytes) {
  std::promise<TestAgent::Finish> asked;
  auto agent = TestAgent::make();
  agent->handle("qil.appinfo", "appinfo",
                [&](const hosttest::AgentCall&, TestAgent::Finish finish) { asked.set_value(std::move(finish)); });
  ASSERT_TRUE(agent->connect(server->port()));
  auto finish = asked.get_future().get();
  // Answered before the question's time-out (10 s) would let it go on anyway.
  const auto pushed =
      agent->push("test.big", "blob", QILJson::object(), qilMakePayload(std::string(host::kMaxHeldBytes, 'x')), 9s);
  EXPECT_TRUE(pushed.ok) << (pushed.error ? pushed.error->description() : "");
  finish({{"bundleId", "com.example.big"}}, nullptr);
  store->flush();
  const auto events = store->events(1, 0, 10);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["payload"]["size"], host::kMaxHeldBytes);
}

TEST_F(HostServerTest, ACallEndsWhenTheAgentGoesAwayOrStaysSilent) {
  auto agent = connectAgent(1);
  agent->handle("test.silent", "wait", [](const hosttest::AgentCall&, TestAgent::Finish) {});

  // Silence: the call times out by its own time-out, and the connection stays.
  auto silent = server->call(1, request("test.silent", "wait", 0.3))->wait();
  EXPECT_EQ(silent.state, PendingCall::State::failed);
  EXPECT_EQ(silent.failure, PendingCall::Failure::timedOut);
  EXPECT_EQ(silent.message, "no answer from app 1 within 0.3 s");
  EXPECT_TRUE(server->app(1).value()["connected"]);

  // The agent goes away while a call waits: the call fails at once, not at its time-out.
  auto pending = server->call(1, request("test.silent", "wait", 30));
  ASSERT_TRUE(agent->waitForCalls(3, 5s));
  const auto start = std::chrono::steady_clock::now();
  agent->disconnect();
  const auto gone = pending->wait();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(gone.failure, PendingCall::Failure::disconnected);
  EXPECT_EQ(gone.message, "app 1 disconnected during the call");

  // Afterwards the app is listed as gone, its records stay, and calls fail at once.
  testsupport::eventually([&] { return server->app(1).value()["connected"] == false; }, 2s);
  EXPECT_FALSE(server->app(1).value()["connected"]);
  auto after = server->call(1, request("qil.default", "echo"))->snapshot();
  EXPECT_EQ(after.failure, PendingCall::Failure::notConnected);
  EXPECT_EQ(store->waitForEvents(1, 0, 1s), host::EventStore::WaitResult::closed);
}

TEST_F(HostServerTest, ACallPastItsTimeOutEndsItsSessionAndItsLateAnswerIsDropped) {
  // Shared with the agent's handler, which may still run for the last call after this test's
  // body has ended (the agent records a call before it hands it to the handler).
  struct Late {
    std::mutex mutex;
    TestAgent::Finish finish;
  };
  const auto held = std::make_shared<Late>();
  auto agent = connectAgent(1);
  agent->handle("test.late", "wait", [held](const hosttest::AgentCall&, TestAgent::Finish finish) {
    std::lock_guard lock(held->mutex);
    held->finish = std::move(finish);
  });
  ASSERT_TRUE(testsupport::eventually([&] { return server->sessionsInFlight(1) == 0; }, 5s));  // who-are-you answered

  auto r = request("test.late", "wait", 0.3);
  r.payload = qilMakePayload(QILBytes(100000, 7));
  const auto timedOut = server->call(1, r)->wait();
  EXPECT_EQ(timedOut.failure, PendingCall::Failure::timedOut);
  EXPECT_EQ(timedOut.message, "no answer from app 1 within 0.3 s");
  // The host's engine lets go of the call: it no longer waits for (or keeps) anything of it.
  EXPECT_TRUE(testsupport::eventually([&] { return server->sessionsInFlight(1) == 0; }, 5s));

  // The answer comes after all, with a payload of several packages: nobody takes it, it is not
  // kept as a push, and the next call gets its own answer.
  ASSERT_TRUE(agent->waitForCalls(2, 5s));
  ASSERT_TRUE(testsupport::eventually(
      [&] {
        std::lock_guard lock(held->mutex);
        return bool(held->finish);
      },
      5s));
  {
    std::lock_guard lock(held->mutex);
    ASSERT_TRUE(held->finish);
    held->finish({{"late", true}}, qilMakePayload(QILBytes(70000, 9)));
  }
  auto next = request("qil.default", "echo");
  next.userinfo = {{"next", 1}};
  const auto answered = server->call(1, next)->wait();
  ASSERT_EQ(answered.state, PendingCall::State::answered) << answered.message;
  EXPECT_EQ(answered.body, QILJson({{"next", 1}}));
  EXPECT_TRUE(store->events(1, 0, 100).empty());
  EXPECT_EQ(server->app(1).value()["pushes"], 0);
  EXPECT_TRUE(server->app(1).value()["connected"]);
  EXPECT_EQ(server->sessionsInFlight(1), 0u);

  // A call whose time-out passes while it is still being written is written to its end: the
  // agent gets all of it (rather than waiting for the rest), and the connection stays.
  auto big = request("test.late", "wait", 0.001);
  big.payload = qilMakePayload(QILBytes(8u << 20, 3));
  EXPECT_EQ(server->call(1, big)->wait().failure, PendingCall::Failure::timedOut);
  ASSERT_TRUE(agent->waitForCalls(4, 10s));
  const auto calls = agent->calls();
  ASSERT_TRUE(calls.back().payload);
  EXPECT_EQ(calls.back().payload->size(), 8u << 20);
  EXPECT_TRUE(testsupport::eventually([&] { return server->sessionsInFlight(1) == 0; }, 5s));
  EXPECT_TRUE(server->app(1).value()["connected"]);
}

// Whatever else reaches the agent port is closed unlisted, its bytes neither kept nor counted.
TEST_F(HostServerTest, AConnectionThatDoesNotBeginWithAPackageIsClosedAndNeverListed) {
  const std::string strangers[] = {
      "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain\r\n\r\n"
      "QIL_PACKAGE_STARTQIL_METADATA_START{\"tag\":\"1\",\"isbody\":\"1\",\"size\":\"0\"}QIL_METADATA_END"
      "QIL_BODY_START{\"api\":{\"service\":\"qil.logger\",\"action\":\"log\"},\"userinfo\":{}}QIL_BODY_END"
      "QIL_PACKAGE_END",
      "QIL_PACKAGE_BEGIN",
      std::string("\0", 1),
  };
  for (const std::string& bytes : strangers) {
    SCOPED_TRACE(bytes.substr(0, 17));
    const int fd = connectRaw(server->port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, bytes));
    // The host may have sent its first call meanwhile; then it closes the connection.
    char reply[4096];
    ssize_t n = 0;
    while ((n = ::recv(fd, reply, sizeof reply, 0)) > 0) {
    }
    EXPECT_EQ(n, 0) << "the host did not close the connection";
    ::close(fd);
  }
  EXPECT_EQ(server->apps().size(), 0u);

  // The first agent is app 1: the strangers took no number, and no record was made for them.
  auto agent = connectAgent(1);
  EXPECT_EQ(server->apps()[0]["id"], 1);
  EXPECT_TRUE(store->events(1, 0, 100).empty());
}

// Whether the host closes the connection within the time (what it sends meanwhile is read away).
bool closedWithin(int fd, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd ready{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) != 1) return false;
    char bytes[4096];
    const ssize_t n = ::recv(fd, bytes, sizeof bytes, MSG_DONTWAIT);
    if (n == 0) return true;
    if (n < 0 && errno != EAGAIN) return true;
  }
}

// A flood of connections that send nothing: only so many wait for their first package at a
// time, the longest waiting make room for new ones, and an agent still gets in.
TEST_F(HostServerTest, AtMostSoManyConnectionsWaitForTheirFirstPackageTheOldestMakingRoom) {
  constexpr std::size_t kExtra = 3;
  std::vector<int> fds;
  for (std::size_t i = 0; i < host::kMaxWaitingConnections + kExtra; ++i) {
    const int fd = connectRaw(server->port());
    ASSERT_GE(fd, 0) << "connection " << i;
    fds.push_back(fd);
  }
  for (std::size_t i = 0; i < kExtra; ++i) EXPECT_TRUE(closedWithin(fds[i], 5s)) << "connection " << i << " stayed";
  EXPECT_FALSE(closedWithin(fds[kExtra], 200ms)) << "a connection closed that had room";
  EXPECT_FALSE(closedWithin(fds.back(), 200ms)) << "the newest connection closed";

  auto agent = connectAgent(1);
  EXPECT_EQ(server->apps()[0]["id"], 1);
  EXPECT_TRUE(closedWithin(fds[kExtra], 5s)) << "the agent took no room";
  for (int fd : fds) ::close(fd);
}

// An answer that announces more payload than the protocol carries fails its call with a message
// that names the limit; the rest of it is dropped, and the connection stays.
TEST_F(HostServerTest, AnAnswerOverThePayloadLimitFailsItsCallAndIsDropped) {
  const int fd = connectRaw(server->port());
  ASSERT_GE(fd, 0);
  std::string buffer;
  const std::string identify = readPackageTag(fd, buffer);
  ASSERT_FALSE(identify.empty());
  ASSERT_TRUE(sendAll(fd, package("\"tag\":\"" + identify + "\",\"isbody\":\"1\",\"size\":\"0\"", "{}", "")));
  ASSERT_TRUE(testsupport::eventually([&] { return server->apps().size() == 1; }, 5s));

  auto pending = server->call(1, request("qil.sandbox", "readfile", 10));
  const std::string tag = readPackageTag(fd, buffer);
  ASSERT_FALSE(tag.empty());
  const std::string announced = std::to_string(QILProtocol::kMaxPayloadSize + 1);
  ASSERT_TRUE(sendAll(fd, package("\"tag\":\"" + tag + "\",\"isbody\":\"1\",\"size\":\"" + announced +
                                      "\",\"range\":\"0-4\"",
                                  "{}", "abcd")));
  const auto result = pending->wait();
  EXPECT_EQ(result.state, PendingCall::State::failed);
  EXPECT_EQ(result.failure, PendingCall::Failure::tooLarge);
  EXPECT_EQ(result.message, "the answer's payload of 1073741825 bytes is over the protocol's limit of 1073741824 "
                            "bytes (1 GiB) per message");

  // The next chunk of that answer is nobody's, and not a call of the app either.
  ASSERT_TRUE(sendAll(fd, package("\"tag\":\"" + tag + "\",\"isbody\":\"0\",\"range\":\"4-4\"", "", "efgh")));
  auto ping = request("qil.default", "echo");
  auto next = server->call(1, ping);
  const std::string nextTag = readPackageTag(fd, buffer);
  ASSERT_TRUE(sendAll(fd, package("\"tag\":\"" + nextTag + "\",\"isbody\":\"1\",\"size\":\"0\"", "{\"ok\":1}", "")));
  const auto answered = next->wait();
  EXPECT_EQ(answered.state, PendingCall::State::answered) << answered.message;
  EXPECT_EQ(answered.body, QILJson({{"ok", 1}}));
  EXPECT_TRUE(store->events(1, 0, 100).empty());
  EXPECT_EQ(server->sessionsInFlight(1), 0u);
  EXPECT_TRUE(server->app(1).value()["connected"]);
  ::close(fd);
}

// A disk that does not take the bytes (here: a pipe nobody reads where the first payload goes)
// holds up no reader of what was stored before; the pushes meanwhile wait for their answers,
// which come once they are kept.
TEST_F(HostServerTest, ReadersAreServedWhileTheDiskStallsAndPushesAnsweredOnceKept) {
  auto agent = connectAgent(1);
  ASSERT_TRUE(agent->push("qil.logger", "log", {{"text", "before"}}).ok);
  ASSERT_TRUE(testsupport::eventually([&] { return store->lastSeq(1) == 1; }, 5s));
  const std::string stalled = store->appDirectory(1) + "/payloads/2.bin";
  ASSERT_EQ(::mkfifo(stalled.c_str(), 0600), 0);
  // Whatever happens below, the pipe is read in the end, so that the writer can go on.
  struct Drain {
    std::string path;
    bool done = false;
    void run() {
      if (std::exchange(done, true)) return;
      const int fd = ::open(path.c_str(), O_RDWR);  // never waits, and lets the writer's open through
      std::string got;
      pollfd ready{fd, POLLIN, 0};
      while (got.size() < 7 && ::poll(&ready, 1, 10000) == 1) {
        char buffer[16];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        got.append(buffer, static_cast<std::size_t>(n));
      }
      ::close(fd);
    }
    ~Drain() { run(); }
  } drain{stalled};

  std::atomic<int> answered{0};
  auto pushes = std::async(std::launch::async, [&] {
    std::vector<std::string> failures;
    auto pushed = agent->push("qil.logger", "log", {{"text", "stalls"}}, qilMakePayload("held up"), 30s);
    if (!pushed.ok || pushed.body != QILJson::object()) failures.push_back("the stalled push");
    ++answered;
    for (int i = 0; i < 20; ++i) {
      pushed = agent->push("qil.logger", "console", {{"list", {"line " + std::to_string(i) + "\n"}}});
      if (!pushed.ok) failures.push_back("push " + std::to_string(i));
      ++answered;
    }
    return failures;
  });
  ASSERT_TRUE(testsupport::eventually([&] { return server->app(1).value()["pushes"] == 2; }, 5s));
  auto read = std::async(std::launch::async, [&] { return store->events(1, 0, 100).size(); });
  ASSERT_EQ(read.wait_for(10s), std::future_status::ready) << "a reader waited for the stalled write";
  EXPECT_EQ(read.get(), 1u);
  EXPECT_EQ(store->lastSeq(1), 1u);
  EXPECT_EQ(answered, 0) << "a push was answered before it was kept";

  // The disk comes back: every push is answered, and everything is there, in order.
  drain.run();
  ASSERT_EQ(pushes.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(pushes.get(), std::vector<std::string>());
  ASSERT_TRUE(testsupport::eventually([&] { return store->lastSeq(1) == 22; }, 10s));
  const auto events = store->events(1, 0, 100);
  ASSERT_EQ(events.size(), 22u);
  for (std::size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i]["seq"], i + 1);
  EXPECT_EQ(events[1]["payload"]["size"], 7);
  EXPECT_EQ(events[21]["userinfo"]["list"][0], "line 19\n");
}

// A peer of its own (a raw socket) that has answered the host's first call and is listed.
struct RawApp {
  int fd = -1;
  std::string buffer;
  explicit RawApp(std::uint16_t port) : fd(connectRaw(port)) {
    const std::string identify = fd >= 0 ? readPackageTag(fd, buffer) : "";
    if (identify.empty() || !sendAll(fd, package("\"tag\":\"" + identify + "\",\"isbody\":\"1\",\"size\":\"0\"", "{}", ""))) {
      ::close(fd);
      fd = -1;
    }
  }
  ~RawApp() {
    if (fd >= 0) ::close(fd);
  }
};

// Text that is not UTF-8 (bytes of another encoding, stray continuation bytes, a character cut
// short) may reach the host from any agent: the push is answered and kept, each bad byte
// replaced by U+FFFD as the agent's own decoder would, and found by its text.
class HostServerApiTest : public hosttest::InProcessHostTest {
 protected:
  void SetUp() override { startHost(); }
};

TEST_F(HostServerApiTest, PushesWithTextThatIsNotUtf8AreAnsweredAndKeptWithTheBadBytesReplaced) {
  RawApp app(server->port());
  ASSERT_GE(app.fd, 0);
  ASSERT_TRUE(testsupport::eventually([&] { return server->apps().size() == 1; }, 5s));
  struct Case {
    const char* name;
    std::string action;
    std::string userinfo;  // as sent, bytes and all
    std::string key;       // where the text is kept
    std::string kept;      // what is kept there
  } cases[] = {
      {"Latin-1 console text", "console", "{\"list\":[\"caf\xE9 latin1-needle\\n\"]}", "list",
       "caf\xEF\xBF\xBD latin1-needle\n"},
      {"stray and cut bytes", "console", "{\"list\":[\"\x80\xFF ok\", \"cut \xE2\x82\"]}", "list",
       "\xEF\xBF\xBD\xEF\xBF\xBD ok"},
      {"a log entry", "log", "{\"text\":\"bad \xC3( entry\"}", "text", "bad \xEF\xBF\xBD( entry"},
  };
  int tag = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body = "{\"api\":{\"service\":\"qil.logger\",\"action\":\"" + c.action + "\"},\"userinfo\":" +
                             c.userinfo + "}";
    ASSERT_TRUE(sendAll(app.fd, package("\"tag\":\"" + std::to_string(++tag) + "\",\"isbody\":\"1\",\"size\":\"0\"", body, "")));
    EXPECT_EQ(readPackageTag(app.fd, app.buffer), std::to_string(tag)) << "the push was not answered";
  }
  ASSERT_TRUE(testsupport::eventually([&] { return store->lastSeq(1) == std::size(cases); }, 5s));
  auto res = client().Get("/api/v1/apps/1/events");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  const QILJson events = QILJson::parse(res->body)["events"];
  ASSERT_EQ(events.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    const QILJson& value = events[i]["userinfo"][cases[i].key];
    EXPECT_EQ(value.is_array() ? value[0] : value, cases[i].kept);
  }
  EXPECT_EQ(events[1]["userinfo"]["list"][1], "cut \xEF\xBF\xBD");
  auto found = client().Get("/api/v1/apps/1/events?q=latin1-needle");
  ASSERT_TRUE(found);
  EXPECT_EQ(QILJson::parse(found->body)["events"].size(), 1u);
}

// A message that stops arriving midway is held no longer than the package time-out, however
// busy the link stays with pings meanwhile: it is dropped, unkept, and the connection ends, as a
// timed-out read ends an agent's. Other connections' messages, large ones too, go on.
class HostServerShortTimeoutTest : public hosttest::InProcessHostTest {
 protected:
  static constexpr double kTimeout = 0.5;
  void SetUp() override {
    options.packageTimeoutForTesting = kTimeout;
    startServer();
  }
};

TEST_F(HostServerShortTimeoutTest, AMessageThatStallsIsDroppedAtThePackageTimeOutAndItsConnectionEnds) {
  struct Case {
    const char* name;
    bool answer;  // the message that stalls answers a call of the host, rather than being a push
  };
  int appId = 0;
  for (const Case& c : {Case{"a push", false}, Case{"an answer", true}}) {
    SCOPED_TRACE(c.name);
    RawApp app(server->port());
    ASSERT_GE(app.fd, 0);
    ++appId;
    ASSERT_TRUE(testsupport::eventually([&] { return server->apps().size() == static_cast<std::size_t>(appId); }, 5s));
    std::shared_ptr<PendingCall> call;
    std::string tag = "7";
    if (c.answer) {
      host::CallRequest r;
      r.service = "qil.sandbox";
      r.action = "readfile";
      r.timeout = 30;
      call = server->call(appId, r);
      tag = readPackageTag(app.fd, app.buffer);
      ASSERT_FALSE(tag.empty());
    }
    const auto begun = std::chrono::steady_clock::now();
    const std::string body = R"({"api":{"service":"qil.logger","action":"log"},"userinfo":{"text":"stalls"}})";
    const std::string chunk(32768, 's');
    std::string part =
        package(R"("tag":")" + tag + R"(","isbody":"1","size":"1073741824","range":"0-32768")", body, chunk);
    for (int i = 1; i < 4; ++i) {
      part += package(R"("tag":")" + tag + R"(","isbody":"0","range":")" + std::to_string(i * 32768) + R"(-32768")", "",
                      chunk);
    }
    ASSERT_TRUE(sendAll(app.fd, part));
    std::atomic<bool> stop{false};
    std::thread pinger([&] {
      const std::string ping = R"({"api":{"service":"qil.default","action":"p"},"userinfo":{}})";
      for (int n = 100; !stop && n < 200; ++n) {
        if (!sendAll(app.fd, package(R"("tag":")" + std::to_string(n) + R"(","isbody":"1","size":"0")", ping, ""))) return;
        std::this_thread::sleep_for(100ms);
      }
    });
    const bool closed = closedWithin(app.fd, 10s);
    const auto after = std::chrono::steady_clock::now() - begun;
    stop = true;
    pinger.join();
    ASSERT_TRUE(closed) << "the host kept a message that stopped arriving";
    EXPECT_GE(after, std::chrono::duration<double>(kTimeout));
    EXPECT_TRUE(testsupport::eventually([&] { return server->app(appId).value()["connected"] == false; }, 5s));
    EXPECT_GE(server->app(appId).value()["pings"], 1) << "the pings were not answered meanwhile";
    EXPECT_EQ(server->app(appId).value()["pushes"], 0);
    EXPECT_TRUE(store->events(appId, 0, 10).empty());
    if (call) {
      const auto result = call->wait();
      EXPECT_EQ(result.failure, PendingCall::Failure::timedOut);
      EXPECT_EQ(result.message, "app " + std::to_string(appId) + " stopped sending its answer midway");
    }
  }

  // A large message that keeps coming is taken whole, on a connection of its own.
  auto agent = TestAgent::make();
  ASSERT_TRUE(agent->connect(server->port()));
  ASSERT_TRUE(testsupport::eventually([&] { return server->apps().size() == 3; }, 5s));
  const auto pushed = agent->push("qil.logger", "log", {{"text", "whole"}}, qilMakePayload(QILBytes(4u << 20, 7)));
  ASSERT_TRUE(pushed.ok) << (pushed.error ? pushed.error->description() : "");
  ASSERT_TRUE(testsupport::eventually([&] { return store->lastSeq(3) == 1; }, 5s));
  EXPECT_EQ(store->events(3, 0, 10)[0]["payload"]["size"], 4u << 20);
}

TEST_F(HostServerTest, StoppingClosesEveryAgentConnection) {
  auto first = connectAgent(1);
  auto second = connectAgent(2);
  server->stop();
  EXPECT_TRUE(first->waitForDisconnect(5s));
  EXPECT_TRUE(second->waitForDisconnect(5s));
  // Nothing listens any more.
  auto late = TestAgent::make();
  EXPECT_FALSE(late->connect(server->port(), 2s));
}

}  // namespace
