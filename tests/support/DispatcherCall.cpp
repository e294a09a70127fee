#include "support/DispatcherCall.h"

#include <chrono>
#include <condition_variable>

namespace testsupport {

DispatchedAnswer dispatchCall(const std::string& service, const std::string& action, const QILJson& userinfo,
                              QILPayload payload) {
  std::mutex m;
  std::condition_variable cv;
  DispatchedAnswer answer;
  const QILJson envelope = {{"api", {{"service", service}, {"action", action}}}, {"userinfo", userinfo}};
  QILDispatcher::sharedDispatcher().dispatchRequest(envelope, std::move(payload), {},
                                                    [&](const QILJson& body, QILPayload p, std::weak_ptr<QILSession>) {
                                                      std::lock_guard lock(m);
                                                      answer.body = body;
                                                      answer.payload = std::move(p);
                                                      answer.done = true;
                                                      cv.notify_all();
                                                    });
  std::unique_lock lock(m);
  cv.wait_for(lock, std::chrono::seconds(30), [&] { return answer.done; });
  return answer;
}

}  // namespace testsupport
