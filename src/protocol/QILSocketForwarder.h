// Glue between a socket and a protocol engine: the socket's data events (writes done, reads
// done, time-out questions) go to the engine; the ending of the connection goes to the owner.
// Make it the socket's delegate; it holds the engine weakly, so it never keeps one alive.
#pragma once

#include <functional>
#include <memory>

#include "platform/network/AsyncSocket.h"

class QILProtocol;

class QILSocketForwarder : public platform::AsyncSocketDelegate {
 public:
  using DisconnectBlock = std::function<void(platform::AsyncSocket& socket, const QILOptionalError& error)>;

  QILSocketForwarder(std::weak_ptr<QILProtocol> engine, DisconnectBlock onDisconnect);

  void socketDidDisconnect(platform::AsyncSocket& socket, const QILOptionalError& error) override;
  void socketDidWriteData(platform::AsyncSocket& socket, long tag) override;
  void socketDidReadData(platform::AsyncSocket& socket, QILBytes data, long tag) override;
  double shouldTimeoutWrite(platform::AsyncSocket& socket, long tag, double elapsed, std::size_t bytesDone) override;
  double shouldTimeoutRead(platform::AsyncSocket& socket, long tag, double elapsed, std::size_t bytesDone) override;

 private:
  std::weak_ptr<QILProtocol> engine_;
  DisconnectBlock onDisconnect_;
};
