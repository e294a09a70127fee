#include "platform/ui/ApplicationNotifications.h"

#include <mutex>
#include <random>

#include "platform/dispatch/Queue.h"

namespace platform {

namespace {

const Selector kDidRegister = NSSelectorFromString("application:didRegisterForRemoteNotificationsWithDeviceToken:");
const Selector kDidReceive = NSSelectorFromString("application:didReceiveRemoteNotification:fetchCompletionHandler:");

std::mutex tokenMutex;
std::optional<std::vector<std::uint8_t>> testToken;

}  // namespace

void registerApplicationDelegateProtocol() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (objc_getProtocol(kUIApplicationDelegateProtocol) != nullptr) return;
    ObjcProtocol protocol;
    protocol.name = kUIApplicationDelegateProtocol;
    protocol.optionalInstanceMethods = {{kDidRegister, "v@:@@"}, {kDidReceive, "v@:@@@?"}};
    objc_registerProtocol(std::move(protocol));
  });
}

std::vector<std::uint8_t> remoteNotificationDeviceToken() {
  static const std::vector<std::uint8_t> made = [] {
    std::random_device device;
    std::vector<std::uint8_t> bytes(32);
    for (auto& byte : bytes) byte = static_cast<std::uint8_t>(device());
    return bytes;
  }();
  std::lock_guard lock(tokenMutex);
  return testToken ? *testToken : made;
}

void setRemoteNotificationDeviceTokenForTesting(std::optional<std::vector<std::uint8_t>> token) {
  std::lock_guard lock(tokenMutex);
  testToken = std::move(token);
}

void registerForRemoteNotifications(const std::shared_ptr<Application>& application) {
  registerApplicationDelegateProtocol();
  if (!application) return;
  Queue::main().async([application, token = remoteNotificationDeviceToken()] {
    const Id delegate = application->delegate();
    if (delegate && objectRespondsToSelector(delegate, kDidRegister)) {
      objc_msgSend(delegate, kDidRegister, Id(application), std::vector<std::uint8_t>(token));
    }
  });
}

bool deliverRemoteNotification(const std::shared_ptr<Application>& application, const QILJson& payload,
                               RemoteFetchCompletion completion) {
  registerApplicationDelegateProtocol();
  if (!application || !requireMainThread("deliverRemoteNotification")) return false;
  const Id delegate = application->delegate();
  if (!delegate || !objectRespondsToSelector(delegate, kDidReceive)) return false;
  if (!completion) completion = [](std::int64_t) {};
  objc_msgSend(delegate, kDidReceive, Id(application), QILJson(payload), std::move(completion));
  return true;
}

}  // namespace platform
