#include "DemoNotifications.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/dispatch/Queue.h"
#include "platform/foundation/Sandbox.h"
#include "platform/objc/ObjcRuntime.h"
#include "platform/ui/Application.h"
#include "platform/ui/ApplicationNotifications.h"
#include "platform/usernotifications/UserNotifications.h"

using namespace platform;

namespace demo {

namespace {

double secondsFromEnvironment(const char* name, double fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr) return fallback;
  const double value = std::atof(text);
  return value > 0 ? value : fallback;
}

const Selector kWillPresent = NSSelectorFromString("userNotificationCenter:willPresentNotification:withCompletionHandler:");
const Selector kDidReceive =
    NSSelectorFromString("userNotificationCenter:didReceiveNotificationResponse:withCompletionHandler:");
const Selector kDidRegister = NSSelectorFromString("application:didRegisterForRemoteNotificationsWithDeviceToken:");
const Selector kDidReceiveRemote = NSSelectorFromString("application:didReceiveRemoteNotification:fetchCompletionHandler:");

// The demo's delegates: runtime classes of its own, as an app's would be.
void registerDelegateClasses() {
  static const bool done = [] {
    Class center = objc_registerClass("DemoNotificationDelegate");
    class_addMethod(center, kWillPresent,
                    imp_implementationWithBlock([](const Id&, Selector, Id, UNNotificationRef notification,
                                                   UNPresentationCompletion completion) {
                      std::printf("[demo] notification presented: %s\n",
                                  notification ? notification->request->identifier.c_str() : "?");
                      std::fflush(stdout);
                      completion(UNNotificationPresentationOptionAlert | UNNotificationPresentationOptionSound);
                      // The person taps it a moment later.
                      Queue::main().after(std::chrono::milliseconds(200), [notification] {
                        UNUserNotificationCenter::currentNotificationCenter()->respond(
                            notification, UNNotificationDefaultActionIdentifier);
                      });
                    }),
                    "v@:@@@?");
    class_addMethod(center, kDidReceive,
                    imp_implementationWithBlock([](const Id&, Selector, Id, UNNotificationResponseRef response,
                                                   UNResponseCompletion completion) {
                      std::printf("[demo] notification response: %s\n", response ? response->actionIdentifier.c_str() : "?");
                      std::fflush(stdout);
                      completion();
                    }),
                    "v@:@@@?");
    Class app = objc_registerClass("DemoAppDelegate");
    class_addMethod(app, kDidRegister,
                    imp_implementationWithBlock([](const Id&, Selector, Id, std::vector<std::uint8_t> token) {
                      std::printf("[demo] registered for remote notifications (%zu-byte token)\n", token.size());
                      std::fflush(stdout);
                    }),
                    "v@:@@");
    class_addMethod(app, kDidReceiveRemote,
                    imp_implementationWithBlock([](const Id&, Selector, Id, QILJson payload, RemoteFetchCompletion completion) {
                      std::printf("[demo] remote notification: %s\n", payload.dump().c_str());
                      std::fflush(stdout);
                      completion(0);
                    }),
                    "v@:@@@?");
    return true;
  }();
  (void)done;
}

UNNotificationRequest request(std::string identifier, std::string title, std::string body,
                              std::shared_ptr<const UNNotificationTrigger> trigger) {
  UNNotificationRequest made;
  made.identifier = std::move(identifier);
  made.content.title = std::move(title);
  made.content.body = std::move(body);
  made.content.sound = "default";
  made.content.categoryIdentifier = "garden";
  made.trigger = std::move(trigger);
  return made;
}

void schedulePending(UNUserNotificationCenter& center, double tickSeconds) {
  UNNotificationRequest hourly = request("demo-hourly", "Hourly check", "Look at the seedlings",
                                         std::make_shared<UNTimeIntervalNotificationTrigger>(3600, true));
  hourly.content.badge = 1;
  hourly.content.userInfo = {{"bed", "north"}};
  const std::string picture = Sandbox::temporaryDirectory() + "/seedlings.png";
  hourly.content.attachments = {UNNotificationAttachment::withFile("seedlings", picture, "public.png")};
  center.addNotificationRequest(std::move(hourly));

  NSDateComponents morning;
  morning.hour = 9;
  morning.minute = 30;
  center.addNotificationRequest(request("demo-morning", "Good morning", "Time to water the garden",
                                        std::make_shared<UNCalendarNotificationTrigger>(morning, true)));

  CLRegion garden = CLRegion::circular({48.8584, 2.2945}, 150, "community-garden");
  garden.notifyOnExit = false;
  center.addNotificationRequest(request("demo-garden", "At the garden", "Your plot is the third on the left",
                                        std::make_shared<UNLocationNotificationTrigger>(garden, false)));
  center.addNotificationRequest(request("demo-push", "Push", "Waits for the server",
                                        std::make_shared<UNPushNotificationTrigger>()));

  UILocalNotification daily;
  daily.fireDate = currentTimeInterval() + 86400;
  daily.repeatInterval = NSCalendarUnitDay;
  daily.repeatCalendar = "gregorian";
  daily.alertTitle = "Daily";
  daily.alertBody = "Compost turned?";
  center.scheduleLocalNotification(daily);

  center.addNotificationRequest(request("demo-tick", "Watering reminder", "The ferns are thirsty",
                                        std::make_shared<UNTimeIntervalNotificationTrigger>(tickSeconds, true)));
}

}  // namespace

struct DemoNotifications::State {
  Id centerDelegate;
  Id appDelegate;
  std::unique_ptr<Timer> remote;
  int remoteCount = 0;
};

DemoNotifications::DemoNotifications() : state_(std::make_shared<State>()) {}

std::shared_ptr<DemoNotifications> DemoNotifications::start() {
  std::shared_ptr<DemoNotifications> made(new DemoNotifications());
  const double tickSeconds = secondsFromEnvironment("TALLOW_DEMO_NOTIFICATION_SECONDS", 15);
  const double remoteSeconds = secondsFromEnvironment("TALLOW_DEMO_REMOTE_SECONDS", 40);
  Queue::main().sync([state = made->state_, tickSeconds, remoteSeconds] {
    registerDelegateClasses();
    const auto& center = UNUserNotificationCenter::currentNotificationCenter();
    state->centerDelegate = class_createInstance(objc_getClass("DemoNotificationDelegate"));
    center->setDelegate(state->centerDelegate);
    UNNotificationSettings settings = center->settings();
    settings.showPreviewsSetting = 1;
    center->setSettings(settings);
    center->requestAuthorizationWithOptions(
        UNAuthorizationOptionAlert | UNAuthorizationOptionSound | UNAuthorizationOptionBadge,
        [](bool granted) { std::printf("[demo] notifications %s\n", granted ? "allowed" : "denied"); });
    schedulePending(*center, tickSeconds);
    center->start(std::chrono::milliseconds(250));

    const auto& application = Application::sharedApplication();
    state->appDelegate = class_createInstance(objc_getClass("DemoAppDelegate"));
    application->setDelegate(state->appDelegate);
    registerForRemoteNotifications(application);
    state->remote = std::make_unique<Timer>(Queue::main());
    state->remote->repeating(seconds(remoteSeconds), [weak = std::weak_ptr<State>(state)] {
      auto self = weak.lock();
      if (!self) return;
      const int n = ++self->remoteCount;
      const QILJson payload = {
          {"aps",
           {{"alert", {{"title", "Garden server"}, {"body", "Rain expected: watering " + std::to_string(n) + " skipped"}}},
            {"badge", n},
            {"sound", "default"},
            {"category", "garden"}}},
          {"forecast", "rain"}};
      // Remote notifications are taken in while the app is in the background.
      const auto& app = Application::sharedApplication();
      const ApplicationState was = app->applicationState();
      app->setApplicationState(ApplicationState::background);
      deliverRemoteNotification(app, payload);
      app->setApplicationState(was);
    });
  });
  std::printf("[demo] notifications: one every %.0f s, a remote one every %.0f s\n", tickSeconds, remoteSeconds);
  std::fflush(stdout);
  return made;
}

DemoNotifications::~DemoNotifications() {
  Queue::main().sync([state = state_] {
    state->remote.reset();
    UNUserNotificationCenter::currentNotificationCenter()->stop();
  });
}

}  // namespace demo
