// The registry of services and the dispatcher of the host's calls.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/QILService.h"
#include "base/QILTypes.h"

class QILDispatcher {
 public:
  using Completion = std::function<void(const QILJson& body, QILPayload payload, std::weak_ptr<QILSession> session)>;

  static QILDispatcher& sharedDispatcher();

  // Registers a service class and its actions; a second class with a registered name is
  // refused with a notice. The class record must outlive the process (a static).
  void registerService(const QILServiceClass& clazz);
  template <class S>
  void registerService() { registerService(S::clazz()); }
  void registerAction(std::string service, std::string name, std::string handler);

  std::shared_ptr<QILService> sharedServiceWithClazz(const QILServiceClass& clazz);
  std::shared_ptr<QILService> produceServiceWithClazz(const QILServiceClass& clazz);

  // Dispatches a complete call: its body (the envelope) and payload. The completion runs when
  // the handler finishes, on the thread that finishes it.
  void dispatchRequest(const QILJson& body, QILPayload payload, std::weak_ptr<QILSession> session,
                       Completion onCompletion);

  // Answers a call whose envelope could not be read (`reason`) with an error body, as a refused
  // request, without reaching any handler.
  static void refuseRequest(const std::string& reason, std::weak_ptr<QILSession> session, const Completion& onCompletion);

  void cleanupOnRequestFinish(const std::shared_ptr<QILRequest>& request);

  QILJson registeredActionList() const;
  std::vector<std::string> registeredServiceList() const;

  // Requests handed to handlers and not finished yet.
  std::size_t pendingRequestCount() const;

  QILDispatcher() = default;
  QILDispatcher(const QILDispatcher&) = delete;
  QILDispatcher& operator=(const QILDispatcher&) = delete;

 private:
  const QILServiceClass* findServiceClass(const std::string& name) const;

  // The lists are written at start-up and by the engine's queue, and requestList also by any
  // thread that finishes a request; one mutex guards them, never held while calling out.
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, const QILServiceClass*>> serviceList;
  std::vector<QILAction> actionList;
  std::vector<std::shared_ptr<QILRequest>> requestList;
  std::vector<std::shared_ptr<QILService>> sharedServiceInstances;
};
