// Two real protocol engines joined over loopback in one process, for the benchmarks that
// measure the protocol itself or compare against it: the agent's engine (the shared API client
// sends through it, the dispatcher answers what it receives) and a host's engine that answers
// every push with an empty body.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "../tests/support/EngineLink.h"
#include "platform/dispatch/Queue.h"
#include "platform/tls/TlsSecurity.h"
#include "protocol/QILProtocol.h"
#include "runtime/QILApiClient.h"
#include "runtime/QILBuiltinServices.h"
#include "runtime/QILDispatcher.h"

namespace benchsupport {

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
  // Before the links: the host's sockets deliver their events on it.
  std::shared_ptr<platform::Queue> hostQueue = platform::Queue::serial(".bench.host", platform::Queue::Lane::io);
  std::shared_ptr<QILProtocol> agent = QILProtocol::protocol();
  std::shared_ptr<QILProtocol> host = QILProtocol::protocol();
  std::shared_ptr<testsupport::EngineLink> agentLink = testsupport::EngineLink::make(agent);
  std::shared_ptr<testsupport::EngineLink> hostLink = testsupport::EngineLink::make(host);
  std::shared_ptr<HostDelegate> hostDelegate = std::make_shared<HostDelegate>(host);

  // `tls`: the engines speak TLS 1.3, the agent pinned to a key made for the pair.
  explicit EnginePair(bool tls = false) {
    static std::once_flag registered;
    std::call_once(registered, [] { QILDispatcher::sharedDispatcher().registerService<QILAppDefaultActionService>(); });
    QILApiClient::sharedApi().setProtocol(agent);
    if (tls) {
      QILOptionalError error;
      auto identity = platform::TlsIdentity::generate(error);
      auto server = identity ? identity->serverSecurity(error) : nullptr;
      auto client = identity ? platform::makePinnedClientSecurity(identity->fingerprint(), error) : nullptr;
      if (!server || !client) {
        std::fprintf(stderr, "no TLS: %s\n", error ? error->failureReason.c_str() : "");
        std::abort();
      }
      hostLink->useSecurity(server);
      agentLink->useSecurity(client);
    }
    host->setDelegate(hostDelegate);
    host->setSessionReadsTimeOut(false);
    host->setTagGenerator([n = std::uint64_t{1} << 31]() mutable { return n++; });
    const std::uint16_t port = hostLink->listen(*hostQueue);
    if (!port || !agentLink->connect(port, platform::Queue::main()) ||
        !hostLink->waitForConnection(std::chrono::seconds(10))) {
      std::fprintf(stderr, "the engines could not connect over loopback\n");
      std::abort();
    }
  }
  ~EnginePair() {
    agentLink->close();
    hostLink->close();
    agent->setSocket(nullptr);
    host->setSocket(nullptr);
    agent->queue().sync([] {});
    host->queue().sync([] {});
  }
};

}  // namespace benchsupport
