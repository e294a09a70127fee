// The two services of the runtime core: the meta service ("qil.tallowmere") and the default
// service ("qil.default"), whose "echo" also answers every call that reaches no handler.
#pragma once

#include "runtime/QILService.h"

class QILMetaService : public QILServiceBase<QILMetaService> {
 public:
  static const QILServiceClass& clazz();

  void onRequestActionList(const std::shared_ptr<QILRequest>& request);
  void onRequestFrameworkVersion(const std::shared_ptr<QILRequest>& request);
};

class QILAppDefaultActionService : public QILServiceBase<QILAppDefaultActionService> {
 public:
  static const QILServiceClass& clazz();

  void onRequestDefault(const std::shared_ptr<QILRequest>& request);
};
