#include "notification/QILNotificationItem.h"

#include <cmath>
#include <cstdlib>
#include <ctime>

#include "base/QILJsonUtil.h"
#include "base/QILValueFilters.h"
#include "platform/system/Log.h"

namespace {

double doubleOfText(const QILJson& value) {
  if (!value.is_string()) return 0;
  const double read = std::strtod(value.get_ref<const std::string&>().c_str(), nullptr);
  return std::isfinite(read) ? read : 0;
}

QILJson taken(const QILJson& data, const char* key) {
  auto it = data.find(key);
  return it != data.end() ? *it : QILJson();
}

}  // namespace

QILJson QILNotificationItem::dicPresentation() const {
  QILJson dic = QILJson::object();
  dic["identifier"] = qilvf_safestringfy(identifier);
  dic["body"] = qilvf_safestringfy(body);
  dic["title"] = qilvf_safestringfy(title);
  dic["subtitle"] = qilvf_safestringfy(subtitle);
  dic["badge"] = qilvf_safestringfy(badge);
  dic["sound"] = qilvf_safestringfy(sound);
  dic["launchImageName"] = qilvf_safestringfy(launchImageName);
  if (!userInfo.is_null()) dic["userInfo"] = userInfo;
  dic["categoryIdentifier"] = qilvf_safestringfy(categoryIdentifier);
  dic["triggerType"] = std::to_string(triggerType);
  dic["triggerRepeat"] = triggerRepeat ? 1 : 0;
  dic["triggerDetail"] = qilvf_safestringfy(triggerDetail);
  dic["nextTriggerTimeinterval"] = platform::format("%f", nextTriggerTimeinterval);
  dic["fireTimeinterval"] = platform::format("%f", fireTimeinterval);
  dic["actionIdentifier"] = qilvf_safestringfy(actionIdentifier);
  if (!attachments.is_null()) dic["attachments"] = attachments;
  dic["source"] = qilvf_safestringfy(source);
  return dic;
}

QILNotificationItem QILNotificationItem::itemWithData(const QILJson& data) {
  QILNotificationItem item;
  if (!data.is_object()) return item;
  item.identifier = taken(data, "identifier");
  item.body = taken(data, "body");
  item.title = taken(data, "title");
  item.subtitle = taken(data, "subtitle");
  item.badge = taken(data, "badge");
  item.sound = taken(data, "sound");
  item.launchImageName = taken(data, "launchImageName");
  item.userInfo = taken(data, "userInfo");
  item.categoryIdentifier = taken(data, "categoryIdentifier");
  item.triggerDetail = taken(data, "triggerDetail");
  item.attachments = taken(data, "attachments");
  const QILJson type = taken(data, "triggerType");
  const std::int64_t kind = type.is_string() ? qil_integerValueOfText(type.get_ref<const std::string&>()) : 0;
  item.triggerType = kind > 0 ? static_cast<std::uint64_t>(kind) : 0;
  item.triggerRepeat = qilvf_boolValue(taken(data, "triggerRepeat"));
  item.nextTriggerTimeinterval = doubleOfText(taken(data, "nextTriggerTimeinterval"));
  item.fireTimeinterval = doubleOfText(taken(data, "fireTimeinterval"));
  item.actionIdentifier = qilvf_safestringfy(taken(data, "actionIdentifier"));
  item.source = qilvf_safestringfy(taken(data, "source"));
  return item;
}

std::string QILNotificationItem::readbleTriggerType(std::uint64_t triggerType) {
  switch (triggerType) {
    case 1: return "Interval";
    case 2: return "Calendar";
    case 3: return "Location";
    case 4: return "Remote Push";
    case 5: return "UILocalNotification Calendar";
    default: return "";
  }
}

std::optional<std::string> QILNotificationItem::readbleTextWithKey(const std::string& key) const {
  if (key == "Title") {
    std::string text = qilvf_safestringfy(body);
    if (text.empty()) text = qilvf_safestringfy(title);
    if (text.empty()) text = qilvf_safestringfy(subtitle);
    return text;
  }
  if (key == "Date") {
    if (fireTimeinterval > 0) return QILDateUtil::readbleTextWithTimeInterval(fireTimeinterval);
    return std::nullopt;
  }
  if (key == "UserInfo") {
    if (userInfo.is_null()) return std::nullopt;
    return qil_jsonPresentation(userInfo);
  }
  if (key == "Identifier") return qilvf_safestringfy(identifier);
  if (key == "Action Identifier") return qilvf_safestringfy(actionIdentifier);
  if (key == "Trigger") return readbleTriggerType(triggerType);
  if (key == "Source") return qilvf_safestringfy(source);
  if (key == "Repeat") return triggerRepeat ? "YES" : "NO";
  if (key == "FireDate") {
    if (nextTriggerTimeinterval > 0) {
      return QILDateUtil::formatStringWithTimeInterval(nextTriggerTimeinterval, "yyyy-MM-dd HH:mm:ss");
    }
    return std::nullopt;
  }
  return std::nullopt;
}

std::string QILDateUtil::formatStringWithTimeInterval(double timeInterval, const std::string& dateFormat) {
  if (!std::isfinite(timeInterval)) return "";
  const std::time_t t = static_cast<std::time_t>(std::floor(timeInterval));
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) return "";
  std::string out;
  for (std::size_t i = 0; i < dateFormat.size();) {
    const char letter = dateFormat[i];
    std::size_t run = 1;
    while (i + run < dateFormat.size() && dateFormat[i + run] == letter) ++run;
    long long value = -1;
    switch (letter) {
      case 'y': value = tm.tm_year + 1900LL; break;
      case 'M': value = tm.tm_mon + 1; break;
      case 'd': value = tm.tm_mday; break;
      case 'H': value = tm.tm_hour; break;
      case 'm': value = tm.tm_min; break;
      case 's': value = tm.tm_sec; break;
      default: break;
    }
    if (letter == '\'') {
      const std::size_t end = dateFormat.find('\'', i + 1);
      out += dateFormat.substr(i + 1, (end == std::string::npos ? dateFormat.size() : end) - i - 1);
      i = end == std::string::npos ? dateFormat.size() : end + 1;
      continue;
    }
    if (value < 0) {
      out.append(run, letter);
    } else if (letter == 'y' && run == 2) {
      out += platform::format("%02lld", value % 100);
    } else {
      out += platform::format("%0*lld", static_cast<int>(run), value);
    }
    i += run;
  }
  return out == "1970-01-01" ? "" : out;
}

std::string QILDateUtil::readbleTextWithTimeInterval(double timeInterval) {
  return formatStringWithTimeInterval(timeInterval, "yyyy-MM-dd HH:mm:ss");
}
