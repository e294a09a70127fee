#include "platform/foundation/AppGroupContainer.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "platform/foundation/Bundle.h"
#include "platform/foundation/Sandbox.h"

namespace platform {
namespace {

struct Overrides {
  std::mutex mutex;
  std::optional<std::vector<std::string>> groups;
  std::optional<std::string> root;
};

Overrides& overrides() {
  static Overrides& o = *new Overrides;
  return o;
}

// A group identifier names a folder, so it must be one plain path component.
bool isPlainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

}  // namespace

std::vector<std::string> AppGroupContainer::entitledGroups() {
  {
    Overrides& o = overrides();
    std::lock_guard lock(o.mutex);
    if (o.groups) return *o.groups;
  }
  std::vector<std::string> groups;
  const auto value = Bundle::mainBundle().objectForInfoDictionaryKey(kAppGroupsInfoKey);
  if (const PlistValue::Array* items = value ? value->asArray() : nullptr) {
    for (const PlistValue& item : *items) {
      if (const std::string* text = item.asString()) groups.push_back(*text);
    }
  }
  return groups;
}

std::string AppGroupContainer::groupsRoot() {
  {
    Overrides& o = overrides();
    std::lock_guard lock(o.mutex);
    if (o.root) return *o.root;
  }
  const char* configured = std::getenv("TALLOW_GROUPS_ROOT");
  if (configured != nullptr && *configured == '/') return configured;
  const std::filesystem::path home(Sandbox::homeDirectory());
  return (home.parent_path() / "Shared" / "AppGroup").string();
}

std::optional<std::string> AppGroupContainer::containerPathForGroup(const std::string& identifier) {
  if (!isPlainName(identifier)) return std::nullopt;
  const std::vector<std::string> groups = entitledGroups();
  if (std::find(groups.begin(), groups.end(), identifier) == groups.end()) return std::nullopt;
  std::string root = groupsRoot();
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  const std::string container = root + "/" + identifier;
  std::error_code error;
  std::filesystem::create_directories(container, error);
  if (!std::filesystem::is_directory(container, error)) return std::nullopt;
  return container;
}

void AppGroupContainer::setEntitledGroupsForTesting(std::optional<std::vector<std::string>> groups) {
  Overrides& o = overrides();
  std::lock_guard lock(o.mutex);
  o.groups = std::move(groups);
}

void AppGroupContainer::setGroupsRootForTesting(std::optional<std::string> root) {
  Overrides& o = overrides();
  std::lock_guard lock(o.mutex);
  o.root = std::move(root);
}

}  // namespace platform
