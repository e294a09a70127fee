#include "host/support/TestAgent.h"

#include <future>

#include "protocol/QILSession.h"
#include "protocol/QILSocketForwarder.h"

namespace hosttest {

namespace {

// Connection events of the agent's socket, before the forwarder takes over.
class ConnectWatcher : public platform::AsyncSocketDelegate {
 public:
  std::promise<bool> connected;
  bool settled = false;
  void socketDidConnect(platform::AsyncSocket&, const std::string&, std::uint16_t) override { settle(true); }
  void socketDidDisconnect(platform::AsyncSocket&, const QILOptionalError&) override { settle(false); }
  void settle(bool ok) {
    if (settled) return;
    settled = true;
    connected.set_value(ok);
  }
};

}  // namespace

std::shared_ptr<TestAgent> TestAgent::make() { return std::make_shared<TestAgent>(); }

TestAgent::TestAgent() : queue_(platform::Queue::serial(".testagent")), engine_(QILProtocol::protocol()) {}

TestAgent::~TestAgent() {
  if (socket_) socket_->disconnect();
  engine_->setSocket(nullptr);
  engine_->queue().sync([] {});
  queue_->sync([] {});
}

void TestAgent::handle(const std::string& service, const std::string& action, Handler handler) {
  std::lock_guard lock(mutex_);
  handlers_[{service, action}] = std::move(handler);
}

bool TestAgent::connect(std::uint16_t port, std::chrono::milliseconds timeout) {
  auto watcher = std::make_shared<ConnectWatcher>();
  auto result = watcher->connected.get_future();
  socket_ = platform::AsyncSocket::make(watcher, queue_);
  if (socket_->connectToHost("127.0.0.1", port, 5)) return false;
  if (result.wait_for(timeout) != std::future_status::ready || !result.get()) return false;
  engine_->setDelegate(weak_from_this());
  forwarder_ = std::make_shared<QILSocketForwarder>(engine_, [weak = weak_from_this()](platform::AsyncSocket&,
                                                                                       const QILOptionalError&) {
    auto self = weak.lock();
    if (!self) return;
    self->engine_->setSocket(nullptr);
    std::lock_guard lock(self->mutex_);
    self->disconnected_ = true;
    self->changed_.notify_all();
  });
  // Hand the socket over on its own queue, so that no event falls between the two delegates.
  queue_->sync([&] { socket_->setDelegate(forwarder_); });
  engine_->setSocket(socket_);
  std::lock_guard lock(mutex_);
  connected_ = true;
  return true;
}

void TestAgent::disconnect() {
  if (socket_) socket_->disconnect();
  waitForDisconnect(std::chrono::seconds(5));
}

bool TestAgent::waitForDisconnect(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return disconnected_; });
}

PushResult TestAgent::push(const std::string& service, const std::string& action, const QILJson& userinfo,
                           QILPayload payload, std::chrono::milliseconds timeout) {
  auto promise = std::make_shared<std::promise<PushResult>>();
  auto settled = std::make_shared<std::atomic<bool>>(false);
  QILJson envelope = {{"api", {{"service", service}, {"action", action}}}, {"userinfo", userinfo}};
  engine_->requestWithBody(
      envelope, std::move(payload), nullptr, nullptr,
      [promise, settled](std::shared_ptr<QILSession> s) {
        if (settled->exchange(true)) return;
        promise->set_value(PushResult{true, s->response->body, std::nullopt});
      },
      [promise, settled](std::shared_ptr<QILSession> s) {
        if (settled->exchange(true)) return;
        promise->set_value(PushResult{false, QILJson(), s->error});
      });
  auto future = promise->get_future();
  if (future.wait_for(timeout) != std::future_status::ready) return PushResult{false, QILJson(), QILError{"test", 1, "no answer"}};
  return future.get();
}

std::vector<AgentCall> TestAgent::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

bool TestAgent::waitForCalls(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return calls_.size() >= count; });
}

void TestAgent::protocolDidReceiveRequest(const std::shared_ptr<QILSession>& session) {
  const QILJson& body = session->response->body;
  AgentCall call;
  call.service = body["api"].value("service", "");
  call.action = body["api"].value("action", "");
  call.userinfo = body.value("userinfo", QILJson::object());
  call.payload = session->response->payload;
  call.tag = session->tag;
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    auto it = handlers_.find({call.service, call.action});
    if (it != handlers_.end()) handler = it->second;
    calls_.push_back(call);
    changed_.notify_all();
  }
  Finish finish = [engine = engine_, session](QILJson answer, QILPayload payload) {
    engine->responseSession(session, std::move(answer), std::move(payload), nullptr, nullptr, nullptr);
  };
  if (handler) {
    handler(call, finish);
  } else {
    finish(call.userinfo, call.payload);
  }
}

}  // namespace hosttest
