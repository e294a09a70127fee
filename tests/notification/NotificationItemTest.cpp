// The notification record's dictionary form, its reverse and its display texts.
#include <gtest/gtest.h>

#include "notification/QILNotificationItem.h"

namespace {

TEST(NotificationItem, EmptyItemHasEveryTextKeyEmptyAndNoContainers) {
  const QILJson dic = QILNotificationItem().dicPresentation();
  for (const char* key : {"identifier", "body", "title", "subtitle", "badge", "sound", "launchImageName",
                          "categoryIdentifier", "triggerDetail", "actionIdentifier", "source"}) {
    ASSERT_TRUE(dic.contains(key)) << key;
    EXPECT_EQ(dic[key], "") << key;
  }
  EXPECT_EQ(dic["triggerType"], "0");
  EXPECT_EQ(dic["triggerRepeat"], 0);
  EXPECT_TRUE(dic["triggerRepeat"].is_number());
  EXPECT_EQ(dic["nextTriggerTimeinterval"], "0.000000");
  EXPECT_EQ(dic["fireTimeinterval"], "0.000000");
  EXPECT_FALSE(dic.contains("userInfo"));
  EXPECT_FALSE(dic.contains("attachments"));
}

TEST(NotificationItem, ValuesThatAreNotTextsTravelAsEmptyTexts) {
  QILNotificationItem item;
  item.badge = 7;
  item.title = QILJson::object();
  item.body = "text";
  const QILJson dic = item.dicPresentation();
  EXPECT_EQ(dic["badge"], "");
  EXPECT_EQ(dic["title"], "");
  EXPECT_EQ(dic["body"], "text");
}

TEST(NotificationItem, DictionaryRoundTrip) {
  QILNotificationItem item;
  item.identifier = "id-1";
  item.body = "Body";
  item.title = "Title";
  item.subtitle = "Sub";
  item.badge = "3";
  item.sound = "default";
  item.categoryIdentifier = "cat";
  item.launchImageName = "launch";
  item.userInfo = {{"k", 1}};
  item.attachments = QILJson::array({{{"identifier", "a"}, {"URL", "file:///x"}, {"type", "public.png"}}});
  item.triggerType = 2;
  item.triggerDetail = "Hour: 9";
  item.triggerRepeat = true;
  item.nextTriggerTimeinterval = 1700000000.1234567;
  item.fireTimeinterval = 1600000000.5;
  item.actionIdentifier = "open";
  item.source = "willPresentNotification:";

  const QILJson dic = item.dicPresentation();
  const QILNotificationItem back = QILNotificationItem::itemWithData(dic);
  EXPECT_EQ(back.dicPresentation(), dic);
  EXPECT_EQ(back.triggerType, 2u);
  EXPECT_TRUE(back.triggerRepeat);
  EXPECT_NEAR(back.nextTriggerTimeinterval, 1700000000.123457, 1e-6);
  EXPECT_EQ(back.userInfo, item.userInfo);
}

TEST(NotificationItem, ReadingBadDataGivesEmptyFields) {
  for (const QILJson& data : {QILJson(), QILJson(5), QILJson::array(),
                              QILJson{{"triggerType", 3}, {"fireTimeinterval", "abc"}, {"source", 1}}}) {
    const QILNotificationItem item = QILNotificationItem::itemWithData(data);
    EXPECT_EQ(item.triggerType, 0u) << data.dump();
    EXPECT_EQ(item.fireTimeinterval, 0) << data.dump();
    EXPECT_EQ(item.dicPresentation()["source"], "") << data.dump();
  }
}

TEST(NotificationItem, ReadableTexts) {
  QILNotificationItem item;
  item.subtitle = "only the subtitle";
  EXPECT_EQ(item.readbleTextWithKey("Title"), "only the subtitle");
  EXPECT_EQ(item.readbleTextWithKey("Date"), std::nullopt);
  EXPECT_EQ(item.readbleTextWithKey("FireDate"), std::nullopt);
  EXPECT_EQ(item.readbleTextWithKey("UserInfo"), std::nullopt);
  EXPECT_EQ(item.readbleTextWithKey("Repeat"), "NO");
  EXPECT_EQ(item.readbleTextWithKey("title"), std::nullopt);  // keys are exact
  item.title = "the title";
  EXPECT_EQ(item.readbleTextWithKey("Title"), "the title");
  item.fireTimeinterval = 86400 * 365.0;
  const std::optional<std::string> date = item.readbleTextWithKey("Date");
  ASSERT_TRUE(date);
  EXPECT_EQ(date->size(), std::string("1971-01-01 00:00:00").size()) << *date;
}

TEST(NotificationItem, TriggerNames) {
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, ""}, {1, "Interval"}, {2, "Calendar"}, {3, "Location"}, {4, "Remote Push"},
      {5, "UILocalNotification Calendar"}, {6, ""}, {1000, ""}};
  for (const auto& [kind, name] : cases) EXPECT_EQ(QILNotificationItem::readbleTriggerType(kind), name) << kind;
}

TEST(DateUtil, PatternAndTheEmptyEpochDay) {
  EXPECT_EQ(QILDateUtil::formatStringWithTimeInterval(0, "yyyy"), "1970");
  // Midday of day one is 1970-01-01 in every time zone: given as the empty text.
  EXPECT_EQ(QILDateUtil::formatStringWithTimeInterval(12 * 3600, "yyyy-MM-dd"), "");
  EXPECT_EQ(QILDateUtil::formatStringWithTimeInterval(12 * 3600, "'day' dd"), "day 01");
}

}  // namespace
