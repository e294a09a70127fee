// One end of a loopback connection joined to a protocol engine, as the connector joins them in
// the running agent: the socket's data events and time-out questions go to the engine, the engine
// is given the socket once it is usable and lets go of it when the connection ends, and the link
// keeps how it ended. The link makes the socket itself, either connecting to a port or taking
// the first connection it accepts.
//
// Header-only, so that the benchmarks share it without linking the tests' support library.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstdint>
#include <future>
#include <memory>
#include <string>

#include "platform/dispatch/Queue.h"
#include "platform/network/AsyncSocket.h"
#include "platform/tls/TlsSecurity.h"
#include "protocol/QILProtocol.h"
#include "protocol/QILSocketForwarder.h"

namespace testsupport {

class EngineLink : public QILSocketForwarder, public std::enable_shared_from_this<EngineLink> {
 public:
  static std::shared_ptr<EngineLink> make(std::shared_ptr<QILProtocol> engine) {
    return std::shared_ptr<EngineLink>(new EngineLink(std::move(engine)));
  }

  // Connects to 127.0.0.1:port with the socket's events on `queue`. True once the connection
  // is made and the engine has it; false when it fails or takes longer than `timeout`.
  bool connect(std::uint16_t port, platform::Queue& queue,
               std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    socket_ = platform::AsyncSocket::make(weak_from_this(), queue);
    return connectSocket(port, timeout);
  }
  bool connect(std::uint16_t port, std::shared_ptr<platform::Queue> queue,
               std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    socket_ = platform::AsyncSocket::make(weak_from_this(), std::move(queue));
    return connectSocket(port, timeout);
  }

  // Listens on 127.0.0.1 (a free port) with the events on `queue`; the first connection
  // accepted becomes the link's socket and goes to the engine. Returns the port, 0 on failure.
  std::uint16_t listen(platform::Queue& queue) {
    listener_ = platform::AsyncSocket::make(weak_from_this(), queue);
    if (security_) listener_->setSecurity(security_, platform::SocketSecurityMode::Required);
    if (listener_->acceptOn("127.0.0.1", 0)) return 0;
    return listener_->localPort();
  }
  // The next connect() or listen() speaks TLS with this security (a pinned client's, or a
  // host key's server side).
  void useSecurity(std::shared_ptr<platform::SocketSecurity> security) { security_ = std::move(security); }
  // True once connect() or the listener has given the engine its socket.
  bool waitForConnection(std::chrono::milliseconds timeout) {
    return connectedFuture_.wait_for(timeout) == std::future_status::ready && connectedFuture_.get();
  }

  bool waitForDisconnect(std::chrono::milliseconds timeout) {
    return disconnectedFuture_.wait_for(timeout) == std::future_status::ready;
  }
  // Why the connection ended (none after close()).
  QILOptionalError disconnectError() const { return error_; }

  // Ends the connection and stops listening; the ending is reported as usual.
  void close() {
    if (socket_) socket_->disconnect();
    if (listener_) listener_->disconnect();
  }
  // Lets the socket go without telling the engine (its owner dropped it first).
  void release() {
    if (!socket_) return;
    socket_->setDelegate({});
    socket_.reset();
  }

  const std::shared_ptr<QILProtocol>& engine() const { return engine_; }
  const std::shared_ptr<platform::AsyncSocket>& socket() const { return socket_; }

  void socketDidConnect(platform::AsyncSocket&, const std::string&, std::uint16_t) override {
    engine_->setSocket(socket_);
    settleConnected(true);
  }
  void socketDidAcceptNewSocket(platform::AsyncSocket&, std::shared_ptr<platform::AsyncSocket> socket) override {
    if (socket_) return;  // one connection per link; a later one closes as nobody keeps it
    socket_ = std::move(socket);
    engine_->setSocket(socket_);
    settleConnected(true);
  }
  void socketDidDisconnect(platform::AsyncSocket& socket, const QILOptionalError& error) override {
    if (&socket == listener_.get()) return;
    error_ = error;
    engine_->setSocket(nullptr);
    settleConnected(false);
    if (!disconnectedSet_.exchange(true)) disconnected_.set_value();
  }

 private:
  explicit EngineLink(std::shared_ptr<QILProtocol> engine)
      : QILSocketForwarder(engine, nullptr), engine_(std::move(engine)) {}

  bool connectSocket(std::uint16_t port, std::chrono::milliseconds timeout) {
    // A run over TLS (TestHost with TALLOW_TEST_TLS=1) gives every agent the host's key.
    if (const char* key = std::getenv("TALLOW_HOST_KEY"); !security_ && key != nullptr && *key != '\0') {
      QILOptionalError error;
      security_ = platform::makePinnedClientSecurity(key, error);
    }
    if (security_) socket_->setSecurity(security_);
    if (socket_->connectToHost("127.0.0.1", port, 5)) return false;
    return waitForConnection(timeout);
  }
  void settleConnected(bool connected) {
    if (!connectedSet_.exchange(true)) connected_.set_value(connected);
  }

  std::shared_ptr<QILProtocol> engine_;
  std::shared_ptr<platform::AsyncSocket> socket_;
  std::shared_ptr<platform::AsyncSocket> listener_;
  std::shared_ptr<platform::SocketSecurity> security_;
  std::promise<bool> connected_;
  std::shared_future<bool> connectedFuture_ = connected_.get_future().share();
  std::atomic<bool> connectedSet_{false};
  std::promise<void> disconnected_;
  std::shared_future<void> disconnectedFuture_ = disconnected_.get_future().share();
  std::atomic<bool> disconnectedSet_{false};
  QILOptionalError error_;
};

}  // namespace testsupport
