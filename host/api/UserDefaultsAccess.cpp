#include "host/api/UserDefaultsAccess.h"

#include "host/common/InspectorValues.h"
#include "platform/foundation/KeyedArchive.h"

namespace host {
namespace {

constexpr double kDefaultsTimeout = 30.0;

// One call of the app's defaults service; an answer that carries an "errorCode" is a problem too.
ServiceResult callDefaults(const ServiceCaller& call, const char* action, QILJson body, QILPayload payload = nullptr) {
  CallRequest request;
  request.service = "qil.userdefaults";
  request.action = action;
  request.userinfo = std::move(body);
  request.payload = std::move(payload);
  request.timeout = kDefaultsTimeout;
  ServiceResult result = call(request);
  if (auto* answer = std::get_if<ServiceAnswer>(&result); answer && answer->body.is_object() &&
                                                           answer->body.contains("errorCode")) {
    return ApiProblem{502, "the app answered with errorCode " +
                               answer->body["errorCode"].dump(-1, ' ', false, QILJson::error_handler_t::replace)};
  }
  return result;
}

// The store's part of a request body: {"suitename": NAME} for a suite, nothing for the standard store.
QILJson storeOf(const std::string& suite) {
  QILJson where = QILJson::object();
  if (!suite.empty()) where["suitename"] = suite;
  return where;
}

std::string textField(const QILJson& request, const char* key) {
  auto it = request.is_object() ? request.find(key) : request.end();
  return request.is_object() && it != request.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The answer's "success" flag as a number; `otherwise` when it has none.
double successOf(const QILJson& answer, double otherwise) {
  auto it = answer.is_object() ? answer.find("success") : answer.end();
  if (!answer.is_object() || it == answer.end()) return otherwise;
  if (it->is_boolean()) return it->get<bool>() ? 1 : 0;
  return it->is_number() ? it->get<double>() : otherwise;
}

// The whole store, decoded.
std::variant<platform::PlistDictionary, ApiProblem> readStore(const ServiceCaller& call, const std::string& suite) {
  ServiceResult result = callDefaults(call, "requestData", storeOf(suite));
  if (auto* problem = std::get_if<ApiProblem>(&result)) return std::move(*problem);
  const QILPayload& payload = std::get<ServiceAnswer>(result).payload;
  if (!payload) return ApiProblem{502, "the app sent no user defaults"};
  auto value = platform::unarchiveObjectWithData(*payload);
  if (!value || !value->isDictionary()) return ApiProblem{502, "the app's user defaults are no keyed archive of a dictionary"};
  return std::move(*value->asDictionary());
}

// The key of a request, or why it has none.
std::variant<std::string, ApiProblem> keyOf(const QILJson& request) {
  if (!request.is_object()) return ApiProblem{400, "send a JSON object"};
  auto it = request.find("key");
  if (it == request.end() || !it->is_string() || it->get<std::string>().empty()) {
    return ApiProblem{400, "\"key\" must be a text that is not empty"};
  }
  auto suite = request.find("suite");
  if (suite != request.end() && !suite->is_string() && !suite->is_null()) {
    return ApiProblem{400, "\"suite\" must be a text"};
  }
  return it->get<std::string>();
}

}  // namespace

std::variant<QILJson, ApiProblem> listUserDefaults(const ServiceCaller& call, const std::string& suite) {
  auto read = readStore(call, suite);
  if (auto* problem = std::get_if<ApiProblem>(&read)) return std::move(*problem);
  return QILJson{{"suite", suite}, {"values", defaultsEntries(std::get<platform::PlistDictionary>(read))}};
}

std::variant<QILJson, ApiProblem> setUserDefault(const ServiceCaller& call, const QILJson& request) {
  auto key = keyOf(request);
  if (auto* problem = std::get_if<ApiProblem>(&key)) return std::move(*problem);
  const std::string& name = std::get<std::string>(key);
  const std::string suite = textField(request, "suite");
  auto textIt = request.find("text");
  if (textIt == request.end() || !textIt->is_string()) return ApiProblem{400, "\"text\" must be the value as a text"};
  std::string type = textField(request, "type");
  if (request.contains("type") && !isPlistTypeName(type)) {
    return ApiProblem{400, "\"type\" must be one of string, int, real, bool, date, data, array, dict"};
  }
  if (type.empty()) {
    // The type the key has now; a new key is a text.
    auto read = readStore(call, suite);
    if (auto* problem = std::get_if<ApiProblem>(&read)) return std::move(*problem);
    const auto* current = std::get<platform::PlistDictionary>(read).find(name);
    type = current ? plistTypeName(*current) : "string";
    if (!isPlistTypeName(type)) type = "string";
  }
  std::string problem;
  auto value = plistValueFromText(type, textIt->get<std::string>(), problem);
  if (!value) return ApiProblem{400, problem};
  QILJson body = storeOf(suite);
  body["key"] = name;
  ServiceResult result =
      callDefaults(call, "updateValue", std::move(body), qilMakePayload(platform::archivedDataWithRootObject(*value)));
  if (auto* failed = std::get_if<ApiProblem>(&result)) return std::move(*failed);
  const QILJson& answer = std::get<ServiceAnswer>(result).body;
  if (successOf(answer, 1) == 0) {
    const std::string reason = textField(answer, "reason");
    return ApiProblem{422, "the app refused the value: " + (reason.empty() ? std::string("no reason given") : reason)};
  }
  return QILJson{{"key", name}, {"type", type}};
}

std::variant<QILJson, ApiProblem> removeUserDefault(const ServiceCaller& call, const QILJson& request) {
  auto key = keyOf(request);
  if (auto* problem = std::get_if<ApiProblem>(&key)) return std::move(*problem);
  const std::string& name = std::get<std::string>(key);
  QILJson body = storeOf(textField(request, "suite"));
  body["key"] = name;
  ServiceResult result = callDefaults(call, "remove", std::move(body));
  if (auto* failed = std::get_if<ApiProblem>(&result)) return std::move(*failed);
  const QILJson& answer = std::get<ServiceAnswer>(result).body;
  if (successOf(answer, 0) != 1) {
    return ApiProblem{404, "the store has no value for \"" + name + "\" to remove"};
  }
  return QILJson{{"removed", name}};
}

}  // namespace host
