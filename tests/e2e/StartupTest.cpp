// The agent as an app sees it: a program that links the library and never calls it.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/foundation/PropertyList.h"
#include "support/Process.h"

namespace {

using testsupport::ProcessOptions;
using testsupport::runProcess;

// Runs the test apps as separate processes and checks what the agent does by itself when a program
// loads. A test seeds a temporary bundle and a preferences plist, starts an app in probe mode with
// those paths in its environment, and compares the JSON it prints with what the plist holds once
// the app has exited. The plist is the state shared between runs: an app may change it, so a test
// that needs the seeded content again must write it anew.
const char* kInfoPlist = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict>
<key>CFBundleIdentifier</key><string>com.tallowmere.testapp</string>
<key>CFBundleShortVersionString</key><string>3.1</string>
</dict></plist>)";

// A sandbox and an app bundle of the test's own, with values already persisted in the app's
// standard defaults.
class StartupTest : public ::testing::Test {
 protected:
  // Seeds a leftover "tallowmere" dictionary beside two ordinary values, so a test can tell the
  // removal of that one domain from the loss of the whole file. A second call overwrites both
  // files and so restores the starting state.
  void SetUp() override {
    bundle = tmp.path() + "/bundle";
    home = tmp.path() + "/home";
    testsupport::writeFile(bundle + "/Info.plist", kInfoPlist);
    platform::PlistDictionary stored;
    stored.set("tallowmere", platform::PlistValue(platform::PlistDictionary{{"QILManualList", platform::PlistValue(std::string("[]"))}}));
    stored.set("SomeKey", platform::PlistValue(std::string("persisted")));
    stored.set("Other", platform::PlistValue(std::string("kept")));
    auto bytes = platform::binaryPropertyList(platform::PlistValue(stored));
    ASSERT_TRUE(bytes);
    testsupport::writeFile(prefsFile(), std::string(bytes->begin(), bytes->end()));
  }

  std::string prefsFile() const { return home + "/Library/Preferences/com.tallowmere.testapp.plist"; }

  // Reads the file afresh on each call, so it shows what the last finished app left on disk. The
  // result is nullopt when the bytes do not parse or their root is not a dictionary.
  std::optional<platform::PlistDictionary> persisted() const {
    const std::string raw = testsupport::readFile(prefsFile());
    auto value = platform::propertyListFromData(QILByteView(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()));
    if (!value || !value->isDictionary()) return std::nullopt;
    return *value->asDictionary();
  }

  QILJson probe(const std::string& app, std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    env["TALLOW_TESTAPP_MODE"] = "probe";
    env["TALLOW_HOME"] = home;
    if (!env.count("TALLOW_BUNDLE")) env["TALLOW_BUNDLE"] = bundle;
    // Put in front of the caller's arguments, so that the app under test does not go looking for a
    // host.
    args.insert(args.begin(), {"-QILAutoConnectEnabled", "NO"});
    auto result = runProcess(testsupport::binDir() + "/" + app, ProcessOptions{args, env});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    // The agent's own notices come first on standard output; the probe's answer is the last line.
    std::string out = result.out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    const auto lineStart = out.rfind('\n');
    // With exceptions off, bad output becomes a discarded value, which is not an object. For a
    // notice of 6 characters followed by the answer, rfind gives 6 and parsing starts at 7.
    return QILJson::parse(lineStart == std::string::npos ? out : out.substr(lineStart + 1), nullptr, false);
  }

  testsupport::TempDir tmp;
  std::string bundle, home;
};

TEST_F(StartupTest, TheLibraryStartsTheAgentWhenLoaded) {
  for (const char* app : {"tallow-testapp", "tallow-testapp-static"}) {
    SCOPED_TRACE(app);
    SetUp();
    QILJson out = probe(app, {});
    ASSERT_TRUE(out.is_object());
    EXPECT_TRUE(out["startedByLoad"]);
    // The per-run preference domain is gone, in memory and on disk; other values stay.
    EXPECT_FALSE(out["tallowmereKeyPresent"]);
    auto stored = persisted();
    ASSERT_TRUE(stored);
    EXPECT_FALSE(stored->contains("tallowmere"));
    EXPECT_TRUE(stored->contains("Other"));

    const QILJson& services = out["actionlist"]["service"];
    ASSERT_TRUE(services.is_array());
    EXPECT_NE(std::find(services.begin(), services.end(), "qil.default"), services.end());
    std::vector<std::string> names = services.get<std::vector<std::string>>();
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end(),
                               [](const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) < 0; }));
    const QILJson& actions = out["actionlist"]["action"];
    // The actions are listed in the order their services were registered: the built-in
    // services' fixed order.
    const std::vector<std::string> expected = {
        "qil.tallowmere", "qil.sandbox", "qil.default",  "qil.appinfo",      "qil.network",
        "qil.webconsole", "qil.userdefaults", "qil.device", "qil.controller-hierarchy", "qil.notification",
        "qil.console",    "qil.localization", "qil.keychain"};
    std::vector<std::string> registered;
    for (const QILJson& pair : actions) {
      const std::string service = pair.value("service", "");
      if (std::find(registered.begin(), registered.end(), service) == registered.end()) registered.push_back(service);
    }
    EXPECT_EQ(registered, expected);
    std::vector<std::string> sortedExpected = expected;
    std::sort(sortedExpected.begin(), sortedExpected.end(),
              [](const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) < 0; });
    EXPECT_EQ(names, sortedExpected);
    for (const QILJson& pair : {QILJson{{"action", "actionlist"}, {"service", "qil.tallowmere"}},
                                QILJson{{"action", "framework"}, {"service", "qil.tallowmere"}},
                                QILJson{{"action", "echo"}, {"service", "qil.default"}},
                                QILJson{{"action", "start"}, {"service", "qil.network"}}}) {
      EXPECT_NE(std::find(actions.begin(), actions.end(), pair), actions.end()) << pair.dump();
    }
    // This bundle has no library bundle in it: the version is empty text.
    EXPECT_EQ(out["framework"]["version"], "");
  }
}

TEST_F(StartupTest, FrameworkVersionComesFromTheInstalledLibraryBundle) {
  // The bundle given here takes the place of the fixture's own, which has no library bundle in it.
  QILJson out = probe("tallow-testapp", {}, {{"TALLOW_BUNDLE", testsupport::binDir()}});
  EXPECT_EQ(out["framework"]["version"], TALLOW_VERSION);
}

TEST_F(StartupTest, LaunchArgumentsAreReadInFrontOfPersistedValuesAndNeverPersisted) {
  // TALLOW_TESTAPP_KEY names the default that the probe reports as "keyValue"; the argument
  // carries the same key with a dash in front.
  QILJson out = probe("tallow-testapp", {"-SomeKey", "from-argument"}, {{"TALLOW_TESTAPP_KEY", "SomeKey"}});
  EXPECT_EQ(out["keyValue"], "from-argument");
  auto stored = persisted();
  ASSERT_TRUE(stored);
  ASSERT_TRUE(stored->find("SomeKey"));
  EXPECT_EQ(*stored->find("SomeKey")->asString(), "persisted");

  // Without the argument, the persisted value shows again.
  out = probe("tallow-testapp", {}, {{"TALLOW_TESTAPP_KEY", "SomeKey"}});
  EXPECT_EQ(out["keyValue"], "persisted");
}

}  // namespace
