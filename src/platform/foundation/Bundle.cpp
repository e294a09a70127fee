#include "platform/foundation/Bundle.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <vector>

namespace platform {

struct Bundle::State {
  explicit State(std::string directory) : path(std::move(directory)) {}

  const PlistDictionary& info() {
    std::call_once(loaded, [this] { infoDictionary = readInfoDictionary(); });
    return infoDictionary;
  }

  PlistDictionary readInfoDictionary() const {
    std::ifstream file(path + "/Info.plist", std::ios::binary);
    if (!file) return {};
    const QILBytes bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::optional<PlistValue> value = propertyListFromData(bytes);
    if (!value || !value->isDictionary()) return {};
    return std::move(*value->asDictionary());
  }

  const std::string path;
  std::once_flag loaded;
  PlistDictionary infoDictionary;
};

namespace {

std::string withoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

std::string executableDirectory() {
  std::error_code error;
  const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error || executable.empty()) return std::filesystem::current_path(error).string();
  return executable.parent_path().string();
}

}  // namespace

Bundle Bundle::mainBundle() {
  const char* configured = std::getenv("TALLOW_BUNDLE");
  std::string path = withoutTrailingSlashes(configured != nullptr && *configured != '\0' ? std::string(configured)
                                                                                         : executableDirectory());
  // One state per path, so that the Info.plist is read once; never destroyed.
  static std::mutex& mutex = *new std::mutex;
  static auto& states = *new std::map<std::string, std::shared_ptr<State>>;
  std::lock_guard lock(mutex);
  std::shared_ptr<State>& state = states[path];
  if (!state) state = std::make_shared<State>(path);
  return Bundle(state);
}

Bundle Bundle::bundleWithPath(std::string path) {
  return Bundle(std::make_shared<State>(withoutTrailingSlashes(std::move(path))));
}

const std::string& Bundle::bundlePath() const { return state_->path; }

const PlistDictionary& Bundle::infoDictionary() const { return state_->info(); }

std::optional<PlistValue> Bundle::objectForInfoDictionaryKey(std::string_view key) const {
  const PlistValue* value = infoDictionary().find(key);
  if (value == nullptr) return std::nullopt;
  return *value;
}

std::string Bundle::bundleIdentifier() const {
  const PlistValue* value = infoDictionary().find("CFBundleIdentifier");
  return value != nullptr && value->isString() ? *value->asString() : std::string();
}

std::string Bundle::privateFrameworksPath() const { return state_->path + "/Frameworks"; }

std::optional<std::string> Bundle::pathForResource(std::string_view name, std::string_view type) const {
  namespace fs = std::filesystem;
  if (!type.empty() && type.front() == '.') type.remove_prefix(1);
  std::error_code error;
  if (name.empty()) {
    if (type.empty()) return std::nullopt;
    const std::string suffix = "." + std::string(type);
    std::vector<std::string> matches;
    for (fs::directory_iterator it(state_->path, error), end; !error && it != end; it.increment(error)) {
      const std::string file = it->path().filename().string();
      if (file.size() > suffix.size() && file.ends_with(suffix)) matches.push_back(it->path().string());
    }
    if (matches.empty()) return std::nullopt;
    return *std::min_element(matches.begin(), matches.end());
  }
  std::string file(name);
  if (!type.empty()) file += "." + std::string(type);
  for (const char* folder : {"", "Base.lproj/", "en.lproj/"}) {
    std::string candidate = state_->path + "/" + folder + file;
    if (fs::exists(candidate, error)) return candidate;
  }
  return std::nullopt;
}

std::vector<std::string> Bundle::localizations() const {
  namespace fs = std::filesystem;
  static constexpr std::string_view kSuffix = ".lproj";
  std::vector<std::string> languages;
  std::error_code error;
  for (fs::directory_iterator it(state_->path, error), end; !error && it != end; it.increment(error)) {
    const std::string file = it->path().filename().string();
    std::error_code typeError;
    if (file.size() > kSuffix.size() && file.ends_with(kSuffix) && it->is_directory(typeError)) {
      languages.push_back(file.substr(0, file.size() - kSuffix.size()));
    }
  }
  std::sort(languages.begin(), languages.end());
  return languages;
}

}  // namespace platform
