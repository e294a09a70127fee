// The app info service: identity from the main bundle, the provisioning profile as raw bytes,
// and "closeapp" in a running organizer (recovery off, the connection kept).
#include <unistd.h>

#include <gtest/gtest.h>

#include "InspectorsFixture.h"
#include "connection/QILAppConnector.h"
#include "organizer/QILOrganizer.h"
#include "inspectors/QILAppInfoActionService.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/UserDefaults.h"
#include "support/Eventually.h"

namespace {

using insptest::call;
using Service = QILAppInfoActionService;

class AppInfoTest : public insptest::InProcessApp {};

// Each case wraps its keys in a plist and compares the whole answer, so a value that is missing or
// no text must come back as "" and not as an absent key. In the third case the display name is
// present but empty: the name falls back to "Plain", and the bundle id, not given at all, is "".
// In the fourth an integer and a boolean stand where texts belong, and both fields are "".
TEST_F(AppInfoTest, IdentityAndVersionsComeFromInfoPlistWithTheBundleNameStandingInForAMissingDisplayName) {
  struct Case {
    const char* info;
    const char* bundleId;
    const char* appName;
    const char* appVersion = "";
    const char* buildVersion = "";
  } cases[] = {
      {"<key>CFBundleIdentifier</key><string>dev.a</string><key>CFBundleDisplayName</key><string>Shown</string>"
       "<key>CFBundleName</key><string>Plain</string>",
       "dev.a", "Shown"},
      {"<key>CFBundleIdentifier</key><string>dev.b</string><key>CFBundleName</key><string>Plain</string>", "dev.b",
       "Plain"},
      {"<key>CFBundleDisplayName</key><string></string><key>CFBundleName</key><string>Plain</string>", "", "Plain"},
      {"<key>CFBundleIdentifier</key><integer>7</integer><key>CFBundleDisplayName</key><true/>", "", ""},
      {"", "", ""},
      {"<key>CFBundleIdentifier</key><string>dev.c</string><key>CFBundleName</key><string>C</string>"
       "<key>CFBundleShortVersionString</key><string>1.2.0</string><key>CFBundleVersion</key><string>42</string>",
       "dev.c", "C", "1.2.0", "42"},
      // Versions that are no texts are left out.
      {"<key>CFBundleShortVersionString</key><integer>3</integer><key>CFBundleVersion</key><string></string>", "", ""},
  };
  // The zeroed array and the size of one less keep a terminator at the end even if the name is cut
  // off, which gethostname does not promise.
  char host[256] = {};
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.info);
    // The main bundle reads Info.plist once per path: every case gets a bundle of its own.
    const std::string dir = tmp.path() + "/case" + std::to_string(n++) + ".app";
    testsupport::writeFile(dir + "/Info.plist", insptest::plistXml(c.info));
    // Replaces the path set by the fixture's SetUp; its TearDown puts back the value from before
    // the test.
    setenv("TALLOW_BUNDLE", dir.c_str(), 1);
    const auto answer = call<Service>("appinfo");
    EXPECT_EQ(answer.body, (QILJson{{"deviceName", host}, {"bundleId", c.bundleId}, {"appName", c.appName},
                                    {"appVersion", c.appVersion}, {"buildVersion", c.buildVersion}}));
    EXPECT_EQ(answer.payload, nullptr);
  }
}

TEST_F(AppInfoTest, EntitlementSendsTheProfileByteForByte) {
  // The zero byte is appended on its own because a string built from a literal ends at the first
  // one. The 24 bytes also hold 0xff, which is not valid UTF-8, so a service that treated the
  // profile as text would fail the comparison.
  std::string profile = "0\x82\x01\x02profile";
  profile += '\0';
  profile += "<plist>tail\xff";
  testsupport::writeFile(bundle + "/embedded.mobileprovision", profile);
  const auto answer = call<Service>("entitlement");
  EXPECT_EQ(answer.body, QILJson::object());
  ASSERT_NE(answer.payload, nullptr);
  EXPECT_EQ(std::string(answer.payload->begin(), answer.payload->end()), profile);
}

TEST_F(AppInfoTest, EntitlementWithoutAProfileAnswersAnEmptyBodyAndNoPayload) {
  // A folder of that name is no profile either.
  insptest::fs::create_directories(tmp.path() + "/other.app/embedded.mobileprovision");
  // The first folder has no such file at all, the second has a directory in its place; both must
  // give the same answer.
  for (const std::string& dir : {bundle, tmp.path() + "/other.app"}) {
    setenv("TALLOW_BUNDLE", dir.c_str(), 1);
    const auto answer = call<Service>("entitlement");
    EXPECT_EQ(answer.body, QILJson::object()) << dir;
    EXPECT_EQ(answer.payload, nullptr) << dir;
  }
}

// In a running organizer, which exists once per process: ctest runs each test alone.
TEST(AppInfoCloseAppTest, SwitchesRecoveryOffAndKeepsTheConnection) {
  if (QILOrganizer::sharedOrganizer().isSetUp()) {
    GTEST_SKIP() << "the organizer starts once per process: run each test on its own (as ctest does)";
  }
  testsupport::TempDir home;
  platform::Sandbox::setHomeForTesting(home.path());
  testsupport::TestHost host;
  // The host listens first, because its port goes into the launch arguments, and these have to be
  // in place before load() starts the organizer.
  const std::uint16_t port = host.listen();
  ASSERT_NE(port, 0);
  platform::UserDefaults::setArgumentsForTesting(
      std::vector<std::string>{"app", "-QILHostAddress", "127.0.0.1:" + std::to_string(port)});
  platform::UserDefaults::resetForTesting();
  QILOrganizer::load();
  ASSERT_TRUE(host.waitForConnection(std::chrono::seconds(15)));

  QILOrganizer& organizer = QILOrganizer::sharedOrganizer();
  // Reads both values in one block on the main queue, so that the pair belongs to a single moment.
  const auto recovery = [&] {
    bool should = false;
    std::string working;
    platform::Queue::main().sync([&] {
      should = organizer.shouldTryRecoverConnection;
      working = organizer.workingHost;
    });
    return std::make_pair(should, working);
  };
  // The host may see the connection before the app has noted it, hence the wait. Recovery has to
  // be on at this point, or finding it off after "closeapp" would prove nothing.
  ASSERT_TRUE(testsupport::eventually([&] { return recovery().first; }, std::chrono::seconds(10)));
  EXPECT_EQ(recovery().second, "127.0.0.1");

  const auto closed = host.call("qil.appinfo", "closeapp");
  ASSERT_TRUE(closed.ok);
  EXPECT_TRUE(closed.body.is_null() || closed.body.empty()) << closed.body.dump();
  EXPECT_EQ(closed.payload, nullptr);
  // Already done when the answer came.
  EXPECT_EQ(recovery(), std::make_pair(false, std::string()));
  // The app and its connection go on.
  EXPECT_TRUE(host.isConnected());
  EXPECT_TRUE(organizer.isWorking());
  // A further call is still answered and the count stays at one, so the app kept its connection
  // and did not drop it and connect again.
  EXPECT_TRUE(host.call("qil.appinfo", "appinfo").ok);
  EXPECT_EQ(host.connectionCount(), 1);

  // The app closes its side first and the host waits to see it, before the host stops and the
  // overrides of home and arguments are taken back.
  platform::Queue::main().sync([&] {
    organizer.connector()->closeConnection();
  });
  ASSERT_TRUE(host.waitForDisconnect(std::chrono::seconds(10)));
  host.stop();
  platform::Sandbox::setHomeForTesting(std::nullopt);
  platform::UserDefaults::setArgumentsForTesting(std::nullopt);
}

}  // namespace
