// Hooks the app's notification delegate methods: every class of the process that implements a
// user-notification-center delegate method, or an application delegate's remote-notification
// method, gets wrappers (through QILNetworkUtility) that report to the notification service and
// then run the app's own implementation with the same arguments.
//
// - "userNotificationCenter:willPresentNotification:withCompletionHandler:" and
//   "userNotificationCenter:didReceiveNotificationResponse:withCompletionHandler:": the wrapper
//   reports on every call, a subclass's call of its superclass's version included, and leaves
//   the completion to the app's code.
// - "application:didRegisterForRemoteNotificationsWithDeviceToken:" and
//   "application:didReceiveRemoteNotification:fetchCompletionHandler:": the wrapper reports once
//   per outermost call for one application object (the duplicate guard), then runs the app's.
// A class of a pair that implements only one method gains an empty method for the other (which
// calls no completion). Calls whose arguments are not of the expected types go straight to the
// app's implementation.
#pragma once

#include <cstdint>
#include <vector>

#include "base/QILTypes.h"
#include "platform/objc/ObjcRuntime.h"
#include "platform/ui/ApplicationNotifications.h"
#include "platform/usernotifications/UserNotifications.h"

class QILNotificationObserver {
 public:
  static QILNotificationObserver& sharedObserver();

  // On OS version 10 or later: the two class scans, and from then on the hooking of the
  // classes of every new delegate of the notification center and of the application (classes
  // registered after start-up); otherwise nothing. Each scan runs once per process.
  void start();

  static void injectUNUserNotificationCenterDelegate();
  static void injectUIApplicationDelegate();
  // Both methods of the pair on the class (at most once per class).
  static void injectIntoUNUserNotificationCenterDelegateClass(platform::Class cls);
  static void injectIntoUIApplicationDelegateClass(platform::Class cls);

  static void injectUserNotificationWillPresentNotification(platform::Class cls);
  static void injectUserNotificationDidReceiveNotificationResponse(platform::Class cls);
  static void injectIntoDidRegisterForRemoteNotificationsWithDeviceToken(platform::Class cls);
  static void injectIntoDidReceiveFetchRemoteNotification(platform::Class cls);

  // Forwarding to the shared notification service; none of them calls a completion.
  void userNotificationCenter_willPresentNotification(const platform::UNNotificationRef& notification);
  void userNotificationCenter_didReceiveNotificationResponse(const platform::UNNotificationResponseRef& response);
  void application_didRegisterForRemoteNotificationsWithDeviceToken(const std::vector<std::uint8_t>& deviceToken);
  void application_didReceiveRemoteNotification(const QILJson& payload);
};
