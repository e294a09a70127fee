// The inspectors as the host uses them: a real app linking the agent library, with a sandbox and
// a bundle of the test's own, connected to a test host over loopback.
#include <gtest/gtest.h>

#include "InspectorsFixture.h"
#include "base/QILJsonUtil.h"
#include "platform/foundation/Base64.h"
#include "platform/foundation/KeyedArchive.h"
#include "platform/security/Keychain.h"
#include "platform/foundation/PropertyList.h"

namespace {

namespace fs = std::filesystem;
using platform::PlistDictionary;
using platform::PlistValue;

class InspectorsEndToEndTest : public insptest::AgentApp {};

// Info.plist gives no display name, so the app name has to come from CFBundleName. The device name
// depends on the machine, so only its type is checked.
TEST_F(InspectorsEndToEndTest, AppInfoTellsWhoTheAppIsAndSendsItsProfile) {
  testsupport::writeFile(bundle + "/Info.plist",
                         insptest::plistXml("<key>CFBundleIdentifier</key><string>dev.tallowmere.e2e</string>"
                                            "<key>CFBundleName</key><string>E2E</string>"));
  testsupport::writeFile(bundle + "/embedded.mobileprovision", "profile bytes");
  start();
  const auto info = call("qil.appinfo", "appinfo");
  EXPECT_EQ(info.body["bundleId"], "dev.tallowmere.e2e");
  EXPECT_EQ(info.body["appName"], "E2E");
  EXPECT_TRUE(info.body["deviceName"].is_string());
  const auto profile = call("qil.appinfo", "entitlement");
  EXPECT_EQ(profile.body, QILJson::object());
  ASSERT_NE(profile.payload, nullptr);
  EXPECT_EQ(std::string(profile.payload->begin(), profile.payload->end()), "profile bytes");
}

// Writes one value as JSON and one as an archive into a named suite, then checks the result three
// ways: through the app, against the standard domain, and in the file left on disk.
TEST_F(InspectorsEndToEndTest, UserDefaultsAreEditedInTheAppAndKeptOnDisk) {
  testsupport::writeFile(bundle + "/Info.plist",
                         insptest::plistXml("<key>CFBundleIdentifier</key><string>dev.tallowmere.e2e</string>"));
  start();
  const QILJson suite = {{"suitename", "group.dev.tallowmere.e2e"}};
  QILJson add = suite;
  add["key"] = "greeting";
  add["value"] = "hello";
  EXPECT_EQ(call("qil.userdefaults", "add", add).body, (QILJson{{"success", 1}}));
  // JSON has no date type, so this mixed array travels as a keyed archive in the payload, while
  // the body names only the suite and the key.
  const PlistValue list(PlistValue::Array{PlistValue(1), PlistValue("two"), PlistValue::date(1e9)});
  QILJson update = suite;
  update["key"] = "list";
  call("qil.userdefaults", "updateValue", update, qilMakePayload(platform::archivedDataWithRootObject(list)));

  const auto data = call("qil.userdefaults", "requestData", suite);
  ASSERT_NE(data.payload, nullptr);
  const auto values = platform::unarchiveObjectWithData(*data.payload);
  ASSERT_TRUE(values && values->isDictionary());
  // The app's launch arguments lie over every domain, as on the platform.
  PlistDictionary expected{{"greeting", PlistValue("hello")}, {"list", list}};
  PlistDictionary shown = *values->asDictionary();
  // start() passes this key as a launch argument. That remove() succeeds shows the key was in the
  // answer; what is left must be exactly the two values written.
  EXPECT_TRUE(shown.remove("QILHostAddress"));
  EXPECT_EQ(shown, expected);
  // The standard domain is another one.
  const auto standard = call("qil.userdefaults", "requestData");
  ASSERT_NE(standard.payload, nullptr);
  const auto standardValues = platform::unarchiveObjectWithData(*standard.payload);
  ASSERT_TRUE(standardValues && standardValues->isDictionary());
  EXPECT_EQ(standardValues->find("greeting"), nullptr);

  // The app is stopped before its file is read, so the test sees what outlasts the process. The
  // file is compared with the expected values without QILHostAddress: the launch argument is shown
  // but not stored.
  stopApp();
  const std::string file = testsupport::readFile(home + "/Library/Preferences/group.dev.tallowmere.e2e.plist");
  const auto stored = platform::propertyListFromData(QILByteView(reinterpret_cast<const std::uint8_t*>(file.data()), file.size()));
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(*stored, PlistValue(expected));
}

TEST_F(InspectorsEndToEndTest, KeychainItemsOfAnEarlierRunAreListedAndOneSecretIsFetched) {
  // An earlier run of the app left its items behind; their key lies beside the sandbox, where
  // the file browser cannot reach it.
  const std::string keyPath = platform::Keychain::keyPathForHome(home);
  // The slash at the end limits the check to paths inside the folder: a sibling such as
  // "home-keys" begins with "home" too, but not with "home/".
  EXPECT_FALSE(keyPath.starts_with(fs::weakly_canonical(home).string() + "/")) << keyPath;
  {
    // The inner scope destroys this keychain before the app starts and opens the same items.
    platform::Keychain earlier(platform::Keychain::itemPathForHome(home), keyPath);
    ASSERT_EQ(earlier.add({{platform::kSecClass, PlistValue(platform::kSecClassGenericPassword)},
                           {platform::kSecAttrService, PlistValue("dev.tallowmere.e2e.api")},
                           {platform::kSecAttrAccount, PlistValue("demo")},
                           {platform::kSecValueData, PlistValue(QILBytes{'t', 'o', 'k', 'e', 'n'})}}),
              platform::errSecSuccess)
        << earlier.lastError();
  }
  start();

  // The item stored above is listed under type 0, and type 1 gives an empty list. The list is
  // itself JSON text within the JSON body, so it is parsed a second time.
  const auto listed = call("qil.keychain", "list", {{"type", 0}});
  ASSERT_TRUE(listed.body["list"].is_string());
  const std::string text = listed.body["list"];
  EXPECT_EQ(text.find("token"), std::string::npos);
  const QILJson records = qil_jsonObject(std::string_view(text));
  ASSERT_EQ(records.size(), 1u) << text;
  EXPECT_EQ(records[0]["acct"], "demo");
  EXPECT_EQ(records[0]["svce"], "dev.tallowmere.e2e.api");
  EXPECT_EQ(call("qil.keychain", "list", {{"type", 1}}).body, (QILJson{{"list", "[]"}}));

  // The reference from the listing is handed back unchanged to pick the item. The secret returns
  // as base64: "token" becomes "dG9rZW4=".
  const auto secret = call("qil.keychain", "getPassword", {{"type", 0}, {"v_PersistentRef", records[0]["v_PersistentRef"]}});
  EXPECT_EQ(secret.body, (QILJson{{"v_Data", platform::base64Encode(QILBytes{'t', 'o', 'k', 'e', 'n'})}}));
  // The secret travels in that answer only; the app never prints it.
  EXPECT_EQ(app->output().find("token"), std::string::npos);
  EXPECT_EQ(app->errors().find("token"), std::string::npos);
}

TEST_F(InspectorsEndToEndTest, LocalizationListsTheBundleAndReadsItsTables) {
  testsupport::writeFile(bundle + "/Info.plist", insptest::plistXml("<key>CFBundleIdentifier</key><string>dev.e2e</string>"));
  testsupport::writeFile(bundle + "/en.lproj/Localizable.strings", "\"hello\" = \"Hello\"; // greeting\n");
  // The doubled backslashes put the escapes \U4f60\U597d into the file as plain ASCII; the service
  // has to decode them to the two characters expected at the end.
  testsupport::writeFile(bundle + "/zh-Hans.lproj/Localizable.strings", "\"hello\" = \"\\U4f60\\U597d\";");
  // A table in the braced form without quotes, in a bundle nested below the main one, which must
  // be found and listed second.
  testsupport::writeFile(bundle + "/Plugins/Extra.bundle/de.lproj/Extra.strings", "{ title = Titel; }");
  start();
  const auto info = call("qil.localization", "info");
  const QILJson& list = info.body["bundleList"];
  ASSERT_EQ(list.size(), 2u) << info.body.dump();
  EXPECT_EQ(list[0]["name"], "Demo.app");
  EXPECT_EQ(list[0]["isMainBundle"], 1);
  EXPECT_EQ(list[0]["languages"], QILJson::parse(R"(["en", "zh-Hans"])"));
  EXPECT_EQ(list[1]["name"], "Extra.bundle");

  // The file names and languages are sent as strings holding JSON arrays, not as arrays.
  const auto content = call("qil.localization", "getContent",
                            {{"bundleName", "Demo.app"}, {"fileNames", R"(["Localizable.strings"])"},
                             {"languages", R"(["en", "zh-Hans"])"}});
  EXPECT_EQ(content.body, QILJson::parse(R"({"contents": [{"fileName": "Localizable.strings",
      "languages": {"en": {"hello": "Hello"}, "zh-Hans": {"hello": "你好"}}}]})"));
}

}  // namespace
