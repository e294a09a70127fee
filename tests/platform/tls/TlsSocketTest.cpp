// TLS between two sockets on loopback: the pinned client, the listener's modes, and what each
// side does with a peer that is not what it expects.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <netinet/in.h>
#include <arpa/inet.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "platform/dispatch/Queue.h"
#include "platform/network/AsyncSocket.h"
#include "platform/tls/TlsSecurity.h"

using namespace std::chrono_literals;
using platform::AsyncSocket;
using platform::AsyncSocketDelegate;
using platform::SocketSecurityMode;

namespace {

// Echoes every line it reads (on an accepted socket) or records it (on a client); keeps the
// disconnection's error.
class Peer : public AsyncSocketDelegate {
 public:
  explicit Peer(bool echo, std::string greeting = "") : echo_(echo), greeting_(std::move(greeting)) {}

  void socketDidAcceptNewSocket(AsyncSocket&, std::shared_ptr<AsyncSocket> socket) override {
    std::lock_guard lock(mutex_);
    accepted_.push_back(socket);
    // Like the host, which speaks first.
    if (!greeting_.empty()) socket->writeData(QILBytes(greeting_.begin(), greeting_.end()), -1, 0);
    socket->readDataToData({'\n'}, -1, 0);
  }
  void socketDidConnect(AsyncSocket& socket, const std::string&, std::uint16_t) override {
    std::lock_guard lock(mutex_);
    connected_ = true;
    secure_ = socket.isSecure();
    cv_.notify_all();
  }
  void socketDidReadData(AsyncSocket& socket, QILBytes data, long) override {
    if (echo_) {
      socket.writeData(data, -1, 0);
      socket.readDataToData({'\n'}, -1, 0);
    }
    std::lock_guard lock(mutex_);
    reads_.push_back(std::string(data.begin(), data.end()));
    cv_.notify_all();
  }
  void socketDidDisconnect(AsyncSocket&, const QILOptionalError& error) override {
    std::lock_guard lock(mutex_);
    disconnected_ = true;
    error_ = error;
    cv_.notify_all();
  }

  bool waitConnected() { return wait([&] { return connected_ || disconnected_; }) && connected_; }
  bool waitDisconnected() { return wait([&] { return disconnected_; }); }
  bool waitReads(std::size_t n) { return wait([&] { return reads_.size() >= n || disconnected_; }) && reads_.size() >= n; }
  std::string errorText() {
    std::lock_guard lock(mutex_);
    return error_ ? error_->failureReason : "";
  }
  QILOptionalError error() {
    std::lock_guard lock(mutex_);
    return error_;
  }
  std::vector<std::string> reads() {
    std::lock_guard lock(mutex_);
    return reads_;
  }
  bool secure() {
    std::lock_guard lock(mutex_);
    return secure_;
  }
  std::vector<std::shared_ptr<AsyncSocket>> accepted() {
    std::lock_guard lock(mutex_);
    return accepted_;
  }

 private:
  template <class Condition>
  bool wait(Condition condition) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, 20s, condition);
  }
  bool echo_;
  std::string greeting_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool connected_ = false;
  bool secure_ = false;
  bool disconnected_ = false;
  QILOptionalError error_;
  std::vector<std::string> reads_;
  std::vector<std::shared_ptr<AsyncSocket>> accepted_;
};

std::shared_ptr<platform::TlsIdentity> identity() {
  QILOptionalError error;
  auto made = platform::TlsIdentity::generate(error);
  EXPECT_TRUE(made) << (error ? error->failureReason : "");
  return made;
}

std::shared_ptr<platform::SocketSecurity> pinnedTo(const std::string& fingerprint) {
  QILOptionalError error;
  auto security = platform::makePinnedClientSecurity(fingerprint, error);
  EXPECT_TRUE(security) << (error ? error->failureReason : "");
  return security;
}

// A listener on loopback with the given security, echoing lines.
struct Server {
  Server(std::shared_ptr<platform::SocketSecurity> security, SocketSecurityMode mode, std::string greeting = "")
      : peer(std::make_shared<Peer>(true, std::move(greeting))) {
    listener = AsyncSocket::make(peer, platform::Queue::serial(".test.tls.server"));
    listener->setSecurity(std::move(security), mode);
    EXPECT_FALSE(listener->acceptOn("127.0.0.1", 0));
  }
  std::uint16_t port() const { return listener->localPort(); }
  // The first accepted socket's end.
  std::string acceptedError() {
    return testWait() ? peer->errorText() : "";
  }
  bool testWait() { return peer->waitDisconnected(); }
  std::shared_ptr<Peer> peer;
  std::shared_ptr<AsyncSocket> listener;
};

struct Client {
  explicit Client(std::uint16_t port, std::shared_ptr<platform::SocketSecurity> security = nullptr) {
    socket = AsyncSocket::make(peer, platform::Queue::serial(".test.tls.client"));
    if (security) socket->setSecurity(std::move(security));
    EXPECT_FALSE(socket->connectToHost("127.0.0.1", port, 10));
  }
  std::shared_ptr<Peer> peer = std::make_shared<Peer>(false);
  std::shared_ptr<AsyncSocket> socket;
};

std::string lineOf(std::size_t size, char fill) { return std::string(size - 1, fill) + "\n"; }

// Lines of many sizes, written back to back, come back whole and in order: the batches of
// encrypted writes and the records split over receives lose and reorder nothing.
void expectEcho(Client& client) {
  const std::vector<std::string> lines = {"a\n", lineOf(16 * 1024 + 1, 'b'), lineOf(3 << 20, 'c'), "d\n",
                                          lineOf(70000, 'e')};
  for (const std::string& line : lines) {
    client.socket->writeData(QILBytes(line.begin(), line.end()), -1, 0);
    client.socket->readDataToData({'\n'}, -1, 0);
  }
  ASSERT_TRUE(client.peer->waitReads(lines.size())) << client.peer->errorText();
  const std::vector<std::string> reads = client.peer->reads();
  ASSERT_EQ(reads.size(), lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(reads[i].size(), lines[i].size()) << i;
    EXPECT_TRUE(reads[i] == lines[i]) << i;
  }
}

TEST(TlsSocket, PinnedClientTalksToItsHostInEveryModeThatAcceptsTls) {
  auto host = identity();
  for (const SocketSecurityMode mode : {SocketSecurityMode::Required, SocketSecurityMode::Optional}) {
    QILOptionalError error;
    Server server(host->serverSecurity(error), mode);
    Client client(server.port(), pinnedTo(host->fingerprint()));
    ASSERT_TRUE(client.peer->waitConnected()) << client.peer->errorText();
    EXPECT_TRUE(client.peer->secure());
    expectEcho(client);
  }
}

TEST(TlsSocket, PlainClientIsServedByOptionalAndPlainListeners) {
  auto host = identity();
  QILOptionalError error;
  for (auto [security, mode] : {std::pair{host->serverSecurity(error), SocketSecurityMode::Optional},
                                std::pair{std::shared_ptr<platform::SocketSecurity>(), SocketSecurityMode::Plain}}) {
    Server server(security, mode);
    Client client(server.port());
    ASSERT_TRUE(client.peer->waitConnected());
    EXPECT_FALSE(client.peer->secure());
    expectEcho(client);
  }
}

// The host speaks first: a plain client waits for it, a TLS client sends its hello at once.
TEST(TlsSocket, ListenerThatSpeaksFirstReachesBothKindsOfClient) {
  auto host = identity();
  QILOptionalError error;
  for (const bool tls : {false, true}) {
    Server server(host->serverSecurity(error), SocketSecurityMode::Optional, "who are you?\n");
    Client client(server.port(), tls ? pinnedTo(host->fingerprint()) : nullptr);
    ASSERT_TRUE(client.peer->waitConnected());
    client.socket->readDataToData({'\n'}, -1, 0);
    ASSERT_TRUE(client.peer->waitReads(1)) << tls << client.peer->errorText();
    EXPECT_EQ(client.peer->reads(), std::vector<std::string>{"who are you?\n"});
    EXPECT_EQ(client.peer->secure(), tls);
  }
  // A listener that requires TLS refuses the quiet plain client and sends it nothing.
  Server server(host->serverSecurity(error), SocketSecurityMode::Required, "who are you?\n");
  Client client(server.port());
  client.socket->readDataToData({'\n'}, -1, 0);
  EXPECT_NE(server.acceptedError().find("accepts only TLS"), std::string::npos);
  EXPECT_TRUE(client.peer->waitDisconnected());
  EXPECT_TRUE(client.peer->reads().empty());
}

TEST(TlsSocket, HostWithAnotherKeyIsRefusedNamingBothKeys) {
  auto expected = identity();
  auto rogue = identity();  // same certificate name, another key
  QILOptionalError error;
  Server server(rogue->serverSecurity(error), SocketSecurityMode::Required);
  Client client(server.port(), pinnedTo(expected->fingerprint()));
  EXPECT_FALSE(client.peer->waitConnected());
  ASSERT_TRUE(client.peer->error());
  EXPECT_EQ(client.peer->error()->domain, platform::kTlsErrorDomain);
  EXPECT_EQ(client.peer->error()->code, platform::kTlsWrongHostKeyError);
  EXPECT_NE(client.peer->errorText().find(rogue->fingerprint()), std::string::npos) << client.peer->errorText();
  EXPECT_NE(client.peer->errorText().find(expected->fingerprint()), std::string::npos);
  // The host never got a byte of the protocol.
  server.testWait();
  EXPECT_TRUE(server.peer->reads().empty());
}

TEST(TlsSocket, ListenerRefusesTheKindOfPeerItDoesNotSpeak) {
  auto host = identity();
  QILOptionalError error;
  {
    Server server(host->serverSecurity(error), SocketSecurityMode::Required);
    Client client(server.port());
    client.socket->writeData(QILBytes{'Q', 'I', 'L', '\n'}, -1, 0);
    EXPECT_NE(server.acceptedError().find("accepts only TLS"), std::string::npos);
    EXPECT_TRUE(client.peer->waitDisconnected());
    EXPECT_TRUE(server.peer->reads().empty());
  }
  {
    Server server(nullptr, SocketSecurityMode::Plain);
    Client client(server.port(), pinnedTo(host->fingerprint()));
    EXPECT_NE(server.acceptedError().find("speaks only the plain protocol"), std::string::npos);
    EXPECT_FALSE(client.peer->waitConnected());
    EXPECT_FALSE(client.peer->errorText().empty());
  }
}

// A blocking OpenSSL client that completes the handshake and then sends bytes that are no
// record at all.
TEST(TlsSocket, GarbageAfterTheHandshakeEndsOnlyThatConnection) {
  auto host = identity();
  QILOptionalError error;
  Server server(host->serverSecurity(error), SocketSecurityMode::Required);

  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(server.port());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  ASSERT_EQ(SSL_connect(ssl), 1);
  ASSERT_EQ(SSL_write(ssl, "ok\n", 3), 3);
  const char garbage[] = "\x17\x03\x03\x00\x20 these are not the bytes of a record";
  ASSERT_GT(::write(fd, garbage, sizeof garbage), 0);

  EXPECT_NE(server.acceptedError().find("TLS record rejected"), std::string::npos) << server.peer->errorText();
  EXPECT_EQ(server.peer->reads(), std::vector<std::string>{"ok\n"});
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  ::close(fd);

  // The listener still serves the next client.
  Client next(server.port(), pinnedTo(host->fingerprint()));
  EXPECT_TRUE(next.peer->waitConnected()) << next.peer->errorText();
}

TEST(TlsFingerprint, ReadsWhatAPersonWrites) {
  const std::string canonical =
      "3F:A0:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:01:23:45:67:89:AB:CD:EF:10:32:54:76:98:BA";
  struct Case {
    std::string text;
    bool valid;
  };
  const std::vector<Case> cases = {
      {canonical, true},
      {"3fa0001122334455667788 99aabbccddeeff0123456789abcdef1032547698ba", true},
      {"3f-a0-00-11-22-33-44-55-66-77-88-99-aa-bb-cc-dd-ee-ff-01-23-45-67-89-ab-cd-ef-10-32-54-76-98-ba", true},
      {canonical.substr(3), false},          // 62 digits
      {canonical + ":00", false},            // 66 digits
      {"SHA256:" + canonical, false},        // not a hex digit
      {"", false},
  };
  for (const Case& c : cases) {
    const auto parsed = platform::parseFingerprint(c.text);
    EXPECT_EQ(parsed.has_value(), c.valid) << c.text;
    if (c.valid) {
      EXPECT_EQ(*parsed, canonical) << c.text;
    }
  }
  EXPECT_EQ(platform::fingerprintHint(canonical), "3fa00011");
}

TEST(TlsIdentity, IsMadeOnceOwnerOnlyAndNeverReplacedWhenUnreadable) {
  const auto dir = std::filesystem::temp_directory_path() / ("tls-identity-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "host-key.pem").string();
  QILOptionalError error;
  auto first = platform::TlsIdentity::loadOrCreate(path, error);
  ASSERT_TRUE(first) << error->failureReason;
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  auto again = platform::TlsIdentity::loadOrCreate(path, error);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->fingerprint(), first->fingerprint());
  EXPECT_TRUE(platform::parseFingerprint(first->fingerprint()));

  std::ofstream(path, std::ios::trunc) << "not a key";
  error.reset();
  EXPECT_FALSE(platform::TlsIdentity::loadOrCreate(path, error));
  ASSERT_TRUE(error);
  EXPECT_NE(error->failureReason.find(path), std::string::npos);
  std::ifstream kept(path);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "not a key");
  std::filesystem::remove_all(dir);
}

}  // namespace
