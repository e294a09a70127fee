#include "platform/foundation/Bundle.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>

#include "platform/foundation/Sandbox.h"
#include "support/Process.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

// Sets an environment variable for one scope and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    value ? setenv(name, value->c_str(), 1) : unsetenv(name);
  }
  ~ScopedEnv() { old_ ? setenv(name_, old_->c_str(), 1) : unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

const std::string kXmlInfo =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
    "<key>CFBundleIdentifier</key><string>com.example.app</string>"
    "<key>CFBundleShortVersionString</key><string>2.1</string></dict></plist>";

std::string binaryInfo() {
  const PlistValue info(PlistDictionary{{"CFBundleIdentifier", PlistValue("com.example.app")},
                                        {"CFBundleShortVersionString", PlistValue("2.1")}});
  const QILBytes bytes = *binaryPropertyList(info);
  return std::string(bytes.begin(), bytes.end());
}

struct InfoCase {
  const char* name;
  std::optional<std::string> content;  // none: no Info.plist
  bool readable;
};

class BundleInfo : public ::testing::TestWithParam<InfoCase> {};

TEST_P(BundleInfo, ReadsInfoPlistOrGivesAnEmptyDictionary) {
  testsupport::TempDir dir;
  if (GetParam().content) testsupport::writeFile(dir.path() + "/Info.plist", *GetParam().content);
  const Bundle bundle = Bundle::bundleWithPath(dir.path() + "/");
  EXPECT_EQ(bundle.bundlePath(), dir.path());
  EXPECT_EQ(bundle.privateFrameworksPath(), dir.path() + "/Frameworks");
  if (GetParam().readable) {
    EXPECT_EQ(bundle.bundleIdentifier(), "com.example.app");
    EXPECT_EQ(bundle.objectForInfoDictionaryKey("CFBundleShortVersionString"), PlistValue("2.1"));
    EXPECT_EQ(bundle.infoDictionary().size(), 2u);
  } else {
    EXPECT_EQ(bundle.bundleIdentifier(), "");
    EXPECT_TRUE(bundle.infoDictionary().empty());
    EXPECT_FALSE(bundle.objectForInfoDictionaryKey("CFBundleShortVersionString"));
  }
}

INSTANTIATE_TEST_SUITE_P(Files, BundleInfo,
                         ::testing::Values(InfoCase{"Xml", kXmlInfo, true}, InfoCase{"Binary", binaryInfo(), true},
                                           InfoCase{"Missing", std::nullopt, false},
                                           InfoCase{"Garbage", std::string("\x00\x01garbage", 9), false},
                                           InfoCase{"NotADictionary", "<plist><array/></plist>", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Bundle, NonexistentPathStillGivesABundle) {
  const Bundle bundle = Bundle::bundleWithPath("/nonexistent/Some.framework");
  EXPECT_EQ(bundle.bundlePath(), "/nonexistent/Some.framework");
  EXPECT_TRUE(bundle.infoDictionary().empty());
  EXPECT_FALSE(bundle.pathForResource("mock", "js"));
}

TEST(Bundle, FindsResourcesAtTheRootThenInLocalizationFolders) {
  testsupport::TempDir dir;
  const std::string root = dir.path();
  fs::create_directories(root + "/Base.lproj");
  fs::create_directories(root + "/en.lproj");
  fs::create_directories(root + "/qilwebdebugger.bundle");
  testsupport::writeFile(root + "/mock.js", "x");
  testsupport::writeFile(root + "/b.js", "x");
  testsupport::writeFile(root + "/Base.lproj/Main.storyboardc", "x");
  testsupport::writeFile(root + "/en.lproj/Localizable.strings", "x");
  testsupport::writeFile(root + "/Base.lproj/Localizable.strings", "x");
  testsupport::writeFile(root + "/README", "x");
  const Bundle bundle = Bundle::bundleWithPath(root);

  const struct {
    const char* name;
    const char* type;
    std::optional<std::string> expected;
  } cases[] = {
      {"mock", "js", root + "/mock.js"},
      {"mock", ".js", root + "/mock.js"},
      {"mock.js", "", root + "/mock.js"},
      {"README", "", root + "/README"},
      {"qilwebdebugger", "bundle", root + "/qilwebdebugger.bundle"},
      {"Main", "storyboardc", root + "/Base.lproj/Main.storyboardc"},
      {"Localizable", "strings", root + "/Base.lproj/Localizable.strings"},
      {"", "js", root + "/b.js"},
      {"missing", "js", std::nullopt},
      {"mock", "css", std::nullopt},
      {"", "", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bundle.pathForResource(c.name, c.type), c.expected) << c.name << "." << c.type;
  }
}

TEST(Bundle, MainBundleIsTheExecutableDirectoryUnlessConfigured) {
  {
    ScopedEnv unset("TALLOW_BUNDLE", std::nullopt);
    EXPECT_EQ(fs::canonical(Bundle::mainBundle().bundlePath()), fs::canonical(TALLOW_BIN_DIR));
    // The library's own bundle, installed by the build beside every program.
    const Bundle library =
        Bundle::bundleWithPath(Bundle::mainBundle().privateFrameworksPath() + "/TallowMereiOS.framework");
    EXPECT_EQ(library.bundleIdentifier(), "com.tallowmere.TallowMereiOS");
  }
  testsupport::TempDir dir;
  testsupport::writeFile(dir.path() + "/Info.plist", kXmlInfo);
  ScopedEnv configured("TALLOW_BUNDLE", dir.path());
  EXPECT_EQ(Bundle::mainBundle().bundlePath(), dir.path());
  EXPECT_EQ(Bundle::mainBundle().bundleIdentifier(), "com.example.app");
}

// ---- sandbox --------------------------------------------------------------------------------

class SandboxTest : public ::testing::Test {
 protected:
  void TearDown() override { Sandbox::setHomeForTesting(std::nullopt); }
  static void expectStandardFolders(const std::string& home) {
    for (const char* folder : {"Documents", "Library", "Library/Preferences", "tmp"}) {
      EXPECT_TRUE(fs::is_directory(home + "/" + folder)) << folder;
    }
  }
};

TEST_F(SandboxTest, TallowHomeNamesTheSandboxAndItsFoldersAreMade) {
  testsupport::TempDir dir;
  const std::string home = dir.path() + "/app-home";
  ScopedEnv env("TALLOW_HOME", home + "/");
  EXPECT_EQ(Sandbox::homeDirectory(), home);
  expectStandardFolders(home);
  EXPECT_EQ(Sandbox::documentsDirectory(), home + "/Documents");
  EXPECT_EQ(Sandbox::libraryDirectory(), home + "/Library");
  EXPECT_EQ(Sandbox::preferencesDirectory(), home + "/Library/Preferences");
  EXPECT_EQ(Sandbox::temporaryDirectory(), home + "/tmp");

  testsupport::TempDir other;
  Sandbox::setHomeForTesting(other.path());
  EXPECT_EQ(Sandbox::homeDirectory(), other.path());
  expectStandardFolders(other.path());
}

TEST_F(SandboxTest, DefaultsToTheXdgDataFolderNamedAfterTheApp) {
  testsupport::TempDir data;
  testsupport::TempDir bundle;
  ScopedEnv noHome("TALLOW_HOME", std::nullopt);
  ScopedEnv xdg("XDG_DATA_HOME", data.path());
  const std::string executable = fs::read_symlink("/proc/self/exe").filename().string();

  const struct {
    const char* name;
    std::optional<std::string> identifier;
    std::string folder;
  } cases[] = {
      {"Identifier", "com.example.sandbox", "com.example.sandbox"},
      {"NoIdentifier", std::nullopt, executable},
      {"IdentifierWithSlash", "../../escape", executable},
      {"DotDot", "..", executable},
  };
  for (const auto& c : cases) {
    testsupport::TempDir dir;
    if (c.identifier) {
      testsupport::writeFile(dir.path() + "/Info.plist", "<plist><dict><key>CFBundleIdentifier</key><string>" +
                                                             *c.identifier + "</string></dict></plist>");
    }
    ScopedEnv env("TALLOW_BUNDLE", dir.path());
    const std::string expected = data.path() + "/tallowmere/" + c.folder;
    EXPECT_EQ(Sandbox::homeDirectory(), expected) << c.name;
    expectStandardFolders(expected);
  }
  EXPECT_FALSE(fs::exists(data.path() + "/escape"));
}

}  // namespace
}  // namespace platform
