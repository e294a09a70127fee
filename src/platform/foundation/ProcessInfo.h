// The process information object of the runtime ("NSProcessInfo"): its "operatingSystemVersion"
// follows the platform version setting, which also picks the concrete class of session tasks.
//
// Setting: the environment variable TALLOW_OS_VERSION ("major[.minor[.patch]]", e.g. "8.4"),
// read on every call; when it is missing or not a version, 16.0.0. Tests may set the version in
// the process instead (it wins over the environment).
#pragma once

#include <cstdint>
#include <optional>

namespace platform {

struct OperatingSystemVersion {
  std::int64_t majorVersion = 0, minorVersion = 0, patchVersion = 0;
};

OperatingSystemVersion currentOperatingSystemVersion();
void setOperatingSystemVersionForTesting(std::optional<OperatingSystemVersion> version);

// Registers "NSProcessInfo" (called by registerURLLoadingClasses).
void registerProcessInfoClass();

}  // namespace platform
