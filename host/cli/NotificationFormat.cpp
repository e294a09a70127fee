#include "host/cli/NotificationFormat.h"

#include <cmath>
#include <cstdlib>
#include <ctime>

#include "host/common/ClientFormat.h"

namespace host {

namespace {

std::string textOf(const QILJson& item, const char* key) {
  if (!item.is_object()) return "";
  const auto it = item.find(key);
  return it != item.end() && it->is_string() ? printable(it->get_ref<const std::string&>()) : "";
}

// The title, else the body, else the subtitle; with the body after a title when both are there.
std::string headline(const QILJson& item) {
  const std::string title = textOf(item, "title"), body = textOf(item, "body"), subtitle = textOf(item, "subtitle");
  if (!title.empty() && !body.empty()) return "\"" + title + "\": " + body;
  if (!title.empty()) return "\"" + title + "\"";
  if (!body.empty()) return body;
  return subtitle;
}

}  // namespace

std::string notificationTime(const QILJson& secondsText) {
  if (!secondsText.is_string()) return "-";
  const std::string& text = secondsText.get_ref<const std::string&>();
  char* end = nullptr;
  const double seconds = std::strtod(text.c_str(), &end);
  if (end == text.c_str() || !std::isfinite(seconds) || seconds <= 0 || seconds > 253402300799.0) return "-";
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) return "-";
  char out[32];
  std::strftime(out, sizeof out, "%Y-%m-%d %H:%M:%S", &tm);
  return out;
}

std::string triggerKindName(const QILJson& triggerType) {
  const std::string kind = triggerType.is_string() ? triggerType.get<std::string>() : "";
  if (kind == "1") return "Interval";
  if (kind == "2") return "Calendar";
  if (kind == "3") return "Location";
  if (kind == "4") return "Remote Push";
  if (kind == "5") return "Legacy";
  return "none";
}

std::string settingsText(const QILJson& info) {
  std::string out;
  const QILJson list = info.is_object() ? info.value("settingList", QILJson::array()) : QILJson::array();
  std::size_t width = 0;
  for (const QILJson& setting : list) width = std::max(width, textOf(setting, "title").size());
  const std::string tokenTitle = "Push Device Token";
  width = std::max(width, tokenTitle.size());
  if (list.is_array()) {
    for (const QILJson& setting : list) {
      std::string title = textOf(setting, "title");
      if (title.empty()) title = textOf(setting, "type");
      const std::string value = textOf(setting, "value"), status = textOf(setting, "value_des");
      out += title + std::string(width + 2 - std::min(width, title.size()), ' ') +
             (status.empty() ? value : status + " (" + value + ")") + "\n";
    }
  }
  const QILJson token = info.is_object() ? info.value("apsToken", QILJson::object()) : QILJson::object();
  out += tokenTitle + std::string(width + 2 - tokenTitle.size(), ' ') + textOf(token, "value") + "\n";
  return out;
}

std::string pendingLine(const QILJson& item) {
  std::string line = textOf(item, "identifier");
  const std::string kind = triggerKindName(item.is_object() ? item.value("triggerType", QILJson()) : QILJson());
  line += "  " + kind;
  const std::string detail = textOf(item, "triggerDetail");
  if (!detail.empty() && detail != kind) line += " (" + detail + ")";
  const QILJson repeat = item.is_object() ? item.value("triggerRepeat", QILJson()) : QILJson();
  if (repeat.is_number() && repeat.get<double>() != 0) line += " repeats";
  line += "  next " + notificationTime(item.is_object() ? item.value("nextTriggerTimeinterval", QILJson()) : QILJson());
  const std::string head = headline(item);
  if (!head.empty()) line += "  " + head;
  return line;
}

std::string receivedLine(const QILJson& item) {
  const auto field = [&](const char* key) { return item.is_object() ? item.value(key, QILJson()) : QILJson(); };
  std::string line = notificationTime(field("fireTimeinterval"));
  std::string source = textOf(item, "source");
  line += "  " + (source.empty() ? std::string("-") : source);
  line += "  " + triggerKindName(field("triggerType"));
  const std::string id = textOf(item, "identifier");
  if (!id.empty()) line += "  " + id;
  const std::string head = headline(item);
  if (!head.empty()) line += "  " + head;
  const std::string action = textOf(item, "actionIdentifier");
  if (!action.empty()) line += "  action " + action;
  return line;
}

}  // namespace host
