#include "host/common/NetworkExport.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cmath>
#include <ctime>

#include "host/common/NetworkRecords.h"
#include "platform/foundation/Base64.h"
#include "platform/urlloading/URLTypes.h"

namespace host {
namespace {

std::string textOf(const QILJson& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

double realOf(const QILJson& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_number() ? it->get<double>() : 0.0;
}

std::int64_t integerOf(const QILJson& object, const char* key, std::int64_t fallback) {
  const auto it = object.find(key);
  return it != object.end() && it->is_number_integer() ? it->get<std::int64_t>() : fallback;
}

std::vector<std::pair<std::string, std::string>> headersOf(const QILJson& transaction, const char* key) {
  std::vector<std::pair<std::string, std::string>> out;
  const auto it = transaction.find(key);
  if (it == transaction.end() || !it->is_array()) return out;
  for (const QILJson& field : *it) {
    if (field.is_array() && field.size() == 2 && field[0].is_string() && field[1].is_string()) {
      out.emplace_back(field[0].get<std::string>(), field[1].get<std::string>());
    }
  }
  return out;
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return std::string(text);
}

std::string isoTime(double seconds) {
  if (!std::isfinite(seconds) || seconds < 0 || seconds > 253402300799.0) seconds = 0;
  const auto whole = static_cast<std::time_t>(seconds);
  const int millis = std::clamp(static_cast<int>((seconds - static_cast<double>(whole)) * 1000), 0, 999);
  std::tm utc{};
  gmtime_r(&whole, &utc);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, millis);
  return text;
}

const char* reasonPhrase(std::int64_t status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 413: return "Content Too Large";
    case 415: return "Unsupported Media Type";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

// "a=1; b=2" of a Cookie field.
QILJson requestCookies(const std::vector<std::pair<std::string, std::string>>& headers) {
  QILJson out = QILJson::array();
  for (const auto& [name, value] : headers) {
    if (lower(name) != "cookie") continue;
    std::string_view rest = value;
    while (!rest.empty()) {
      const auto end = rest.find(';');
      const std::string pair = trim(rest.substr(0, end));
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      const auto eq = pair.find('=');
      if (pair.empty() || eq == std::string::npos) continue;
      out.push_back({{"name", trim(std::string_view(pair).substr(0, eq))}, {"value", pair.substr(eq + 1)}});
    }
  }
  return out;
}

// "name=value; Path=/; HttpOnly" of each Set-Cookie field.
QILJson responseCookies(const std::vector<std::pair<std::string, std::string>>& headers) {
  QILJson out = QILJson::array();
  for (const auto& [name, value] : headers) {
    if (lower(name) != "set-cookie") continue;
    std::string_view rest = value;
    QILJson cookie;
    bool first = true;
    while (!rest.empty() || first) {
      const auto end = rest.find(';');
      const std::string part = trim(rest.substr(0, end));
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      const auto eq = part.find('=');
      const std::string key = trim(std::string_view(part).substr(0, eq));
      const std::string val = eq == std::string::npos ? std::string() : part.substr(eq + 1);
      if (first) {
        first = false;
        if (eq == std::string::npos) break;
        cookie = {{"name", key}, {"value", val}};
        continue;
      }
      const std::string attribute = lower(key);
      if (attribute == "path") cookie["path"] = val;
      if (attribute == "domain") cookie["domain"] = val;
      if (attribute == "expires") cookie["expires"] = val;
      if (attribute == "httponly") cookie["httpOnly"] = true;
      if (attribute == "secure") cookie["secure"] = true;
    }
    if (cookie.is_object()) out.push_back(std::move(cookie));
  }
  return out;
}

QILJson queryString(const std::string& url) {
  QILJson out = QILJson::array();
  auto parsed = platform::URL::URLWithString(url);
  if (!parsed || !parsed->query()) return out;
  std::string_view rest = *parsed->query();
  while (!rest.empty()) {
    const auto end = rest.find('&');
    const std::string_view pair = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    out.push_back({{"name", std::string(pair.substr(0, eq))},
                   {"value", eq == std::string_view::npos ? std::string() : std::string(pair.substr(eq + 1))}});
  }
  return out;
}

QILJson headerList(const std::vector<std::pair<std::string, std::string>>& headers) {
  QILJson out = QILJson::array();
  for (const auto& [name, value] : headers) out.push_back({{"name", name}, {"value", value}});
  return out;
}

std::string headerValue(const std::vector<std::pair<std::string, std::string>>& headers, const std::string& name) {
  for (const auto& [n, v] : headers) {
    if (lower(n) == name) return v;
  }
  return "";
}

}  // namespace

bool isUtf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    std::size_t length = lead < 0x80 ? 1 : (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : (lead & 0xF8) == 0xF0 ? 4 : 0;
    if (length == 0 || (length == 2 && lead < 0xC2) || i + length > bytes.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      if ((static_cast<unsigned char>(bytes[i + k]) & 0xC0) != 0x80) return false;
    }
    if (length == 3) {
      const auto second = static_cast<unsigned char>(bytes[i + 1]);
      if ((lead == 0xE0 && second < 0xA0) || (lead == 0xED && second >= 0xA0)) return false;
    }
    if (length == 4) {
      const auto second = static_cast<unsigned char>(bytes[i + 1]);
      if ((lead == 0xF0 && second < 0x90) || lead > 0xF4 || (lead == 0xF4 && second >= 0x90)) return false;
    }
    i += length;
  }
  return true;
}

std::string shellQuote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else if (c != '\0') {
      out += c;
    }
  }
  return out + "'";
}

std::string curlCommand(const QILJson& transaction, const std::optional<QILBytes>& requestBody) {
  const std::string method = textOf(transaction, "method").empty() ? "GET" : textOf(transaction, "method");
  std::string line = "curl --globoff";
  if (method == "HEAD") {
    line += " --head";
  } else if (method != "GET" || requestBody) {
    line += " --request " + shellQuote(method);
  }
  line += " " + shellQuote(textOf(transaction, "url"));
  for (const auto& [name, value] : headersOf(transaction, "requestHeaders")) {
    // curl leaves out a header given as "Name:" ; "Name;" sends it empty.
    line += " --header " + shellQuote(value.empty() ? name + ";" : name + ": " + value);
  }
  if (!requestBody) return line;
  const std::string_view body(reinterpret_cast<const char*>(requestBody->data()), requestBody->size());
  if (body.find('\0') == std::string_view::npos) return line + " --data-binary " + shellQuote(body);
  return "printf %s " + shellQuote(platform::base64Encode(*requestBody)) + " | base64 -d | " + line +
         " --data-binary @-";
}

QILJson harLog(const std::vector<QILJson>& transactions, const HarBodySource& bodyOf, const std::string& version) {
  QILJson entries = QILJson::array();
  for (const QILJson& t : transactions) {
    const std::int64_t id = integerOf(t, "id", 0);
    const std::int64_t state = integerOf(t, "state", 0);
    const auto requestHeaders = headersOf(t, "requestHeaders");
    const auto responseHeaders = headersOf(t, "responseHeaders");
    const std::string url = textOf(t, "url");

    QILJson request = {{"method", textOf(t, "method").empty() ? "GET" : textOf(t, "method")},
                       {"url", url},
                       {"httpVersion", "HTTP/1.1"},
                       {"cookies", requestCookies(requestHeaders)},
                       {"headers", headerList(requestHeaders)},
                       {"queryString", queryString(url)},
                       {"headersSize", -1},
                       {"bodySize", 0}};
    if (integerOf(t, "requestBodySize", 0) > 0) {
      if (auto body = bodyOf(id, true)) {
        const std::string_view text(reinterpret_cast<const char*>(body->data()), body->size());
        const std::string type = headerValue(requestHeaders, "content-type");
        QILJson postData = {{"mimeType", type}};
        if (isUtf8(text)) {
          postData["text"] = std::string(text);
        } else {
          postData["text"] = platform::base64Encode(*body);
          postData["comment"] = "base64 of the body's bytes";
        }
        request["postData"] = std::move(postData);
        request["bodySize"] = static_cast<std::int64_t>(body->size());
      }
    }

    const std::int64_t status = integerOf(t, "status", 0);
    const std::int64_t received = integerOf(t, "receivedBytes", 0);
    QILJson content = {{"size", std::max<std::int64_t>(received, 0)}, {"mimeType", textOf(t, "mime")}};
    if (state == kNetworkStateFinished && received > 0) {
      if (auto body = bodyOf(id, false)) {
        const std::string_view text(reinterpret_cast<const char*>(body->data()), body->size());
        content["size"] = static_cast<std::int64_t>(body->size());
        if (isTextMediaType(textOf(t, "mime")) && isUtf8(text)) {
          content["text"] = std::string(text);
        } else {
          content["text"] = platform::base64Encode(*body);
          content["encoding"] = "base64";
        }
      }
    }
    QILJson response = {{"status", status},
                        {"statusText", reasonPhrase(status)},
                        {"httpVersion", status ? "HTTP/1.1" : ""},
                        {"cookies", responseCookies(responseHeaders)},
                        {"headers", headerList(responseHeaders)},
                        {"content", std::move(content)},
                        {"redirectURL", headerValue(responseHeaders, "location")},
                        {"headersSize", -1},
                        {"bodySize", status ? std::max<std::int64_t>(received, 0) : -1}};
    const double latency = std::max(0.0, realOf(t, "latency")) * 1000;
    const double duration = std::max(0.0, realOf(t, "duration")) * 1000;
    const double receive = std::max(0.0, duration - latency);
    QILJson entry = {{"startedDateTime", isoTime(realOf(t, "startTime"))},
                     {"time", latency + receive},
                     {"request", std::move(request)},
                     {"response", std::move(response)},
                     {"cache", QILJson::object()},
                     {"timings", {{"send", 0}, {"wait", latency}, {"receive", receive}}}};
    if (!textOf(t, "error").empty()) entry["comment"] = "failed: " + textOf(t, "error");
    entries.push_back(std::move(entry));
  }
  return {{"log",
           {{"version", "1.2"},
            {"creator", {{"name", "tallow-host"}, {"version", version}}},
            {"pages", QILJson::array()},
            {"entries", std::move(entries)}}}};
}

}  // namespace host
