// The agent's record of one user notification (one that reached the app, or a local request
// still waiting to fire) and its dictionary form, the wire format of the "notificationReceived"
// push and of the "localNotificatioins" reply.
//
// Text fields are kept as the values they came as (a value that is not a text travels as "");
// `userInfo` and `attachments` are null when the item has none.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/QILTypes.h"

class QILNotificationItem {
 public:
  QILJson body;
  QILJson title;
  QILJson identifier;
  QILJson userInfo;  // null: none
  QILJson subtitle;
  QILJson badge;
  QILJson sound;
  QILJson categoryIdentifier;
  QILJson launchImageName;
  QILJson attachments;  // null: none; else a list of {"identifier", "URL", "type"}
  std::uint64_t triggerType = 0;
  QILJson triggerDetail;
  bool triggerRepeat = false;
  double nextTriggerTimeinterval = 0;  // seconds since 1970; 0: none
  double fireTimeinterval = 0;         // when it arrived; 0 for a pending request
  QILJson actionIdentifier;
  QILJson source;

  QILJson dicPresentation() const;
  static QILNotificationItem itemWithData(const QILJson& data);

  // "", "Interval", "Calendar", "Location", "Remote Push", "UILocalNotification Calendar".
  static std::string readbleTriggerType(std::uint64_t triggerType);
  // The text a list or detail view shows under the key ("Title", "Date", ...); none for keys
  // it does not know and for empty dates and user info.
  std::optional<std::string> readbleTextWithKey(const std::string& key) const;
};

class QILDateUtil {
 public:
  // The instant formatted in the local time zone with a date pattern of the letters y, M, d, H,
  // m, s (runs of them: "yyyy-MM-dd HH:mm:ss"); other characters stand for themselves, text in
  // single quotes too. A result of exactly "1970-01-01" is given as "".
  static std::string formatStringWithTimeInterval(double timeInterval, const std::string& dateFormat);
  // The pattern "yyyy-MM-dd HH:mm:ss".
  static std::string readbleTextWithTimeInterval(double timeInterval);
};
