// App-group containers: directories shared by the apps of one group, reachable by an app only
// for the groups its configuration entitles it to.
//
// Entitled groups: the array of texts under kAppGroupsInfoKey in the main bundle's Info.plist.
// Location: "<groups root>/<identifier>", where the groups root is the directory named by
// TALLOW_GROUPS_ROOT when it is set, else "Shared/AppGroup" beside the app's sandbox home
// (the home's parent directory). A container is created the first time it is asked for.
// An identifier that is not entitled, or that is not one plain path component, gives none.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace platform {

inline constexpr const char* kAppGroupsInfoKey = "com.apple.security.application-groups";

class AppGroupContainer {
 public:
  // The container directory of the group (an absolute path without a trailing "/"), or none.
  static std::optional<std::string> containerPathForGroup(const std::string& identifier);
  // The groups the app is entitled to, in the order its configuration lists them.
  static std::vector<std::string> entitledGroups();
  // The directory that holds the containers.
  static std::string groupsRoot();

  // Replace the configuration (none: back to the bundle and the environment). Tests only.
  static void setEntitledGroupsForTesting(std::optional<std::vector<std::string>> groups);
  static void setGroupsRootForTesting(std::optional<std::string> root);
};

}  // namespace platform
