// What a "qil.network" / "transactionUpdate" push says about the app's HTTP traffic, decoded
// for the host's store. The push body is {"list": [record, ...]}; a record is
//   {"requestID": "7", "transactionState": "5", "date": "1767322800.000000",
//    "transactionData": {"requestID": "7", "transactionState": "5", ...}}
// and its transaction data holds text values only, by state: "request" and "startTime" (1),
// "sentDataLength" (2), "response", "requestBody" and "latency" (3), "receivedDataLength" (4),
// "duration" and "receivedDataLength" (5), "error", "duration" and "receivedDataLength" (6),
// and "requestMechanism" with any of them. "request" and "response" are base64 of the keyed
// archive of the object (platform/urlloading/URLTypes.h); "requestBody" is base64 of the body bytes.
// A record without an identifier whose data has "droppedRecordCount" says that the app gave up
// that many records.
//
// Decoding never fails as a whole: entries of the wrong type or that do not decode are left
// out, and a record that is no object, or has no identifier and no drop count, is skipped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/QILTypes.h"
#include "platform/urlloading/URLTypes.h"

namespace host {

inline constexpr std::int64_t kNetworkStateFinished = 5;
inline constexpr std::int64_t kNetworkStateFailed = 6;

// One record: what it changes about its transaction (none: leave as it is).
struct NetworkUpdate {
  std::string requestId;  // empty for a drop marker
  std::int64_t state = 0;
  std::uint64_t droppedRecords = 0;  // of a drop marker

  std::optional<std::string> method, url;
  std::optional<QILJson> requestHeaders;  // [[name, value], ...]
  std::optional<QILBytes> requestBody;
  std::optional<std::int64_t> status;
  std::optional<std::string> mime;
  std::optional<QILJson> responseHeaders;
  std::optional<double> startTime, latency, duration;
  std::optional<std::int64_t> sentBytes, receivedBytes;
  std::optional<std::string> mechanism, error;
};

std::vector<NetworkUpdate> decodeTransactionUpdate(const QILJson& userinfo);

// "Finished", "Failed", ... for a transaction state ("" outside 0...6).
const char* networkStateName(std::int64_t state);

// Header fields as JSON: [[name, value], ...] in their order.
QILJson headersJson(const platform::HTTPHeaderFields& fields);

// The media type of a Content-Type value, lower case, without parameters ("" for none).
std::string mediaTypeOf(const std::string& contentType);
// Bodies of these types are text: text/*, JSON and XML types (also "+json", "+xml"),
// JavaScript and forms.
bool isTextMediaType(const std::string& mediaType);

}  // namespace host
