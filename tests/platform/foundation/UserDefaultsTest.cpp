#include "platform/foundation/UserDefaults.h"

#include <gtest/gtest.h>
#include <plist/plist.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <limits>
#include <thread>

#include "platform/foundation/Sandbox.h"
#include "support/Process.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

// Every test gets its own sandbox and a synthetic argument list.
class UserDefaultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Sandbox::setHomeForTesting(home_.path());
    UserDefaults::setArgumentsForTesting(std::vector<std::string>{"app"});
    UserDefaults::resetForTesting();
  }
  void TearDown() override {
    UserDefaults::resetForTesting();
    UserDefaults::setArgumentsForTesting(std::nullopt);
    Sandbox::setHomeForTesting(std::nullopt);
  }

  std::string preferences() const { return home_.path() + "/Library/Preferences"; }

  std::vector<std::string> preferenceFiles() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(preferences())) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  std::optional<PlistValue> readFile(const std::string& name) const {
    const std::string bytes = testsupport::readFile(preferences() + "/" + name);
    return propertyListFromData(QILBytes(bytes.begin(), bytes.end()));
  }

  testsupport::TempDir home_;
};

// ---- readings -------------------------------------------------------------------------------

struct ReadingCase {
  const char* name;
  PlistValue value;
  bool boolean;
  std::int64_t integer;
};

class UserDefaultsReading : public ::testing::TestWithParam<ReadingCase> {};

TEST_P(UserDefaultsReading, ReadsAsThePlatformDoes) {
  EXPECT_EQ(boolReading(GetParam().value), GetParam().boolean);
  EXPECT_EQ(integerReading(GetParam().value), GetParam().integer);
}

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

INSTANTIATE_TEST_SUITE_P(
    Values, UserDefaultsReading,
    ::testing::Values(ReadingCase{"True", PlistValue(true), true, 1}, ReadingCase{"False", PlistValue(false), false, 0},
                      ReadingCase{"Integer", PlistValue(-3), true, -3}, ReadingCase{"Zero", PlistValue(0), false, 0},
                      ReadingCase{"Real", PlistValue(2.9), true, 2}, ReadingCase{"NegativeReal", PlistValue(-2.9), true, -2},
                      ReadingCase{"SmallReal", PlistValue(0.25), true, 0},
                      ReadingCase{"HugeReal", PlistValue(1e300), true, kMax},
                      ReadingCase{"TextYES", PlistValue("YES"), true, 0}, ReadingCase{"TextNo", PlistValue("no"), false, 0},
                      ReadingCase{"TextTrue", PlistValue("true"), true, 0},
                      ReadingCase{"TextFalse", PlistValue("false"), false, 0},
                      ReadingCase{"TextSpacedSignedZeros", PlistValue("  -007x"), true, -7},
                      ReadingCase{"TextZeroes", PlistValue("000"), false, 0},
                      ReadingCase{"TextFraction", PlistValue("0.9"), false, 0},
                      ReadingCase{"TextNumber", PlistValue("\t+42abc"), true, 42},
                      ReadingCase{"TextOverflow", PlistValue("99999999999999999999"), true, kMax},
                      ReadingCase{"TextUnderflow", PlistValue("-99999999999999999999"), true, kMin},
                      ReadingCase{"TextInt64Min", PlistValue("-9223372036854775808"), true, kMin},
                      ReadingCase{"TextHex", PlistValue("0x10"), false, 0}, ReadingCase{"EmptyText", PlistValue(""), false, 0},
                      ReadingCase{"Data", PlistValue(QILBytes{1}), false, 0},
                      ReadingCase{"Array", PlistValue(PlistValue::Array{PlistValue(1)}), false, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- argument domain ------------------------------------------------------------------------

TEST_F(UserDefaultsTest, ArgumentsComeFirstAndAreNeverWritten) {
  UserDefaults::setArgumentsForTesting(
      std::vector<std::string>{"app", "-Color", "red", "--verbose", "-Size", "12", "-Empty", "", "-Dangling"});
  UserDefaults defaults = UserDefaults::standardUserDefaults();
  defaults.setObject("Color", PlistValue("blue"));
  defaults.setObject("Stored", PlistValue(5));

  EXPECT_EQ(defaults.stringForKey("Color"), "red");
  EXPECT_EQ(defaults.stringForKey("Size"), "12");
  EXPECT_EQ(defaults.integerForKey("Size"), 12);
  EXPECT_EQ(defaults.stringForKey("Empty"), "");
  EXPECT_FALSE(defaults.objectForKey("-verbose"));
  EXPECT_FALSE(defaults.objectForKey("Dangling"));

  const PlistDictionary all = defaults.dictionaryRepresentation();
  EXPECT_EQ(*all.find("Color"), PlistValue("red"));
  EXPECT_EQ(*all.find("Stored"), PlistValue(5));
  EXPECT_EQ(*all.find("Size"), PlistValue("12"));

  ASSERT_TRUE(defaults.synchronize());
  std::optional<PlistValue> file = readFile(preferenceFiles().front());
  ASSERT_TRUE(file);
  EXPECT_EQ(*file, PlistValue(PlistDictionary{{"Color", PlistValue("blue")}, {"Stored", PlistValue(5)}}));

  // Without the argument the stored value shows.
  UserDefaults::setArgumentsForTesting(std::vector<std::string>{"app"});
  EXPECT_EQ(defaults.stringForKey("Color"), "blue");
}

TEST_F(UserDefaultsTest, StringForKeyAnswersOnlyForTexts) {
  UserDefaults defaults = UserDefaults::standardUserDefaults();
  defaults.setObject("number", PlistValue(3));
  defaults.setObject("text", PlistValue("3"));
  EXPECT_FALSE(defaults.stringForKey("number"));
  EXPECT_FALSE(defaults.stringForKey("missing"));
  EXPECT_EQ(defaults.stringForKey("text"), "3");
  EXPECT_FALSE(defaults.boolForKey("missing"));
  EXPECT_EQ(defaults.integerForKey("missing"), 0);
}

// ---- persistence ----------------------------------------------------------------------------

TEST_F(UserDefaultsTest, SynchronizeWritesABinaryPlistAtomicallyAndValuesSurviveARestart) {
  const PlistValue nested(PlistDictionary{{"list", PlistValue(PlistValue::Array{PlistValue(1), PlistValue("two")})},
                                          {"when", PlistValue::date(1700000000.5)}});
  {
    UserDefaults defaults = UserDefaults::standardUserDefaults();
    defaults.setObject("nested", nested);
    defaults.setObject("flag", PlistValue(true));
    defaults.setObject("gone", PlistValue("x"));
    defaults.removeObjectForKey("gone");
    ASSERT_TRUE(defaults.synchronize());
    defaults.setObject("unsaved", PlistValue(1));
  }
  const std::vector<std::string> files = preferenceFiles();
  ASSERT_EQ(files.size(), 1u) << "no temporary file may be left behind";
  EXPECT_EQ(files[0], UserDefaults::standardUserDefaults().domainName() + ".plist");

  const std::string raw = testsupport::readFile(preferences() + "/" + files[0]);
  ASSERT_EQ(raw.substr(0, 8), "bplist00");
  plist_t root = nullptr;
  plist_from_bin(raw.data(), static_cast<std::uint32_t>(raw.size()), &root);
  ASSERT_TRUE(PLIST_IS_DICT(root));
  EXPECT_EQ(plist_dict_get_size(root), 2u);
  plist_free(root);

  UserDefaults::resetForTesting();
  UserDefaults restarted = UserDefaults::standardUserDefaults();
  EXPECT_EQ(restarted.objectForKey("nested"), nested);
  EXPECT_TRUE(restarted.boolForKey("flag"));
  EXPECT_FALSE(restarted.objectForKey("gone"));
  EXPECT_FALSE(restarted.objectForKey("unsaved"));
}

TEST_F(UserDefaultsTest, SettingNoneRemovesAndARemovalIsWritten) {
  UserDefaults defaults = UserDefaults::standardUserDefaults();
  defaults.setObject("a", PlistValue(1));
  defaults.setObject("b", PlistValue(2));
  ASSERT_TRUE(defaults.synchronize());
  defaults.setObject("a", PlistValue());
  EXPECT_FALSE(defaults.objectForKey("a"));
  ASSERT_TRUE(defaults.synchronize());
  EXPECT_EQ(readFile(preferenceFiles().front()), PlistValue(PlistDictionary{{"b", PlistValue(2)}}));
}

TEST_F(UserDefaultsTest, FailedWriteReportsFalseAndLeavesTheOldFile) {
  UserDefaults defaults = UserDefaults::standardUserDefaults();
  defaults.setObject("a", PlistValue(1));
  ASSERT_TRUE(defaults.synchronize());
  const std::string name = preferenceFiles().front();

  // A folder in the way of the temporary file's rename target cannot be replaced.
  const std::string target = preferences() + "/" + name;
  fs::rename(target, target + ".saved");
  fs::create_directory(target);
  fs::create_directory(target + "/blocker");
  defaults.setObject("a", PlistValue(2));
  EXPECT_FALSE(defaults.synchronize());
  fs::remove_all(target);
  fs::rename(target + ".saved", target);
  EXPECT_EQ(preferenceFiles(), std::vector<std::string>{name});
  EXPECT_EQ(readFile(name), PlistValue(PlistDictionary{{"a", PlistValue(1)}}));

  // The change is still pending and is written by the next synchronize.
  ASSERT_TRUE(defaults.synchronize());
  EXPECT_EQ(readFile(name), PlistValue(PlistDictionary{{"a", PlistValue(2)}}));
}

// ---- suites ---------------------------------------------------------------------------------

TEST_F(UserDefaultsTest, SuitesAreSeparateDomainsSharedByTheirInstances) {
  UserDefaults standard = UserDefaults::standardUserDefaults();
  UserDefaults group("group.example");
  UserDefaults sameGroup("group.example");
  group.setObject("k", PlistValue("group"));
  standard.setObject("k", PlistValue("standard"));

  EXPECT_EQ(sameGroup.stringForKey("k"), "group");
  EXPECT_EQ(standard.stringForKey("k"), "standard");
  EXPECT_EQ(UserDefaults("").domainName(), standard.domainName());
  EXPECT_EQ(UserDefaults("").stringForKey("k"), "standard");
  EXPECT_EQ(group.dictionaryRepresentation().size(), 1u);

  ASSERT_TRUE(group.synchronize());
  ASSERT_TRUE(standard.synchronize());
  EXPECT_EQ(readFile("group.example.plist"), PlistValue(PlistDictionary{{"k", PlistValue("group")}}));
}

TEST_F(UserDefaultsTest, SuiteNamesNeverLeaveThePreferencesFolder) {
  UserDefaults odd("../../escape/100%");
  odd.setObject("k", PlistValue(1));
  ASSERT_TRUE(odd.synchronize());
  EXPECT_EQ(preferenceFiles(), std::vector<std::string>{"..%2F..%2Fescape%2F100%25.plist"});
  EXPECT_FALSE(fs::exists(home_.path() + "/escape"));
  EXPECT_FALSE(fs::exists(fs::path(home_.path()).parent_path() / "escape"));
}

TEST_F(UserDefaultsTest, StandardDomainIsNamedAfterTheMainBundle) {
  testsupport::TempDir bundle;
  testsupport::writeFile(bundle.path() + "/Info.plist",
                         "<plist><dict><key>CFBundleIdentifier</key><string>com.example.defaults</string></dict></plist>");
  ASSERT_EQ(setenv("TALLOW_BUNDLE", bundle.path().c_str(), 1), 0);
  UserDefaults defaults = UserDefaults::standardUserDefaults();
  unsetenv("TALLOW_BUNDLE");
  EXPECT_EQ(defaults.domainName(), "com.example.defaults");
  defaults.setObject("k", PlistValue(1));
  ASSERT_TRUE(defaults.synchronize());
  EXPECT_EQ(preferenceFiles(), std::vector<std::string>{"com.example.defaults.plist"});
}

TEST_F(UserDefaultsTest, ConcurrentUseKeepsEveryWrite) {
  UserDefaults defaults("group.threads");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      UserDefaults mine("group.threads");
      for (int i = 0; i < 200; ++i) {
        mine.setObject("t" + std::to_string(t) + "-" + std::to_string(i), PlistValue(i));
        (void)mine.objectForKey("t0-0");
        if (i % 50 == 0) {
          EXPECT_TRUE(mine.synchronize());
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  ASSERT_TRUE(defaults.synchronize());
  EXPECT_EQ(defaults.dictionaryRepresentation().size(), 800u);
  std::optional<PlistValue> file = readFile("group.threads.plist");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->asDictionary()->size(), 800u);
}

}  // namespace
}  // namespace platform
