#include "host/cli/WebFormat.h"

#include <ctime>

#include "host/common/ClientFormat.h"

namespace host {
namespace {

std::string textOf(const QILJson& object, const char* key) {
  if (!object.is_object()) return "";
  const auto found = object.find(key);
  if (found == object.end() || found->is_null()) return "";
  return found->is_string() ? found->get<std::string>() : found->dump();
}

// Milliseconds since 1970 as local "HH:MM:SS.mmm"; "--:--:--.---" when there is no such number.
std::string clock(const QILJson& millis) {
  if (!millis.is_number()) return "--:--:--.---";
  const double ms = millis.get<double>();
  if (!(ms >= 0 && ms < 1e15)) return "--:--:--.---";
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm local{};
  if (!localtime_r(&seconds, &local)) return "--:--:--.---";
  char text[32];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min, local.tm_sec,
                static_cast<int>(static_cast<long long>(ms) % 1000));
  return text;
}

bool isScriptMessage(const QILJson& message) {
  return message.is_object() && message.contains("level") && message.contains("message");
}

}  // namespace

std::string webMessageLevel(const QILJson& message) {
  if (!isScriptMessage(message)) return "log";
  const std::string level = textOf(message, "level");
  return level.empty() ? "log" : level;
}

std::string webMessageLine(const QILJson& message) {
  if (!isScriptMessage(message)) return "--:--:--.--- log   " + printable(message.dump());
  std::string level = webMessageLevel(message);
  if (level.size() < 5) level.resize(5, ' ');
  std::string page = textOf(message, "title");
  if (page.empty()) page = textOf(message, "url");
  std::string line = clock(message.value("time", QILJson())) + " " + printable(level) + " ";
  if (!page.empty()) line += printable(page) + " — ";
  line += printable(textOf(message, "message"));
  if (textOf(message, "type") == "error") {
    const std::string source = textOf(message, "source");
    const std::string lineNumber = textOf(message, "line");
    if (!source.empty()) line += " (at " + printable(source) + (lineNumber.empty() || lineNumber == "0" ? "" : ":" + lineNumber) + ")";
  }
  return line;
}

std::string webViewLine(const QILJson& userinfo) {
  const std::string type = textOf(userinfo, "type");
  return "web view " + printable(type.empty() ? "(unknown)" : type);
}

}  // namespace host
