// The "qil.notification" service through the dispatcher: settings and token, pending requests,
// and the OS version rules.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "notification/QILNotificationActionService.h"
#include "notification/QILNotificationService.h"
#include "platform/foundation/ProcessInfo.h"
#include "support/DispatcherCall.h"

using namespace platform;
using testsupport::callService;

namespace {

class NotificationActionService : public ::testing::Test {
 protected:
  void SetUp() override {
    center()->reset();
    QILNotificationService::sharedService().didRegisterForRemoteNotificationsWithDeviceToken({});
  }
  void TearDown() override {
    setOperatingSystemVersionForTesting(std::nullopt);
    center()->reset();
  }
  static const std::shared_ptr<UNUserNotificationCenter>& center() { return UNUserNotificationCenter::currentNotificationCenter(); }

  static QILJson call(const std::string& action) {
    auto answer = callService<QILNotificationActionService>(action);
    EXPECT_TRUE(answer.done);
    EXPECT_EQ(answer.payload, nullptr);
    return answer.body;
  }
};

TEST_F(NotificationActionService, InfoOnADeviceThatNeverAsked) {
  const QILJson body = call("info");
  ASSERT_TRUE(body["settingList"].is_array());
  const QILJson& first = body["settingList"][0];
  EXPECT_EQ(first, (QILJson{{"type", "authStatus"}, {"title", "Authorization Status"}, {"value", "0"},
                            {"value_des", "Not Determined"}}));
  EXPECT_EQ(body["apsToken"], (QILJson{{"type", "text"}, {"title", "Push Device Token"}, {"value", "Not Available"}}));
}

TEST_F(NotificationActionService, SettingsByVersionWithTheirTitlesAndStatuses) {
  UNNotificationSettings settings;
  settings.authorizationStatus = 3;  // a newer kind: no readable status
  settings.soundSetting = 2;
  settings.badgeSetting = 1;
  settings.alertSetting = 0;
  settings.notificationCenterSetting = 2;
  settings.lockScreenSetting = 2;
  settings.carPlaySetting = 1;
  settings.alertStyle = 1;
  settings.showPreviewsSetting = 1;
  center()->setSettings(settings);
  QILNotificationService::sharedService().didRegisterForRemoteNotificationsWithDeviceToken({0x0A, 0xFF, 0x00, 0x10});

  setOperatingSystemVersionForTesting(OperatingSystemVersion{10, 3, 0});
  const QILJson ten = call("info")["settingList"];
  EXPECT_EQ(ten.size(), 8u);
  setOperatingSystemVersionForTesting(OperatingSystemVersion{11, 0, 0});
  const QILJson body = call("info");
  const QILJson& list = body["settingList"];
  ASSERT_EQ(list.size(), 9u);
  const struct {
    const char* type;
    const char* title;
    const char* value;
    const char* status;  // null: no "value_des"
  } expected[] = {
      {"authStatus", "Authorization Status", "3", nullptr},
      {"sound", "Sound Enabled", "2", "Enabled"},
      {"badge", "Badge Enabled", "1", "Disabled"},
      {"alert", "Alert Enabled", "0", "Not Supported"},
      {"notificationCenter", "Notification Center Enalbed", "2", "Enabled"},
      {"lockScreen", "Lock Screen Enabled", "2", "Enabled"},
      {"carPlay", "Car Play Enabled", "1", "Disabled"},
      {"alertStyle", "Alert Style", "1", "Banner"},
      {"showPreviews", "Previews Show Type", "1", "Show When Authenticated"},
  };
  for (std::size_t i = 0; i < list.size(); ++i) {
    const auto& e = expected[i];
    EXPECT_EQ(list[i]["type"], e.type);
    EXPECT_EQ(list[i]["title"], e.title);
    EXPECT_EQ(list[i]["value"], e.value);
    EXPECT_EQ(list[i].contains("value_des"), e.status != nullptr) << e.type;
    if (e.status) {
      EXPECT_EQ(list[i]["value_des"], e.status);
    }
  }
  EXPECT_EQ(body["apsToken"]["value"], "0AFF0010");
  EXPECT_EQ(ten[0], list[0]);
}

TEST_F(NotificationActionService, BelowVersionTenBothAnswerTheVersionError) {
  setOperatingSystemVersionForTesting(OperatingSystemVersion{9, 3, 5});
  for (const char* action : {"info", "localNotificatioins"}) {
    EXPECT_EQ(call(action), (QILJson{{"errorCode", 1000}})) << action;
  }
  EXPECT_EQ(QILNotificationActionService::readbleStatusWithType("sound", 2), std::nullopt);
}

TEST_F(NotificationActionService, RecordsOfTypesOutsideTheTable) {
  EXPECT_EQ(QILNotificationActionService::settingDataWithType("other", 1), (QILJson{{"type", "other"}, {"value", "1"}}));
  EXPECT_EQ(QILNotificationActionService::readbleStatusWithType("alertStyle", 2), "Alert");
  EXPECT_EQ(QILNotificationActionService::readbleStatusWithType("showPreviews", 0), "Alway Show");
  EXPECT_EQ(QILNotificationActionService::readbleStatusWithType("sound", -1), std::nullopt);
  setOperatingSystemVersionForTesting(OperatingSystemVersion{10, 0, 0});
  EXPECT_EQ(QILNotificationActionService::readbleStatusWithType("showPreviews", 0), std::nullopt);
}

TEST_F(NotificationActionService, PendingRequests) {
  EXPECT_EQ(call("localNotificatioins"), (QILJson{{"list", QILJson::array()}}));

  NSDateComponents components;
  components.hour = 9;
  components.minute = 30;
  UNNotificationRequest calendar;
  calendar.identifier = "morning";
  calendar.content.title = "Morning";
  calendar.trigger = std::make_shared<UNCalendarNotificationTrigger>(components, true);
  center()->addNotificationRequest(calendar);
  UNNotificationRequest interval;
  interval.identifier = "soon";
  interval.trigger = std::make_shared<UNTimeIntervalNotificationTrigger>(90.6, false);
  center()->addNotificationRequest(interval);
  UILocalNotification legacy;
  legacy.alertBody = "old style";
  legacy.repeatInterval = NSCalendarUnitDay;
  center()->scheduleLocalNotification(legacy);

  const QILJson list = call("localNotificatioins")["list"];
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["identifier"], "morning");
  EXPECT_EQ(list[0]["triggerType"], "2");
  EXPECT_EQ(list[0]["triggerDetail"], "Hour: 9  Minute: 30");
  EXPECT_EQ(list[1]["triggerDetail"], "91 seconds");
  EXPECT_EQ(list[2]["triggerType"], "5");
  EXPECT_EQ(list[2]["triggerDetail"], "Unit: Day");
  EXPECT_EQ(list[2]["nextTriggerTimeinterval"], "0.000000");  // no fire date
  for (const QILJson& item : list) {
    EXPECT_EQ(item["source"], "");
    EXPECT_EQ(item["actionIdentifier"], "");
    EXPECT_EQ(item["fireTimeinterval"], "0.000000");
  }
}

TEST(NotificationCenter, DeliversDueRequestsAndKeepsRepeatingOnes) {
  const auto& center = UNUserNotificationCenter::currentNotificationCenter();
  center->reset();
  UNNotificationRequest once;
  once.identifier = "once";
  once.trigger = std::make_shared<UNTimeIntervalNotificationTrigger>(10, false);
  center->addNotificationRequest(once);
  UNNotificationRequest again;
  again.identifier = "again";
  again.trigger = std::make_shared<UNTimeIntervalNotificationTrigger>(15, true);
  center->addNotificationRequest(again);
  const double start = center->pendingNotificationRequests()[0]->scheduledAt;
  EXPECT_TRUE(center->deliverDueRequests(start + 5).empty());
  EXPECT_EQ(center->deliverDueRequests(start + 16).size(), 2u);
  ASSERT_EQ(center->pendingNotificationRequests().size(), 1u);
  EXPECT_EQ(center->pendingNotificationRequests()[0]->identifier, "again");
  EXPECT_TRUE(center->deliverDueRequests(start + 20).empty());
  EXPECT_EQ(center->deliverDueRequests(start + 31).size(), 1u);

  bool granted = false;
  center->setAuthorizationAnswer(true);
  std::atomic<bool> done{false};
  center->requestAuthorizationWithOptions(UNAuthorizationOptionAlert | UNAuthorizationOptionSound, [&](bool g) {
    granted = g;
    done = true;
  });
  while (!done) std::this_thread::yield();
  EXPECT_TRUE(granted);
  EXPECT_EQ(center->settings().authorizationStatus, 2);
  EXPECT_EQ(center->settings().soundSetting, 2);
  EXPECT_EQ(center->settings().badgeSetting, 1);
  center->reset();
}

}  // namespace
