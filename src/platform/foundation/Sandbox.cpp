#include "platform/foundation/Sandbox.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>

#include "platform/foundation/Bundle.h"

namespace platform {
namespace {

struct SandboxState {
  std::mutex mutex;
  std::optional<std::string> testingHome;
  std::set<std::string> prepared;  // homes whose standard folders exist
};

SandboxState& state() {
  static SandboxState& s = *new SandboxState;
  return s;
}

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

std::string userHome() {
  std::string home = environment("HOME");
  if (!home.empty()) return home;
  struct passwd entry {};
  struct passwd* found = nullptr;
  char buffer[4096];
  if (getpwuid_r(getuid(), &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr && found->pw_dir) {
    return found->pw_dir;
  }
  return "/tmp";
}

// The bundle identifier names a folder, so it must be one plain path component.
bool isPlainFileName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

std::string appFolderName() {
  const std::string identifier = Bundle::mainBundle().bundleIdentifier();
  if (isPlainFileName(identifier)) return identifier;
  std::error_code error;
  const std::string executable = std::filesystem::read_symlink("/proc/self/exe", error).filename().string();
  return !error && isPlainFileName(executable) ? executable : "app";
}

std::string resolveHome() {
  {
    SandboxState& s = state();
    std::lock_guard lock(s.mutex);
    if (s.testingHome) return *s.testingHome;
  }
  std::string home = environment("TALLOW_HOME");
  if (!home.empty()) return home;
  std::string dataHome = environment("XDG_DATA_HOME");
  // Relative XDG paths are invalid and ignored.
  if (dataHome.empty() || dataHome.front() != '/') dataHome = userHome() + "/.local/share";
  return dataHome + "/tallowmere/" + appFolderName();
}

void prepare(const std::string& home) {
  SandboxState& s = state();
  {
    std::lock_guard lock(s.mutex);
    if (s.prepared.count(home) != 0) return;
  }
  std::error_code error;
  bool complete = true;
  for (const char* folder : {"/Documents", "/Library/Preferences", "/tmp"}) {
    std::filesystem::create_directories(home + folder, error);
    complete = complete && !error;
  }
  if (complete) {
    std::lock_guard lock(s.mutex);
    s.prepared.insert(home);
  }
}

}  // namespace

std::string Sandbox::homeDirectory() {
  std::string home = resolveHome();
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  prepare(home);
  return home;
}

std::string Sandbox::documentsDirectory() { return homeDirectory() + "/Documents"; }
std::string Sandbox::libraryDirectory() { return homeDirectory() + "/Library"; }
std::string Sandbox::preferencesDirectory() { return homeDirectory() + "/Library/Preferences"; }
std::string Sandbox::temporaryDirectory() { return homeDirectory() + "/tmp"; }

void Sandbox::setHomeForTesting(std::optional<std::string> home) {
  SandboxState& s = state();
  std::lock_guard lock(s.mutex);
  s.testingHome = std::move(home);
}

}  // namespace platform
