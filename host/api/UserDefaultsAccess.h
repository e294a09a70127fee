// An app's user defaults as the HTTP API gives them to the web page: read through the app's
// qil.userdefaults service, the keyed archive decoded here, and each value handed out with its
// type name and the one-line text that edits it (the same texts the defaults verb takes). A
// value set keeps its type unless another is named; the app's archive is made here too, so the
// page never reads or writes the archive format itself.
#pragma once

#include <functional>
#include <string>
#include <variant>

#include "base/QILTypes.h"
#include "host/common/ApiCodec.h"

namespace host {

// What a call of the app gave: its answer, or why there is none.
struct ServiceAnswer {
  QILJson body;
  QILPayload payload;
};
struct ApiProblem {
  int status = 500;  // the HTTP status that says it
  std::string message;
};
using ServiceResult = std::variant<ServiceAnswer, ApiProblem>;
// Sends one call to the app and waits for its end.
using ServiceCaller = std::function<ServiceResult(const CallRequest&)>;

// {"suite": "...", "values": [{"key", "type", "value", "text"[, "size"]}, ...]} of the store
// `suite` names ("" the standard one), keys in order. "value" is the JSON form of the value
// (dates ISO-8601 UTC, data base64), "text" what sets it again, "size" the bytes of a data value.
std::variant<QILJson, ApiProblem> listUserDefaults(const ServiceCaller& call, const std::string& suite);

// Sets one value from {"suite"?, "key", "text", "type"?}: the type given, else the type the key
// has now, else string. {"key", "type"} when the app took it; 400 for a text that is not of the
// type, which changes nothing.
std::variant<QILJson, ApiProblem> setUserDefault(const ServiceCaller& call, const QILJson& request);

// Removes one key from {"suite"?, "key"}: {"removed": key}, or 404 when the store has no value
// for it.
std::variant<QILJson, ApiProblem> removeUserDefault(const ServiceCaller& call, const QILJson& request);

}  // namespace host
