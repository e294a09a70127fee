// A small agent for the host's tests, made of the same protocol code as the real one: it
// connects to a host over loopback, answers the host's calls through handlers the test sets,
// and pushes calls of its own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/QILTypes.h"
#include "platform/network/AsyncSocket.h"
#include "platform/dispatch/Queue.h"
#include "protocol/QILProtocol.h"

class QILSocketForwarder;

namespace hosttest {

struct AgentCall {
  std::string service;
  std::string action;
  QILJson userinfo;
  QILPayload payload;
  std::uint64_t tag = 0;
};

struct PushResult {
  bool ok = false;
  QILJson body;
  QILOptionalError error;
};

class TestAgent : public QILProtocolDelegate, public std::enable_shared_from_this<TestAgent> {
 public:
  // A handler answers with finish(body, payload), at once or later; one that never calls it
  // leaves the host waiting.
  using Finish = std::function<void(QILJson body, QILPayload payload)>;
  using Handler = std::function<void(const AgentCall& call, Finish finish)>;

  static std::shared_ptr<TestAgent> make();
  ~TestAgent() override;

  // Answers (service, action) with the handler. Unknown calls are answered with their
  // userinfo and payload (an echo).
  void handle(const std::string& service, const std::string& action, Handler handler);

  bool connect(std::uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  void disconnect();
  bool waitForDisconnect(std::chrono::milliseconds timeout);

  // Pushes a call to the host and waits for its answer.
  PushResult push(const std::string& service, const std::string& action, const QILJson& userinfo,
                  QILPayload payload = nullptr, std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Calls the host made so far.
  std::vector<AgentCall> calls() const;
  // Waits until the host has made this many calls.
  bool waitForCalls(std::size_t count, std::chrono::milliseconds timeout) const;

  void protocolDidReceiveRequest(const std::shared_ptr<QILSession>& session) override;

  TestAgent();

 private:
  std::shared_ptr<platform::Queue> queue_;
  std::shared_ptr<QILProtocol> engine_;
  std::shared_ptr<QILSocketForwarder> forwarder_;
  std::shared_ptr<platform::AsyncSocket> socket_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::map<std::pair<std::string, std::string>, Handler> handlers_;
  std::vector<AgentCall> calls_;
  bool connected_ = false;
  bool disconnected_ = false;
};

}  // namespace hosttest
