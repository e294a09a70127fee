#include "runtime/QILBuiltinServices.h"

#include "base/QILValueFilters.h"
#include "runtime/QILDispatcher.h"
#include "runtime/QILFramework.h"

const QILServiceClass& QILMetaService::clazz() {
  static const QILServiceClass& clazz = *new QILServiceClass(
      QILServiceClassBuilder<QILMetaService>("qil.tallowmere")
          .action("actionlist", "onRequestActionList:", &QILMetaService::onRequestActionList)
          .action("framework", "onRequestFrameworkVersion:", &QILMetaService::onRequestFrameworkVersion)
          .build());
  return clazz;
}

void QILMetaService::onRequestActionList(const std::shared_ptr<QILRequest>& request) {
  const QILDispatcher& dispatcher = QILDispatcher::sharedDispatcher();
  QILJson body = QILJson::object();
  body["service"] = dispatcher.registeredServiceList();
  body["action"] = dispatcher.registeredActionList();
  request->finishWithBody(body);
}

void QILMetaService::onRequestFrameworkVersion(const std::shared_ptr<QILRequest>& request) {
  const QILJson version = qilFrameworkVersion();
  request->finishWithBody({{"version", qilvf_safestringfy(version)}});
}

const QILServiceClass& QILAppDefaultActionService::clazz() {
  static const QILServiceClass& clazz = *new QILServiceClass(
      QILServiceClassBuilder<QILAppDefaultActionService>("qil.default", /*isShared=*/true)
          .action("echo", "onRequestDefault:", &QILAppDefaultActionService::onRequestDefault)
          .build());
  return clazz;
}

void QILAppDefaultActionService::onRequestDefault(const std::shared_ptr<QILRequest>& request) {
  QILJson body = request->body.is_object() ? request->body : QILJson::object();
  body["client"] = "Hi, I`m App :)";
  body["message"] = "If you received this message, it means your app could not reponse to the action correctly.";
  body["success"] = 0;
  request->finishWithBody(body, request->payload);
}
