#include "host/serve/AgentConnection.h"

#include <algorithm>
#include <chrono>
#include <random>
#include <string_view>

#include "protocol/QILPackage.h"
#include "protocol/QILProtocolConstants.h"
#include "protocol/QILSession.h"
#include "protocol/QILSocketForwarder.h"

namespace host {

std::uint64_t nextHostTag() {
  static std::atomic<std::uint64_t> next{(1ull << 31) + std::random_device{}() % 100000};
  return next++;
}

// The socket's delegate: the engine's forwarder, behind a look at the peer's first bytes. The
// look is a read queued before any of the engine's that takes no bytes: it completes, empty,
// as soon as the first bytes say whether a package starts there. Its state lives on the
// socket's delegate queue.
class AgentConnection::Gate : public QILSocketForwarder {
 public:
  static constexpr long kLookTag = -101;  // never a session tag nor the engine's listening tag

  Gate(std::weak_ptr<AgentConnection> owner, std::weak_ptr<QILProtocol> engine, DisconnectBlock onDisconnect)
      : QILSocketForwarder(std::move(engine), std::move(onDisconnect)), owner_(std::move(owner)) {}

  void look(platform::AsyncSocket& socket) {
    // Written on the socket's strand before the read is delivered, read when it is.
    auto verdict = verdict_;
    socket.readData(
        [verdict](QILByteView buffered) -> std::optional<std::size_t> {
          constexpr std::string_view marker = QILPackage::kPackageStartText;
          const std::size_t n = std::min(buffered.size(), marker.size());
          const bool matches = std::equal(buffered.begin(), buffered.begin() + static_cast<std::ptrdiff_t>(n), marker.begin(),
                                          [](std::uint8_t byte, char c) { return byte == static_cast<std::uint8_t>(c); });
          if (matches && n < marker.size()) return std::nullopt;  // so far so good: wait for more
          *verdict = matches;
          return 0;
        },
        kFirstPackageTimeout, kLookTag);
  }

  void socketDidReadData(platform::AsyncSocket& socket, QILBytes data, long tag) override {
    if (tag == kLookTag) return settle(socket, *verdict_);
    if (state_ != State::open) return;  // a stranger's bytes are never handed on
    QILSocketForwarder::socketDidReadData(socket, std::move(data), tag);
  }
  double shouldTimeoutRead(platform::AsyncSocket& socket, long tag, double elapsed, std::size_t bytesDone) override {
    if (tag == kLookTag) return 0;  // no first package in time: the connection ends
    return QILSocketForwarder::shouldTimeoutRead(socket, tag, elapsed, bytesDone);
  }
  void socketDidDisconnect(platform::AsyncSocket& socket, const QILOptionalError& error) override {
    if (state_ == State::looking && error) {
      if (auto owner = owner_.lock()) owner->refusal_ = error->failureReason;
    }
    if (state_ == State::looking) settle(socket, false);
    QILSocketForwarder::socketDidDisconnect(socket, error);
  }

 private:
  enum class State { looking, open, shut };

  void settle(platform::AsyncSocket& socket, bool speaksProtocol) {
    if (state_ != State::looking) return;
    state_ = speaksProtocol ? State::open : State::shut;
    if (!speaksProtocol) socket.disconnect();
    auto owner = owner_.lock();
    if (owner && owner->onGreeted_) owner->onGreeted_(*owner, speaksProtocol);
  }

  std::weak_ptr<AgentConnection> owner_;
  std::shared_ptr<bool> verdict_ = std::make_shared<bool>(false);
  State state_ = State::looking;
};

std::shared_ptr<AgentConnection> AgentConnection::make(std::shared_ptr<platform::AsyncSocket> socket, GreetBlock onGreeted,
                                                       PushBlock onPush, DisconnectBlock onDisconnect) {
  return std::make_shared<AgentConnection>(std::move(socket), std::move(onGreeted), std::move(onPush),
                                           std::move(onDisconnect));
}

AgentConnection::AgentConnection(std::shared_ptr<platform::AsyncSocket> socket, GreetBlock onGreeted, PushBlock onPush,
                                 DisconnectBlock onDisconnect)
    : socket_(std::move(socket)),
      engine_(QILProtocol::protocol()),
      onGreeted_(std::move(onGreeted)),
      onPush_(std::move(onPush)),
      onDisconnect_(std::move(onDisconnect)) {
  peer_ = socket_->connectedHost() + ":" + std::to_string(socket_->connectedPort());
}

AgentConnection::~AgentConnection() = default;

void AgentConnection::start() {
  engine_->setTagGenerator(nextHostTag);
  // The host answers pings and bounds each of its calls itself; a quiet agent is no fault, one
  // that stops in the middle of a message is (see QILProtocol::setSessionReadsTimeOut).
  engine_->setSessionReadsTimeOut(false);
  // Text that is not UTF-8 is kept with its bad bytes as U+FFFD rather than lost with its push.
  engine_->setReplacesInvalidText(true);
  // Every read passes the gate below first, so that a stranger's bytes never reach the engine.
  engine_->setTakesDataEvents(false);
  engine_->setDelegate(weak_from_this());
  auto gate = std::make_shared<Gate>(
      weak_from_this(), engine_, [weak = weak_from_this()](platform::AsyncSocket&, const QILOptionalError&) {
        auto self = weak.lock();
        if (!self || !self->open_.exchange(false)) return;
        // Calls still waiting on this connection fail with "connection lost"; the owner hears
        // of the end only after that, and this connection (with its socket) lives until then.
        self->engine_->setSocket(nullptr);
        self->engine_->performTaskInQueue([self] {
          if (self->onDisconnect_) self->onDisconnect_(self->appId());
        });
      });
  forwarder_ = gate;
  socket_->setDelegate(forwarder_);
  // The look is queued before the engine's first read (setSocket issues it later, on its queue).
  gate->look(*socket_);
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
  auto session = engine_->requestWithBody(
      std::move(envelope), request.payload, progress, progress,
      [c = call](std::shared_ptr<QILSession> session) {
        QILJson body = session->response ? session->response->body : QILJson::object();
        c->answer(body.is_null() ? QILJson::object() : std::move(body),
                  session->response ? session->response->payload : nullptr);
      },
      [c = call](std::shared_ptr<QILSession> session) {
        const std::int64_t code = session->error ? session->error->code : 0;
        if (code == kQILErrorCodeEnded) {
          c->expire();
        } else if (code == kQILErrorCodePayloadTooLarge) {
          c->fail(PendingCall::Failure::tooLarge, session->error->failureReason);
        } else if (code == kQILErrorCodeTimeOut) {
          // A write that timed out, or an answer that stopped coming midway.
          const bool answering = session->response && !session->response->packages.empty();
          c->fail(PendingCall::Failure::timedOut,
                  c->label() + (answering ? " stopped sending its answer midway" : " did not take the call in time"));
        } else if (code == kQILErrorCodeNotConnected) {
          c->fail(PendingCall::Failure::notConnected, c->label() + " is no longer connected");
        } else {
          c->fail(PendingCall::Failure::disconnected, c->label() + " disconnected during the call");
        }
      });
  // The caller's time-out ends the session on the engine too; the timer does not keep it.
  const auto timeout = std::chrono::duration<double>(request.timeout);
  engine_->queue().after(std::chrono::duration_cast<platform::Queue::Duration>(timeout),
                         [engine = std::weak_ptr<QILProtocol>(engine_), weak = std::weak_ptr<QILSession>(session)] {
                           auto e = engine.lock();
                           auto s = weak.lock();
                           if (e && s) e->endSession(s, QILError{kQILErrorDomain, kQILErrorCodeEnded, "ended by its caller"});
                         });
}

std::size_t AgentConnection::sessionsInFlight() const {
  std::size_t count = 0;
  engine_->queue().sync([&] { count = engine_->sessionCount(); });
  return count;
}

void AgentConnection::protocolDidReceiveRequest(const std::shared_ptr<QILSession>& session) {
  QILPResponse& message = *session->response;
  QILJson& body = message.body;
  Push push;
  const QILJson empty = QILJson::object();
  const QILJson& api = body.is_object() && body.contains("api") && body["api"].is_object() ? body["api"] : empty;
  const auto text = [&](const char* key) {
    auto it = api.find(key);
    return it != api.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  push.service = text("service");
  push.action = text("action");
  if (body.is_object() && body.contains("userinfo")) push.userinfo = std::move(body["userinfo"]);
  push.payload = std::move(message.payload);
  // The push is the owner's now: while it waits for its answer, the session keeps no copy of it.
  body = QILJson();
  message.packages.clear();
  push.answer = [engine = std::weak_ptr<QILProtocol>(engine_), session](QILJson answer) {
    if (auto e = engine.lock()) e->responseSession(session, std::move(answer), nullptr, nullptr, nullptr, nullptr);
  };
  if (onPush_) {
    onPush_(appId(), std::move(push));
  } else {
    push.answer(QILJson::object());
  }
}

}  // namespace host
