#include "connection/QILLaunchOptions.h"

#include <gtest/gtest.h>

#include "connection/QILPreferenceService.h"
#include "connection/QILUserDefaultUtil.h"
#include "organizer/QILOrganizer.h"
#include "platform/foundation/Sandbox.h"
#include "platform/foundation/UserDefaults.h"
#include "support/Process.h"

namespace {

using platform::PlistValue;
using platform::UserDefaults;

// Every test gets its own sandbox and launch arguments.
class DefaultsFixture : public ::testing::Test {
 protected:
  // The home is redirected before arguments() resets the stores, so whatever is loaded afterwards
  // comes from the temporary directory.
  void SetUp() override {
    platform::Sandbox::setHomeForTesting(home_.path());
    arguments({});
  }
  void TearDown() override {
    UserDefaults::resetForTesting();
    UserDefaults::setArgumentsForTesting(std::nullopt);
    platform::Sandbox::setHomeForTesting(std::nullopt);
  }
  // Takes the list by value because "app" is put in front as the program name; callers pass only
  // the options. The reset comes last, so the next read of the defaults sees the new arguments. It
  // also drops in-memory values, so anything that must survive has to be synchronized first.
  static void arguments(std::vector<std::string> args) {
    args.insert(args.begin(), "app");
    UserDefaults::setArgumentsForTesting(args);
    UserDefaults::resetForTesting();
  }
  // What a restart of the app does to the defaults: the in-memory stores go, the files stay,
  // and the organizer's start-up drops the library's one-run domain.
  static void restartApp() {
    UserDefaults::resetForTesting();
    QILOrganizer::sharedOrganizer().versionSetup();
  }

  testsupport::TempDir home_;
};

struct LaunchCase {
  const char* name;
  std::vector<std::string> args;
  bool autoConnect;
  std::string hostName;
  std::string address;
  std::uint16_t port;
  bool addressValid;
  std::optional<bool> retry = std::nullopt;
};

class LaunchOptionsTest : public DefaultsFixture, public ::testing::WithParamInterface<LaunchCase> {};

TEST_P(LaunchOptionsTest, ReadsTheArguments) {
  const LaunchCase& c = GetParam();
  arguments(c.args);
  const QILLaunchOptions options = QILLaunchOptions::fromUserDefaults(UserDefaults::standardUserDefaults());
  EXPECT_EQ(options.autoConnectEnabled, c.autoConnect);
  EXPECT_EQ(options.hostName, c.hostName);
  EXPECT_EQ(options.isHostNameValid(), !c.hostName.empty());
  EXPECT_EQ(options.hostAddress, c.address);
  EXPECT_EQ(options.hostPort, c.port);
  EXPECT_EQ(options.isHostAddressValid(), c.addressValid);
  EXPECT_EQ(options.hostAddressRetryEnabled, c.retry);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LaunchOptionsTest,
    ::testing::Values(
        LaunchCase{"none", {}, true, "", "", 0, false},
        LaunchCase{"autoOff", {"-QILAutoConnectEnabled", "NO"}, false, "", "", 0, false},
        LaunchCase{"autoOffZero", {"-QILAutoConnectEnabled", "0"}, false, "", "", 0, false},
        LaunchCase{"autoOnYes", {"-QILAutoConnectEnabled", "YES"}, true, "", "", 0, false},
        LaunchCase{"hostName", {"-QILHostName", "Studio Mac"}, true, "Studio Mac", "", 0, false},
        LaunchCase{"address", {"-QILHostAddress", "127.0.0.1:47800"}, true, "", "127.0.0.1", 47800, true},
        LaunchCase{"spacesAroundColon", {"-QILHostAddress", " 10.0.0.2 : 5000 "}, true, "", "10.0.0.2", 5000, true},
        LaunchCase{"portWraps", {"-QILHostAddress", "h:70000"}, true, "", "h", 4464, true},
        LaunchCase{"portZero", {"-QILHostAddress", "h:0"}, true, "", "h", 0, false},
        LaunchCase{"portNotANumber", {"-QILHostAddress", "h:http"}, true, "", "h", 0, false},
        LaunchCase{"portWithTail", {"-QILHostAddress", "h:81x"}, true, "", "h", 81, true},
        LaunchCase{"noPort", {"-QILHostAddress", "myhost"}, true, "", "myhost", 0, false},
        LaunchCase{"ipv6Literal", {"-QILHostAddress", "fe80::1"}, true, "", "fe80", 0, false},
        LaunchCase{"secondColonIgnored", {"-QILHostAddress", "h:81:99"}, true, "", "h", 81, true},
        LaunchCase{"negativePort", {"-QILHostAddress", "h:-1"}, true, "", "h", 65535, true},
        LaunchCase{"hugePortSaturates", {"-QILHostAddress", "h:99999999999"}, true, "", "h", 65535, true},
        LaunchCase{"retryOn",
                   {"-QILHostAddress", "127.0.0.1:47800", "-QILHostAddressRetryEnabled", "YES"},
                   true, "", "127.0.0.1", 47800, true, true},
        LaunchCase{"retryOff", {"-QILHostAddressRetryEnabled", "NO"}, true, "", "", 0, false, false},
        LaunchCase{"retryOne", {"-QILHostAddressRetryEnabled", "1"}, true, "", "", 0, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DefaultsFixture, StoredValuesCountAndArgumentsWin) {
  UserDefaults defaults = UserDefaults::standardUserDefaults();
  defaults.setObject(kQILAutoConnectEnabled, PlistValue(false));
  defaults.setObject(kQILHostName, PlistValue("stored"));
  defaults.setObject(kQILHostAddress, PlistValue(42));  // not a text: no address
  defaults.setObject(kQILHostAddressRetryEnabled, PlistValue(true));
  defaults.synchronize();
  QILLaunchOptions options = QILLaunchOptions::fromUserDefaults(defaults);
  EXPECT_FALSE(options.autoConnectEnabled);
  EXPECT_EQ(options.hostName, "stored");
  EXPECT_EQ(options.hostAddress, "");
  EXPECT_EQ(options.hostPort, 0);
  EXPECT_EQ(options.hostAddressRetryEnabled, true);

  arguments({"-QILHostName", "given", "-QILAutoConnectEnabled", "YES", "-QILHostAddressRetryEnabled", "NO"});
  options = QILLaunchOptions::fromUserDefaults(UserDefaults::standardUserDefaults());
  EXPECT_TRUE(options.autoConnectEnabled);
  EXPECT_EQ(options.hostName, "given");
  EXPECT_EQ(options.hostAddressRetryEnabled, false);
}

// The launcher's variable stands between the stored value and the launch argument.
TEST_F(DefaultsFixture, EnvironmentAddressWinsOverStoredAndLosesToArgument) {
  UserDefaults defaults = UserDefaults::standardUserDefaults();
  defaults.setObject(kQILHostAddress, PlistValue("10.0.0.1:1000"));
  const std::optional<std::string> environment = " 127.0.0.1 : 47800 ";

  QILLaunchOptions options = QILLaunchOptions::fromUserDefaults(defaults, std::nullopt);
  EXPECT_EQ(options.hostAddress, "10.0.0.1");
  options = QILLaunchOptions::fromUserDefaults(defaults, environment);
  EXPECT_EQ(options.hostAddress, "127.0.0.1");
  EXPECT_EQ(options.hostPort, 47800);

  arguments({"-QILHostAddress", "10.0.0.3:3000"});
  options = QILLaunchOptions::fromUserDefaults(UserDefaults::standardUserDefaults(), environment);
  EXPECT_EQ(options.hostAddress, "10.0.0.3");
  EXPECT_EQ(options.hostPort, 3000);

  // Read as the argument is: without a port the address is not valid.
  arguments({});
  options = QILLaunchOptions::fromUserDefaults(UserDefaults::standardUserDefaults(), std::string("myhost"));
  EXPECT_EQ(options.hostAddress, "myhost");
  EXPECT_FALSE(options.isHostAddressValid());
}

// ---- preference store ------------------------------------------------------------------------

TEST_F(DefaultsFixture, DefaultDomainLastsOneRunVersionDomainLastsTheVersion) {
  // The same key goes into both domains with different values, which shows that neither overwrites
  // the other.
  QILUserDefaultUtil::setDefaultValue(PlistValue("run"), "k");
  QILUserDefaultUtil::setVersionDefaultValue(PlistValue("version"), "k");
  QILUserDefaultUtil::setDefaultValue(PlistValue(7), "n", std::string("custom"));
  ASSERT_TRUE(QILUserDefaultUtil::defaultValueForKey("k"));
  EXPECT_EQ(*QILUserDefaultUtil::defaultValueForKey("k")->asString(), "run");
  EXPECT_EQ(*QILUserDefaultUtil::versionDefaultValueForKey("k")->asString(), "version");

  restartApp();
  EXPECT_FALSE(QILUserDefaultUtil::defaultValueForKey("k"));
  ASSERT_TRUE(QILUserDefaultUtil::versionDefaultValueForKey("k"));
  EXPECT_EQ(*QILUserDefaultUtil::versionDefaultValueForKey("k")->asString(), "version");
  // A domain named by the caller outlives the restart; only the library's own one-run domain is
  // dropped.
  ASSERT_TRUE(QILUserDefaultUtil::defaultValueForKey("n", std::string("custom")));
  EXPECT_EQ(QILUserDefaultUtil::defaultValueForKey("n", std::string("custom"))->asInteger(), 7);
}

TEST_F(DefaultsFixture, NoneRemovesAKeyAndEmptyClearsTheDomain) {
  QILUserDefaultUtil::setDefaultValue(PlistValue("a"), "one");
  QILUserDefaultUtil::setDefaultValue(PlistValue("b"), "two");
  QILUserDefaultUtil::setDefaultValue(PlistValue(), "one");
  EXPECT_FALSE(QILUserDefaultUtil::defaultValueForKey("one"));
  EXPECT_TRUE(QILUserDefaultUtil::defaultValueForKey("two"));
  // Looks at the raw dictionary behind the domain, to tell a key that was really removed from one
  // stored with a null value.
  const auto stored = UserDefaults::standardUserDefaults().objectForKey(QILUserDefaultUtil::kDefaultDomain);
  ASSERT_TRUE(stored && stored->isDictionary());
  EXPECT_FALSE(stored->asDictionary()->contains("one"));

  QILUserDefaultUtil::empty();
  EXPECT_FALSE(QILUserDefaultUtil::defaultValueForKey("two"));
}

TEST_F(DefaultsFixture, PreferenceServiceKeepsItsValues) {
  QILPreferenceService& prefs = QILPreferenceService::service();
  EXPECT_TRUE(prefs.autoConnectEnabled());
  EXPECT_TRUE(prefs.manualServiceList().is_null());
  EXPECT_FALSE(prefs.isLastManualConnect());
  EXPECT_EQ(prefs.getLastServiceName(), "");
  EXPECT_FALSE(prefs.hostAddressRetryEnabled());

  prefs.setAutoConnectedEnabled(false);
  prefs.setHostAddressRetryEnabled(true);
  prefs.saveManulService(QILJson::array({{{"host", "10.0.0.2"}, {"port", 47800}}}));
  prefs.setLastManualService("10.0.0.2", 47800);
  prefs.setLastServiceName("Studio");
  EXPECT_FALSE(prefs.autoConnectEnabled());
  EXPECT_TRUE(prefs.hostAddressRetryEnabled());
  EXPECT_EQ(prefs.manualServiceList(), QILJson::array({{{"host", "10.0.0.2"}, {"port", 47800}}}));
  EXPECT_TRUE(prefs.isLastManualConnect());
  EXPECT_EQ(prefs.getLastManulServiceHost(), "10.0.0.2");
  EXPECT_EQ(prefs.getLastManulServicePort(), 47800);
  EXPECT_EQ(prefs.getLastServiceName(), "Studio");
  // Stored as the documented types.
  EXPECT_TRUE(QILUserDefaultUtil::defaultValueForKey("QILManualList")->isString());
  EXPECT_TRUE(QILUserDefaultUtil::defaultValueForKey("QILAutoManualPort")->isInteger());
  EXPECT_TRUE(QILUserDefaultUtil::defaultValueForKey("QILHostAddressRetryEnabled")->isInteger());

  prefs.clearLastManulService();
  prefs.clearLastServiceName();
  EXPECT_FALSE(prefs.isLastManualConnect());
  EXPECT_EQ(prefs.getLastManulServicePort(), 0);
  EXPECT_EQ(prefs.getLastServiceName(), "");

  restartApp();
  EXPECT_TRUE(prefs.autoConnectEnabled());
  EXPECT_FALSE(prefs.hostAddressRetryEnabled());
}

// Writes the keys directly, past the service's setter, so the narrowing happens on reading: 70000
// is 0x11170, whose low 16 bits are 0x1170, or 4464.
TEST_F(DefaultsFixture, StoredPortKeepsItsLow16Bits) {
  QILUserDefaultUtil::setDefaultValue(PlistValue("h"), "QILAutoManualHost");
  QILUserDefaultUtil::setDefaultValue(PlistValue(70000), "QILAutoManualPort");
  EXPECT_EQ(QILPreferenceService::service().getLastManulServicePort(), 4464);
}

}  // namespace
