// One agent connected to the host: its socket, its own protocol engine, and what the host does
// with the traffic. Every push is answered with an empty body at once and handed on; the
// host's calls go out with tags at or above 2^31, which agents never make, so they never meet
// an agent's open call.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "base/QILTypes.h"
#include "host/ApiCodec.h"
#include "host/PendingCall.h"
#include "platform/AsyncSocket.h"
#include "protocol/QILProtocol.h"

class QILSocketForwarder;

namespace host {

// What one push carried.
struct Push {
  std::string service;
  std::string action;
  QILJson userinfo;
  QILPayload payload;
};

class AgentConnection : public QILProtocolDelegate, public std::enable_shared_from_this<AgentConnection> {
 public:
  // onPush and onDisconnect run on the connection's engine queue; onDisconnect once, after
  // every call still open on the connection has failed.
  using PushBlock = std::function<void(int appId, Push push)>;
  using DisconnectBlock = std::function<void(int appId)>;

  static std::shared_ptr<AgentConnection> make(int appId, std::shared_ptr<platform::AsyncSocket> socket,
                                               PushBlock onPush, DisconnectBlock onDisconnect);
  ~AgentConnection() override;

  // Starts reading; call once, on the socket's queue.
  void start();
  // Closes the connection (the agent sees the host close it).
  void close();

  int appId() const { return appId_; }
  // "127.0.0.1:50412".
  const std::string& peer() const { return peer_; }
  bool isOpen() const { return open_.load(); }

  // Sends a call; `call` is settled with the answer, or fails when the connection ends first.
  void send(const CallRequest& request, const std::shared_ptr<PendingCall>& call);

  void protocolDidReceiveRequest(const std::shared_ptr<QILSession>& session) override;

  AgentConnection(int appId, std::shared_ptr<platform::AsyncSocket> socket, PushBlock onPush,
                  DisconnectBlock onDisconnect);

 private:
  const int appId_;
  const std::shared_ptr<platform::AsyncSocket> socket_;
  const std::shared_ptr<QILProtocol> engine_;
  std::shared_ptr<QILSocketForwarder> forwarder_;
  const PushBlock onPush_;
  const DisconnectBlock onDisconnect_;
  std::string peer_;
  std::atomic<bool> open_{true};
};

// The next tag of the host's own calls: at or above 2^31, never repeated within the process.
std::uint64_t nextHostTag();

}  // namespace host
