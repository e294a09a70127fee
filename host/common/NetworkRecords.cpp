#include "host/common/NetworkRecords.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "platform/foundation/Base64.h"

namespace host {
namespace {

const std::string* textEntry(const QILJson& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

std::optional<std::int64_t> integerOf(const std::string* text) {
  if (!text) return std::nullopt;
  std::int64_t value = 0;
  const char* end = text->data() + text->size();
  const auto [at, ec] = std::from_chars(text->data(), end, value);
  if (ec != std::errc() || at != end) return std::nullopt;
  return value;
}

std::optional<double> realOf(const std::string* text) {
  if (!text || text->empty() || text->size() > 64) return std::nullopt;
  double value = 0;
  const char* end = text->data() + text->size();
  const auto [at, ec] = std::from_chars(text->data(), end, value);
  if (ec != std::errc() || at != end || !std::isfinite(value)) return std::nullopt;
  return value;
}

std::optional<QILBytes> base64Of(const std::string* text) {
  if (!text) return std::nullopt;
  return platform::base64Decode(*text);
}

void readRequest(const std::string* text, NetworkUpdate& update) {
  auto bytes = base64Of(text);
  if (!bytes) return;
  auto request = platform::URLRequest::unarchivedFromData(*bytes);
  if (!request) return;
  update.method = request->HTTPMethod;
  update.url = request->url ? request->url->absoluteString() : std::string();
  update.requestHeaders = headersJson(request->allHTTPHeaderFields);
  if (request->HTTPBody) update.requestBody = *request->HTTPBody;
}

void readResponse(const std::string* text, NetworkUpdate& update) {
  auto bytes = base64Of(text);
  if (!bytes) return;
  auto response = platform::HTTPURLResponse::unarchivedFromData(*bytes);
  if (!response) return;
  update.status = response->statusCode;
  update.responseHeaders = headersJson(response->allHeaderFields);
  std::string mime = response->MIMEType ? mediaTypeOf(*response->MIMEType) : std::string();
  if (mime.empty()) mime = mediaTypeOf(response->allHeaderFields.valueForHTTPHeaderField("Content-Type").value_or(""));
  update.mime = mime;
}

}  // namespace

const char* networkStateName(std::int64_t state) {
  static const char* const names[] = {"Unstarted",      "Started",  "Sending Body", "Response Received",
                                      "Receiving Data", "Finished", "Failed"};
  return state >= 0 && state <= 6 ? names[state] : "";
}

QILJson headersJson(const platform::HTTPHeaderFields& fields) {
  QILJson out = QILJson::array();
  for (const auto& [name, value] : fields.fields()) out.push_back({name, value});
  return out;
}

std::string mediaTypeOf(const std::string& contentType) {
  std::string out;
  for (char c : contentType) {
    if (c == ';') break;
    if (c == ' ' || c == '\t') continue;
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

bool isTextMediaType(const std::string& type) {
  const auto endsWith = [&](const char* suffix) {
    const std::string s = suffix;
    return type.size() >= s.size() && type.compare(type.size() - s.size(), s.size(), s) == 0;
  };
  return type.rfind("text/", 0) == 0 || endsWith("/json") || endsWith("+json") || endsWith("/xml") ||
         endsWith("+xml") || endsWith("/javascript") || endsWith("/ecmascript") ||
         type == "application/x-www-form-urlencoded";
}

std::vector<NetworkUpdate> decodeTransactionUpdate(const QILJson& userinfo) {
  std::vector<NetworkUpdate> out;
  if (!userinfo.is_object()) return out;
  const auto list = userinfo.find("list");
  if (list == userinfo.end() || !list->is_array()) return out;
  for (const QILJson& record : *list) {
    if (!record.is_object()) continue;
    NetworkUpdate update;
    if (const std::string* id = textEntry(record, "requestID")) update.requestId = *id;
    update.state = integerOf(textEntry(record, "transactionState")).value_or(0);
    const auto dataIt = record.find("transactionData");
    const QILJson data = dataIt != record.end() && dataIt->is_object() ? *dataIt : QILJson::object();
    if (update.requestId.empty()) {
      const auto dropped = integerOf(textEntry(data, "droppedRecordCount"));
      if (!dropped || *dropped <= 0) continue;
      update.droppedRecords = static_cast<std::uint64_t>(*dropped);
      out.push_back(std::move(update));
      continue;
    }
    readRequest(textEntry(data, "request"), update);
    readResponse(textEntry(data, "response"), update);
    if (auto body = base64Of(textEntry(data, "requestBody"))) update.requestBody = std::move(*body);
    update.startTime = realOf(textEntry(data, "startTime"));
    update.latency = realOf(textEntry(data, "latency"));
    update.duration = realOf(textEntry(data, "duration"));
    update.sentBytes = integerOf(textEntry(data, "sentDataLength"));
    update.receivedBytes = integerOf(textEntry(data, "receivedDataLength"));
    if (const std::string* mechanism = textEntry(data, "requestMechanism")) update.mechanism = *mechanism;
    if (const std::string* error = textEntry(data, "error")) update.error = *error;
    out.push_back(std::move(update));
  }
  return out;
}

}  // namespace host
