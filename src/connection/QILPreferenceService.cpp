#include "connection/QILPreferenceService.h"

#include "connection/QILUserDefaultUtil.h"
#include "base/QILJsonUtil.h"
#include "platform/foundation/UserDefaults.h"

namespace {

constexpr const char* kManualList = "QILManualList";
constexpr const char* kAutoConnectEnable = "QILAutoConnectEnable";
constexpr const char* kAutoManualHost = "QILAutoManualHost";
constexpr const char* kAutoManualPort = "QILAutoManualPort";
constexpr const char* kPreferedServiceName = "QILPreferedServiceName";
constexpr const char* kHostAddressRetryEnabled = "QILHostAddressRetryEnabled";

// A missing key and a value that is not text both come out as "", so callers cannot tell them
// apart.
std::string storedText(const char* key) {
  auto value = QILUserDefaultUtil::defaultValueForKey(key);
  if (const std::string* text = value ? value->asString() : nullptr) return *text;
  return "";
}

}  // namespace

QILPreferenceService& QILPreferenceService::service() {
  static QILPreferenceService& instance = *new QILPreferenceService();
  return instance;
}

QILJson QILPreferenceService::manualServiceList() const {
  const std::string text = storedText(kManualList);
  if (text.empty()) return nullptr;
  return qil_jsonObject(std::string_view(text));
}

void QILPreferenceService::saveManulService(const QILJson& list) {
  auto text = qil_jsonPresentation(list);
  // When the list has no JSON text, the none value passed on removes the key, and
  // manualServiceList() then returns null.
  QILUserDefaultUtil::setDefaultValue(text ? platform::PlistValue(*text) : platform::PlistValue(), kManualList);
}

bool QILPreferenceService::autoConnectEnabled() const {
  auto value = QILUserDefaultUtil::defaultValueForKey(kAutoConnectEnable);
  return value ? platform::boolReading(*value) : true;
}

void QILPreferenceService::setAutoConnectedEnabled(bool enabled) {
  // Off is stored as 0 rather than by removing the key, because autoConnectEnabled() reads an
  // absent key as true.
  QILUserDefaultUtil::setDefaultValue(platform::PlistValue(enabled ? 1 : 0), kAutoConnectEnable);
}

bool QILPreferenceService::hostAddressRetryEnabled() const {
  auto value = QILUserDefaultUtil::defaultValueForKey(kHostAddressRetryEnabled);
  return value && platform::boolReading(*value);
}

void QILPreferenceService::setHostAddressRetryEnabled(bool enabled) {
  QILUserDefaultUtil::setDefaultValue(platform::PlistValue(enabled ? 1 : 0), kHostAddressRetryEnabled);
}

void QILPreferenceService::setLastManualService(const std::string& host, std::uint16_t port) {
  QILUserDefaultUtil::setDefaultValue(platform::PlistValue(host), kAutoManualHost);
  QILUserDefaultUtil::setDefaultValue(platform::PlistValue(static_cast<int>(port)), kAutoManualPort);
}

std::string QILPreferenceService::getLastManulServiceHost() const { return storedText(kAutoManualHost); }

std::uint16_t QILPreferenceService::getLastManulServicePort() const {
  auto value = QILUserDefaultUtil::defaultValueForKey(kAutoManualPort);
  // Keeps the low 16 bits of the stored integer: 65616 reads as 80. An absent key gives 0, which
  // isLastManualConnect() takes as no port.
  return value ? static_cast<std::uint16_t>(static_cast<std::uint64_t>(platform::integerReading(*value)) & 0xffffu) : 0;
}

bool QILPreferenceService::isLastManualConnect() const {
  // Needs both halves, so it is false when nothing was stored and after clearLastManulService().
  return !getLastManulServiceHost().empty() && getLastManulServicePort() != 0;
}

// Overwrites the two keys with "" and 0 instead of removing them; the getters return the same
// values for absent keys.
void QILPreferenceService::clearLastManulService() { setLastManualService("", 0); }

void QILPreferenceService::setLastServiceName(const std::string& name) {
  QILUserDefaultUtil::setDefaultValue(platform::PlistValue(name), kPreferedServiceName);
}

std::string QILPreferenceService::getLastServiceName() const { return storedText(kPreferedServiceName); }

void QILPreferenceService::clearLastServiceName() { setLastServiceName(""); }
