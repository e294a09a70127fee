#include "inspectors/QILUserDefaultsActionService.h"

#include <string>

#include "base/QILValueFilters.h"
#include "runtime/QILConsole.h"
#include "platform/foundation/KeyedArchive.h"

// Visible to other files only because the included header declares it extern; a const at namespace
// scope is otherwise local to its file.
const char kUserDefaultSuiteName[] = "suitename";

const QILServiceClass& QILUserDefaultsActionService::clazz() {
  static const QILServiceClass& clazz = *new QILServiceClass(
      QILServiceClassBuilder<QILUserDefaultsActionService>("qil.userdefaults")
          .action("requestData", "onRequestData:", &QILUserDefaultsActionService::onRequestData)
          .action("updateValue", "onUpdateValue:", &QILUserDefaultsActionService::onUpdateValue)
          .action("add", "onAddRequest:", &QILUserDefaultsActionService::onAddRequest)
          .action("remove", "onRemoveRequest:", &QILUserDefaultsActionService::onRemoveRequest)
          .build());
  return clazz;
}

namespace {

// Returns a reference into the body, valid only while the body lives unchanged. The shared null
// value stands in for an absent key and is never destroyed.
const QILJson& member(const QILJson& body, const char* key) {
  static const QILJson& none = *new QILJson();
  if (!body.is_object()) return none;
  const auto it = body.find(key);
  return it == body.end() ? none : *it;
}

}  // namespace

platform::UserDefaults QILUserDefaultsActionService::userDefaultsWithSuiteName(const QILJson& suiteName) {
  // The type test must come first, since get_ref throws on a value that is no string.
  if (suiteName.is_string() && !suiteName.get_ref<const std::string&>().empty()) {
    return platform::UserDefaults(suiteName.get_ref<const std::string&>());
  }
  return platform::UserDefaults::standardUserDefaults();
}

void QILUserDefaultsActionService::onRequestData(const std::shared_ptr<QILRequest>& request) {
  const platform::UserDefaults defaults = userDefaultsWithSuiteName(member(request->body, kUserDefaultSuiteName));
  const QILBytes archive = platform::archivedDataWithRootObject(platform::PlistValue(defaults.dictionaryRepresentation()));
  // The data goes in the payload because property lists can hold dates and binary data, which JSON
  // has no types for.
  request->finishWithBody(QILJson::object(), qilMakePayload(archive));
}

void QILUserDefaultsActionService::onUpdateValue(const std::shared_ptr<QILRequest>& request) {
  // Logs the reason alone, without the key or value. It holds the request by reference, so it must
  // not outlive this call.
  const auto refuse = [&request](const char* reason) {
    qilConsoleLog("user defaults: update refused, %s", reason);
    request->finishWithBody({{"success", 0}, {"reason", reason}});
  };
  const QILJson& key = member(request->body, "key");
  // Stricter than add and remove, which pass the key through qilvf_safestringfy: here a number as
  // key is refused.
  if (!key.is_string() || key.get_ref<const std::string&>().empty()) return refuse("the key is missing or not a text");
  if (!request->payload) return refuse("the request carries no value");
  std::optional<platform::PlistValue> value = platform::unarchiveObjectWithData(*request->payload);
  if (!value) return refuse("the value is no keyed archive of property-list values");
  // The store is opened only after all checks have passed, so a refused update cannot have touched
  // it.
  platform::UserDefaults defaults = userDefaultsWithSuiteName(member(request->body, kUserDefaultSuiteName));
  defaults.setObject(key.get_ref<const std::string&>(), std::move(*value));
  defaults.synchronize();
  request->finish();
}

void QILUserDefaultsActionService::onAddRequest(const std::shared_ptr<QILRequest>& request) {
  const std::string key = qilvf_safestringfy(member(request->body, "key"));
  const std::string value = qilvf_safestringfy(member(request->body, "value"));
  // Only an empty key is refused. An empty value is stored as empty text, and a value already
  // under the key is replaced.
  if (key.empty()) {
    request->finishWithBody({{"success", 0}});
    return;
  }
  platform::UserDefaults defaults = userDefaultsWithSuiteName(member(request->body, kUserDefaultSuiteName));
  defaults.setObject(key, platform::PlistValue(value));
  defaults.synchronize();
  request->finishWithBody({{"success", 1}});
}

void QILUserDefaultsActionService::onRemoveRequest(const std::shared_ptr<QILRequest>& request) {
  const std::string key = qilvf_safestringfy(member(request->body, "key"));
  platform::UserDefaults defaults = userDefaultsWithSuiteName(member(request->body, kUserDefaultSuiteName));
  // Looking the key up first lets the reply tell a removal from a key that had no value.
  if (key.empty() || !defaults.objectForKey(key)) {
    request->finishWithBody({{"success", 0}});
    return;
  }
  defaults.removeObjectForKey(key);
  defaults.synchronize();
  request->finishWithBody({{"success", 1}});
}
