// The one door between the agent's code and the protocol engine. Outwards it sends calls to the
// host's services and reports the answers on the main queue; inwards it is the engine's
// delegate and hands every call from the host to the dispatcher.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "base/QILTypes.h"
#include "protocol/QILProtocol.h"

class QILApiClient : public QILProtocolDelegate, public std::enable_shared_from_this<QILApiClient> {
 public:
  using ProgressBlock = std::function<void(float progress)>;
  using SuccessBlock = std::function<void(const QILJson& body, QILPayload payload)>;
  using FailedBlock = std::function<void(const QILOptionalError& error)>;
  using AnswerSuccessBlock = std::function<void()>;

  static QILApiClient& sharedApi();

  // Stores the engine and becomes its delegate.
  void setProtocol(std::shared_ptr<QILProtocol> protocol);
  std::shared_ptr<QILProtocol> protocol() const;

  // Runs the task on the main queue, later.
  static void performInMainQueue(std::function<void()> task);

  // Calls a host service. Returns at once; every callback runs on the main queue. A body that
  // is not a dictionary is sent as an empty "userinfo"; `overSocket` null: the engine's current
  // connection.
  void requestWithService(const std::string& service, const std::string& action, const QILJson& body,
                          QILPayload payload, ProgressBlock progressChanged, SuccessBlock onSuccess,
                          FailedBlock onFailed, std::shared_ptr<platform::AsyncSocket> overSocket = nullptr);
  void requestWithService(const std::string& service, const std::string& action, const QILJson& body,
                          SuccessBlock onSuccess, FailedBlock onFailed) {
    requestWithService(service, action, body, nullptr, nullptr, std::move(onSuccess), std::move(onFailed));
  }
  void requestWithService(const std::string& service, const std::string& action, SuccessBlock onSuccess,
                          FailedBlock onFailed) {
    requestWithService(service, action, nullptr, nullptr, nullptr, std::move(onSuccess), std::move(onFailed));
  }

  // Calls of the host made through requestWithService whose callbacks have not run yet.
  std::size_t outstandingRequestCount() const { return outstanding_.load(); }

  // Sends the answer of a host call on its session. Returns at once, on any thread.
  void responseSession(const std::shared_ptr<QILSession>& session, const QILJson& body, QILPayload payload,
                       ProgressBlock progressChanged = nullptr, AnswerSuccessBlock onSuccess = nullptr,
                       FailedBlock onFailed = nullptr);

  // The engine's delegate: a complete call from the host goes to the dispatcher.
  void protocolDidReceiveRequest(const std::shared_ptr<QILSession>& session) override;

 private:
  void _requestWithBody(QILJson envelope, QILPayload payload, ProgressBlock progressChanged, SuccessBlock onSuccess,
                        FailedBlock onFailed, std::shared_ptr<platform::AsyncSocket> overSocket);

  std::shared_ptr<QILProtocol> mProtocol;  // set once at start-up, before any call
  std::atomic<std::size_t> outstanding_{0};
};
