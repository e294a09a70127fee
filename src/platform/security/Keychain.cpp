#include "platform/security/Keychain.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <utility>

#include "platform/security/Crypto.h"
#include "platform/system/FileIO.h"
#include "platform/foundation/Sandbox.h"

namespace platform {

struct Keychain::Item {
  std::string itemClass;
  PlistDictionary attributes;
  QILBytes data;
  QILBytes persistentRef;
};

namespace {

// ---- the item file --------------------------------------------------------------------------

constexpr char kMagic[] = {'T', 'K', 'C', 'H', 1};
constexpr std::size_t kHeaderSize = sizeof kMagic;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
constexpr std::size_t kKeySize = 32;
constexpr std::size_t kRefRandomSize = 16;

// Attributes each class takes (the dates are set by the keychain itself).
const std::set<std::string, std::less<>>& attributesOf(std::string_view itemClass) {
  static const auto& generic = *new std::set<std::string, std::less<>>{
      kSecAttrAccount, kSecAttrService, kSecAttrAccessGroup, kSecAttrAccessible, kSecAttrSynchronizable,
      kSecAttrLabel, kSecAttrDescription, kSecAttrComment};
  static const auto& internet = *new std::set<std::string, std::less<>>{
      kSecAttrAccount,     kSecAttrServer,        kSecAttrProtocol, kSecAttrPort,
      kSecAttrPath,        kSecAttrAuthenticationType, kSecAttrAccessGroup, kSecAttrAccessible,
      kSecAttrSynchronizable, kSecAttrLabel,      kSecAttrDescription, kSecAttrComment};
  return itemClass == kSecClassInternetPassword ? internet : generic;
}

// The attributes that tell two items of a class apart.
const std::vector<std::string>& primaryKeyOf(std::string_view itemClass) {
  static const auto& generic =
      *new std::vector<std::string>{kSecAttrAccount, kSecAttrService, kSecAttrAccessGroup, kSecAttrSynchronizable};
  static const auto& internet = *new std::vector<std::string>{
      kSecAttrAccount, kSecAttrServer,      kSecAttrProtocol,       kSecAttrPort,
      kSecAttrPath,    kSecAttrAuthenticationType, kSecAttrAccessGroup, kSecAttrSynchronizable};
  return itemClass == kSecClassInternetPassword ? internet : generic;
}

bool isKnownClass(std::string_view itemClass) {
  return itemClass == kSecClassGenericPassword || itemClass == kSecClassInternetPassword;
}

bool sameIdentity(const Keychain::Item& a, const Keychain::Item& b) {
  if (a.itemClass != b.itemClass) return false;
  for (const std::string& key : primaryKeyOf(a.itemClass)) {
    const PlistValue* x = a.attributes.find(key);
    const PlistValue* y = b.attributes.find(key);
    if ((x == nullptr) != (y == nullptr)) return false;
    if (x && !(*x == *y)) return false;
  }
  return true;
}

double now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void syncFolder(const std::string& folder) {
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

// Makes the folder and its missing parents; the folder itself owner-only.
bool makePrivateFolder(const std::string& folder) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (!std::filesystem::is_directory(folder, error)) return false;
  return ::chmod(folder.c_str(), 0700) == 0;
}

// A file of the folder written whole under a temporary name (owner-only), then moved in place:
// replacing (rename) or only when there is none yet (link).
bool writePrivateFile(const std::string& path, const QILBytes& bytes, bool replace) {
  const std::filesystem::path target(path);
  const std::string folder = target.parent_path().string();
  if (!makePrivateFolder(folder)) return false;
  std::string temporary = folder + "/." + target.filename().string() + ".XXXXXX";
  const int fd = ::mkstemp(temporary.data());  // 0600
  if (fd < 0) return false;
  bool ok = ::fchmod(fd, 0600) == 0 && writeAll(fd, bytes) && ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  if (ok) ok = replace ? ::rename(temporary.c_str(), path.c_str()) == 0 : ::link(temporary.c_str(), path.c_str()) == 0;
  ::unlink(temporary.c_str());  // after a rename the name is gone already
  if (ok) syncFolder(folder);
  return ok;
}

enum class ReadResult { ok, missing, failed };

ReadResult readPrivateFile(const std::string& path, QILBytes& out, std::string& why, bool requireOwnerOnly) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return ReadResult::missing;
    why = path + " cannot be opened: " + std::strerror(errno);
    return ReadResult::failed;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    why = path + " is no regular file";
    return ReadResult::failed;
  }
  if (requireOwnerOnly && ((st.st_mode & 077) != 0 || st.st_uid != ::geteuid())) {
    ::close(fd);
    why = path + " may be read by others than its owner; it is not used";
    return ReadResult::failed;
  }
  out.clear();
  std::uint8_t buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      why = path + " cannot be read: " + std::strerror(errno);
      return ReadResult::failed;
    }
    if (n == 0) break;
    out.insert(out.end(), buffer, buffer + n);
  }
  ::close(fd);
  return ReadResult::ok;
}

std::optional<QILBytes> randomBytes(std::size_t n) {
  QILBytes bytes(n);
  if (RAND_bytes(bytes.data(), static_cast<int>(n)) != 1) return std::nullopt;
  return bytes;
}

struct CipherContext {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherContext() { EVP_CIPHER_CTX_free(ctx); }
};

std::optional<QILBytes> seal(const QILBytes& key, const QILBytes& plain) {
  const auto nonce = randomBytes(kNonceSize);
  CipherContext c;
  if (!nonce || !c.ctx) return std::nullopt;
  QILBytes out(kHeaderSize + kNonceSize + kTagSize + plain.size());
  std::memcpy(out.data(), kMagic, kHeaderSize);
  std::memcpy(out.data() + kHeaderSize, nonce->data(), kNonceSize);
  std::uint8_t* cipher = out.data() + kHeaderSize + kNonceSize + kTagSize;
  int len = 0;
  int total = 0;
  if (EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) != 1 ||
      EVP_EncryptInit_ex(c.ctx, nullptr, nullptr, key.data(), nonce->data()) != 1 ||
      EVP_EncryptUpdate(c.ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(kMagic),
                        static_cast<int>(kHeaderSize)) != 1 ||
      EVP_EncryptUpdate(c.ctx, cipher, &len, plain.data(), static_cast<int>(plain.size())) != 1) {
    return std::nullopt;
  }
  total = len;
  if (EVP_EncryptFinal_ex(c.ctx, cipher + total, &len) != 1) return std::nullopt;
  total += len;
  if (static_cast<std::size_t>(total) != plain.size() ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), out.data() + kHeaderSize + kNonceSize) != 1) {
    return std::nullopt;
  }
  return out;
}

std::optional<QILBytes> unseal(const QILBytes& key, const QILBytes& sealed) {
  if (sealed.size() < kHeaderSize + kNonceSize + kTagSize || std::memcmp(sealed.data(), kMagic, kHeaderSize) != 0) {
    return std::nullopt;
  }
  const std::uint8_t* nonce = sealed.data() + kHeaderSize;
  const std::uint8_t* tag = nonce + kNonceSize;
  const std::uint8_t* cipher = tag + kTagSize;
  const std::size_t cipherSize = sealed.size() - kHeaderSize - kNonceSize - kTagSize;
  CipherContext c;
  if (!c.ctx) return std::nullopt;
  QILBytes plain(cipherSize);
  int len = 0;
  if (EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) != 1 ||
      EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, key.data(), nonce) != 1 ||
      EVP_DecryptUpdate(c.ctx, nullptr, &len, sealed.data(), static_cast<int>(kHeaderSize)) != 1 ||
      EVP_DecryptUpdate(c.ctx, plain.data(), &len, cipher, static_cast<int>(cipherSize)) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), const_cast<std::uint8_t*>(tag)) != 1) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return std::nullopt;
  }
  int last = 0;
  if (EVP_DecryptFinal_ex(c.ctx, plain.data() + len, &last) != 1) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return std::nullopt;
  }
  return plain;
}

PlistValue encodeItems(const std::vector<Keychain::Item>& items) {
  PlistValue::Array list;
  for (const auto& item : items) {
    list.emplace_back(PlistDictionary{{"class", PlistValue(item.itemClass)},
                                      {"attributes", PlistValue(item.attributes)},
                                      {"data", PlistValue(item.data)},
                                      {"ref", PlistValue(item.persistentRef)}});
  }
  return PlistValue(PlistDictionary{{"version", PlistValue(1)}, {"items", PlistValue(std::move(list))}});
}

std::optional<std::vector<Keychain::Item>> decodeItems(const PlistValue& root) {
  const PlistValue* version = root.find("version");
  const PlistValue* list = root.find("items");
  if (!version || version->asInteger() != 1 || !list || !list->isArray()) return std::nullopt;
  std::vector<Keychain::Item> items;
  for (const PlistValue& entry : *list->asArray()) {
    const PlistValue* itemClass = entry.find("class");
    const PlistValue* attributes = entry.find("attributes");
    const PlistValue* data = entry.find("data");
    const PlistValue* ref = entry.find("ref");
    if (!itemClass || !itemClass->isString() || !isKnownClass(*itemClass->asString()) || !attributes ||
        !attributes->isDictionary() || !data || !data->isData() || !ref || !ref->isData() || ref->asData()->empty()) {
      return std::nullopt;
    }
    items.push_back({*itemClass->asString(), *attributes->asDictionary(), *data->asData(), *ref->asData()});
  }
  return items;
}

// ---- queries --------------------------------------------------------------------------------

struct Query {
  std::string itemClass;
  PlistDictionary attributes;
  std::optional<QILBytes> persistentRef;
  bool all = false;
  bool returnData = false;
  bool returnAttributes = false;
  bool returnRef = false;
};

bool flag(const PlistValue& value) { return value.asBool().value_or(value.asInteger().value_or(0) != 0); }

// Reads a query; none when it names no class or holds a key that is no attribute of the class.
std::optional<Query> readQuery(const PlistDictionary& dictionary) {
  Query query;
  const PlistValue* itemClass = dictionary.find(kSecClass);
  if (!itemClass || !itemClass->isString() || !isKnownClass(*itemClass->asString())) return std::nullopt;
  query.itemClass = *itemClass->asString();
  for (const auto& [key, value] : dictionary) {
    if (key == kSecClass) continue;
    if (key == kSecMatchLimit) {
      if (value.isString() && *value.asString() == kSecMatchLimitAll) {
        query.all = true;
      } else if (value.isString() && *value.asString() == kSecMatchLimitOne) {
        query.all = false;
      } else if (value.isInteger()) {
        query.all = *value.asInteger() != 1;
      } else {
        return std::nullopt;
      }
    } else if (key == kSecReturnData) {
      query.returnData = flag(value);
    } else if (key == kSecReturnAttributes) {
      query.returnAttributes = flag(value);
    } else if (key == kSecReturnPersistentRef) {
      query.returnRef = flag(value);
    } else if (key == kSecValuePersistentRef) {
      if (!value.isData()) return std::nullopt;
      query.persistentRef = *value.asData();
    } else if (attributesOf(query.itemClass).count(key) || key == kSecAttrCreationDate ||
               key == kSecAttrModificationDate) {
      query.attributes.set(key, value);
    } else {
      return std::nullopt;
    }
  }
  return query;
}

bool matches(const Query& query, const Keychain::Item& item) {
  if (item.itemClass != query.itemClass) return false;
  if (query.persistentRef && *query.persistentRef != item.persistentRef) return false;
  for (const auto& [key, value] : query.attributes) {
    const PlistValue* own = item.attributes.find(key);
    if (!own || !(*own == value)) return false;
  }
  return true;
}

PlistValue resultOf(const Query& query, const Keychain::Item& item) {
  const int asked = int{query.returnData} + int{query.returnAttributes} + int{query.returnRef};
  if (asked == 1 && query.returnData) return PlistValue(item.data);
  if (asked == 1 && query.returnRef) return PlistValue(item.persistentRef);
  PlistDictionary out;
  if (query.returnAttributes) {
    out.set(kSecClass, PlistValue(item.itemClass));
    for (const auto& [key, value] : item.attributes) out.set(key, value);
  }
  if (query.returnData) out.set(kSecValueData, PlistValue(item.data));
  if (query.returnRef) out.set(kSecValuePersistentRef, PlistValue(item.persistentRef));
  return PlistValue(std::move(out));
}

// Applies attribute changes (and a new secret); errSecParam for a key the class does not take.
OSStatus applyChanges(Keychain::Item& item, const PlistDictionary& changes) {
  for (const auto& [key, value] : changes) {
    if (key == kSecValueData) {
      if (!value.isData()) return errSecParam;
      item.data = *value.asData();
    } else if (attributesOf(item.itemClass).count(key)) {
      if (value.isNone()) {
        item.attributes.remove(key);
      } else {
        item.attributes.set(key, value);
      }
    } else {
      return errSecParam;
    }
  }
  return errSecSuccess;
}

struct KeyFolderOverride {
  std::mutex mutex;
  std::optional<std::string> folder;
};

KeyFolderOverride& keyFolderOverride() {
  static KeyFolderOverride& o = *new KeyFolderOverride;
  return o;
}

// Beside the sandbox, never inside it: the host can browse the sandbox's files.
std::string keyFolder(const std::string& home) {
  {
    KeyFolderOverride& o = keyFolderOverride();
    std::lock_guard lock(o.mutex);
    if (o.folder) return *o.folder;
  }
  if (const char* folder = std::getenv("TALLOW_KEYCHAIN_KEYS"); folder && *folder) return folder;
  std::string parent = std::filesystem::path(home).parent_path().string();
  if (parent.empty()) parent = ".";
  return parent + "/.tallowmere-keys";
}

std::string sha256Hex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr) != 1) return "unknown";
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < size; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

struct Registry {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<Keychain>> byItemPath;
};

Registry& registry() {
  static Registry& r = *new Registry;
  return r;
}

}  // namespace

// ---- Keychain -------------------------------------------------------------------------------

std::string Keychain::itemPathForHome(const std::string& home) { return home + "/Library/Keychains/keychain.db"; }

std::string Keychain::keyPathForHome(const std::string& home) {
  initializeCryptoLibrary();
  std::error_code error;
  std::string path = std::filesystem::weakly_canonical(home, error).string();
  if (error || path.empty()) path = home;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return keyFolder(path) + "/" + sha256Hex(path) + ".key";
}

std::shared_ptr<Keychain> Keychain::defaultKeychain() {
  const std::string home = Sandbox::homeDirectory();
  return open(itemPathForHome(home), keyPathForHome(home));
}

std::shared_ptr<Keychain> Keychain::open(const std::string& itemPath, const std::string& keyPath) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  auto& slot = r.byItemPath[itemPath];
  if (!slot) slot = std::make_shared<Keychain>(itemPath, keyPath);
  return slot;
}

void Keychain::setKeyFolderForTesting(std::optional<std::string> folder) {
  KeyFolderOverride& o = keyFolderOverride();
  std::lock_guard lock(o.mutex);
  o.folder = std::move(folder);
}

void Keychain::resetForTesting() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.byItemPath.clear();
}

Keychain::Keychain(std::string itemPath, std::string keyPath)
    : itemPath_(std::move(itemPath)), keyPath_(std::move(keyPath)) {
  initializeCryptoLibrary();
}

Keychain::~Keychain() {
  for (auto& item : items_) OPENSSL_cleanse(item.data.data(), item.data.size());
}

std::string Keychain::lastError() const {
  std::lock_guard lock(mutex_);
  return lastError_;
}

OSStatus Keychain::fail(OSStatus status, std::string why) {
  lastError_ = std::move(why);
  return status;
}

std::optional<QILBytes> Keychain::keyLocked(bool create) {
  QILBytes key;
  std::string why;
  switch (readPrivateFile(keyPath_, key, why, true)) {
    case ReadResult::ok:
      if (key.size() == kKeySize) return key;
      OPENSSL_cleanse(key.data(), key.size());
      lastError_ = "the keychain key " + keyPath_ + " has the wrong size; it is not used";
      return std::nullopt;
    case ReadResult::failed:
      lastError_ = "the keychain key: " + why;
      return std::nullopt;
    case ReadResult::missing:
      break;
  }
  if (!create) {
    lastError_ = "the keychain key " + keyPath_ + " is missing, so the items in " + itemPath_ + " cannot be read";
    return std::nullopt;
  }
  auto fresh = randomBytes(kKeySize);
  if (!fresh) {
    lastError_ = "no random bytes for a keychain key";
    return std::nullopt;
  }
  const bool written = writePrivateFile(keyPath_, *fresh, false);
  OPENSSL_cleanse(fresh->data(), fresh->size());
  if (!written && !std::filesystem::exists(keyPath_)) {
    lastError_ = "the keychain key " + keyPath_ + " cannot be written";
    return std::nullopt;
  }
  // Read back what is there: another process may have made the key first.
  return keyLocked(false);
}

OSStatus Keychain::loadLocked() {
  if (loaded_) return errSecSuccess;
  QILBytes sealed;
  std::string why;
  switch (readPrivateFile(itemPath_, sealed, why, false)) {
    case ReadResult::missing:
      items_.clear();
      loaded_ = true;
      return errSecSuccess;
    case ReadResult::failed:
      return fail(errSecDecode, "the keychain file " + why);
    case ReadResult::ok:
      break;
  }
  auto key = keyLocked(false);
  if (!key) return errSecDecode;
  auto plain = unseal(*key, sealed);
  OPENSSL_cleanse(key->data(), key->size());
  if (!plain) {
    return fail(errSecDecode, "the keychain file " + itemPath_ +
                                  " fails authentication (damaged, changed or made with another key); it is left as it is");
  }
  const auto root = propertyListFromData(*plain);
  OPENSSL_cleanse(plain->data(), plain->size());
  auto items = root ? decodeItems(*root) : std::nullopt;
  if (!items) return fail(errSecDecode, "the keychain file " + itemPath_ + " holds no item list");
  items_ = std::move(*items);
  loaded_ = true;
  return errSecSuccess;
}

OSStatus Keychain::saveLocked() {
  auto key = keyLocked(true);
  if (!key) return errSecIO;
  auto plain = binaryPropertyList(encodeItems(items_));
  if (!plain) {
    OPENSSL_cleanse(key->data(), key->size());
    return fail(errSecIO, "the keychain items cannot be encoded");
  }
  auto sealed = seal(*key, *plain);
  OPENSSL_cleanse(key->data(), key->size());
  OPENSSL_cleanse(plain->data(), plain->size());
  if (!sealed) return fail(errSecIO, "the keychain items cannot be encrypted");
  if (!writePrivateFile(itemPath_, *sealed, true)) {
    return fail(errSecIO, "the keychain file " + itemPath_ + " cannot be written");
  }
  return errSecSuccess;
}

OSStatus Keychain::add(const PlistDictionary& attributes, PlistValue* result) {
  std::lock_guard lock(mutex_);
  if (const OSStatus status = loadLocked(); status != errSecSuccess) return status;
  const PlistValue* itemClass = attributes.find(kSecClass);
  if (!itemClass || !itemClass->isString() || !isKnownClass(*itemClass->asString())) return errSecParam;
  Item item;
  item.itemClass = *itemClass->asString();
  Query returns;
  returns.itemClass = item.itemClass;
  PlistDictionary changes;
  for (const auto& [key, value] : attributes) {
    if (key == kSecClass) continue;
    if (key == kSecReturnData) {
      returns.returnData = flag(value);
    } else if (key == kSecReturnAttributes) {
      returns.returnAttributes = flag(value);
    } else if (key == kSecReturnPersistentRef) {
      returns.returnRef = flag(value);
    } else if (!value.isNone()) {
      changes.set(key, value);
    }
  }
  if (const OSStatus status = applyChanges(item, changes); status != errSecSuccess) return status;
  if (!item.attributes.contains(kSecAttrAccessible)) {
    item.attributes.set(kSecAttrAccessible, PlistValue(kSecAttrAccessibleWhenUnlocked));
  }
  const double created = now();
  item.attributes.set(kSecAttrCreationDate, PlistValue::date(created));
  item.attributes.set(kSecAttrModificationDate, PlistValue::date(created));
  for (const Item& other : items_) {
    if (sameIdentity(item, other)) return errSecDuplicateItem;
  }
  auto random = randomBytes(kRefRandomSize);
  if (!random) return fail(errSecIO, "no random bytes for a persistent reference");
  item.persistentRef.assign(item.itemClass.begin(), item.itemClass.end());
  item.persistentRef.insert(item.persistentRef.end(), random->begin(), random->end());
  items_.push_back(item);
  if (const OSStatus status = saveLocked(); status != errSecSuccess) {
    items_.pop_back();
    return status;
  }
  if (result) *result = returns.returnData || returns.returnAttributes || returns.returnRef ? resultOf(returns, item) : PlistValue();
  return errSecSuccess;
}

OSStatus Keychain::copyMatching(const PlistDictionary& queryDictionary, PlistValue* result) {
  std::lock_guard lock(mutex_);
  if (const OSStatus status = loadLocked(); status != errSecSuccess) return status;
  const auto query = readQuery(queryDictionary);
  if (!query) return errSecParam;
  PlistValue::Array found;
  for (const Item& item : items_) {
    if (!matches(*query, item)) continue;
    found.push_back(resultOf(*query, item));
    if (!query->all) break;
  }
  if (found.empty()) return errSecItemNotFound;
  if (result) {
    const bool asked = query->returnData || query->returnAttributes || query->returnRef;
    if (!asked) {
      *result = PlistValue();
    } else if (query->all) {
      *result = PlistValue(std::move(found));
    } else {
      *result = std::move(found.front());
    }
  }
  return errSecSuccess;
}

OSStatus Keychain::update(const PlistDictionary& queryDictionary, const PlistDictionary& changes) {
  std::lock_guard lock(mutex_);
  if (const OSStatus status = loadLocked(); status != errSecSuccess) return status;
  const auto query = readQuery(queryDictionary);
  if (!query) return errSecParam;
  std::vector<Item> updated = items_;
  bool any = false;
  for (Item& item : updated) {
    if (!matches(*query, item)) continue;
    any = true;
    if (const OSStatus status = applyChanges(item, changes); status != errSecSuccess) return status;
    // Strictly later than before, however coarse the clock.
    const PlistValue* modified = item.attributes.find(kSecAttrModificationDate);
    const double before = modified ? modified->asDate().value_or(0) : 0;
    item.attributes.set(kSecAttrModificationDate, PlistValue::date(std::max(now(), before + 0.001)));
  }
  if (!any) return errSecItemNotFound;
  for (std::size_t i = 0; i < updated.size(); ++i) {
    for (std::size_t j = i + 1; j < updated.size(); ++j) {
      if (sameIdentity(updated[i], updated[j])) return errSecDuplicateItem;
    }
  }
  std::swap(items_, updated);
  if (const OSStatus status = saveLocked(); status != errSecSuccess) {
    std::swap(items_, updated);
    return status;
  }
  return errSecSuccess;
}

OSStatus Keychain::remove(const PlistDictionary& queryDictionary) {
  std::lock_guard lock(mutex_);
  if (const OSStatus status = loadLocked(); status != errSecSuccess) return status;
  const auto query = readQuery(queryDictionary);
  if (!query) return errSecParam;
  std::vector<Item> kept;
  for (const Item& item : items_) {
    if (!matches(*query, item)) kept.push_back(item);
  }
  if (kept.size() == items_.size()) return errSecItemNotFound;
  std::swap(items_, kept);
  if (const OSStatus status = saveLocked(); status != errSecSuccess) {
    std::swap(items_, kept);
    return status;
  }
  return errSecSuccess;
}

OSStatus SecItemAdd(const PlistDictionary& attributes, PlistValue* result) {
  return Keychain::defaultKeychain()->add(attributes, result);
}
OSStatus SecItemCopyMatching(const PlistDictionary& query, PlistValue* result) {
  return Keychain::defaultKeychain()->copyMatching(query, result);
}
OSStatus SecItemUpdate(const PlistDictionary& query, const PlistDictionary& attributesToUpdate) {
  return Keychain::defaultKeychain()->update(query, attributesToUpdate);
}
OSStatus SecItemDelete(const PlistDictionary& query) { return Keychain::defaultKeychain()->remove(query); }

}  // namespace platform
