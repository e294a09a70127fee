// A host for tests, built on the same protocol code as the agent: it listens on loopback,
// answers every push from an agent (with `{}` unless told otherwise), records the pushes, and
// calls the agent's services. Host calls use tags at or above 2^31, which agents never make.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/QILTypes.h"
#include "platform/network/AsyncSocket.h"
#include "protocol/QILProtocol.h"

namespace testsupport {

struct Push {
  std::string service;
  std::string action;
  QILJson userinfo;
  QILPayload payload;
  std::uint64_t tag = 0;
};

struct CallResult {
  bool ok = false;
  QILJson body;
  QILPayload payload;
  QILOptionalError error;
  std::uint64_t tag = 0;
};

class TestHost {
 public:
  // What the host answers to a push: a body (null: no answer at all, the host stays silent).
  using Responder = std::function<QILJson(const Push&)>;

  TestHost();
  ~TestHost();
  TestHost(const TestHost&) = delete;
  TestHost& operator=(const TestHost&) = delete;

  // Listens on the address (port 0: any free one). Returns the port, 0 when it failed. With
  // TALLOW_TEST_TLS=1 in the environment (a run of the end-to-end tests over TLS), or after
  // useTls(), it accepts only TLS, with a key of its own.
  std::uint16_t listen(std::uint16_t port = 0, const std::string& address = "127.0.0.1");
  // Accepts only TLS from the next listen() on, with a new key; returns its fingerprint.
  std::string useTls();
  // The fingerprint an agent needs (QILHostKey); empty when the host speaks plain.
  const std::string& hostKey() const { return hostKey_; }
  // Stops taking new connections; those already made stay.
  void stopListening();
  std::uint16_t port() const { return port_; }

  void setResponder(Responder responder);

  // Waits until an agent is connected (or this many agents have connected in all).
  bool waitForConnection(std::chrono::milliseconds timeout, int count = 1);
  int connectionCount() const;
  bool isConnected() const;
  // Waits until the current connection is gone.
  bool waitForDisconnect(std::chrono::milliseconds timeout);

  // Calls a service of the connected agent and waits for the answer.
  CallResult call(const std::string& service, const std::string& action, const QILJson& userinfo = QILJson::object(),
                  QILPayload payload = nullptr, std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // Pushes received so far, and waiting for one.
  std::vector<Push> pushes() const;
  std::optional<Push> waitForPush(const std::string& service, const std::string& action,
                                  std::chrono::milliseconds timeout, std::size_t nth = 0);
  std::size_t pushCount(const std::string& service, const std::string& action) const;

  // Closes the current connection (the agent sees the peer close it).
  void closeConnection();
  // Stops listening and closes every connection. Returns once the sockets have delivered
  // their last events: nothing of this host runs any more afterwards.
  void stop();

  // Writes raw bytes on the current connection (for malformed input).
  void writeRaw(QILBytes bytes);

 private:
  class Connection;
  class Listener;
  friend class Connection;
  friend class Listener;

  void accepted(std::shared_ptr<platform::AsyncSocket> socket);
  void received(const Push& push);
  void disconnected(Connection* connection);
  void listenerClosed();
  // Closes the listening socket and waits for its last event (accepted connections included).
  void closeListener();

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::shared_ptr<Listener> listener_;
  std::shared_ptr<platform::AsyncSocket> listenSocket_;
  std::shared_ptr<Connection> current_;
  std::vector<std::shared_ptr<Connection>> all_;
  std::vector<Push> pushes_;
  Responder responder_;
  int connections_ = 0;
  bool listening_ = false;  // until the listening socket has reported its end
  std::uint16_t port_ = 0;
  std::shared_ptr<platform::SocketSecurity> security_;
  std::string hostKey_;
  std::shared_ptr<platform::Queue> queue_;
};

}  // namespace testsupport
