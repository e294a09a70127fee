#include "connection/QILUserDefaultUtil.h"

#include "platform/foundation/Bundle.h"
#include "platform/foundation/UserDefaults.h"

namespace {

std::string domainName(const std::optional<std::string>& domain) {
  return domain ? *domain : QILUserDefaultUtil::kDefaultDomain;
}

// A missing value or one that is not a dictionary reads as empty, so the next set on that domain
// replaces it with a dictionary.
platform::PlistDictionary domainDictionary(const platform::UserDefaults& defaults, const std::string& name) {
  auto value = defaults.objectForKey(name);
  if (value && value->isDictionary()) return *value->asDictionary();
  return {};
}

}  // namespace

void QILUserDefaultUtil::setDefaultValue(const platform::PlistValue& value, const std::string& key,
                                         const std::optional<std::string>& domain) {
  platform::UserDefaults defaults = platform::UserDefaults::standardUserDefaults();
  const std::string name = domainName(domain);
  // Works on a copy of the whole domain: the other keys survive because they are read first, and
  // the change takes effect only once the dictionary is stored back below.
  platform::PlistDictionary dictionary = domainDictionary(defaults, name);
  if (value.isNone()) {
    dictionary.remove(key);
  } else {
    dictionary.set(key, value);
  }
  defaults.setObject(name, platform::PlistValue(std::move(dictionary)));
  defaults.synchronize();
}

std::optional<platform::PlistValue> QILUserDefaultUtil::defaultValueForKey(const std::string& key,
                                                                           const std::optional<std::string>& domain) {
  const platform::PlistDictionary dictionary =
      domainDictionary(platform::UserDefaults::standardUserDefaults(), domainName(domain));
  // Returns a copy, since the found pointer refers into the local dictionary.
  if (const platform::PlistValue* value = dictionary.find(key)) return *value;
  return std::nullopt;
}

void QILUserDefaultUtil::emptyDomain(const std::optional<std::string>& domain) {
  platform::UserDefaults defaults = platform::UserDefaults::standardUserDefaults();
  // The domain's key stays in the defaults with an empty dictionary, so later lookups find nothing
  // and later sets start from scratch.
  defaults.setObject(domainName(domain), platform::PlistValue(platform::PlistDictionary()));
  defaults.synchronize();
}

void QILUserDefaultUtil::setDefaultValue(const platform::PlistValue& value, const std::string& key) {
  setDefaultValue(value, key, std::nullopt);
}
std::optional<platform::PlistValue> QILUserDefaultUtil::defaultValueForKey(const std::string& key) {
  return defaultValueForKey(key, std::nullopt);
}
void QILUserDefaultUtil::empty() { emptyDomain(std::nullopt); }

void QILUserDefaultUtil::setVersionDefaultValue(const platform::PlistValue& value, const std::string& key) {
  // The domain name is worked out on each call, so after an app update the same key is looked up
  // in a different dictionary.
  setDefaultValue(value, key, appVersion());
}
std::optional<platform::PlistValue> QILUserDefaultUtil::versionDefaultValueForKey(const std::string& key) {
  return defaultValueForKey(key, appVersion());
}
void QILUserDefaultUtil::emptyVersion() { emptyDomain(appVersion()); }

std::string QILUserDefaultUtil::appVersion() {
  auto value = platform::Bundle::mainBundle().objectForInfoDictionaryKey("CFBundleShortVersionString");
  // The text pointer refers into value, so the string is copied out before value goes away; an
  // entry that is not text counts as missing.
  if (const std::string* text = value ? value->asString() : nullptr) return *text;
  return "";
}
