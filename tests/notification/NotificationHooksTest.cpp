// The notification hooks on app delegate classes: the app's own methods run as before (same
// arguments, same completion answers), for a full delegate, one that implements only some of
// the methods and a subclass that calls its superclass; and what the hooks report.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "notification/QILNotificationObserver.h"
#include "notification/QILNotificationService.h"
#include "platform/dispatch/Queue.h"
#include "platform/ui/Application.h"
#include "platform/ui/ApplicationNotifications.h"
#include "support/Eventually.h"

using namespace platform;
using namespace std::chrono_literals;

namespace {

const Selector kWillPresent = NSSelectorFromString("userNotificationCenter:willPresentNotification:withCompletionHandler:");
const Selector kDidReceive =
    NSSelectorFromString("userNotificationCenter:didReceiveNotificationResponse:withCompletionHandler:");
const Selector kDidRegister = NSSelectorFromString("application:didRegisterForRemoteNotificationsWithDeviceToken:");
const Selector kDidReceiveRemote = NSSelectorFromString("application:didReceiveRemoteNotification:fetchCompletionHandler:");

// What the app's methods saw, in order.
std::vector<std::string> events;
const UNNotification* lastSeen = nullptr;

struct Classes {
  Class full, partial, sub, app, appSub;
};

const Classes& classes() {
  static const Classes made = [] {
    Classes c{};
    c.full = objc_registerClass("NotifTestFullDelegate");
    class_addMethod(c.full, kWillPresent,
                    imp_implementationWithBlock([](const Id&, Selector, Id center, UNNotificationRef notification,
                                                   UNPresentationCompletion completion) {
                      lastSeen = notification.get();
                      events.push_back("full.willPresent " + notification->request->identifier +
                                       (center ? " center" : " nil"));
                      completion(UNNotificationPresentationOptionAlert | UNNotificationPresentationOptionSound);
                    }),
                    "v@:@@@?");
    class_addMethod(c.full, kDidReceive,
                    imp_implementationWithBlock([](const Id&, Selector, Id, UNNotificationResponseRef response,
                                                   UNResponseCompletion completion) {
                      events.push_back("full.didReceive " + response->actionIdentifier);
                      completion();
                    }),
                    "v@:@@@?");
    c.partial = objc_registerClass("NotifTestPartialDelegate");
    class_addMethod(c.partial, kWillPresent,
                    imp_implementationWithBlock([](const Id&, Selector, Id, UNNotificationRef notification,
                                                   UNPresentationCompletion completion) {
                      lastSeen = notification.get();
                      events.push_back("partial.willPresent " + notification->request->identifier);
                      completion(UNNotificationPresentationOptionBadge);
                    }),
                    "v@:@@@?");
    c.sub = objc_registerClass("NotifTestSubDelegate", c.full);
    class_addMethod(c.sub, kWillPresent,
                    imp_implementationWithBlock([full = c.full](const Id& self, Selector, Id center,
                                                                UNNotificationRef notification,
                                                                UNPresentationCompletion completion) {
                      events.push_back("sub.willPresent");
                      objc_msgSendSuper(self, full, kWillPresent, Id(center), UNNotificationRef(notification),
                                        UNPresentationCompletion(completion));
                    }),
                    "v@:@@@?");
    c.app = objc_registerClass("NotifTestAppDelegate");
    class_addMethod(c.app, kDidRegister,
                    imp_implementationWithBlock([](const Id&, Selector, Id, std::vector<std::uint8_t> token) {
                      events.push_back("app.didRegister " + std::to_string(token.size()));
                    }),
                    "v@:@@");
    class_addMethod(c.app, kDidReceiveRemote,
                    imp_implementationWithBlock([](const Id&, Selector, Id, QILJson payload, RemoteFetchCompletion completion) {
                      events.push_back("app.didReceiveRemote " + payload.dump());
                      completion(1);
                    }),
                    "v@:@@@?");
    c.appSub = objc_registerClass("NotifTestAppDelegateSub", c.app);
    class_addMethod(c.appSub, kDidReceiveRemote,
                    imp_implementationWithBlock([app = c.app](const Id& self, Selector, Id application,
                                                              QILJson payload, RemoteFetchCompletion completion) {
                      events.push_back("appSub.didReceiveRemote");
                      objc_msgSendSuper(self, app, kDidReceiveRemote, Id(application), QILJson(payload), RemoteFetchCompletion(completion));
                    }),
                    "v@:@@@?");
    return c;
  }();
  return made;
}

// What one delivery and one response through the center give, seen from the app.
struct Outcome {
  std::vector<std::string> events;
  bool sameNotification = false;
  std::optional<std::uint64_t> options;
  std::uint64_t presentations = 0, responses = 0;
  bool operator==(const Outcome&) const = default;
};

Outcome runCenterScenario(Class cls) {
  const auto& center = UNUserNotificationCenter::currentNotificationCenter();
  center->reset();
  events.clear();
  lastSeen = nullptr;
  Id delegate = class_createInstance(cls);
  center->setDelegate(delegate);
  auto request = std::make_shared<UNNotificationRequest>();
  request->identifier = "hello";
  request->content.body = "Hello";
  UNNotificationRef delivered = center->deliver(request, currentTimeInterval());
  center->respond(delivered, "open");
  Outcome outcome;
  outcome.events = events;
  outcome.sameNotification = lastSeen == delivered.get();
  outcome.options = center->lastPresentationOptions();
  outcome.presentations = center->presentationCompletions();
  outcome.responses = center->responseCompletions();
  center->reset();
  return outcome;
}

struct AppOutcome {
  std::vector<std::string> events;
  std::vector<std::int64_t> fetchResults;
  bool operator==(const AppOutcome&) const = default;
};

AppOutcome runAppScenario(Class cls) {
  AppOutcome outcome;
  Queue::main().sync([&] {
    events.clear();
    const auto& application = Application::sharedApplication();
    Id delegate = class_createInstance(cls);
    application->setDelegate(delegate);
    application->setApplicationState(ApplicationState::background);
    deliverRemoteNotification(application, QILJson{{"aps", {{"alert", "ping"}}}},
                              [&](std::int64_t result) { outcome.fetchResults.push_back(result); });
    application->setApplicationState(ApplicationState::active);
    application->setDelegate(nullptr);
    outcome.events = events;
  });
  return outcome;
}

std::vector<QILJson> received() { return QILNotificationService::sharedService().snapshot().received; }

TEST(NotificationHooks, AppMethodsRunTheSameWithTheHooksAndAreReported) {
  QILNotificationService::sharedService().setUplink({[] { return false; }, [](const QILJson&, auto, auto) {}});
  registerApplicationDelegateProtocol();
  const Classes& c = classes();
  const Outcome full = runCenterScenario(c.full), partial = runCenterScenario(c.partial), sub = runCenterScenario(c.sub);
  const AppOutcome app = runAppScenario(c.app), appSub = runAppScenario(c.appSub);
  ASSERT_EQ(full.events, (std::vector<std::string>{"full.willPresent hello center", "full.didReceive open"}));
  ASSERT_EQ(full.options, 6u);
  ASSERT_EQ(partial.events, (std::vector<std::string>{"partial.willPresent hello"}));
  ASSERT_EQ(sub.events,
            (std::vector<std::string>{"sub.willPresent", "full.willPresent hello center", "full.didReceive open"}));
  ASSERT_EQ(app.fetchResults, (std::vector<std::int64_t>{1}));
  const std::size_t before = received().size();

  QILNotificationObserver::sharedObserver().start();

  EXPECT_EQ(runCenterScenario(c.full), full);
  std::vector<QILJson> items;
  ASSERT_TRUE(testsupport::eventually([&] { return (items = received()).size() == before + 2; }, 5s));
  EXPECT_EQ(items[before]["source"], "willPresentNotification:");
  EXPECT_EQ(items[before]["identifier"], "hello");
  EXPECT_NE(items[before]["fireTimeinterval"], "0.000000");
  EXPECT_EQ(items[before + 1]["source"], "didReceiveNotificationResponse:");
  EXPECT_EQ(items[before + 1]["actionIdentifier"], "open");

  // The partial delegate now answers the response method with an empty one: the app sees
  // nothing more, and no completion comes back from it.
  EXPECT_EQ(runCenterScenario(c.partial), partial);
  // The subclass's call of its superclass's method is reported once.
  EXPECT_EQ(runCenterScenario(c.sub), sub);
  ASSERT_TRUE(testsupport::eventually([&] { return (items = received()).size() == before + 5; }, 5s));
  EXPECT_EQ(items[before + 2]["source"], "willPresentNotification:");
  EXPECT_EQ(items[before + 3]["source"], "willPresentNotification:");
  EXPECT_EQ(items[before + 4]["source"], "didReceiveNotificationResponse:");

  EXPECT_EQ(runAppScenario(c.app), app);
  EXPECT_EQ(runAppScenario(c.appSub), appSub);
  ASSERT_TRUE(testsupport::eventually([&] { return (items = received()).size() == before + 7; }, 5s));
  EXPECT_EQ(items[before + 5]["source"], "didReceiveRemoteNotification:fetchCompletionHandler:");
  EXPECT_EQ(items[before + 5]["body"], "ping");
  EXPECT_EQ(items[before + 6]["source"], "didReceiveRemoteNotification:fetchCompletionHandler:");

  // In front, a remote notification is not kept.
  Queue::main().sync([&] {
    Id delegate = class_createInstance(c.app);
    Application::sharedApplication()->setDelegate(delegate);
    deliverRemoteNotification(Application::sharedApplication(), QILJson{{"aps", {{"alert", "front"}}}});
    Application::sharedApplication()->setDelegate(nullptr);
  });
  Queue::main().sync([] {});
  EXPECT_EQ(received().size(), before + 7);

  // The token reaches the service through the hooked delegate.
  setRemoteNotificationDeviceTokenForTesting(std::vector<std::uint8_t>{0x0A, 0xFF, 0x00, 0x10});
  Id appDelegate = class_createInstance(c.app);
  Queue::main().sync([&] { Application::sharedApplication()->setDelegate(appDelegate); });
  registerForRemoteNotifications(Application::sharedApplication());
  EXPECT_TRUE(testsupport::eventually([] { return QILNotificationService::sharedService().apsToken() == "0AFF0010"; }, 5s));
  Queue::main().sync([&] { Application::sharedApplication()->setDelegate(nullptr); });
  setRemoteNotificationDeviceTokenForTesting(std::nullopt);

  // Arguments of other types than the methods' go to the app's method unreported.
  const std::size_t now = received().size();
  Id delegate = class_createInstance(c.full);
  objc_msgSend(delegate, kWillPresent, Id(), std::string("not a notification"), 5);
  Queue::main().sync([] {});
  EXPECT_EQ(received().size(), now);
}

TEST(NotificationHooks, AClassWithNeitherMethodGainsAnEmptyOneAndAnInheritingClassIsLeftAlone) {
  registerUserNotificationProtocols();
  Class base = objc_registerClass("NotifTestOnlyResponse");
  int calls = 0;
  class_addMethod(base, kDidReceive,
                  imp_implementationWithBlock([&calls](const Id&, Selector, Id, UNNotificationResponseRef,
                                                       UNResponseCompletion completion) {
                    ++calls;
                    completion();
                  }),
                  "v@:@@@?");
  Class child = objc_registerClass("NotifTestOnlyResponseChild", base);
  QILNotificationObserver::injectIntoUNUserNotificationCenterDelegateClass(base);
  QILNotificationObserver::injectIntoUNUserNotificationCenterDelegateClass(child);
  QILNotificationObserver::injectIntoUNUserNotificationCenterDelegateClass(base);  // once per class
  EXPECT_TRUE(class_respondsToSelector(base, kWillPresent));
  EXPECT_FALSE(class_respondsToSelector(child, kWillPresent) && class_copyMethodList(child).size() != 0);
  bool completed = false;
  Id object = class_createInstance(child);
  objc_msgSend(object, kWillPresent, Id(), UNNotificationRef(), UNPresentationCompletion([&](std::uint64_t) { completed = true; }));
  EXPECT_FALSE(completed);
  objc_msgSend(object, kDidReceive, Id(), UNNotificationResponseRef(), UNResponseCompletion([&] { completed = true; }));
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(completed);
}

// Classes registered after start-up (as an app's are here) are hooked once an object of theirs
// becomes a delegate.
TEST(NotificationHooks, ADelegateOfALaterClassIsHookedWhenItIsSet) {
  QILNotificationService::sharedService().setUplink({[] { return false; }, [](const QILJson&, auto, auto) {}});
  QILNotificationObserver::sharedObserver().start();
  Class late = objc_registerClass("NotifTestLateDelegate");
  int calls = 0;
  class_addMethod(late, kWillPresent,
                  imp_implementationWithBlock([&calls](const Id&, Selector, Id, UNNotificationRef, UNPresentationCompletion done) {
                    ++calls;
                    done(0);
                  }),
                  "v@:@@@?");
  Class lateApp = objc_registerClass("NotifTestLateAppDelegate");
  class_addMethod(lateApp, kDidReceiveRemote,
                  imp_implementationWithBlock([&calls](const Id&, Selector, Id, QILJson, RemoteFetchCompletion done) {
                    ++calls;
                    done(0);
                  }),
                  "v@:@@@?");
  const std::size_t before = received().size();
  const auto& center = UNUserNotificationCenter::currentNotificationCenter();
  center->reset();
  Id delegate = class_createInstance(late);
  center->setDelegate(delegate);
  auto request = std::make_shared<UNNotificationRequest>();
  request->identifier = "late";
  center->deliver(request, currentTimeInterval());
  center->reset();
  Queue::main().sync([&] {
    Id appDelegate = class_createInstance(lateApp);
    const auto& application = Application::sharedApplication();
    application->setDelegate(appDelegate);
    application->setApplicationState(ApplicationState::background);
    deliverRemoteNotification(application, QILJson{{"aps", {{"alert", "late push"}}}});
    application->setApplicationState(ApplicationState::active);
    application->setDelegate(nullptr);
  });
  EXPECT_EQ(calls, 2);
  std::vector<QILJson> items;
  ASSERT_TRUE(testsupport::eventually([&] { return (items = received()).size() == before + 2; }, 5s));
  EXPECT_EQ(items[before]["identifier"], "late");
  EXPECT_EQ(items[before + 1]["body"], "late push");
}

}  // namespace
