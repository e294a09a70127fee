// How `tallow-host notifications` shows settings, pending requests and received notifications,
// whatever the app sends.
#include <gtest/gtest.h>

#include "host/cli/NotificationFormat.h"

namespace {

using host::notificationTime;
using host::pendingLine;
using host::receivedLine;
using host::settingsText;

TEST(NotificationFormat, TimesAndKinds) {
  EXPECT_EQ(notificationTime("0.000000"), "-");
  EXPECT_EQ(notificationTime("abc"), "-");
  EXPECT_EQ(notificationTime(12.5), "-");  // not a text
  EXPECT_EQ(notificationTime("-5"), "-");
  EXPECT_EQ(notificationTime("1e300"), "-");
  EXPECT_EQ(notificationTime("inf"), "-");
  EXPECT_EQ(notificationTime("1800000000.000000").size(), std::string("2027-01-15 08:00:00").size());
  const std::pair<QILJson, const char*> kinds[] = {{"1", "Interval"}, {"2", "Calendar"}, {"3", "Location"},
                                                   {"4", "Remote Push"}, {"5", "Legacy"}, {"0", "none"},
                                                   {"9", "none"}, {4, "none"}, {QILJson(), "none"}};
  for (const auto& [kind, name] : kinds) EXPECT_EQ(host::triggerKindName(kind), name) << kind.dump();
}

TEST(NotificationFormat, Settings) {
  const QILJson info = {
      {"settingList",
       {{{"type", "authStatus"}, {"title", "Authorization Status"}, {"value", "2"}, {"value_des", "Authorized"}},
        {{"type", "other"}, {"value", "3"}}}},
      {"apsToken", {{"type", "text"}, {"title", "Push Device Token"}, {"value", "0AFF0010"}}}};
  EXPECT_EQ(settingsText(info),
            "Authorization Status  Authorized (2)\n"
            "other                 3\n"
            "Push Device Token     0AFF0010\n");
  EXPECT_EQ(settingsText(QILJson("not a dictionary")), "Push Device Token  \n");
  EXPECT_EQ(settingsText(QILJson{{"settingList", 5}}), "Push Device Token  \n");
}

TEST(NotificationFormat, Lines) {
  const QILJson pending = {{"identifier", "morning"}, {"triggerType", "2"}, {"triggerDetail", "Hour: 9  Minute: 30"},
                           {"triggerRepeat", 1},         {"nextTriggerTimeinterval", "0.000000"},
                           {"title", "Good morning"},    {"body", "Water"}};
  EXPECT_EQ(pendingLine(pending), "morning  Calendar (Hour: 9  Minute: 30) repeats  next -  \"Good morning\": Water");
  EXPECT_EQ(pendingLine({{"identifier", "p"}, {"triggerType", "4"}, {"triggerDetail", "Remote Push"}}),
            "p  Remote Push  next -");
  const QILJson received = {{"source", "didReceiveNotificationResponse:"}, {"triggerType", "1"},
                            {"identifier", "tick"}, {"body", "line\nbreak\x1b[31m"}, {"actionIdentifier", "open"}};
  const std::string line = receivedLine(received);
  EXPECT_EQ(line.find('\n'), std::string::npos) << line;
  EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
  EXPECT_EQ(line.rfind("-  didReceiveNotificationResponse:  Interval  tick  line", 0), 0u) << line;
  EXPECT_NE(line.find("action open"), std::string::npos) << line;
  for (const QILJson& bad : {QILJson(), QILJson(3), QILJson::array({1}), QILJson{{"title", 5}, {"source", QILJson::object()}}}) {
    EXPECT_EQ(receivedLine(bad), "-  -  none") << bad.dump();
    EXPECT_EQ(pendingLine(bad), "  none  next -") << bad.dump();
  }
}

}  // namespace
