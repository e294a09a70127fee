// The keychain stand-in: the platform's call forms over an item store that lasts across runs,
// encrypted under a per-install key kept apart from the items, refusing what it cannot trust.
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/security/Keychain.h"
#include "support/Process.h"

namespace {

namespace fs = std::filesystem;
using namespace platform;

QILBytes bytes(std::string_view text) { return QILBytes(text.begin(), text.end()); }

int modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

bool contains(const std::string& haystack, std::string_view needle) { return haystack.find(needle) != std::string::npos; }

class KeychainTest : public ::testing::Test {
 protected:
  void SetUp() override { Keychain::resetForTesting(); }
  void TearDown() override { Keychain::resetForTesting(); }

  std::shared_ptr<Keychain> keychain() { return Keychain::open(itemPath, keyPath); }
  // A new instance over the same files, as the next run of the app has.
  std::shared_ptr<Keychain> restarted() {
    Keychain::resetForTesting();
    return keychain();
  }

  static PlistDictionary generic(const char* account, const char* secret) {
    return {{kSecClass, PlistValue(kSecClassGenericPassword)},
            {kSecAttrService, PlistValue("dev.test.api")},
            {kSecAttrAccount, PlistValue(account)},
            {kSecValueData, PlistValue(bytes(secret))}};
  }
  static PlistDictionary find(const char* account) {
    return {{kSecClass, PlistValue(kSecClassGenericPassword)},
            {kSecAttrAccount, PlistValue(account)},
            {kSecReturnData, PlistValue(true)}};
  }

  testsupport::TempDir tmp;
  const std::string itemPath = tmp.path() + "/home/Library/Keychains/keychain.db";
  const std::string keyPath = tmp.path() + "/keys/install.key";
};

TEST_F(KeychainTest, ItemsLastAcrossRunsEncryptedAndOwnerOnly) {
  ASSERT_EQ(keychain()->add(generic("ada", "correct horse battery")), errSecSuccess);
  PlistDictionary internet{{kSecClass, PlistValue(kSecClassInternetPassword)},
                           {kSecAttrServer, PlistValue("example.test")},
                           {kSecAttrProtocol, PlistValue(kSecAttrProtocolHTTPS)},
                           {kSecAttrAccount, PlistValue("ada")},
                           {kSecValueData, PlistValue(bytes("s3cr3t-web"))}};
  ASSERT_EQ(keychain()->add(internet), errSecSuccess);

  PlistValue secret;
  ASSERT_EQ(restarted()->copyMatching(find("ada"), &secret), errSecSuccess) << keychain()->lastError();
  EXPECT_EQ(secret, PlistValue(bytes("correct horse battery")));

  const std::string file = testsupport::readFile(itemPath);
  const std::string key = testsupport::readFile(keyPath);
  EXPECT_EQ(key.size(), 32u);
  for (const char* clear : {"correct horse battery", "s3cr3t-web", "ada", "example.test"}) {
    EXPECT_FALSE(contains(file, clear)) << clear;
  }
  EXPECT_FALSE(contains(file, key));
  EXPECT_EQ(modeOf(itemPath), 0600);
  EXPECT_EQ(modeOf(keyPath), 0600);
  EXPECT_EQ(modeOf(fs::path(keyPath).parent_path()), 0700);
  EXPECT_EQ(modeOf(fs::path(itemPath).parent_path()), 0700);
}

TEST_F(KeychainTest, TheKeyOfASandboxLiesBesideItNotInIt) {
  const fs::path key = Keychain::keyPathForHome("/srv/apps/dev.app.one");
  EXPECT_EQ(key.parent_path(), fs::path("/srv/apps/.tallowmere-keys"));
  EXPECT_EQ(Keychain::keyPathForHome("/srv/apps/dev.app.one/"), key);
  EXPECT_NE(Keychain::keyPathForHome("/srv/apps/dev.app.two"), key);
  EXPECT_EQ(Keychain::itemPathForHome("/srv/apps/dev.app.one"), "/srv/apps/dev.app.one/Library/Keychains/keychain.db");
}

TEST_F(KeychainTest, EveryWriteTakesAFreshNonce) {
  ASSERT_EQ(keychain()->add(generic("a", "1")), errSecSuccess);
  const std::string first = testsupport::readFile(itemPath);
  ASSERT_EQ(keychain()->update(find("a"), {{kSecValueData, PlistValue(bytes("1"))}}), errSecSuccess);
  ASSERT_EQ(keychain()->update(find("a"), {{kSecAttrLabel, PlistValue("x")}}), errSecSuccess);
  ASSERT_EQ(keychain()->update(find("a"), {{kSecAttrLabel, PlistValue()}}), errSecSuccess);
  const std::string later = testsupport::readFile(itemPath);
  ASSERT_GE(first.size(), 17u);
  // Magic and version, then the nonce.
  EXPECT_NE(first.substr(5, 12), later.substr(5, 12));
}

TEST_F(KeychainTest, AChangedOrDamagedFileIsRefusedAndLeftAsItIs) {
  ASSERT_EQ(keychain()->add(generic("ada", "pw")), errSecSuccess);
  const std::string good = testsupport::readFile(itemPath);
  const struct {
    const char* what;
    std::string content;
  } cases[] = {
      {"header", std::string("X") + good.substr(1)},
      {"nonce", good.substr(0, 8) + static_cast<char>(good[8] ^ 1) + good.substr(9)},
      {"tag", good.substr(0, 20) + static_cast<char>(good[20] ^ 0x80) + good.substr(21)},
      {"ciphertext", good.substr(0, good.size() - 1) + static_cast<char>(good.back() ^ 1)},
      {"truncated", good.substr(0, good.size() / 2)},
      {"short", good.substr(0, 10)},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::writeFile(itemPath, c.content);
    auto chain = restarted();
    PlistValue result;
    EXPECT_EQ(chain->copyMatching(find("ada"), &result), errSecDecode);
    EXPECT_TRUE(contains(chain->lastError(), "fails authentication")) << chain->lastError();
    EXPECT_TRUE(result.isNone());
    // Nothing is written over it.
    EXPECT_EQ(chain->add(generic("bob", "pw2")), errSecDecode);
    EXPECT_EQ(testsupport::readFile(itemPath), c.content);
  }
  testsupport::writeFile(itemPath, good);
  PlistValue result;
  EXPECT_EQ(restarted()->copyMatching(find("ada"), &result), errSecSuccess);
}

TEST_F(KeychainTest, AKeyThatIsMissingOrOpenToOthersIsNotUsed) {
  ASSERT_EQ(keychain()->add(generic("ada", "pw")), errSecSuccess);
  const std::string items = testsupport::readFile(itemPath);

  ASSERT_EQ(::chmod(keyPath.c_str(), 0644), 0);
  auto chain = restarted();
  PlistValue result;
  EXPECT_EQ(chain->copyMatching(find("ada"), &result), errSecDecode);
  EXPECT_TRUE(contains(chain->lastError(), "may be read by others")) << chain->lastError();

  ASSERT_EQ(::chmod(keyPath.c_str(), 0600), 0);
  fs::rename(keyPath, keyPath + ".moved");
  chain = restarted();
  EXPECT_EQ(chain->copyMatching(find("ada"), &result), errSecDecode);
  EXPECT_TRUE(contains(chain->lastError(), "is missing")) << chain->lastError();
  // No new key is made over items it could not read.
  EXPECT_EQ(chain->add(generic("bob", "pw")), errSecDecode);
  EXPECT_FALSE(fs::exists(keyPath));
  EXPECT_EQ(testsupport::readFile(itemPath), items);
}

TEST_F(KeychainTest, CallsFollowThePlatformRules) {
  auto chain = keychain();
  PlistValue result;
  EXPECT_EQ(chain->copyMatching(find("ada"), &result), errSecItemNotFound);
  ASSERT_EQ(chain->add(generic("ada", "pw")), errSecSuccess);
  EXPECT_EQ(chain->add(generic("ada", "other")), errSecDuplicateItem);
  PlistDictionary otherGroup = generic("ada", "other");
  otherGroup.set(kSecAttrAccessGroup, PlistValue("team.shared"));
  EXPECT_EQ(chain->add(otherGroup), errSecSuccess);
  EXPECT_EQ(chain->add({{kSecAttrAccount, PlistValue("no class")}}), errSecParam);
  EXPECT_EQ(chain->add({{kSecClass, PlistValue(kSecClassGenericPassword)}, {kSecAttrServer, PlistValue("s")}}),
            errSecParam);  // a server is no attribute of a generic password
  EXPECT_EQ(chain->copyMatching({{kSecClass, PlistValue(kSecClassGenericPassword)}, {"bogus", PlistValue(1)}}, &result),
            errSecParam);

  // Every match, with attributes and references.
  const PlistDictionary all{{kSecClass, PlistValue(kSecClassGenericPassword)},
                            {kSecMatchLimit, PlistValue(kSecMatchLimitAll)},
                            {kSecReturnAttributes, PlistValue(true)},
                            {kSecReturnPersistentRef, PlistValue(true)}};
  ASSERT_EQ(chain->copyMatching(all, &result), errSecSuccess);
  ASSERT_TRUE(result.isArray());
  ASSERT_EQ(result.asArray()->size(), 2u);
  const PlistValue& first = result.asArray()->front();
  EXPECT_EQ(*first.find(kSecAttrAccount), PlistValue("ada"));
  EXPECT_EQ(*first.find(kSecAttrAccessible), PlistValue(kSecAttrAccessibleWhenUnlocked));
  EXPECT_EQ(first.find(kSecValueData), nullptr);
  EXPECT_EQ(first.find(kSecAttrAccessGroup), nullptr);
  const PlistValue ref = *first.find(kSecValuePersistentRef);
  ASSERT_TRUE(ref.isData());
  EXPECT_NE(ref, *result.asArray()->back().find(kSecValuePersistentRef));

  // By reference, in its own class only.
  PlistDictionary byRef{{kSecClass, PlistValue(kSecClassGenericPassword)},
                        {kSecValuePersistentRef, ref},
                        {kSecReturnData, PlistValue(true)}};
  ASSERT_EQ(chain->copyMatching(byRef, &result), errSecSuccess);
  EXPECT_EQ(result, PlistValue(bytes("pw")));
  byRef.set(kSecClass, PlistValue(kSecClassInternetPassword));
  EXPECT_EQ(chain->copyMatching(byRef, &result), errSecItemNotFound);

  // An update changes the secret and moves the modification date on.
  const PlistDictionary one{{kSecClass, PlistValue(kSecClassGenericPassword)},
                            {kSecValuePersistentRef, ref},
                            {kSecReturnAttributes, PlistValue(true)}};
  ASSERT_EQ(chain->copyMatching(one, &result), errSecSuccess);
  const double created = *result.find(kSecAttrCreationDate)->asDate();
  EXPECT_EQ(*result.find(kSecAttrModificationDate)->asDate(), created);
  ASSERT_EQ(chain->update(one, {{kSecValueData, PlistValue(bytes("new"))}}), errSecSuccess);
  ASSERT_EQ(chain->copyMatching(one, &result), errSecSuccess);
  EXPECT_EQ(*result.find(kSecAttrCreationDate)->asDate(), created);
  EXPECT_GT(*result.find(kSecAttrModificationDate)->asDate(), created);
  // An update that would make two items the same is refused whole.
  EXPECT_EQ(chain->update(find("ada"), {{kSecAttrAccessGroup, PlistValue("team.shared")}}), errSecDuplicateItem);

  EXPECT_EQ(chain->remove(one), errSecSuccess);
  EXPECT_EQ(chain->remove(one), errSecItemNotFound);
  EXPECT_EQ(restarted()->copyMatching(all, &result), errSecSuccess);
  EXPECT_EQ(result.asArray()->size(), 1u);
}

}  // namespace
