// The network service ("qil.network"): switches the observation of the app's HTTP traffic on
// and off, answers the cached response body of a transaction and lists the app's cookies.
//
// Making the shared instance empties the body cache, so bodies of an earlier run are gone once
// the host first talks to the service.
#pragma once

#include <memory>

#include "runtime/QILService.h"
#include "network/QILNetworkObserver.h"
#include "network/QILNetworkRecorder.h"
#include "platform/urlloading/HTTPCookieStorage.h"

class QILNetworkActionService : public QILServiceBase<QILNetworkActionService> {
 public:
  static const QILServiceClass& clazz();

  QILNetworkActionService();
  QILNetworkActionService(std::shared_ptr<QILNetworkObserver> observer, std::shared_ptr<QILNetworkRecorder> recorder,
                          platform::HTTPCookieStorage& cookieStorage);

  void onServiceInit() override;

  void onRequestNetworkStart(const std::shared_ptr<QILRequest>& request);
  void onRequestNetworkStop(const std::shared_ptr<QILRequest>& request);
  void onRequestResponseBody(const std::shared_ptr<QILRequest>& request);
  void onRequestCookieList(const std::shared_ptr<QILRequest>& request);

 private:
  std::shared_ptr<QILNetworkObserver> observer_;
  std::shared_ptr<QILNetworkRecorder> recorder_;
  platform::HTTPCookieStorage& cookieStorage_;
};
