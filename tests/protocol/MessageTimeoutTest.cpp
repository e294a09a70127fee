// An engine whose session reads do not time out (as the host runs its engines) against a raw
// peer over loopback: a message that has begun to arrive must go on arriving, package after
// package, within the package time-out; a quiet peer is no fault.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "protocol/QILProtocol.h"
#include "protocol/QILProtocolConstants.h"
#include "support/EngineLink.h"
#include "support/Eventually.h"

using namespace std::chrono_literals;

namespace {

constexpr double kTimeout = 0.3;  // the engine's package time-out here, in seconds

// Answers every call with an empty body and keeps which actions it saw.
class Answerer : public QILProtocolDelegate {
 public:
  explicit Answerer(std::shared_ptr<QILProtocol> engine) : engine_(std::move(engine)) {}
  void protocolDidReceiveRequest(const std::shared_ptr<QILSession>& session) override {
    {
      std::lock_guard lock(mutex_);
      actions_.push_back(session->response->body["api"].value("action", ""));
    }
    engine_->responseSession(session, QILJson::object(), nullptr, nullptr, nullptr, nullptr);
  }
  std::vector<std::string> actions() const {
    std::lock_guard lock(mutex_);
    return actions_;
  }

 private:
  std::shared_ptr<QILProtocol> engine_;
  mutable std::mutex mutex_;
  std::vector<std::string> actions_;
};

// The packages of a message of `size` payload bytes of which the first `chunks` chunks are
// written (all of them when `chunks` covers the size).
std::vector<std::string> messagePackages(std::uint64_t tag, const std::string& action, std::size_t size,
                                         std::size_t chunks) {
  const std::string body = R"({"api":{"service":"test","action":")" + action + R"("},"userinfo":{}})";
  std::vector<std::string> out;
  const std::size_t chunk = 32768;
  for (std::size_t i = 0; i < chunks && i * chunk < std::max<std::size_t>(size, 1); ++i) {
    std::string meta = R"("tag":")" + std::to_string(tag) + R"(","isbody":")" + (i == 0 ? "1" : "0") + '"';
    if (i == 0) meta += R"(,"size":")" + std::to_string(size) + '"';
    const std::size_t length = std::min(chunk, size - std::min(size, i * chunk));
    if (length > 0) meta += R"(,"range":")" + std::to_string(i * chunk) + "-" + std::to_string(length) + '"';
    std::string package = "QIL_PACKAGE_STARTQIL_METADATA_START{" + meta + "}QIL_METADATA_END";
    if (i == 0) package += "QIL_BODY_START" + body + "QIL_BODY_END";
    if (length > 0) package += "QIL_PAYLOAD_START" + std::string(length, 'p') + "QIL_PAYLOAD_END";
    out.push_back(package + "QIL_PACKAGE_END");
  }
  return out;
}

std::string ping(std::uint64_t tag) { return messagePackages(tag, "p", 0, 1).front(); }

// A host-like engine (session reads without time-out, the package time-out kTimeout) that
// has accepted a connection of a raw peer, the test.
struct RawPeer {
  RawPeer() {
    engine->setSessionReadsTimeOut(false);
    engine->setPackageTimeoutForTesting(kTimeout);
    engine->setDelegate(answerer);
    // The main queue outlives whatever the sockets still deliver after the test.
    const std::uint16_t port = link->listen(platform::Queue::main());
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected = port != 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    const timeval wait{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    connected = connected && link->waitForConnection(5s);
  }
  ~RawPeer() {
    link->close();
    ::close(fd);
    engine->setSocket(nullptr);
    engine->queue().sync([] {});
  }

  bool send(const std::string& bytes) {
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // The tag of the next package the engine writes.
  std::string readTag() {
    char bytes[4096];
    std::size_t end;
    while ((end = received.find("QIL_PACKAGE_END")) == std::string::npos) {
      const ssize_t n = ::recv(fd, bytes, sizeof bytes, 0);
      if (n <= 0) return "";
      received.append(bytes, static_cast<std::size_t>(n));
    }
    const std::string package = received.substr(0, end);
    received.erase(0, end + 15);
    const auto at = package.find(R"("tag":")");
    return at == std::string::npos ? "" : package.substr(at + 7, package.find('"', at + 7) - at - 7);
  }
  // Whether the engine's side has closed the connection (everything it wrote is read away). A
  // close with bytes of the peer still unread there reaches the peer as a reset.
  bool closedByEngine() {
    char bytes[4096];
    ssize_t n;
    while ((n = ::recv(fd, bytes, sizeof bytes, 0)) > 0) {
    }
    return n == 0 || errno == ECONNRESET;
  }
  std::size_t sessions() {
    std::size_t count = 0;
    engine->queue().sync([&] { count = engine->sessionCount(); });
    return count;
  }

  std::shared_ptr<QILProtocol> engine = QILProtocol::protocol();
  std::shared_ptr<Answerer> answerer = std::make_shared<Answerer>(engine);
  std::shared_ptr<testsupport::EngineLink> link = testsupport::EngineLink::make(engine);
  int fd = -1;
  bool connected = false;
  std::string received;
};

// The peer begins a message (a call of its own, or the answer to one of the engine's) and then
// sends only pings, each within the time-out: the message is dropped once no package of it has
// come for the time-out, its session is let go, and the connection ends.
TEST(MessageTimeout, AMessageThatStopsArrivingIsDroppedAndEndsTheConnection) {
  struct Case {
    const char* name;
    bool answer;  // the stalled message answers a call of the engine
  };
  for (const Case& c : {Case{"a call of the peer", false}, Case{"an answer", true}}) {
    SCOPED_TRACE(c.name);
    RawPeer peer;
    ASSERT_TRUE(peer.connected);
    std::promise<QILOptionalError> failed;
    std::uint64_t tag = 7;
    if (c.answer) {
      peer.engine->requestWithBody({{"api", {{"service", "test"}, {"action", "read"}}}}, nullptr, nullptr, nullptr, nullptr,
                              [&](std::shared_ptr<QILSession> s) { failed.set_value(s->error); });
      tag = std::stoull(peer.readTag());
    }
    const auto begun = std::chrono::steady_clock::now();
    const auto part = messagePackages(tag, "big", static_cast<std::size_t>(QILProtocol::kMaxPayloadSize), 4);
    for (const auto& package : part) ASSERT_TRUE(peer.send(package));
    // Pings keep the link busy, but none of them is part of the message.
    std::atomic<bool> stop{false};
    std::thread pinger([&] {
      for (std::uint64_t n = 100; !stop && n < 130; ++n) {
        if (!peer.send(ping(n))) return;
        std::this_thread::sleep_for(50ms);
      }
    });
    const bool ended = peer.link->waitForDisconnect(5s);
    const auto after = std::chrono::steady_clock::now() - begun;
    stop = true;
    pinger.join();
    ASSERT_TRUE(ended) << "the connection stayed with a message that stopped arriving";
    EXPECT_GE(after, std::chrono::duration<double>(kTimeout));
    EXPECT_TRUE(peer.closedByEngine());
    EXPECT_EQ(peer.sessions(), 0u) << "the stalled message is still held";
    const auto actions = peer.answerer->actions();
    EXPECT_FALSE(actions.empty()) << "the pings were not taken meanwhile";
    EXPECT_EQ(std::count(actions.begin(), actions.end(), "big"), 0);
    if (c.answer) {
      auto outcome = failed.get_future();
      ASSERT_EQ(outcome.wait_for(1s), std::future_status::ready);
      const QILOptionalError error = outcome.get();
      ASSERT_TRUE(error);
      EXPECT_EQ(error->code, kQILErrorCodeTimeOut);
      EXPECT_EQ(error->failureReason, "time out");
    }
  }
}

// The time-out is per package: a message whose packages keep coming completes however long it
// takes as a whole, and a peer that then stays quiet keeps its connection.
TEST(MessageTimeout, AMessageWhosePackagesKeepComingCompletesAndQuietIsNoFault) {
  RawPeer peer;
  ASSERT_TRUE(peer.connected);
  const auto packages = messagePackages(9, "slow", 6 * 32768, 6);
  ASSERT_EQ(packages.size(), 6u);
  for (const auto& package : packages) {
    ASSERT_TRUE(peer.send(package));
    std::this_thread::sleep_for(std::chrono::duration<double>(kTimeout * 0.6));
  }
  ASSERT_TRUE(testsupport::eventually([&] { return peer.answerer->actions().size() == 1; }, 2s));
  EXPECT_EQ(peer.answerer->actions().front(), "slow");
  EXPECT_EQ(peer.readTag(), "9");  // answered

  EXPECT_FALSE(peer.link->waitForDisconnect(std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::duration<double>(kTimeout * 3))));
  ASSERT_TRUE(peer.send(ping(10)));
  EXPECT_EQ(peer.readTag(), "10");
  // The answer's session ends once the engine has seen its write complete.
  EXPECT_TRUE(testsupport::eventually([&] { return peer.sessions() == 0; }, 2s));
}

}  // namespace
