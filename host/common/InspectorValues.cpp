#include "host/common/InspectorValues.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <set>
#include <sstream>

#include "base/QILJsonUtil.h"
#include "host/common/ClientFormat.h"
#include "platform/foundation/Base64.h"

namespace host {

using platform::PlistValue;

const char* plistTypeName(const PlistValue& value) {
  switch (value.type()) {
    case PlistValue::Type::Boolean: return "bool";
    case PlistValue::Type::Integer: return "int";
    case PlistValue::Type::Real: return "real";
    case PlistValue::Type::String: return "string";
    case PlistValue::Type::Data: return "data";
    case PlistValue::Type::Date: return "date";
    case PlistValue::Type::Array: return "array";
    case PlistValue::Type::Dictionary: return "dict";
    case PlistValue::Type::None: break;
  }
  return "?";
}

bool isPlistTypeName(const std::string& name) {
  for (const char* known : {"string", "int", "real", "bool", "date", "data", "array", "dict"}) {
    if (name == known) return true;
  }
  return false;
}

std::string plistValueText(const PlistValue& value) {
  const QILJson json = platform::jsonFromPlist(value);
  if (json.is_string()) return json.get<std::string>();
  return json.dump(-1, ' ', false, QILJson::error_handler_t::replace);
}

QILJson defaultsEntries(const platform::PlistDictionary& defaults) {
  QILJson list = QILJson::array();
  for (const auto& [key, value] : defaults) {
    QILJson entry = {{"key", key}, {"type", plistTypeName(value)}, {"value", platform::jsonFromPlist(value)},
                     {"text", plistValueText(value)}};
    if (const QILBytes* bytes = value.asData()) entry["size"] = bytes->size();
    list.push_back(std::move(entry));
  }
  return list;
}

namespace {

// Seconds since 1970 of "YYYY-MM-DDTHH:MM:SS[.fff]Z", or a plain number of seconds.
std::optional<double> parseDate(const std::string& text) {
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const double seconds = std::strtod(text.c_str(), &end);
  if (end == text.c_str() + text.size() && errno == 0 && std::isfinite(seconds)) return seconds;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, used = 0;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &year, &month, &day, &hour, &minute, &second, &used) != 6) {
    return std::nullopt;
  }
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  double fraction = 0;
  std::size_t at = static_cast<std::size_t>(used);
  if (at < text.size() && text[at] == '.') {
    double scale = 0.1;
    ++at;
    const std::size_t digits = at;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at, scale /= 10) fraction += (text[at] - '0') * scale;
    if (at == digits) return std::nullopt;
  }
  if (at + 1 != text.size() || text[at] != 'Z') return std::nullopt;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  return static_cast<double>(timegm(&tm)) + fraction;
}

}  // namespace

std::optional<PlistValue> plistValueFromText(const std::string& type, const std::string& text, std::string& problem) {
  const auto refuse = [&](const std::string& why) -> std::optional<PlistValue> {
    problem = why;
    return std::nullopt;
  };
  if (type == "string") return PlistValue(text);
  if (type == "int") {
    if (text.empty()) return refuse("an int value must be a whole number");
    char* end = nullptr;
    errno = 0;
    const long long n = std::strtoll(text.c_str(), &end, 10);
    if (end != text.c_str() + text.size() || errno != 0) {
      return refuse("an int value must be a whole number, not \"" + text + "\"");
    }
    return PlistValue(n);
  }
  if (type == "real") {
    char* end = nullptr;
    errno = 0;
    const double x = text.empty() ? 0 : std::strtod(text.c_str(), &end);
    if (text.empty() || end != text.c_str() + text.size() || errno != 0 || !std::isfinite(x)) {
      return refuse("a real value must be a finite number, not \"" + text + "\"");
    }
    return PlistValue(x);
  }
  if (type == "bool") {
    if (text == "true" || text == "yes" || text == "1") return PlistValue(true);
    if (text == "false" || text == "no" || text == "0") return PlistValue(false);
    return refuse("a bool value is true, false, yes, no, 1 or 0, not \"" + text + "\"");
  }
  if (type == "date") {
    auto seconds = parseDate(text);
    if (!seconds) return refuse("a date is ISO-8601 UTC (like 2024-05-01T12:00:00Z) or seconds since 1970");
    return PlistValue::date(*seconds);
  }
  if (type == "data") {
    auto bytes = platform::base64Decode(text);
    if (!bytes) return refuse("a data value is base64 text");
    return PlistValue(std::move(*bytes));
  }
  if (type == "array" || type == "dict") {
    QILJsonParseResult parsed = qil_parseJson(text);
    if (parsed.tooDeep) return refuse(parsed.error);
    if (!parsed.ok()) return refuse("an " + type + " value is JSON; this is not: " + text);
    QILJson json = std::move(parsed.value);
    if (type == "array" ? !json.is_array() : !json.is_object()) {
      return refuse(type == "array" ? "an array value is a JSON array, like [1, \"two\"]"
                                    : "a dict value is a JSON object, like {\"key\": 1}");
    }
    auto value = platform::plistFromJson(json);
    if (!value) return refuse("the value nests too deeply");
    return value;
  }
  return refuse("unknown type \"" + type + "\"");
}

namespace {

constexpr std::size_t kMaxCellWidth = 40;
constexpr const char* kMissing = "(missing)";

// Cut to a column's width (counting UTF-8 characters), with "..." when cut.
std::string cell(const std::string& value, std::size_t width) {
  std::size_t chars = 0, at = 0;
  for (; at < value.size(); ++at) {
    if ((static_cast<unsigned char>(value[at]) & 0xC0) == 0x80) continue;
    if (chars == width) break;
    ++chars;
  }
  if (at >= value.size()) return value + std::string(width - chars, ' ');
  // Cut: width - 3 characters and "...".
  std::size_t keep = 0, kept = 0;
  for (; keep < value.size() && kept < width - 3; ++keep) {
    if ((static_cast<unsigned char>(value[keep]) & 0xC0) != 0x80) ++kept;
  }
  while (keep < value.size() && (static_cast<unsigned char>(value[keep]) & 0xC0) == 0x80) ++keep;
  return value.substr(0, keep) + "...";
}

std::size_t displayWidth(const std::string& value) {
  std::size_t chars = 0;
  for (unsigned char c : value) chars += (c & 0xC0) != 0x80 ? 1 : 0;
  return chars;
}

}  // namespace

std::string stringTableText(const std::string& bundle, const std::string& file, const std::vector<std::string>& languages,
                            const QILJson& byLanguage) {
  std::ostringstream out;
  std::set<std::string> keys;
  for (const auto& [language, table] : byLanguage.items()) {
    if (!table.is_object()) continue;
    for (const auto& [key, value] : table.items()) keys.insert(key);
  }
  out << printable(bundle) << " / " << printable(file) << "\n";
  if (keys.empty()) {
    out << "  (no strings)\n\n";
    return out.str();
  }
  // Each row: the key, then each language's text (or the missing mark).
  std::vector<std::vector<std::string>> rows;
  rows.push_back({"KEY"});
  for (const auto& language : languages) rows.front().push_back(printable(language));
  for (const auto& key : keys) {
    std::vector<std::string> row{printable(key)};
    for (const auto& language : languages) {
      const QILJson* table = byLanguage.contains(language) ? &byLanguage[language] : nullptr;
      const bool has = table && table->is_object() && table->contains(key) && (*table)[key].is_string();
      row.push_back(has ? printable((*table)[key].get<std::string>()) : kMissing);
    }
    rows.push_back(std::move(row));
  }
  std::vector<std::size_t> widths(languages.size() + 1, 0);
  for (const auto& row : rows) {
    for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::min(kMaxCellWidth, std::max(widths[i], displayWidth(row[i])));
  }
  for (const auto& row : rows) {
    std::string line = " ";
    for (std::size_t i = 0; i < row.size(); ++i) line += " " + cell(row[i], widths[i]) + " ";
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out << line << "\n";
  }
  out << "\n";
  return out.str();
}

}  // namespace host
