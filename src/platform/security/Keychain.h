// The keychain: password items of the app, kept across runs in its sandbox, with the platform's
// item classes, attribute key texts, persistent references and call forms (SecItemAdd,
// SecItemCopyMatching, SecItemUpdate, SecItemDelete).
//
// Storage. The items of one sandbox are one file, "<home>/Library/Keychains/keychain.db",
// encrypted whole with AES-256-GCM under a fresh random nonce on every write (layout: "TKCH",
// a version byte, the 12-byte nonce, the 16-byte tag, the ciphertext; the first five bytes are
// authenticated too). The 256-bit key is made once per install and kept apart from the items,
// outside the sandbox (whose files the host can browse): "<key folder>/<SHA-256 of the home
// path>.key", the key folder being $TALLOW_KEYCHAIN_KEYS, else ".tallowmere-keys" beside the
// home directory (a name no app's sandbox can have). Both files and the key folder are
// owner-only (0600 / 0700); a key file that others may read is refused, and so is an item
// file that fails authentication (damaged or changed): the keychain then answers every call
// with errSecDecode and lastError() says why, and the file is left as it is. Nothing here logs
// a secret.
//
// Items. A generic password is told apart from the others of its class by account, service,
// access group and synchronizable; an internet password by account, server, protocol, port,
// path, authentication type, access group and synchronizable. Creation and modification dates
// are set by the keychain, the modification date strictly increases with every update.
// Instances are safe to use from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/PropertyList.h"

namespace platform {

using OSStatus = std::int32_t;

inline constexpr OSStatus errSecSuccess = 0;
inline constexpr OSStatus errSecParam = -50;          // a query or attribute that makes no sense
inline constexpr OSStatus errSecIO = -36;             // the item file could not be written
inline constexpr OSStatus errSecDuplicateItem = -25299;
inline constexpr OSStatus errSecItemNotFound = -25300;
inline constexpr OSStatus errSecDecode = -26275;      // the stored keychain could not be read

// Keys of queries and attribute dictionaries, with the platform's texts.
inline constexpr char kSecClass[] = "class";
inline constexpr char kSecClassGenericPassword[] = "genp";
inline constexpr char kSecClassInternetPassword[] = "inet";
inline constexpr char kSecAttrAccount[] = "acct";
inline constexpr char kSecAttrService[] = "svce";
inline constexpr char kSecAttrServer[] = "srvr";
inline constexpr char kSecAttrProtocol[] = "ptcl";
inline constexpr char kSecAttrPort[] = "port";
inline constexpr char kSecAttrPath[] = "path";
inline constexpr char kSecAttrAuthenticationType[] = "atyp";
inline constexpr char kSecAttrAccessGroup[] = "agrp";
inline constexpr char kSecAttrCreationDate[] = "cdat";
inline constexpr char kSecAttrModificationDate[] = "mdat";
inline constexpr char kSecAttrAccessible[] = "pdmn";
inline constexpr char kSecAttrSynchronizable[] = "sync";
inline constexpr char kSecAttrLabel[] = "labl";
inline constexpr char kSecAttrDescription[] = "desc";
inline constexpr char kSecAttrComment[] = "icmt";
inline constexpr char kSecValueData[] = "v_Data";
inline constexpr char kSecValuePersistentRef[] = "v_PersistentRef";
inline constexpr char kSecMatchLimit[] = "m_Limit";
inline constexpr char kSecMatchLimitOne[] = "m_LimitOne";
inline constexpr char kSecMatchLimitAll[] = "m_LimitAll";
inline constexpr char kSecReturnData[] = "r_Data";
inline constexpr char kSecReturnAttributes[] = "r_Attributes";
inline constexpr char kSecReturnPersistentRef[] = "r_PersistentRef";
// Values of some attributes.
inline constexpr char kSecAttrAccessibleWhenUnlocked[] = "ak";
inline constexpr char kSecAttrAccessibleAfterFirstUnlock[] = "ck";
inline constexpr char kSecAttrAccessibleWhenUnlockedThisDeviceOnly[] = "aku";
inline constexpr char kSecAttrProtocolHTTP[] = "http";
inline constexpr char kSecAttrProtocolHTTPS[] = "htps";
inline constexpr char kSecAttrAuthenticationTypeDefault[] = "dflt";
inline constexpr char kSecAttrAuthenticationTypeHTMLForm[] = "form";

class Keychain {
 public:
  // The keychain of the current sandbox (the home the environment names at this call); one
  // instance per home.
  static std::shared_ptr<Keychain> defaultKeychain();
  // A keychain with its files where the caller says; one instance per item file.
  static std::shared_ptr<Keychain> open(const std::string& itemPath, const std::string& keyPath);

  // Where defaultKeychain() keeps the items and the key of a home.
  static std::string itemPathForHome(const std::string& home);
  static std::string keyPathForHome(const std::string& home);

  // The calls, as the platform has them. A query names a class; its attribute keys (and a
  // persistent reference) must all match. Results: with kSecMatchLimitAll a list, else one
  // value; a value is a dictionary (attributes, "v_Data", "v_PersistentRef" as asked) unless
  // only the data or only the reference was asked for, which come as bare data.
  OSStatus add(const PlistDictionary& attributes, PlistValue* result = nullptr);
  OSStatus copyMatching(const PlistDictionary& query, PlistValue* result);
  OSStatus update(const PlistDictionary& query, const PlistDictionary& changes);
  OSStatus remove(const PlistDictionary& query);

  // Why the last call that failed for a reason other than the query failed; "" otherwise.
  std::string lastError() const;

  // Forgets every instance, as a restart of the app would.
  static void resetForTesting();
  // Makes defaultKeychain() keep keys in this folder instead (none: back to the environment).
  static void setKeyFolderForTesting(std::optional<std::string> folder);

  struct Item;
  Keychain(std::string itemPath, std::string keyPath);
  ~Keychain();
  Keychain(const Keychain&) = delete;
  Keychain& operator=(const Keychain&) = delete;

 private:
  // Reads the item file if it is not loaded yet. errSecSuccess, or why not (lastError_ set).
  OSStatus loadLocked();
  OSStatus saveLocked();
  std::optional<std::vector<std::uint8_t>> keyLocked(bool create);
  OSStatus fail(OSStatus status, std::string why);

  const std::string itemPath_;
  const std::string keyPath_;
  // The one lock of the keychain: taken by every call for its whole length; nothing is called
  // out of this class while it is held.
  mutable std::mutex mutex_;
  bool loaded_ = false;
  std::vector<Item> items_;
  std::string lastError_;
};

// The platform call forms, on the current sandbox's keychain.
OSStatus SecItemAdd(const PlistDictionary& attributes, PlistValue* result);
OSStatus SecItemCopyMatching(const PlistDictionary& query, PlistValue* result);
OSStatus SecItemUpdate(const PlistDictionary& query, const PlistDictionary& attributesToUpdate);
OSStatus SecItemDelete(const PlistDictionary& query);

}  // namespace platform
