// The inspectors as the host uses them: a real app linking the agent library, with a sandbox and
// a bundle of the test's own, connected to a test host over loopback.
#include <gtest/gtest.h>

#include "InspectorsFixture.h"

namespace {

class InspectorsEndToEndTest : public insptest::AgentApp {};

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

}  // namespace
