#include "platform/foundation/UserDefaults.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <mutex>

#include "platform/foundation/Bundle.h"
#include "platform/system/FileIO.h"
#include "platform/foundation/Sandbox.h"

namespace platform {

struct UserDefaults::Store {
  Store(std::string domainName, std::string filePath) : domain(std::move(domainName)), path(std::move(filePath)) {}

  const std::string domain;
  const std::string path;

  std::mutex mutex;  // guards the fields below
  PlistDictionary values;
  std::uint64_t changeCount = 0;
  std::uint64_t savedCount = 0;

  // Serialises writes of the file, so that an older snapshot never lands after a newer one.
  std::mutex fileMutex;
};

namespace {

// ---- argument domain ------------------------------------------------------------------------

struct Arguments {
  std::mutex mutex;
  std::optional<std::vector<std::string>> testing;
  std::optional<PlistDictionary> parsed;
};

Arguments& arguments() {
  static Arguments& a = *new Arguments;
  return a;
}

std::vector<std::string> processArguments() {
  std::ifstream file("/proc/self/cmdline", std::ios::binary);
  const std::string raw((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::vector<std::string> list;
  std::size_t start = 0;
  while (start < raw.size()) {
    std::size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    list.emplace_back(raw, start, end - start);
    start = end + 1;
  }
  return list;
}

PlistDictionary parseArguments(const std::vector<std::string>& list) {
  PlistDictionary domain;
  for (std::size_t i = 1; i < list.size(); ++i) {
    const std::string& token = list[i];
    if (token.size() < 2 || token[0] != '-' || token[1] == '-' || i + 1 >= list.size()) continue;
    domain.set(token.substr(1), PlistValue(list[i + 1]));
    ++i;
  }
  return domain;
}

// Runs `use` on the argument domain under its lock; `use` must not call out.
template <typename Use>
auto withArguments(Use use) {
  Arguments& a = arguments();
  std::lock_guard lock(a.mutex);
  if (!a.parsed) a.parsed = parseArguments(a.testing ? *a.testing : processArguments());
  return use(*a.parsed);
}

// ---- persistent domain ----------------------------------------------------------------------

struct Registry {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<UserDefaults::Store>> stores;  // by file path
};

Registry& registry() {
  static Registry& r = *new Registry;
  return r;
}

std::string standardDomainName() {
  std::string identifier = Bundle::mainBundle().bundleIdentifier();
  if (!identifier.empty()) return identifier;
  std::error_code error;
  std::string executable = std::filesystem::read_symlink("/proc/self/exe", error).filename().string();
  return executable.empty() ? "app" : executable;
}

std::string fileNameOf(const std::string& domain) {
  std::string name;
  for (char c : domain) {
    if (c == '/') {
      name += "%2F";
    } else if (c == '%') {
      name += "%25";
    } else if (c == '\0') {
      name += "%00";
    } else {
      name += c;
    }
  }
  return name + ".plist";
}

PlistDictionary readDomainFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return {};
  const QILBytes bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::optional<PlistValue> value = propertyListFromData(bytes);
  if (!value || !value->isDictionary()) return {};
  return std::move(*value->asDictionary());
}

std::shared_ptr<UserDefaults::Store> storeFor(const std::string& domain) {
  const std::string path = Sandbox::preferencesDirectory() + "/" + fileNameOf(domain);
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  std::shared_ptr<UserDefaults::Store>& store = r.stores[path];
  if (!store) {
    store = std::make_shared<UserDefaults::Store>(domain, path);
    store->values = readDomainFile(path);
  }
  return store;
}

// Writes through a temporary file in the same folder and renames it over the target, so the
// target is always either the old or the new complete file.
bool writeFileAtomically(const std::string& path, const QILBytes& bytes) {
  const std::filesystem::path target(path);
  const std::string folder = target.parent_path().string();
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  std::string temporary = folder + "/." + target.filename().string() + ".XXXXXX";
  const int fd = ::mkstemp(temporary.data());
  if (fd < 0) return false;
  bool ok = writeAll(fd, bytes) && ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  ok = ok && ::rename(temporary.c_str(), path.c_str()) == 0;
  if (!ok) {
    ::unlink(temporary.c_str());
    return false;
  }
  // Make the rename itself durable.
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return true;
}

// ---- readings -------------------------------------------------------------------------------

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

bool textBoolReading(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && isSpace(text[i])) ++i;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  while (i < text.size() && text[i] == '0') ++i;
  if (i >= text.size()) return false;
  const char c = text[i];
  return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
}

std::int64_t textIntegerReading(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && isSpace(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  // Accumulate as a negative number, whose range is one wider than the positive one.
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  std::int64_t value = 0;
  bool overflow = false;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const int digit = text[i] - '0';
    if (value < (kMin + digit) / 10) {
      overflow = true;
      continue;
    }
    value = value * 10 - digit;
  }
  if (overflow) return negative ? kMin : std::numeric_limits<std::int64_t>::max();
  if (negative) return value;
  return value == kMin ? std::numeric_limits<std::int64_t>::max() : -value;
}

}  // namespace

bool boolReading(const PlistValue& value) {
  if (std::optional<bool> b = value.asBool()) return *b;
  if (std::optional<std::int64_t> i = value.asInteger()) return *i != 0;
  if (std::optional<double> d = value.asReal()) return *d != 0;
  if (const std::string* text = value.asString()) return textBoolReading(*text);
  return false;
}

std::int64_t integerReading(const PlistValue& value) {
  if (std::optional<bool> b = value.asBool()) return *b ? 1 : 0;
  if (std::optional<std::int64_t> i = value.asInteger()) return *i;
  if (std::optional<double> d = value.asReal()) {
    if (std::isnan(*d)) return 0;
    if (*d >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
    if (*d <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(*d);
  }
  if (const std::string* text = value.asString()) return textIntegerReading(*text);
  return 0;
}

// ---- UserDefaults ---------------------------------------------------------------------------

UserDefaults UserDefaults::standardUserDefaults() { return UserDefaults(storeFor(standardDomainName())); }

UserDefaults::UserDefaults(std::string_view suiteName)
    : store_(storeFor(suiteName.empty() ? standardDomainName() : std::string(suiteName))) {}

const std::string& UserDefaults::domainName() const { return store_->domain; }

std::optional<PlistValue> UserDefaults::argumentForKey(std::string_view key) {
  return withArguments([&](const PlistDictionary& domain) -> std::optional<PlistValue> {
    const PlistValue* value = domain.find(key);
    return value == nullptr ? std::nullopt : std::optional<PlistValue>(*value);
  });
}

std::optional<PlistValue> UserDefaults::objectForKey(std::string_view key) const {
  if (std::optional<PlistValue> argument = argumentForKey(key)) return argument;
  std::lock_guard lock(store_->mutex);
  const PlistValue* value = store_->values.find(key);
  return value == nullptr ? std::nullopt : std::optional<PlistValue>(*value);
}

void UserDefaults::setObject(std::string_view key, PlistValue value) {
  if (value.isNone()) {
    removeObjectForKey(key);
    return;
  }
  std::lock_guard lock(store_->mutex);
  store_->values.set(std::string(key), std::move(value));
  ++store_->changeCount;
}

void UserDefaults::removeObjectForKey(std::string_view key) {
  std::lock_guard lock(store_->mutex);
  if (store_->values.remove(key)) ++store_->changeCount;
}

bool UserDefaults::boolForKey(std::string_view key) const {
  std::optional<PlistValue> value = objectForKey(key);
  return value && boolReading(*value);
}

std::int64_t UserDefaults::integerForKey(std::string_view key) const {
  std::optional<PlistValue> value = objectForKey(key);
  return value ? integerReading(*value) : 0;
}

std::optional<std::string> UserDefaults::stringForKey(std::string_view key) const {
  std::optional<PlistValue> value = objectForKey(key);
  if (!value || !value->isString()) return std::nullopt;
  return *value->asString();
}

PlistDictionary UserDefaults::dictionaryRepresentation() const {
  PlistDictionary all;
  {
    std::lock_guard lock(store_->mutex);
    all = store_->values;
  }
  withArguments([&](const PlistDictionary& domain) {
    for (const auto& [key, value] : domain) all.set(key, value);
    return 0;
  });
  return all;
}

bool UserDefaults::synchronize() {
  std::lock_guard fileLock(store_->fileMutex);
  PlistDictionary snapshot;
  std::uint64_t snapshotCount = 0;
  {
    std::lock_guard lock(store_->mutex);
    if (store_->changeCount == store_->savedCount) return true;
    snapshot = store_->values;
    snapshotCount = store_->changeCount;
  }
  const std::optional<QILBytes> bytes = binaryPropertyList(PlistValue(std::move(snapshot)));
  if (!bytes || !writeFileAtomically(store_->path, *bytes)) return false;
  std::lock_guard lock(store_->mutex);
  store_->savedCount = snapshotCount;
  return true;
}

void UserDefaults::setArgumentsForTesting(std::optional<std::vector<std::string>> list) {
  Arguments& a = arguments();
  std::lock_guard lock(a.mutex);
  a.testing = std::move(list);
  a.parsed.reset();
}

void UserDefaults::resetForTesting() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.stores.clear();
}

}  // namespace platform
