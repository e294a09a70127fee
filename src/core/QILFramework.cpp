#include "core/QILFramework.h"

platform::Bundle qilFrameworkBundle() {
  return platform::Bundle::bundleWithPath(platform::Bundle::mainBundle().privateFrameworksPath() +
                                          "/TallowMereiOS.framework");
}

QILJson qilFrameworkVersion() {
  auto value = qilFrameworkBundle().objectForInfoDictionaryKey("CFBundleShortVersionString");
  if (const std::string* text = value ? value->asString() : nullptr) return QILJson(*text);
  return nullptr;
}
