// Two real protocol engines joined over loopback in one process, for the benchmarks that
// measure the protocol itself or compare against it: the agent's engine (the shared API client
// sends through it, the dispatcher answers what it receives) and a host's engine that answers
// every push with an empty body.
#pragma once

#include <future>
#include <memory>

#include "runtime/QILBuiltinServices.h"
#include "runtime/QILDispatcher.h"
#include "platform/network/AsyncSocket.h"
#include "runtime/QILApiClient.h"
#include "protocol/QILProtocol.h"

namespace benchsupport {

// Forwards a socket's data events to an engine; hands the engine the socket once it is usable.
class Link : public platform::AsyncSocketDelegate {
 public:
  explicit Link(std::shared_ptr<QILProtocol> engine) : engine(std::move(engine)) {}
  void socketDidConnect(platform::AsyncSocket&, const std::string&, std::uint16_t) override {
    engine->setSocket(socket);
    connected.set_value();
  }
  void socketDidWriteData(platform::AsyncSocket& s, long tag) override { engine->socketDidWriteData(s, tag); }
  void socketDidReadData(platform::AsyncSocket& s, QILBytes d, long tag) override {
    engine->socketDidReadData(s, std::move(d), tag);
  }
  double shouldTimeoutWrite(platform::AsyncSocket& s, long t, double e, std::size_t b) override {
    return engine->shouldTimeoutWrite(s, t, e, b);
  }
  double shouldTimeoutRead(platform::AsyncSocket& s, long t, double e, std::size_t b) override {
    return engine->shouldTimeoutRead(s, t, e, b);
  }
  void socketDidAcceptNewSocket(platform::AsyncSocket&, std::shared_ptr<platform::AsyncSocket> s) override {
    accepted.set_value(std::move(s));
  }

  std::shared_ptr<QILProtocol> engine;
  std::shared_ptr<platform::AsyncSocket> socket;
  std::promise<void> connected;
  std::promise<std::shared_ptr<platform::AsyncSocket>> accepted;
};

// The host's engine answers every push with an empty body.
class HostDelegate : public QILProtocolDelegate {
 public:
  explicit HostDelegate(std::shared_ptr<QILProtocol> engine) : engine(std::move(engine)) {}
  void protocolDidReceiveRequest(const std::shared_ptr<QILSession>& session) override {
    engine->responseSession(session, QILJson::object(), nullptr, nullptr, nullptr, nullptr);
  }
  std::shared_ptr<QILProtocol> engine;
};

struct EnginePair {
  std::shared_ptr<QILProtocol> agent = QILProtocol::protocol();
  std::shared_ptr<QILProtocol> host = QILProtocol::protocol();
  std::shared_ptr<Link> agentLink = std::make_shared<Link>(agent);
  std::shared_ptr<Link> hostLink = std::make_shared<Link>(host);
  std::shared_ptr<HostDelegate> hostDelegate = std::make_shared<HostDelegate>(host);
  std::shared_ptr<platform::AsyncSocket> listener;
  std::shared_ptr<platform::Queue> hostQueue = platform::Queue::serial(".bench.host", platform::Queue::Lane::io);

  EnginePair() {
    QILDispatcher::sharedDispatcher().registerService<QILAppDefaultActionService>();
    QILApiClient::sharedApi().setProtocol(agent);
    host->setDelegate(hostDelegate);
    host->setSessionReadsTimeOut(false);
    host->setTagGenerator([n = std::uint64_t{1} << 31]() mutable { return n++; });
    listener = platform::AsyncSocket::make(hostLink, *hostQueue);
    listener->acceptOn("127.0.0.1", 0);
    agentLink->socket = platform::AsyncSocket::make(agentLink, platform::Queue::main());
    agentLink->socket->connectToHost("127.0.0.1", listener->localPort(), 5);
    agentLink->connected.get_future().wait();
    auto accepted = hostLink->accepted.get_future().get();
    hostLink->socket = accepted;
    accepted->setDelegate(hostLink);
    host->setSocket(accepted);
  }
  ~EnginePair() {
    agentLink->socket->disconnect();
    hostLink->socket->disconnect();
    listener->disconnect();
    agent->setSocket(nullptr);
    host->setSocket(nullptr);
    agent->queue().sync([] {});
    host->queue().sync([] {});
  }
};

}  // namespace benchsupport
