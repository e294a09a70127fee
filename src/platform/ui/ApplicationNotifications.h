// Remote notifications of the application: registration, which gives the app's delegate its
// device token, and the delivery of a push payload to the delegate. The messages go to the
// application's delegate (Application::delegate) through the runtime, so hooks see them:
//   "application:didRegisterForRemoteNotificationsWithDeviceToken:"
//       (Id application, std::vector<std::uint8_t> deviceToken)
//   "application:didReceiveRemoteNotification:fetchCompletionHandler:"
//       (Id application, QILJson payload, RemoteFetchCompletion completion)
// each only when the delegate answers it. Both are described by the protocol
// "UIApplicationDelegate" (registerApplicationDelegateProtocol). Main queue.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "base/QILTypes.h"
#include "platform/ui/Application.h"

namespace platform {

inline constexpr const char* kUIApplicationDelegateProtocol = "UIApplicationDelegate";
// Posted by Application::setDelegate (object: the application) on the main queue, so that hooks
// of the delegate's class can be in place before the platform sends it anything.
inline constexpr const char* kApplicationDelegateDidChangeNotification = "UIApplicationDelegateDidChangeNotification";

// What a fetch completion reports: 0 new data, 1 no data, 2 failed.
using RemoteFetchCompletion = std::function<void(std::int64_t result)>;

// Registers "UIApplicationDelegate" with the remote-notification methods (once; nothing when a
// protocol of that name is there already).
void registerApplicationDelegateProtocol();

// The device's token: 32 random bytes made once per process, unless a test set one.
std::vector<std::uint8_t> remoteNotificationDeviceToken();
void setRemoteNotificationDeviceTokenForTesting(std::optional<std::vector<std::uint8_t>> token);

// Tells the delegate the device token, later on the main queue (as the platform does once the
// registration went through).
void registerForRemoteNotifications(const std::shared_ptr<Application>& application);

// Hands the payload to the delegate now; answers whether the delegate answers the message. The
// completion is what the delegate is given to call (an empty one: a completion that does nothing).
bool deliverRemoteNotification(const std::shared_ptr<Application>& application, const QILJson& payload,
                               RemoteFetchCompletion completion = {});

}  // namespace platform
