#include "runtime/QILDispatcher.h"

#include <algorithm>
#include <exception>
#include <strings.h>

#include "base/QILValueFilters.h"
#include "platform/system/Log.h"
#include "runtime/QILLinkPolicy.h"

namespace {

// Error code of the answer to a call whose handler threw instead of finishing.
constexpr std::int64_t kHandlerFailedErrorCode = 500;
// Error code of the answer to a call whose envelope could not be read.
constexpr std::int64_t kBadRequestErrorCode = 400;

// Reads a text member of a dictionary; anything else (missing, wrong type) reads as "".
std::string textMember(const QILJson& dict, const char* key) {
  if (!dict.is_object()) return {};
  auto it = dict.find(key);
  if (it == dict.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

}  // namespace

QILDispatcher& QILDispatcher::sharedDispatcher() {
  static QILDispatcher& dispatcher = *new QILDispatcher();
  return dispatcher;
}

const QILServiceClass* QILDispatcher::findServiceClass(const std::string& name) const {
  for (const auto& [serviceName, clazz] : serviceList) {
    if (serviceName == name) return clazz;
  }
  return nullptr;
}

void QILDispatcher::registerService(const QILServiceClass& clazz) {
  {
    std::lock_guard lock(mutex_);
    if (findServiceClass(clazz.serviceName) == nullptr) {
      serviceList.emplace_back(clazz.serviceName, &clazz);
      for (const auto& [name, handler] : clazz.actionList) actionList.push_back({clazz.serviceName, name, handler});
      return;
    }
  }
  platform::NSLog("[Tallowmere]: service \"%s\" already exists", clazz.serviceName.c_str());
}

void QILDispatcher::registerAction(std::string service, std::string name, std::string handler) {
  std::lock_guard lock(mutex_);
  actionList.push_back({std::move(service), std::move(name), std::move(handler)});
}

std::shared_ptr<QILService> QILDispatcher::produceServiceWithClazz(const QILServiceClass& clazz) {
  std::shared_ptr<QILService> service = clazz.make();
  service->onServiceInit();
  return service;
}

std::shared_ptr<QILService> QILDispatcher::sharedServiceWithClazz(const QILServiceClass& clazz) {
  {
    std::lock_guard lock(mutex_);
    for (const auto& instance : sharedServiceInstances) {
      if (clazz.isKindOf(*instance)) return instance;
    }
  }
  std::shared_ptr<QILService> made = produceServiceWithClazz(clazz);
  std::lock_guard lock(mutex_);
  // Another thread may have made one meanwhile; the first one made stays the shared instance.
  for (const auto& instance : sharedServiceInstances) {
    if (clazz.isKindOf(*instance)) return instance;
  }
  sharedServiceInstances.push_back(made);
  return made;
}

void QILDispatcher::dispatchRequest(const QILJson& body, QILPayload payload, std::weak_ptr<QILSession> session,
                                    Completion onCompletion) {
  const QILJson api = body.is_object() && body.contains("api") ? body["api"] : QILJson();
  std::string serviceName = textMember(api, "service");
  std::string actionName = textMember(api, "action");
  if (serviceName.empty()) serviceName = "qil.default";
  if (actionName.empty()) actionName = "echo";
  if (auto refusal = qilLinkRefusal(serviceName, actionName)) return refuseRequest(*refusal, std::move(session), onCompletion);

  auto request = std::make_shared<QILRequest>();
  const QILServiceClass* clazz = nullptr;
  std::string handlerName;
  {
    std::lock_guard lock(mutex_);
    auto match = [&](const std::string& s, const std::string& a) {
      return std::find_if(actionList.begin(), actionList.end(),
                          [&](const QILAction& act) { return act.service == s && act.name == a; });
    };
    auto found = match(serviceName, actionName);
    if (found == actionList.end()) found = match("qil.default", "echo");
    if (found == actionList.end()) return;  // no echo service either: no answer at all
    request->service = found->service;
    request->action = found->name;
    request->body = body.is_object() && body.contains("userinfo") && body["userinfo"].is_object() ? body["userinfo"] : QILJson();
    request->payload = std::move(payload);
    request->tSession = session;
    clazz = findServiceClass(found->service);
    handlerName = found->handler;
    if (clazz == nullptr || clazz->handlers.find(handlerName) == clazz->handlers.end()) {
      platform::NSLog("[Tallowmere]: no handler \"%s\" for action \"%s\" of service \"%s\"", handlerName.c_str(),
                      request->action.c_str(), request->service.c_str());
      return;
    }
    requestList.push_back(request);
  }

  // The dispatcher outlives its requests (the shared one lives for the process).
  request->responseBlock = [this, completion = std::move(onCompletion)](const QILJson& answer, QILPayload answerPayload,
                                                                        const std::shared_ptr<QILRequest>& finished) {
    if (completion) completion(answer, std::move(answerPayload), finished->tSession);
    cleanupOnRequestFinish(finished);
  };

  std::string failure;
  try {
    request->serviceObj = clazz->isShared ? sharedServiceWithClazz(*clazz) : produceServiceWithClazz(*clazz);
    clazz->handlers.at(handlerName)(*request->serviceObj, request);
    return;
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  platform::NSLog("[Tallowmere]: handler of \"%s\"/\"%s\" failed: %s", request->service.c_str(),
                  request->action.c_str(), failure.c_str());
  if (!request->isFinished()) {
    request->finishWithBody({{"errorCode", kHandlerFailedErrorCode}, {"message", "handler failed: " + failure}});
  }
}

void QILDispatcher::refuseRequest(const std::string& reason, std::weak_ptr<QILSession> session,
                                  const Completion& onCompletion) {
  platform::NSLog("[Tallowmere]: call refused: %s", reason.c_str());
  if (onCompletion) onCompletion({{"errorCode", kBadRequestErrorCode}, {"message", reason}}, nullptr, std::move(session));
}

void QILDispatcher::cleanupOnRequestFinish(const std::shared_ptr<QILRequest>& request) {
  std::shared_ptr<QILService> released;
  {
    std::lock_guard lock(mutex_);
    released = std::move(request->serviceObj);
    std::erase(requestList, request);
  }
  // The service instance (a per-request one) is released here, outside the lock.
}

QILJson QILDispatcher::registeredActionList() const {
  std::lock_guard lock(mutex_);
  QILJson list = QILJson::array();
  for (const QILAction& act : actionList) {
    list.push_back({{"action", qilvf_safestringfy(QILJson(act.name))}, {"service", qilvf_safestringfy(QILJson(act.service))}});
  }
  return list;
}

std::vector<std::string> QILDispatcher::registeredServiceList() const {
  std::vector<std::string> names;
  {
    std::lock_guard lock(mutex_);
    for (const auto& entry : serviceList) names.push_back(entry.first);
  }
  std::stable_sort(names.begin(), names.end(),
                   [](const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) < 0; });
  return names;
}

std::size_t QILDispatcher::pendingRequestCount() const {
  std::lock_guard lock(mutex_);
  return requestList.size();
}
