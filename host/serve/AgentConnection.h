// One agent connected to the host: its socket, its own protocol engine, and what the host does
// with the traffic. Every push is handed on with a way to answer it (Push::answer); the
// host's calls go out with tags at or above 2^31, which agents never make, so they never meet
// an agent's open call.
//
// Nothing the peer sends is taken before its first bytes are known to begin a package: the
// connection first looks at them (without taking them) and tells its owner whether they do.
// Until then the host may already send calls; after a "no" nothing of the peer is read.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "base/QILTypes.h"
#include "host/common/ApiCodec.h"
#include "host/serve/PendingCall.h"
#include "platform/network/AsyncSocket.h"
#include "protocol/QILProtocol.h"

class QILSocketForwarder;

namespace host {

// What one push carried, and how it is answered: the agent waits for the answer, which its
// owner gives once (an empty body once the push is kept).
struct Push {
  std::string service;
  std::string action;
  QILJson userinfo;
  QILPayload payload;
  std::function<void(QILJson body)> answer;
};

// Seconds a new connection has to begin its first package.
inline constexpr double kFirstPackageTimeout = 10.0;

class AgentConnection : public QILProtocolDelegate, public std::enable_shared_from_this<AgentConnection> {
 public:
  // onGreeted runs once on the socket's delegate queue: true when the peer's first bytes are a
  // package start marker, false when they are not, when none come within kFirstPackageTimeout
  // or when the connection ends first (it is then closed). It runs before anything of the peer
  // is handed on. onPush and onDisconnect run on the connection's engine queue; onDisconnect
  // once, after every call still open on the connection has failed.
  using GreetBlock = std::function<void(AgentConnection& connection, bool speaksProtocol)>;
  using PushBlock = std::function<void(int appId, Push push)>;
  using DisconnectBlock = std::function<void(int appId)>;

  static std::shared_ptr<AgentConnection> make(std::shared_ptr<platform::AsyncSocket> socket, GreetBlock onGreeted,
                                               PushBlock onPush, DisconnectBlock onDisconnect);
  ~AgentConnection() override;

  // Starts reading; call once, on the socket's queue.
  void start();
  // Shortens the protocol's package time-out (QILProtocol::setPackageTimeoutForTesting).
  void setPackageTimeoutForTesting(double seconds) { engine_->setPackageTimeoutForTesting(seconds); }
  // Closes the connection (the agent sees the host close it).
  void close();

  // The app's number; 0 until the owner gives it one (once it is greeted).
  int appId() const { return appId_.load(); }
  void setAppId(int appId) { appId_.store(appId); }
  // "127.0.0.1:50412".
  const std::string& peer() const { return peer_; }
  // Why the connection ended before its first package, when the socket said (a TLS peer at a
  // plain host, a plain one where TLS is required, a failed handshake); on the delegate queue.
  const std::string& refusal() const { return refusal_; }
  // The link runs in TLS.
  bool isSecure() const { return socket_->isSecure(); }
  bool isOpen() const { return open_.load(); }

  // Sends a call; `call` is settled with the answer, or fails when the connection ends first.
  // When the request's time-out passes first, the call's session ends (its state is freed) and
  // an answer that comes later is dropped.
  void send(const CallRequest& request, const std::shared_ptr<PendingCall>& call);
  // Calls and pushes in flight on the engine.
  std::size_t sessionsInFlight() const;
  // Runs the task on the engine's queue, where pushes are handed on (after those handed on so far).
  void perform(std::function<void()> task) { engine_->performTaskInQueue(std::move(task)); }

  void protocolDidReceiveRequest(const std::shared_ptr<QILSession>& session) override;

  AgentConnection(std::shared_ptr<platform::AsyncSocket> socket, GreetBlock onGreeted, PushBlock onPush,
                  DisconnectBlock onDisconnect);

 private:
  class Gate;
  std::atomic<int> appId_{0};
  const std::shared_ptr<platform::AsyncSocket> socket_;
  const std::shared_ptr<QILProtocol> engine_;
  std::shared_ptr<QILSocketForwarder> forwarder_;
  const GreetBlock onGreeted_;
  const PushBlock onPush_;
  const DisconnectBlock onDisconnect_;
  std::string peer_;
  std::string refusal_;
  std::atomic<bool> open_{true};
};

// The next tag of the host's own calls: at or above 2^31, never repeated within the process.
std::uint64_t nextHostTag();

}  // namespace host
