#include "host/AgentConnection.h"

#include <random>

#include "protocol/QILProtocolConstants.h"
#include "protocol/QILSession.h"
#include "protocol/QILSocketForwarder.h"

namespace host {

std::uint64_t nextHostTag() {
  static std::atomic<std::uint64_t> next{(1ull << 31) + std::random_device{}() % 100000};
  return next++;
}

std::shared_ptr<AgentConnection> AgentConnection::make(int appId, std::shared_ptr<platform::AsyncSocket> socket,
                                                       PushBlock onPush, DisconnectBlock onDisconnect) {
  return std::make_shared<AgentConnection>(appId, std::move(socket), std::move(onPush), std::move(onDisconnect));
}

AgentConnection::AgentConnection(int appId, std::shared_ptr<platform::AsyncSocket> socket, PushBlock onPush,
                                 DisconnectBlock onDisconnect)
    : appId_(appId),
      socket_(std::move(socket)),
      engine_(QILProtocol::protocol()),
      onPush_(std::move(onPush)),
      onDisconnect_(std::move(onDisconnect)) {
  peer_ = socket_->connectedHost() + ":" + std::to_string(socket_->connectedPort());
}

AgentConnection::~AgentConnection() = default;

void AgentConnection::start() {
  engine_->setTagGenerator(nextHostTag);
  // The host answers pings and bounds each of its calls itself; a quiet agent is no fault.
  engine_->setSessionReadsTimeOut(false);
  engine_->setDelegate(weak_from_this());
  forwarder_ = std::make_shared<QILSocketForwarder>(
      engine_, [weak = weak_from_this()](platform::AsyncSocket&, const QILOptionalError&) {
        auto self = weak.lock();
        if (!self || !self->open_.exchange(false)) return;
        // Calls still waiting on this connection fail with "connection lost"; the owner hears
        // of the end only after that, and this connection (with its socket) lives until then.
        self->engine_->setSocket(nullptr);
        self->engine_->performTaskInQueue([self] {
          if (self->onDisconnect_) self->onDisconnect_(self->appId_);
        });
      });
  socket_->setDelegate(forwarder_);
  engine_->setSocket(socket_);
}

void AgentConnection::close() { socket_->disconnect(); }

void AgentConnection::send(const CallRequest& request, const std::shared_ptr<PendingCall>& call) {
  if (!open_.load()) {
    call->fail(PendingCall::Failure::notConnected, call->label() + " is no longer connected");
    return;
  }
  QILJson envelope = {{"api", {{"service", request.service}, {"action", request.action}}},
                      {"userinfo", request.userinfo.is_object() ? request.userinfo : QILJson::object()}};
  // The session keeps the call until it ends: a call nobody waits for still gets its answer.
  auto progress = [call](std::shared_ptr<QILSession> session) { call->setProgress(session->progress()); };
  engine_->requestWithBody(
      std::move(envelope), request.payload, progress, progress,
      [c = call](std::shared_ptr<QILSession> session) {
        QILJson body = session->response ? session->response->body : QILJson::object();
        c->answer(body.is_null() ? QILJson::object() : std::move(body),
                  session->response ? session->response->payload : nullptr);
      },
      [c = call](std::shared_ptr<QILSession> session) {
        const std::int64_t code = session->error ? session->error->code : 0;
        if (code == kQILErrorCodeTimeOut) {
          c->fail(PendingCall::Failure::timedOut, c->label() + " did not take the call in time");
        } else if (code == kQILErrorCodeNotConnected) {
          c->fail(PendingCall::Failure::notConnected, c->label() + " is no longer connected");
        } else {
          c->fail(PendingCall::Failure::disconnected, c->label() + " disconnected during the call");
        }
      });
}

void AgentConnection::protocolDidReceiveRequest(const std::shared_ptr<QILSession>& session) {
  const QILJson& body = session->response->body;
  Push push;
  const QILJson empty = QILJson::object();
  const QILJson& api = body.is_object() && body.contains("api") && body["api"].is_object() ? body["api"] : empty;
  const auto text = [&](const char* key) {
    auto it = api.find(key);
    return it != api.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  push.service = text("service");
  push.action = text("action");
  if (body.is_object() && body.contains("userinfo")) push.userinfo = body["userinfo"];
  push.payload = session->response->payload;
  // Answer first: the agent waits for it, and keeping the push must not hold it up.
  engine_->responseSession(session, QILJson::object(), nullptr, nullptr, nullptr, nullptr);
  if (onPush_) onPush_(appId_, std::move(push));
}

}  // namespace host
