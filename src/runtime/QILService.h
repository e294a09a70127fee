// The service model: a service describes itself with a class record (name, action table,
// shared flag, factory and its handler table); the dispatcher calls handlers by name.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/QILTypes.h"

class QILSession;
class QILService;

// One incoming call, handed to a handler, finished exactly once.
class QILRequest : public std::enable_shared_from_this<QILRequest> {
 public:
  using ResponseBlock = std::function<void(const QILJson& body, QILPayload payload, const std::shared_ptr<QILRequest>& request)>;

  std::string service;
  std::string action;
  QILJson body;        // the call's "userinfo" dictionary, or null
  QILPayload payload;  // the call's payload, or null
  std::weak_ptr<QILSession> tSession;
  ResponseBlock responseBlock;
  std::shared_ptr<QILService> serviceObj;

  // Delivers the answer. Only the first finish counts; later ones are ignored with a notice.
  void finishWithBody(const QILJson& body, QILPayload payload);
  void finishWithBody(const QILJson& body) { finishWithBody(body, nullptr); }
  void finish() { finishWithBody(nullptr, nullptr); }

  bool isFinished() const { return finished_.load(); }

 private:
  std::atomic<bool> finished_{false};
};

// An entry of the dispatcher's action table.
struct QILAction {
  std::string service;
  std::string name;
  std::string handler;

  static QILAction actionWithService(std::string service, std::string name, std::string handler) {
    return {std::move(service), std::move(name), std::move(handler)};
  }
};

// What the platform keeps per service class: its description and how to make and call it.
struct QILServiceClass {
  using Handler = std::function<void(QILService&, const std::shared_ptr<QILRequest>&)>;

  std::string serviceName = "default";
  // action name -> handler name, in the order the class lists them
  std::vector<std::pair<std::string, std::string>> actionList;
  bool isShared = true;
  // handler name -> member function
  std::map<std::string, Handler> handlers;
  std::function<std::shared_ptr<QILService>()> make;
  // true when the instance is of this class or of a subclass of it
  std::function<bool(const QILService&)> isKindOf;
};

class QILService {
 public:
  virtual ~QILService() = default;

  // Called once on every instance the dispatcher makes, right after construction.
  virtual void onServiceInit();
  // The class record of the instance's most derived class.
  virtual const QILServiceClass& serviceClass() const = 0;
};

// Builds the class record of a service type S: S needs a default constructor and handlers of
// the form `void S::onRequestSomething(const std::shared_ptr<QILRequest>&)`.
template <class S>
class QILServiceClassBuilder {
 public:
  using Member = void (S::*)(const std::shared_ptr<QILRequest>&);

  explicit QILServiceClassBuilder(std::string serviceName, bool isShared = true) {
    clazz_.serviceName = std::move(serviceName);
    clazz_.isShared = isShared;
    clazz_.make = [] { return std::static_pointer_cast<QILService>(std::make_shared<S>()); };
    clazz_.isKindOf = [](const QILService& s) { return dynamic_cast<const S*>(&s) != nullptr; };
  }
  // Declares an action and the handler that serves it.
  QILServiceClassBuilder& action(std::string name, std::string handlerName, Member member) {
    clazz_.actionList.emplace_back(std::move(name), handlerName);
    declareHandler(std::move(handlerName), member);
    return *this;
  }
  // Declares an action whose handler name is looked up among the declared handlers.
  QILServiceClassBuilder& actionOnly(std::string name, std::string handlerName) {
    clazz_.actionList.emplace_back(std::move(name), std::move(handlerName));
    return *this;
  }
  QILServiceClassBuilder& declareHandler(std::string handlerName, Member member) {
    clazz_.handlers[std::move(handlerName)] = [member](QILService& service, const std::shared_ptr<QILRequest>& request) {
      (static_cast<S&>(service).*member)(request);
    };
    return *this;
  }
  QILServiceClass build() { return std::move(clazz_); }

 private:
  QILServiceClass clazz_;
};

// Base for concrete services: S provides `static const QILServiceClass& clazz()`.
template <class S>
class QILServiceBase : public QILService {
 public:
  const QILServiceClass& serviceClass() const override { return S::clazz(); }
};
