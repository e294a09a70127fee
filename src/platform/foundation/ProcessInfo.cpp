#include "platform/foundation/ProcessInfo.h"

#include <charconv>
#include <cstdlib>
#include <mutex>
#include <string_view>

#include "platform/objc/ObjcRuntime.h"

namespace platform {

namespace {

std::mutex& overrideMutex() {
  static std::mutex* const mutex = new std::mutex();
  return *mutex;
}

std::optional<OperatingSystemVersion>& overrideVersion() {
  static auto* const version = new std::optional<OperatingSystemVersion>();
  return *version;
}

std::optional<OperatingSystemVersion> parseVersion(std::string_view text) {
  OperatingSystemVersion version;
  std::int64_t* parts[] = {&version.majorVersion, &version.minorVersion, &version.patchVersion};
  for (std::size_t i = 0; i < 3; ++i) {
    const std::size_t dot = text.find('.');
    const std::string_view part = text.substr(0, dot);
    const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), *parts[i]);
    if (part.empty() || error != std::errc() || end != part.data() + part.size() || *parts[i] < 0) return std::nullopt;
    if (dot == std::string_view::npos) return version;
    text = text.substr(dot + 1);
  }
  return std::nullopt;
}

}  // namespace

OperatingSystemVersion currentOperatingSystemVersion() {
  {
    std::lock_guard lock(overrideMutex());
    if (overrideVersion()) return *overrideVersion();
  }
  if (const char* text = std::getenv("TALLOW_OS_VERSION")) {
    if (auto version = parseVersion(text)) return *version;
  }
  return OperatingSystemVersion{16, 0, 0};
}

void setOperatingSystemVersionForTesting(std::optional<OperatingSystemVersion> version) {
  std::lock_guard lock(overrideMutex());
  overrideVersion() = version;
}

void registerProcessInfoClass() {
  Class cls = objc_registerClass("NSProcessInfo");
  if (!cls) return;
  static const Id* const shared = new Id(class_createInstance(cls));
  class_addMethod(objc_getMetaClass(cls), NSSelectorFromString("processInfo"),
                  imp_implementationWithBlock([](const Id&, Selector) { return *shared; }), "@@:");
  class_addMethod(cls, NSSelectorFromString("operatingSystemVersion"),
                  imp_implementationWithBlock([](const Id&, Selector) { return currentOperatingSystemVersion(); }),
                  "{NSOperatingSystemVersion=qqq}@:");
}

}  // namespace platform
