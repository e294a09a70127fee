// The keychain service through the dispatcher: item records without secrets, one secret by its
// handle, and the same empty reply for every way "getPassword" can fail.
#include <gtest/gtest.h>

#include "InspectorsFixture.h"
#include "base/QILJsonUtil.h"
#include "inspectors/QILKeyChainActionService.h"
#include "platform/foundation/Base64.h"
#include "platform/security/Keychain.h"

namespace {

using insptest::call;
using namespace platform;
using Service = QILKeyChainActionService;

QILBytes bytes(std::string_view text) { return QILBytes(text.begin(), text.end()); }

class KeyChainServiceTest : public insptest::InProcessApp {
 protected:
  void SetUp() override {
    InProcessApp::SetUp();
    Keychain::setKeyFolderForTesting(tmp.path() + "/keys");
    Keychain::resetForTesting();
  }
  void TearDown() override {
    Keychain::resetForTesting();
    Keychain::setKeyFolderForTesting(std::nullopt);
    InProcessApp::TearDown();
  }

  // The records "list" sends for a kind.
  static QILJson list(const QILJson& type) {
    const auto answer = call<Service>("list", type.is_null() ? QILJson::object() : QILJson{{"type", type}});
    EXPECT_TRUE(answer.body["list"].is_string()) << answer.body.dump();
    return qil_jsonObject(std::string_view(answer.body["list"].get_ref<const std::string&>()));
  }
  static QILJson password(const QILJson& userinfo) { return call<Service>("getPassword", userinfo).body; }

  static void addGeneric(const char* account, const char* secret, const char* group = nullptr) {
    PlistDictionary item{{kSecClass, PlistValue(kSecClassGenericPassword)},
                         {kSecAttrAccount, PlistValue(account)},
                         {kSecAttrService, PlistValue("dev.test.api")},
                         {kSecValueData, PlistValue(bytes(secret))}};
    if (group) item.set(kSecAttrAccessGroup, PlistValue(group));
    ASSERT_EQ(SecItemAdd(item, nullptr), errSecSuccess);
  }
  static void addInternet(const char* account, const char* secret) {
    ASSERT_EQ(SecItemAdd({{kSecClass, PlistValue(kSecClassInternetPassword)},
                          {kSecAttrAccount, PlistValue(account)},
                          {kSecAttrServer, PlistValue("example.test")},
                          {kSecAttrProtocol, PlistValue(kSecAttrProtocolHTTPS)},
                          {kSecAttrPath, PlistValue("/login")},
                          {kSecAttrAuthenticationType, PlistValue(kSecAttrAuthenticationTypeHTMLForm)},
                          {kSecAttrAccessGroup, PlistValue("team.web")},
                          {kSecAttrSynchronizable, PlistValue(true)},
                          {kSecValueData, PlistValue(bytes(secret))}},
                         nullptr),
              errSecSuccess);
  }
};

std::vector<std::string> keysOf(const QILJson& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

TEST_F(KeyChainServiceTest, AnEmptyKeychainListsAnEmptyArrayForBothKinds) {
  for (const QILJson& type : {QILJson(1), QILJson(0), QILJson()}) {
    const auto answer = call<Service>("list", {{"type", type}});
    EXPECT_EQ(answer.body, (QILJson{{"list", "[]"}})) << type.dump();
  }
}

TEST_F(KeyChainServiceTest, RecordsCarryTheAttributesOfTheirKindInOrderAndNoSecret) {
  addGeneric("ada", "generic-secret");
  addInternet("bob", "internet-secret");
  for (const QILJson& type : {QILJson(0), QILJson(), QILJson("x"), QILJson(2), QILJson(1), QILJson("1")}) {
    SCOPED_TRACE(type.dump());
    const auto answer = call<Service>("list", {{"type", type}});
    const std::string text = answer.body["list"];
    for (const char* secret : {"generic-secret", "internet-secret"}) {
      EXPECT_EQ(text.find(secret), std::string::npos);
      EXPECT_EQ(text.find(base64Encode(bytes(secret))), std::string::npos);
    }
  }
  const QILJson generic = list(0);
  ASSERT_EQ(generic.size(), 1u);
  // No access group given, none listed.
  EXPECT_EQ(keysOf(generic[0]), (std::vector<std::string>{"acct", "svce", "cdat", "mdat", "pdmn", "v_PersistentRef"}));
  EXPECT_EQ(generic[0]["acct"], "ada");
  EXPECT_EQ(generic[0]["svce"], "dev.test.api");
  EXPECT_TRUE(generic[0]["cdat"].is_number_float());
  EXPECT_EQ(generic[0]["pdmn"], "ak");

  const QILJson internet = list(1);
  ASSERT_EQ(internet.size(), 1u);
  EXPECT_EQ(keysOf(internet[0]), (std::vector<std::string>{"acct", "ptcl", "srvr", "path", "atyp", "agrp", "cdat",
                                                            "mdat", "pdmn", "sync", "v_PersistentRef"}));
  EXPECT_EQ(internet[0]["sync"], true);
  EXPECT_EQ(internet[0]["ptcl"], "htps");
  EXPECT_EQ(list("1"), internet);  // "type" is read as a number
}

TEST_F(KeyChainServiceTest, DatesAreSecondsSince1970AndDifferOnceTheItemChanged) {
  addGeneric("ada", "one");
  QILJson record = list(0)[0];
  EXPECT_EQ(record["cdat"], record["mdat"]);
  const double now = static_cast<double>(std::time(nullptr));
  EXPECT_NEAR(record["cdat"].get<double>(), now, 120);
  ASSERT_EQ(SecItemUpdate({{kSecClass, PlistValue(kSecClassGenericPassword)}, {kSecAttrAccount, PlistValue("ada")}},
                          {{kSecValueData, PlistValue(bytes("two"))}}),
            errSecSuccess);
  record = list(0)[0];
  EXPECT_LT(record["cdat"].get<double>(), record["mdat"].get<double>());
}

TEST_F(KeyChainServiceTest, AnAttributeWithoutAJsonFormEmptiesTheList) {
  ASSERT_EQ(SecItemAdd({{kSecClass, PlistValue(kSecClassGenericPassword)},
                        {kSecAttrAccount, PlistValue(bytes("raw\x01"))},
                        {kSecValueData, PlistValue(bytes("x"))}},
                       nullptr),
            errSecSuccess);
  EXPECT_EQ(call<Service>("list", {{"type", 0}}).body, (QILJson{{"list", ""}}));
}

TEST_F(KeyChainServiceTest, GetPasswordAnswersOneSecretByItsHandleAndNothingElse) {
  addGeneric("ada", "generic-secret");
  addGeneric("ada", "second", "team.other");
  addInternet("bob", "internet-secret");
  const std::string genericHandle = list(0)[0]["v_PersistentRef"];
  const std::string internetHandle = list(1)[0]["v_PersistentRef"];
  EXPECT_EQ(password({{"type", 0}, {"v_PersistentRef", genericHandle}}),
            (QILJson{{"v_Data", base64Encode(bytes("generic-secret"))}}));
  EXPECT_EQ(password({{"type", 1}, {"v_PersistentRef", internetHandle}}),
            (QILJson{{"v_Data", base64Encode(bytes("internet-secret"))}}));

  std::string changed = genericHandle;
  changed[6] = changed[6] == 'A' ? 'B' : 'A';
  const QILJson failures[] = {
      {{"type", 1}, {"v_PersistentRef", genericHandle}},  // a generic item asked as internet
      {{"type", 0}, {"v_PersistentRef", internetHandle}},
      {{"type", 0}, {"v_PersistentRef", "not base64!"}},
      {{"type", 0}, {"v_PersistentRef", genericHandle.substr(1)}},
      {{"type", 0}, {"v_PersistentRef", changed}},
      {{"type", 0}, {"v_PersistentRef", ""}},
      {{"type", 0}, {"v_PersistentRef", 12}},
      {{"type", 0}},
      QILJson::object(),
  };
  for (const QILJson& userinfo : failures) {
    EXPECT_TRUE(password(userinfo).is_null()) << userinfo.dump();
  }
}

TEST_F(KeyChainServiceTest, AKeychainThatCannotBeReadListsNothingAndAnswersNoSecret) {
  addGeneric("ada", "generic-secret");
  const std::string handle = list(0)[0]["v_PersistentRef"];
  const std::string file = Keychain::itemPathForHome(platform::Sandbox::homeDirectory());
  std::string content = testsupport::readFile(file);
  content.back() = static_cast<char>(content.back() ^ 1);
  testsupport::writeFile(file, content);
  Keychain::resetForTesting();
  EXPECT_EQ(call<Service>("list", {{"type", 0}}).body, (QILJson{{"list", "[]"}}));
  EXPECT_TRUE(password({{"type", 0}, {"v_PersistentRef", handle}}).is_null());
}

}  // namespace
