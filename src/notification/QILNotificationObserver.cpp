#include "notification/QILNotificationObserver.h"

#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <tuple>

#include "notification/QILNotificationService.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/ProcessInfo.h"
#include "platform/system/Log.h"
#include "runtime/QILNetworkUtility.h"

using namespace platform;

namespace {

constexpr const char* kWillPresent = "userNotificationCenter:willPresentNotification:withCompletionHandler:";
constexpr const char* kDidReceiveResponse = "userNotificationCenter:didReceiveNotificationResponse:withCompletionHandler:";
constexpr const char* kDidRegister = "application:didRegisterForRemoteNotificationsWithDeviceToken:";
constexpr const char* kDidReceiveRemote = "application:didReceiveRemoteNotification:fetchCompletionHandler:";

bool hasUserNotifications() { return currentOperatingSystemVersion().majorVersion >= 10; }

// The arguments of a send as typed pointers into the sender's values; none when their count or
// types differ.
template <class... A>
std::optional<std::tuple<A*...>> typedArguments(std::span<std::any> args) {
  if (args.size() != sizeof...(A)) return std::nullopt;
  return [&]<std::size_t... I>(std::index_sequence<I...>) -> std::optional<std::tuple<A*...>> {
    std::tuple<A*...> values{std::any_cast<A>(&args[I])...};
    if ((!std::get<I>(values) || ...)) return std::nullopt;
    return values;
  }(std::index_sequence_for<A...>{});
}

// Hooks one method name on one class. `report` gets the typed arguments; it runs once per
// outermost call for the first argument (the center or the application).
template <class... A, class Report>
void hookMethod(Class cls, const char* name, const char* protocol, Report report) {
  if (cls == nullptr) return;
  const Selector selector = NSSelectorFromString(name);
  const ObjcMethodDescription description =
      protocol_getMethodDescription(objc_getProtocol(protocol), selector, false, true);
  if (description.name == nullptr) {
    NSLog("notification hooks: no description of %s", name);
    return;
  }
  const Selector swizzled = QILNetworkUtility::swizzledSelectorForSelector(selector);
  // The method a class gains when it has none of its own: it does nothing, calls no completion.
  IMP undefined = imp_implementationWithFunction([](const Id&, Selector, std::span<std::any>) -> std::any { return {}; });
  IMP implementation = imp_implementationWithFunction(
      [report = std::move(report), selector, swizzled](const Id& self, Selector, std::span<std::any> args) -> std::any {
        std::optional<std::tuple<A*...>> typed = typedArguments<A...>(args);
        if (!typed) return objc_msgSendv(self, swizzled, args);
        std::any result;
        const Id guardObject = *std::get<0>(*typed);
        QILNetworkUtility::sniffWithoutDuplicationForObject(
            guardObject, selector, [&] { std::apply([&](A*... values) { report(*values...); }, *typed); },
            [&] { result = objc_msgSendv(self, swizzled, args); });
        return result;
      });
  QILNetworkUtility::replaceImplementationOfSelector(selector, swizzled, cls, description, implementation, undefined);
}

// Classes already hooked, per pair.
std::mutex hookedMutex;
std::set<Class> hookedCenterDelegates;
std::set<Class> hookedApplicationDelegates;

bool firstTime(std::set<Class>& hooked, Class cls) {
  std::lock_guard lock(hookedMutex);
  return hooked.insert(cls).second;
}

// Whether the class itself (not a superclass) defines one of the two names.
bool definesEither(Class cls, const char* first, const char* second) {
  const Selector a = NSSelectorFromString(first), b = NSSelectorFromString(second);
  for (Method method : class_copyMethodList(cls)) {
    if (method_getName(method) == a || method_getName(method) == b) return true;
  }
  return false;
}

// Every class that itself defines one of the two names.
std::vector<Class> classesDefiningEither(const char* first, const char* second) {
  std::vector<Class> found;
  for (Class cls : objc_copyClassList()) {
    if (definesEither(cls, first, second)) found.push_back(cls);
  }
  return found;
}

// The classes from the object's class up to the root that define either name themselves.
std::vector<Class> chainDefiningEither(const Id& object, const char* first, const char* second) {
  std::vector<Class> found;
  for (Class cls = object_getClass(object); cls != nullptr; cls = class_getSuperclass(cls)) {
    if (definesEither(cls, first, second)) found.push_back(cls);
  }
  return found;
}

}  // namespace

QILNotificationObserver& QILNotificationObserver::sharedObserver() {
  static QILNotificationObserver* const observer = new QILNotificationObserver();
  return *observer;
}

void QILNotificationObserver::start() {
  if (!hasUserNotifications()) return;
  injectUNUserNotificationCenterDelegate();
  injectUIApplicationDelegate();
  // Classes an app registers after start-up are hooked when an object of theirs becomes a
  // delegate, before the platform sends it anything.
  static std::once_flag once;
  std::call_once(once, [] {
    NotificationCenter::defaultCenter().addObserver(kUNUserNotificationCenterDelegateDidChange, nullptr,
                                                    [](const Notification&) {
      const Id delegate = UNUserNotificationCenter::currentNotificationCenter()->delegate();
      for (Class cls : chainDefiningEither(delegate, kWillPresent, kDidReceiveResponse)) {
        injectIntoUNUserNotificationCenterDelegateClass(cls);
      }
    });
    NotificationCenter::defaultCenter().addObserver(kApplicationDelegateDidChangeNotification, nullptr,
                                                    [](const Notification& notification) {
      const auto* application = static_cast<const Application*>(notification.object);
      if (application == nullptr) return;
      for (Class cls : chainDefiningEither(application->delegate(), kDidRegister, kDidReceiveRemote)) {
        injectIntoUIApplicationDelegateClass(cls);
      }
    });
  });
}

void QILNotificationObserver::injectUNUserNotificationCenterDelegate() {
  static std::once_flag once;
  std::call_once(once, [] {
    registerUserNotificationProtocols();
    for (Class cls : classesDefiningEither(kWillPresent, kDidReceiveResponse)) {
      injectIntoUNUserNotificationCenterDelegateClass(cls);
    }
  });
}

void QILNotificationObserver::injectUIApplicationDelegate() {
  static std::once_flag once;
  std::call_once(once, [] {
    registerApplicationDelegateProtocol();
    for (Class cls : classesDefiningEither(kDidRegister, kDidReceiveRemote)) injectIntoUIApplicationDelegateClass(cls);
  });
}

void QILNotificationObserver::injectIntoUNUserNotificationCenterDelegateClass(Class cls) {
  if (cls == nullptr || !firstTime(hookedCenterDelegates, cls)) return;
  registerUserNotificationProtocols();
  injectUserNotificationWillPresentNotification(cls);
  injectUserNotificationDidReceiveNotificationResponse(cls);
}

void QILNotificationObserver::injectIntoUIApplicationDelegateClass(Class cls) {
  if (cls == nullptr || !firstTime(hookedApplicationDelegates, cls)) return;
  registerApplicationDelegateProtocol();
  injectIntoDidRegisterForRemoteNotificationsWithDeviceToken(cls);
  injectIntoDidReceiveFetchRemoteNotification(cls);
}

void QILNotificationObserver::injectUserNotificationWillPresentNotification(Class cls) {
  if (!hasUserNotifications()) return;
  hookMethod<Id, UNNotificationRef, UNPresentationCompletion>(
      cls, kWillPresent, kUNUserNotificationCenterDelegateProtocol,
      [](Id&, UNNotificationRef& notification, UNPresentationCompletion&) {
        sharedObserver().userNotificationCenter_willPresentNotification(notification);
      });
}

void QILNotificationObserver::injectUserNotificationDidReceiveNotificationResponse(Class cls) {
  if (!hasUserNotifications()) return;
  hookMethod<Id, UNNotificationResponseRef, UNResponseCompletion>(
      cls, kDidReceiveResponse, kUNUserNotificationCenterDelegateProtocol,
      [](Id&, UNNotificationResponseRef& response, UNResponseCompletion&) {
        sharedObserver().userNotificationCenter_didReceiveNotificationResponse(response);
      });
}

void QILNotificationObserver::injectIntoDidRegisterForRemoteNotificationsWithDeviceToken(Class cls) {
  hookMethod<Id, std::vector<std::uint8_t>>(cls, kDidRegister, kUIApplicationDelegateProtocol,
                                            [](Id&, std::vector<std::uint8_t>& token) {
                                              sharedObserver().application_didRegisterForRemoteNotificationsWithDeviceToken(token);
                                            });
}

void QILNotificationObserver::injectIntoDidReceiveFetchRemoteNotification(Class cls) {
  hookMethod<Id, QILJson, RemoteFetchCompletion>(cls, kDidReceiveRemote, kUIApplicationDelegateProtocol,
                                                 [](Id&, QILJson& payload, RemoteFetchCompletion&) {
                                                   sharedObserver().application_didReceiveRemoteNotification(payload);
                                                 });
}

// MARK: forwarding

void QILNotificationObserver::userNotificationCenter_willPresentNotification(const UNNotificationRef& notification) {
  QILNotificationService::sharedService().willPresentNotification(notification);
}

void QILNotificationObserver::userNotificationCenter_didReceiveNotificationResponse(
    const UNNotificationResponseRef& response) {
  QILNotificationService::sharedService().didReceiveNotificationResponse(response);
}

void QILNotificationObserver::application_didRegisterForRemoteNotificationsWithDeviceToken(
    const std::vector<std::uint8_t>& deviceToken) {
  QILNotificationService::sharedService().didRegisterForRemoteNotificationsWithDeviceToken(deviceToken);
}

void QILNotificationObserver::application_didReceiveRemoteNotification(const QILJson& payload) {
  QILNotificationService::sharedService().didReceiveRemoteNotification(payload);
}
