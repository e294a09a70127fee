#include "runtime/QILFramework.h"

#include <dlfcn.h>

#include <filesystem>
#include <system_error>

namespace {

constexpr const char* kFrameworkName = "TallowMereiOS.framework";

bool isDirectory(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::is_directory(path, error);
}

// Where an installed library keeps its bundle: relative to the library file itself (so that a
// moved prefix still works), then the prefix it was built for.
std::filesystem::path installedFramework() {
#if defined(TALLOW_INSTALL_FRAMEWORKS_FROM_LIBDIR) && defined(TALLOW_INSTALL_FRAMEWORKS_DIR)
  Dl_info info{};
  if (dladdr(reinterpret_cast<const void*>(&qilFrameworkBundle), &info) != 0 && info.dli_fname != nullptr) {
    const auto beside = std::filesystem::path(info.dli_fname).parent_path() / TALLOW_INSTALL_FRAMEWORKS_FROM_LIBDIR /
                        kFrameworkName;
    if (isDirectory(beside)) return beside;
  }
  return std::filesystem::path(TALLOW_INSTALL_FRAMEWORKS_DIR) / kFrameworkName;
#else
  return {};
#endif
}

}  // namespace

platform::Bundle qilFrameworkBundle() {
  // An app that carries the bundle in its own private frameworks wins.
  const std::string own = platform::Bundle::mainBundle().privateFrameworksPath() + "/" + kFrameworkName;
  if (isDirectory(own)) return platform::Bundle::bundleWithPath(own);
  const auto installed = installedFramework();
  if (!installed.empty() && isDirectory(installed)) return platform::Bundle::bundleWithPath(installed.string());
  return platform::Bundle::bundleWithPath(own);
}

QILJson qilFrameworkVersion() {
  auto value = qilFrameworkBundle().objectForInfoDictionaryKey("CFBundleShortVersionString");
  if (const std::string* text = value ? value->asString() : nullptr) return QILJson(*text);
  return nullptr;
}
