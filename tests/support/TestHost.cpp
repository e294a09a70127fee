#include "support/TestHost.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <atomic>
#include <future>
#include <random>

#include "platform/tls/TlsSecurity.h"
#include "protocol/QILSession.h"
#include "protocol/QILSocketForwarder.h"

namespace testsupport {

// One accepted agent connection: its socket, its own engine, and the glue between them.
class TestHost::Connection : public QILProtocolDelegate, public std::enable_shared_from_this<TestHost::Connection> {
 public:
  Connection(TestHost& host, std::shared_ptr<platform::AsyncSocket> socket)
      : host_(host), socket_(std::move(socket)), engine_(QILProtocol::protocol()) {}

  TestHost& host_;
  std::shared_ptr<platform::AsyncSocket> socket_;
  std::shared_ptr<QILProtocol> engine_;
  std::shared_ptr<QILSocketForwarder> forwarder_;
  std::atomic<bool> open_{true};

  // Separate from the constructor because shared_from_this() and weak_from_this() work only once a
  // shared_ptr owns the object.
  void start() {
    // One counter serves every connection in the process, so their tags do not repeat. It starts
    // at 2^31 plus 0 to 999: a random value ending in 567 gives 2147484215.
    static std::atomic<std::uint64_t> next{(1ull << 31) + std::random_device{}() % 1000};
    engine_->setTagGenerator([] { return next++; });
    engine_->setSessionReadsTimeOut(false);
    engine_->setDelegate(std::static_pointer_cast<QILProtocolDelegate>(shared_from_this()));
    // Socket events: data to the engine, the ending to the host.
    forwarder_ = std::make_shared<QILSocketForwarder>(
        engine_, [weak = weak_from_this()](platform::AsyncSocket&, const QILOptionalError&) {
          // The event may come after the connection is gone; the weak pointer also keeps the
          // forwarder from owning its own connection in a cycle.
          auto self = weak.lock();
          if (!self) return;
          self->engine_->setSocket(nullptr);
          self->host_.disconnected(self.get());
        });
    socket_->setDelegate(forwarder_);
    engine_->setSocket(socket_);
  }

  // A push from the agent.
  void protocolDidReceiveRequest(const std::shared_ptr<QILSession>& session) override {
    const QILJson& body = session->response->body;
    Push push;
    // value() throws on JSON that is not an object, so a body or api of another kind is turned
    // into empty fields here.
    const QILJson api = body.is_object() ? body.value("api", QILJson::object()) : QILJson::object();
    push.service = api.is_object() ? api.value("service", std::string()) : std::string();
    push.action = api.is_object() ? api.value("action", std::string()) : std::string();
    push.userinfo = body.is_object() ? body.value("userinfo", QILJson()) : QILJson();
    push.payload = session->response->payload;
    push.tag = session->tag;
    QILJson answer = QILJson::object();
    {
      std::lock_guard lock(host_.mutex_);
      // The responder runs with the host's mutex held, so it must not call host methods that take
      // the mutex, such as pushes() or call(): that would deadlock.
      if (host_.responder_) answer = host_.responder_(push);
    }
    // Recorded before the answer is sent, so an agent that has its answer can rely on the push
    // being in the list.
    host_.received(push);
    if (!answer.is_null()) engine_->responseSession(session, answer, nullptr, nullptr, nullptr, nullptr);
  }

};

class TestHost::Listener : public platform::AsyncSocketDelegate {
 public:
  explicit Listener(TestHost& host) : host_(host) {}
  void socketDidAcceptNewSocket(platform::AsyncSocket&, std::shared_ptr<platform::AsyncSocket> socket) override {
    host_.accepted(std::move(socket));
  }
  void socketDidDisconnect(platform::AsyncSocket& socket, const QILOptionalError&) override {
    if (&socket == host_.listenSocket_.get()) host_.listenerClosed();
  }

 private:
  TestHost& host_;
};

// Sockets may deliver late events after their host is gone; their queue must outlive them all.
static std::shared_ptr<platform::Queue> hostQueue() {
  // The pointer is allocated and never freed, so no static destructor can take the queue away from
  // late events at process exit.
  static std::shared_ptr<platform::Queue>& queue = *new std::shared_ptr<platform::Queue>(platform::Queue::serial(".testhost"));
  return queue;
}

TestHost::TestHost() : queue_(hostQueue()) {}

// Calling stop() earlier is fine: this second pass finds listening_ false and each connection
// already ended, so neither wait blocks.
TestHost::~TestHost() { stop(); }

std::string TestHost::useTls() {
  QILOptionalError error;
  auto identity = platform::TlsIdentity::generate(error);
  if (identity) security_ = identity->serverSecurity(error);
  EXPECT_TRUE(security_) << (error ? error->failureReason : "");
  hostKey_ = identity ? identity->fingerprint() : "";
  return hostKey_;
}

std::uint16_t TestHost::listen(std::uint16_t port, const std::string& address) {
  const char* tls = std::getenv("TALLOW_TEST_TLS");
  if (!security_ && tls != nullptr && std::string(tls) == "1") {
    // Every agent this test starts, in the process or as an app, then needs the key: they read
    // it from the environment, as an app started by `tallow-host run` does.
    ::setenv("TALLOW_HOST_KEY", useTls().c_str(), 1);
  }
  listener_ = std::make_shared<Listener>(*this);
  listenSocket_ = platform::AsyncSocket::make(listener_, *queue_);
  if (security_) listenSocket_->setSecurity(security_, platform::SocketSecurityMode::Required);
  {
    // Set before the socket can report anything, so that an early end is not overwritten.
    std::lock_guard lock(mutex_);
    listening_ = true;
  }
  if (auto error = listenSocket_->acceptOn(address, port)) {
    // A listen that failed leaves the socket idle: it has no end to report.
    std::lock_guard lock(mutex_);
    listening_ = false;
    return 0;
  }
  port_ = listenSocket_->localPort();
  return port_;
}

void TestHost::stopListening() { closeListener(); }

// A socket's events arrive on the host's queue some time after the socket was told to close; a
// barrier on the queue right after disconnect() may run before them. So wait for the end that
// every socket reports once.
void TestHost::closeListener() {
  // If listen() was never called or failed, listening_ is false and the wait returns at once.
  if (listenSocket_) listenSocket_->disconnect();
  std::unique_lock lock(mutex_);
  if (!cv_.wait_for(lock, std::chrono::seconds(5), [&] { return !listening_; })) {
    ADD_FAILURE() << "the test host's listening socket did not report its end";
  }
}

void TestHost::listenerClosed() {
  std::lock_guard lock(mutex_);
  listening_ = false;
  cv_.notify_all();
}

void TestHost::setResponder(Responder responder) {
  std::lock_guard lock(mutex_);
  responder_ = std::move(responder);
}

void TestHost::accepted(std::shared_ptr<platform::AsyncSocket> socket) {
  auto connection = std::make_shared<Connection>(*this, std::move(socket));
  // Started before it becomes current_, so a test woken by waitForConnection() gets a connection
  // whose engine already has its socket.
  connection->start();
  std::lock_guard lock(mutex_);
  current_ = connection;
  // current_ is only the newest connection; older ones stay here so that stop() can close them and
  // wait for their ends.
  all_.push_back(connection);
  ++connections_;
  cv_.notify_all();
}

void TestHost::disconnected(Connection* connection) {
  std::lock_guard lock(mutex_);
  connection->open_ = false;
  // An older connection may end after a newer one has taken its place; the newer one must then
  // stay current.
  if (current_.get() == connection) current_.reset();
  cv_.notify_all();
}

void TestHost::received(const Push& push) {
  std::lock_guard lock(mutex_);
  pushes_.push_back(push);
  cv_.notify_all();
}

bool TestHost::waitForConnection(std::chrono::milliseconds timeout, int count) {
  std::unique_lock lock(mutex_);
  // connections_ never goes down, so with count 2 a reconnect qualifies even though the first
  // connection is gone. A live connection is needed as well.
  return cv_.wait_for(lock, timeout, [&] { return current_ != nullptr && connections_ >= count; });
}

int TestHost::connectionCount() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

bool TestHost::isConnected() const {
  std::lock_guard lock(mutex_);
  return current_ != nullptr;
}

bool TestHost::waitForDisconnect(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, timeout, [&] { return current_ == nullptr; });
}

CallResult TestHost::call(const std::string& service, const std::string& action, const QILJson& userinfo,
                          QILPayload payload, std::chrono::milliseconds timeout) {
  std::shared_ptr<Connection> connection;
  {
    std::lock_guard lock(mutex_);
    // The copy keeps the connection alive through the call, while the mutex is free for pushes
    // that arrive before the answer.
    connection = current_;
  }
  CallResult result;
  if (!connection) {
    result.error = QILError{"testhost", 1, "no agent connected"};
    return result;
  }
  // Shared with both handlers, so an answer that comes after the timeout still has a valid promise
  // to write to.
  auto promise = std::make_shared<std::promise<CallResult>>();
  auto settled = std::make_shared<std::atomic<bool>>(false);
  QILJson envelope = {{"api", {{"service", service}, {"action", action}}}, {"userinfo", userinfo}};
  connection->engine_->requestWithBody(
      envelope, std::move(payload), nullptr, nullptr,
      [promise, settled](std::shared_ptr<QILSession> s) {
        // A promise accepts one value and throws on a second, so whichever handler comes first
        // wins.
        if (settled->exchange(true)) return;
        CallResult r;
        r.ok = true;
        r.body = s->response->body;
        r.payload = s->response->payload;
        r.tag = s->tag;
        promise->set_value(r);
      },
      [promise, settled](std::shared_ptr<QILSession> s) {
        if (settled->exchange(true)) return;
        CallResult r;
        r.error = s->error;
        r.tag = s->tag;
        promise->set_value(r);
      });
  auto future = promise->get_future();
  if (future.wait_for(timeout) != std::future_status::ready) {
    // The request itself is not cancelled here; only the waiting ends.
    result.error = QILError{"testhost", 2, "no answer in time"};
    return result;
  }
  return future.get();
}

std::vector<Push> TestHost::pushes() const {
  std::lock_guard lock(mutex_);
  return pushes_;
}

std::optional<Push> TestHost::waitForPush(const std::string& service, const std::string& action,
                                          std::chrono::milliseconds timeout, std::size_t nth) {
  std::unique_lock lock(mutex_);
  std::optional<Push> found;
  cv_.wait_for(lock, timeout, [&] {
    std::size_t seen = 0;
    for (const Push& p : pushes_) {
      // nth counts from zero among matching pushes only. With pushes A, B, A and nth 1, the first
      // A compares 0 with 1, B is not counted, and the second A matches. The whole list is
      // rescanned on each wake, so seen restarts at zero.
      if (p.service == service && p.action == action && seen++ == nth) {
        found = p;
        return true;
      }
    }
    return false;
  });
  return found;
}

std::size_t TestHost::pushCount(const std::string& service, const std::string& action) const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const Push& p : pushes_) n += (p.service == service && p.action == action) ? 1 : 0;
  return n;
}

void TestHost::closeConnection() {
  std::shared_ptr<Connection> connection;
  {
    std::lock_guard lock(mutex_);
    connection = current_;
  }
  if (connection) connection->socket_->disconnect();
  waitForDisconnect(std::chrono::seconds(5));
}

void TestHost::writeRaw(QILBytes bytes) {
  std::shared_ptr<Connection> connection;
  {
    std::lock_guard lock(mutex_);
    connection = current_;
  }
  // Goes straight to the socket, past the engine's framing, and does nothing when no agent is
  // connected.
  if (connection) connection->socket_->writeData(std::move(bytes), 10, 999);
}

void TestHost::stop() {
  // First the listener, so that no connection is accepted after the list below is taken.
  closeListener();
  std::vector<std::shared_ptr<Connection>> all;
  {
    std::lock_guard lock(mutex_);
    all = all_;
  }
  // Done without the mutex, because disconnected() takes it to mark each end.
  for (auto& c : all) c->socket_->disconnect();
  {
    // Each connection reports its end once, as its socket's last event (or has already).
    std::unique_lock lock(mutex_);
    const bool ended = cv_.wait_for(lock, std::chrono::seconds(5), [&] {
      return std::none_of(all.begin(), all.end(), [](const auto& c) { return c->open_.load(); });
    });
    if (!ended) ADD_FAILURE() << "a connection of the test host did not report its end";
  }
  // Calls of the agent already read are handed to the host on the engines' queues.
  for (auto& c : all) {
    // The engine is detached first, then the empty task acts as a barrier behind work already
    // queued. Without it a push handler could still use the host after its destruction.
    c->engine_->setSocket(nullptr);
    c->engine_->queue().sync([] {});
  }
}

}  // namespace testsupport
