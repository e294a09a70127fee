// The host advertised by DNS-SD, against real Avahi daemons inside two network namespaces of
// the test's own (nothing is sent on the machine's real interfaces): a browser finds it by its
// display name, and a demo app started without an address finds it and connects.
#include <gtest/gtest.h>

#include "base/QILTypes.h"
#include "support/Eventually.h"
#include "support/NetnsAvahi.h"
#include "support/Process.h"

namespace {

using namespace std::chrono_literals;
using testsupport::NetnsAvahi;
using testsupport::ProcessOptions;

TEST(HostAdvertiseTest, AnAdvertisedHostIsFoundByNameAndReachedByAnAppThatSearches) {
  NetnsAvahi net;
  if (net.unsupported()) GTEST_SKIP() << net.failure();
  ASSERT_TRUE(net.ok()) << net.failure();
  testsupport::TempDir tmp;
  const std::string bin = testsupport::binDir();
  const std::map<std::string, std::string> avahi = {{"TALLOW_DNSSD", "avahi"}};

  auto host = net.start(0, bin + "/tallow-host",
                        ProcessOptions{{"serve", "--address", "0.0.0.0", "--port", "47800", "--api", "0", "--data-dir",
                                        tmp.path() + "/data", "--advertise", "Desk Host"},
                                       avahi});
  ASSERT_TRUE(host->waitForOutput("advertising \"Desk Host\"", 20s)) << host->output() << host->errors()
                                                                     << net.daemonLogs();
  const std::string out = host->output();
  const auto at = out.find("API on http://127.0.0.1:");
  ASSERT_NE(at, std::string::npos) << out;
  const std::string apiPort = out.substr(at + 24, out.find('/', at + 24) - (at + 24));

  // Found by its display name from the other namespace.
  auto browse = net.run(1, bin + "/tallow-dnssd-probe",
                        ProcessOptions{{"-QILAutoConnectEnabled", "NO", "browse", "Desk Host", "30"}, avahi, 40s});
  EXPECT_EQ(browse.exitCode, 0) << browse.out << browse.err;
  EXPECT_NE(browse.out.find("resolved Desk Host host=" + net.address(0) + " port=47800 ipv4=1 txtname=Desk Host"),
            std::string::npos)
      << browse.out;

  // An app with no address given searches, finds the only host and connects to it.
  auto demo = net.start(1, bin + "/tallow-demo", ProcessOptions{{}, {{"TALLOW_DNSSD", "avahi"}, {"TALLOW_HOME", tmp.path() + "/demo"}}});
  QILJson apps;
  testsupport::eventually(
      [&] {
        auto listed = net.run(0, bin + "/tallow-host", ProcessOptions{{"apps", "--json", "--api", apiPort, "--data-dir", tmp.path() + "/data"}, {}, 10s});
        apps = QILJson::parse(listed.out, nullptr, false);
        return apps.is_array() && !apps.empty();
      },
      30s, 200ms);
  ASSERT_TRUE(apps.is_array() && apps.size() == 1) << apps.dump() << demo->output() << demo->errors();
  EXPECT_TRUE(apps[0]["connected"]);
  EXPECT_EQ(apps[0]["peer"].get<std::string>().rfind(net.address(1) + ":", 0), 0u) << apps.dump();
  EXPECT_EQ(apps[0]["link"], "plain-remote") << apps.dump();
}

}  // namespace
