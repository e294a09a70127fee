// The items the notification service makes of requests and push payloads, and the readable
// trigger and token texts.
#include <cmath>

#include <gtest/gtest.h>

#include "notification/QILNotificationService.h"
#include "platform/foundation/ProcessInfo.h"

using namespace platform;

namespace {

std::shared_ptr<QILNotificationService> service() {
  return QILNotificationService::make({[] { return false; }, [](const QILJson&, auto, auto) {}});
}

UNNotificationRequestRef requestWith(std::shared_ptr<const UNNotificationTrigger> trigger) {
  auto request = std::make_shared<UNNotificationRequest>();
  request->identifier = "r";
  request->trigger = std::move(trigger);
  request->scheduledAt = currentTimeInterval();
  return request;
}

QILJson itemOf(std::shared_ptr<const UNNotificationTrigger> trigger) {
  auto item = service()->itemWithRequest(requestWith(std::move(trigger)));
  return item ? item->dicPresentation() : QILJson();
}

TEST(NotificationTexts, TimeIntervalInWholeSeconds) {
  const std::pair<double, const char*> cases[] = {{60, "60 seconds"}, {90.6, "91 seconds"}, {0.4, "0 seconds"}};
  for (const auto& [interval, text] : cases) {
    const QILJson item = itemOf(std::make_shared<UNTimeIntervalNotificationTrigger>(interval, false));
    EXPECT_EQ(item["triggerType"], "1");
    EXPECT_EQ(item["triggerDetail"], text) << interval;
  }
}

TEST(NotificationTexts, CalendarParts) {
  NSDateComponents hourAndMinute;
  hourAndMinute.hour = 9;
  hourAndMinute.minute = 30;
  EXPECT_EQ(QILNotificationService::readableTextFromDateComponents(hourAndMinute), "Hour: 9  Minute: 30");

  NSDateComponents all;
  all.calendar = "gregorian";
  all.timeZone = "Europe/Paris (GMT+1) offset 3600";
  all.era = 1;
  all.year = 2027;
  all.month = 1;
  all.day = -4;
  all.weekday = 2;
  all.yearForWeekOfYear = 2027;
  all.leapMonth = true;
  EXPECT_EQ(QILNotificationService::readableTextFromDateComponents(all),
            "Calendar: gregorian  TimeZone: Europe/Paris (GMT+1) offset 3600  Era: 1  Year: 2027  Month: 1  "
            "Day: -4  Weekday: 2  YearForWeekOfYear: 2027  leapMonth: YES");
  EXPECT_EQ(QILNotificationService::readableTextFromDateComponents({}), "");

  const QILJson item = itemOf(std::make_shared<UNCalendarNotificationTrigger>(hourAndMinute, true));
  EXPECT_EQ(item["triggerType"], "2");
  EXPECT_EQ(item["triggerDetail"], "Hour: 9  Minute: 30");
  EXPECT_EQ(item["triggerRepeat"], 1);
  // Next 09:30 local: within a day from now, at 30 minutes past an hour.
  const double next = std::stod(item["nextTriggerTimeinterval"].get<std::string>());
  EXPECT_GT(next, currentTimeInterval());
  EXPECT_LE(next, currentTimeInterval() + 86400 + 3600);
}

TEST(NotificationTexts, CircularRegionInFourParts) {
  CLRegion region = CLRegion::circular({10.5, 20.25}, 100, "home");
  region.notifyOnExit = false;
  EXPECT_EQ(QILNotificationService::readbleTextFromCLRegion(region),
            "( Latitude: 10.500000,  Longitude: 20.250000 )  Radius: 100.00 meters  NotifyOnEntry: YES  Identifier: home");
  CLRegion notCircular;
  notCircular.identifier = "beacon";
  notCircular.notifyOnEntry = false;
  EXPECT_EQ(QILNotificationService::readbleTextFromCLRegion(notCircular), "NotifyOnExit: YES  Identifier: beacon");

  const QILJson item = itemOf(std::make_shared<UNLocationNotificationTrigger>(region, false));
  EXPECT_EQ(item["triggerType"], "3");
  EXPECT_EQ(item["nextTriggerTimeinterval"], "0.000000");
}

TEST(NotificationTexts, CalendarUnits) {
  const struct {
    std::uint64_t unit;
    std::optional<std::string> calendar;
    const char* text;
  } cases[] = {
      {0, "gregorian", "Calendar: gregorian"}, {0, std::nullopt, ""},          {4, std::nullopt, "Unit: Year"},
      {8, std::nullopt, "Unit: Month"},        {16, std::nullopt, "Unit: Day"}, {32, std::nullopt, "Unit: Hour"},
      {512, "iso8601", "Unit: Week  Calendar: iso8601"}, {64, std::nullopt, "Unit: 64"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QILNotificationService::readbleTextFromCalendarUnit(c.unit, c.calendar), c.text) << c.unit;
  }
}

TEST(NotificationTexts, LegacyPushAndMissingTriggers) {
  const QILJson legacy = itemOf(std::make_shared<UNLegacyNotificationTrigger>(1800000000.0, 16, "gregorian"));
  EXPECT_EQ(legacy["triggerType"], "5");
  EXPECT_EQ(legacy["triggerDetail"], "Unit: Day  Calendar: gregorian");
  EXPECT_EQ(legacy["triggerRepeat"], 1);
  EXPECT_EQ(legacy["nextTriggerTimeinterval"], "1800000000.000000");

  // A trigger with no date: the item is made, with no next time.
  UILocalNotification undatedForm;  // no fire date, no repeat, no calendar
  const QILJson undated = itemOf(std::make_shared<UNLegacyNotificationTrigger>(
      undatedForm.fireDate, undatedForm.repeatInterval, undatedForm.repeatCalendar));
  EXPECT_EQ(undated["triggerType"], "5");
  EXPECT_EQ(undated["triggerRepeat"], 0);
  EXPECT_EQ(undated["nextTriggerTimeinterval"], "0.000000");
  NSDateComponents impossible;
  impossible.month = 2;
  impossible.day = 30;
  EXPECT_EQ(itemOf(std::make_shared<UNCalendarNotificationTrigger>(impossible, false))["nextTriggerTimeinterval"],
            "0.000000");

  const QILJson push = itemOf(std::make_shared<UNPushNotificationTrigger>());
  EXPECT_EQ(push["triggerType"], "4");
  EXPECT_EQ(push["triggerDetail"], "Remote Push");
  const QILJson none = itemOf(nullptr);
  EXPECT_EQ(none["triggerType"], "0");
  EXPECT_EQ(none["triggerDetail"], "");
}

TEST(NotificationTexts, RequestContentAndAttachments) {
  auto request = std::make_shared<UNNotificationRequest>();
  request->identifier = "with-content";
  request->content.title = "T";
  request->content.subtitle = "S";
  request->content.body = "B";
  request->content.badge = 12;
  request->content.categoryIdentifier = "C";
  request->content.launchImageName = "L";
  request->content.userInfo = {{"order", 5}};
  request->content.attachments = {UNNotificationAttachment::withFile("pic", "/tmp/a b.png", "public.png"),
                                  UNNotificationAttachment{"nofile", std::nullopt, ""}};
  const QILJson item = service()->itemWithRequest(request)->dicPresentation();
  EXPECT_EQ(item["identifier"], "with-content");
  EXPECT_EQ(item["badge"], "12");
  EXPECT_EQ(item["userInfo"], (QILJson{{"order", 5}}));
  EXPECT_EQ(item["attachments"], (QILJson::array({{{"identifier", "pic"}, {"URL", "file:///tmp/a%20b.png"}, {"type", "public.png"}},
                                                  {{"identifier", "nofile"}, {"URL", ""}, {"type", ""}}})));
  // No badge: the empty text; no attachments: an empty list.
  request->content.badge.reset();
  request->content.attachments.clear();
  const QILJson plain = service()->itemWithRequest(request)->dicPresentation();
  EXPECT_EQ(plain["badge"], "");
  EXPECT_EQ(plain["attachments"], QILJson::array());
  // A null request still makes an item.
  EXPECT_EQ(service()->itemWithRequest(nullptr)->dicPresentation()["identifier"], "");
}

TEST(NotificationTexts, PushPayloads) {
  const struct {
    const char* name;
    QILJson payload;
    const char* body;
    const char* title;
    const char* badge;
    bool hasUserInfo;
  } cases[] = {
      {"alert dictionary",
       {{"aps", {{"alert", {{"title", "Hi"}, {"body", "There"}, {"launch-image", "L"}}}, {"badge", 4}, {"sound", "s"},
                 {"category", "c"}}}},
       "There", "Hi", "4", true},
      {"alert text", {{"aps", {{"alert", "plain"}}}}, "plain", "", "", true},
      {"no aps", {{"other", 1}}, "", "", "", true},
      {"no alert", {{"aps", {{"badge", "7"}}}}, "", "", "7", true},
      {"alert a number", {{"aps", {{"alert", 12}}}}, "", "", "", true},
      {"not a dictionary", QILJson::array({1, 2}), "", "", "", false},
      {"null", QILJson(), "", "", "", false},
  };
  for (const auto& c : cases) {
    const QILJson item = QILNotificationService::itemWithRemoteUserInfo(c.payload).dicPresentation();
    EXPECT_EQ(item["body"], c.body) << c.name;
    EXPECT_EQ(item["title"], c.title) << c.name;
    EXPECT_EQ(item["badge"], c.badge) << c.name;
    EXPECT_EQ(item["triggerType"], "4") << c.name;
    EXPECT_EQ(item.contains("userInfo"), c.hasUserInfo) << c.name;
  }
  const QILJson full = QILNotificationService::itemWithRemoteUserInfo(cases[0].payload).dicPresentation();
  EXPECT_EQ(full["sound"], "s");
  EXPECT_EQ(full["categoryIdentifier"], "c");
  EXPECT_EQ(full["launchImageName"], "L");
  EXPECT_EQ(full["userInfo"], cases[0].payload);
}

TEST(NotificationTexts, DeviceToken) {
  EXPECT_EQ(QILNotificationService::hexTextOfToken({0x0A, 0xFF, 0x00, 0x10}), "0AFF0010");
  EXPECT_EQ(QILNotificationService::hexTextOfToken({}), "");
  auto s = service();
  s->didRegisterForRemoteNotificationsWithDeviceToken({0x0A, 0xFF, 0x00, 0x10});
  EXPECT_EQ(s->apsToken(), "0AFF0010");
}

TEST(NotificationTexts, NothingBelowVersionTen) {
  setOperatingSystemVersionForTesting(OperatingSystemVersion{9, 3, 0});
  EXPECT_FALSE(service()->itemWithRequest(requestWith(nullptr)));
  setOperatingSystemVersionForTesting(std::nullopt);
  EXPECT_TRUE(service()->itemWithRequest(requestWith(nullptr)));
}

TEST(NotificationTexts, NextCalendarDate) {
  // 2027-01-04 was a Monday; the components are read in local time.
  std::tm monday{};
  monday.tm_year = 127;
  monday.tm_mon = 0;
  monday.tm_mday = 4;
  monday.tm_hour = 12;
  monday.tm_isdst = -1;
  const double noon = double(std::mktime(&monday));
  NSDateComponents c;
  c.hour = 9;
  c.minute = 30;
  // The next day at 09:30.
  EXPECT_EQ(nextDateMatching(c, noon), noon + 21.5 * 3600);
  NSDateComponents sunday;
  sunday.weekday = 1;
  EXPECT_EQ(nextDateMatching(sunday, noon), noon + 6 * 86400 - 12 * 3600);
  NSDateComponents minute;
  minute.minute = 15;
  EXPECT_EQ(nextDateMatching(minute, noon), noon + 15 * 60);
  EXPECT_EQ(nextDateMatching({}, noon), std::nullopt);
}

}  // namespace
