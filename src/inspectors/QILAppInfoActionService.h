// The app info service ("qil.appinfo"): who the app is, the host's notice that it is done with
// the app, and the app's provisioning profile as raw bytes.
//
// "closeapp" leaves the app running and the connection open; it only switches off the agent's
// own reconnection after a loss, through the action the organizer installs at start-up.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/QILTypes.h"
#include "runtime/QILService.h"

class QILAppInfoActionService : public QILServiceBase<QILAppInfoActionService> {
 public:
  static const QILServiceClass& clazz();

  // What "closeapp" does before it answers. It is called on the engine's queue with a callback
  // that must run exactly once, on any thread, when the work is done. Installed once by the
  // organizer; without one, "closeapp" just answers.
  using CloseAppAction = std::function<void(std::function<void()> done)>;
  static void setCloseAppAction(CloseAppAction action);

  void onRequestAppInfo(const std::shared_ptr<QILRequest>& request);      // "appinfo"
  void onRequestCloseApp(const std::shared_ptr<QILRequest>& request);     // "closeapp"
  void onRequestEntitlement(const std::shared_ptr<QILRequest>& request);  // "entitlement"

  // {"deviceName", "bundleId", "appName", "appVersion", "buildVersion"}, every value a text ("" when
  // missing).
  static QILJson appIdentity();
  // The name this machine goes by (the host name); "" when it cannot be read.
  static std::string deviceName();
};
