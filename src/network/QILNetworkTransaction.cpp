#include "network/QILNetworkTransaction.h"

#include <algorithm>
#include <charconv>

#include "base/QILValueFilters.h"
#include "network/QILNetworkTransferRecord.h"
#include "platform/foundation/Base64.h"
#include "platform/system/Log.h"
#include "platform/urlloading/TextUtil.h"

namespace {

using platform::lowered;

// A number travelling as text: its double value, or none when it is no number.
std::optional<double> doubleOf(const QILJson& value) {
  if (!value.is_string()) return std::nullopt;
  const std::string& text = value.get_ref<const std::string&>();
  char* end = nullptr;
  const double parsed = std::strtod(text.c_str(), &end);
  // strtod leaves end at the start when it read nothing, which tells "abc" from a real "0".
  // Trailing text is tolerated: "1.5x" gives 1.5.
  if (end == text.c_str()) return std::nullopt;
  return parsed;
}

std::string archivedText(const QILBytes& archive) { return QILNetworkTransaction::base64Presentation(archive); }

// The record dictionaries are made key by key, each key once: appended without a search.
class NewKeys {
 public:
  // Holds a reference into the JSON object's own storage, so the object must outlive this helper
  // and stay an object.
  explicit NewKeys(QILJson& object, std::size_t expected) : object_(object.get_ref<QILJson::object_t&>()) {
    object_.reserve(expected);
  }
  // Does not look for an existing key: putting the same key twice would leave two entries in the
  // object.
  void put(const char* key, QILJson value) { object_.emplace_back(key, std::move(value)); }

 private:
  QILJson::object_t& object_;
};

}  // namespace

// MARK: dictionaries

std::string QILNetworkTransaction::decimalPresentation(double value) {
  // What "%f" writes (six decimals), without the cost of printf.
  char text[400];
  // 400 characters hold any finite double in this form: the largest has 309 digits before the
  // point, plus a sign, the point and six decimals. to_chars also ignores the locale, so the
  // separator is a point everywhere.
  const auto [end, error] = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, 6);
  if (error != std::errc()) return platform::format("%f", value);
  return std::string(text, end);
}

QILJson QILNetworkTransaction::transferRecordData() const {
  const std::int64_t state = transactionState;
  QILJson data = QILJson::object();
  // Response Received is the largest case: the two common keys plus requestBody, response, latency
  // and requestMechanism make 6.
  NewKeys keys(data, 6);
  keys.put("requestID", requestID);
  keys.put("transactionState", std::to_string(state));
  switch (state) {
    case QILNetworkTransactionStateStarted:
      if (request) keys.put("request", archivedText(request->archivedData()));
      keys.put("startTime", decimalPresentation(startTime));
      break;
    case QILNetworkTransactionStateSendingBody:
      keys.put("sentDataLength", std::to_string(sentDataLength));
      break;
    case QILNetworkTransactionStateResponseReceived:
      // The body is taken from the cache alone, since this const method cannot fill it:
      // requestBody() or setRequestBody() must have run before, or the key is left out.
      if (hasUrlEncodedForm() && cachedRequestBody) keys.put("requestBody", base64Presentation(*cachedRequestBody));
      if (response) keys.put("response", archivedText(response->archivedData()));
      keys.put("latency", decimalPresentation(latency));
      // The mechanism is known by the time the response arrives on every road (delegate
      // callbacks record it before, completion callbacks right before); the host reads it here.
      if (requestMechanism) keys.put("requestMechanism", *requestMechanism);
      break;
    case QILNetworkTransactionStateReceivingData:
      keys.put("receivedDataLength", std::to_string(receivedDataLength));
      break;
    case QILNetworkTransactionStateFinished:
      keys.put("duration", decimalPresentation(duration));
      keys.put("receivedDataLength", std::to_string(receivedDataLength));
      break;
    case QILNetworkTransactionStateFailed:
      if (error) keys.put("error", localizedDescription(*error));
      keys.put("duration", decimalPresentation(duration));
      keys.put("receivedDataLength", std::to_string(receivedDataLength));
      break;
    // Unstarted and unknown states carry just the two common keys.
    default:
      break;
  }
  return data;
}

// Optional parts are left out when absent, while the times and receivedDataLength are written even
// when still 0.
QILJson QILNetworkTransaction::dicPresentation() const {
  QILJson data = QILJson::object();
  data["requestID"] = requestID;
  if (request) data["request"] = archivedText(request->archivedData());
  if (response) data["response"] = archivedText(response->archivedData());
  if (requestMechanism) data["requestMechanism"] = *requestMechanism;
  data["transactionState"] = std::to_string(transactionState);
  if (error) data["error"] = localizedDescription(*error);
  data["startTime"] = decimalPresentation(startTime);
  data["latency"] = decimalPresentation(latency);
  data["duration"] = decimalPresentation(duration);
  data["receivedDataLength"] = std::to_string(receivedDataLength);
  if (cachedRequestBody) data["requestBody"] = base64Presentation(*cachedRequestBody);
  return data;
}

// The state comes from the record itself, not from the text inside its data, and is applied even
// when the data is no object. Each key is then handled on its own, so an unreadable entry does not
// stop the others.
void QILNetworkTransaction::updateWithTransferRecord(const QILNetworkTransferRecord& record) {
  transactionState = record.transactionState;
  const QILJson& data = record.transactionData;
  if (!data.is_object()) return;
  // Gives a pointer into the record's data, or null when the key is missing or its value is no
  // string. Nothing is copied, so the pointer is good only while the record is unchanged.
  auto text = [&](const char* key) -> const std::string* {
    auto it = data.find(key);
    return it != data.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
  };
  if (const std::string* value = text("request")) {
    // Both steps may fail, the Base64 decoding and the unarchiving; the field is assigned only
    // after both succeed.
    if (auto bytes = unbase64Data(*value)) {
      if (auto read = platform::URLRequest::unarchivedFromData(*bytes)) request = std::move(*read);
    }
  }
  if (const std::string* value = text("response")) {
    if (auto bytes = unbase64Data(*value)) {
      if (auto read = platform::HTTPURLResponse::unarchivedFromData(*bytes)) response = std::move(*read);
    }
  }
  if (const std::string* value = text("requestMechanism")) requestMechanism = *value;
  // Only the description travels, so the rebuilt error gets a fixed domain and code 0 rather than
  // those of the error on the sending side.
  if (const std::string* value = text("error")) error = QILError{"QILNetwork", 0, *value};
  // Pairs each key with the address of its field, so one loop serves all three; a value that is no
  // number leaves the field alone.
  for (auto [key, field] : {std::pair{"startTime", &startTime}, std::pair{"latency", &latency},
                            std::pair{"duration", &duration}}) {
    auto it = data.find(key);
    if (it == data.end()) continue;
    if (auto value = doubleOf(*it)) *field = *value;
  }
  for (auto [key, field] : {std::pair{"sentDataLength", &sentDataLength},
                            std::pair{"receivedDataLength", &receivedDataLength}}) {
    if (const std::string* value = text(key)) *field = qil_integerValueOfText(*value);
  }
  if (const std::string* value = text("requestBody")) {
    if (auto bytes = unbase64Data(*value)) cachedRequestBody = std::move(*bytes);
  }
}

// The cached body wins over the request's own, so a body given to setRequestBody is what callers
// get. A missing body is not remembered: if the request gains one later, the next call finds it.
std::optional<QILBytes> QILNetworkTransaction::requestBody() {
  if (cachedRequestBody) return cachedRequestBody;
  if (request && request->HTTPBody) {
    cachedRequestBody = request->HTTPBody;
    return cachedRequestBody;
  }
  return std::nullopt;
}

// MARK: class helpers

std::optional<std::string> QILNetworkTransaction::readableStringFromTransactionState(std::int64_t state) {
  static const char* const names[] = {"Unstarted",     "Started",  "Sending Body", "Response Received",
                                      "Receiving Data", "Finished", "Failed"};
  // The state indexes the table directly, so this bound, the order of the names and the enum
  // values must change together.
  if (state < 0 || state > 6) return std::nullopt;
  return names[state];
}

// Sending Body and Receiving Data are left out because they only report progress; a lost received
// count is made good by the Finished or Failed record, which carries receivedDataLength again.
bool QILNetworkTransaction::isNecessaryState(std::int64_t state) {
  return state == QILNetworkTransactionStateStarted || state == QILNetworkTransactionStateResponseReceived ||
         state == QILNetworkTransactionStateFinished || state == QILNetworkTransactionStateFailed;
}

std::string QILNetworkTransaction::base64Presentation(QILByteView data) { return platform::base64Encode(data); }

std::optional<QILBytes> QILNetworkTransaction::unbase64Data(std::string_view text) {
  return platform::base64Decode(text);
}

std::string QILNetworkTransaction::localizedDescription(const QILError& error) {
  return error.failureReason.empty() ? error.description() : error.failureReason;
}

// MARK: display helpers

std::string QILNetworkTransaction::readableDuration() const {
  if (transactionState != QILNetworkTransactionStateFinished && transactionState != QILNetworkTransactionStateFailed) {
    return "";
  }
  // 0.25 gives "250 ms" and 1.5 gives "1.50 s". The choice is made before rounding, so 0.9996
  // shows as "1000 ms".
  if (duration < 1) return platform::format("%.f ms", duration * 1000);
  return platform::format("%.2f s", duration);
}

std::string QILNetworkTransaction::readbleTransactionState() const {
  // An unknown state becomes an empty name rather than an error.
  std::string name = readableStringFromTransactionState(transactionState).value_or("");
  // With 1536 bytes sent this reads "Sending Body (1.50 KB)".
  if (transactionState == QILNetworkTransactionStateSendingBody) return name + " (" + readbleSentBodySize() + ")";
  if (transactionState == QILNetworkTransactionStateReceivingData) {
    return name + " (" + readableReceivedBodySize() + ")";
  }
  return name;
}

std::string QILNetworkTransaction::readbleBytesSize(std::uint64_t bytes) {
  if (bytes < 1024) return platform::format("%llu Bytes", static_cast<unsigned long long>(bytes));
  // The unit is chosen on the exact count, before rounding: 1536 gives "1.50 KB", and 1048575, one
  // byte short of the next unit, gives "1024.00 KB".
  if (bytes < 1048576) return platform::format("%.2f KB", static_cast<double>(static_cast<float>(bytes) / 1024.0f));
  return platform::format("%.2f MB", static_cast<double>(static_cast<float>(bytes) / 1048576.0f));
}

std::string QILNetworkTransaction::responseCode() const {
  return response ? std::to_string(response->statusCode) : "";
}

std::string QILNetworkTransaction::requestHost() const {
  if (!request || !request->url) return "";
  const platform::URL& url = *request->url;
  // The port appears only when the URL has one, as in "example.com:8080"; no default is filled in
  // from the scheme.
  return url.port() ? url.host() + ":" + std::to_string(*url.port()) : url.host();
}

std::string QILNetworkTransaction::requestPath() const {
  if (!request || !request->url) return "";
  const platform::URL& url = *request->url;
  std::string path = url.path();
  // Presence decides here, not content: a query that is present but empty still adds its "?",
  // though hasQuery() is false for it.
  if (url.query()) path += "?" + *url.query();
  if (url.fragment()) path += "#" + *url.fragment();
  return path;
}

bool QILNetworkTransaction::hasQuery() const {
  return request && request->url && request->url->query() && !request->url->query()->empty();
}

bool QILNetworkTransaction::hasUrlEncodedForm() const {
  auto type = requestContentType();
  return type && lowered(*type) == "application/x-www-form-urlencoded";
}

bool QILNetworkTransaction::isJsonResponse() const {
  auto type = responseContentType();
  if (!type) return false;
  const std::string lower = lowered(*type);
  // Searching for a part of the type lets parameters and suffixes through: "application/json;
  // charset=utf-8" and "application/problem+json" both match.
  return lower.find("/json") != std::string::npos || lower.find("+json") != std::string::npos;
}

std::optional<std::string> QILNetworkTransaction::requestContentType() const {
  return request ? request->valueForHTTPHeaderField("Content-Type") : std::nullopt;
}

std::optional<std::string> QILNetworkTransaction::requestContentEncoding() const {
  return request ? request->valueForHTTPHeaderField("Content-Encoding") : std::nullopt;
}

std::optional<std::string> QILNetworkTransaction::responseContentType() const {
  return response ? response->allHeaderFields.valueForHTTPHeaderField("Content-Type") : std::nullopt;
}

std::string QILNetworkTransaction::requestCookie() const {
  // A missing header and an empty one both give "", which is what requestHasCookie() tests.
  return request ? request->valueForHTTPHeaderField("Cookie").value_or("") : "";
}

std::string QILNetworkTransaction::responseCookie() const {
  return response ? response->allHeaderFields.valueForHTTPHeaderField("Set-Cookie").value_or("") : "";
}

std::string QILNetworkTransaction::description() const {
  // Kept in a local so that the c_str() below stays valid through the format call.
  const std::string url = request && request->url ? request->url->absoluteString() : "(null)";
  return platform::format("<QILNetworkTransaction: %p> id = %s; url = %s; duration = %f; receivedDataLength = %lld",
                          static_cast<const void*>(this), requestID.c_str(), url.c_str(), duration,
                          static_cast<long long>(receivedDataLength));
}
