// Calls of a service through the real dispatcher in this process, as a host's call arrives in
// the agent.
#pragma once

#include <mutex>
#include <string>

#include "base/QILTypes.h"
#include "runtime/QILDispatcher.h"

namespace testsupport {

struct DispatchedAnswer {
  bool done = false;  // whether the answer came in time
  QILJson body;
  QILPayload payload;
};

// Dispatches the action of `service` with the userinfo and payload, and waits for the answer
// (30 seconds at most).
DispatchedAnswer dispatchCall(const std::string& service, const std::string& action, const QILJson& userinfo,
                              QILPayload payload);

// The same for the service S, registered with the dispatcher on its first call.
template <class S>
DispatchedAnswer callService(const std::string& action, const QILJson& userinfo = QILJson::object(),
                             QILPayload payload = nullptr) {
  static std::once_flag registered;
  std::call_once(registered, [] { QILDispatcher::sharedDispatcher().registerService<S>(); });
  return dispatchCall(S::clazz().serviceName, action, userinfo, std::move(payload));
}

}  // namespace testsupport
