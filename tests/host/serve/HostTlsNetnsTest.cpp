// An app given the host's key (QILHostKey), between two network namespaces of the test's own
// with real Avahi daemons (nothing is sent on the machine's real interfaces): a rogue host that
// advertises first, and is the only one found, is never used, and the app says why; the app
// connects to its own host, over TLS, once that one advertises.
#include <gtest/gtest.h>

#include "base/QILTypes.h"
#include "support/Eventually.h"
#include "support/NetnsAvahi.h"
#include "support/Process.h"

namespace {

using namespace std::chrono_literals;
using testsupport::NetnsAvahi;
using testsupport::ProcessOptions;

std::string apiPortOf(const std::string& out) {
  const auto at = out.find("API on http://127.0.0.1:");
  if (at == std::string::npos) return "";
  return out.substr(at + 24, out.find('/', at + 24) - (at + 24));
}

TEST(HostTlsNetnsTest, AppWithTheHostKeyNeverUsesARogueHostAndReachesItsOwn) {
  NetnsAvahi net;
  if (net.unsupported()) GTEST_SKIP() << net.failure();
  ASSERT_TRUE(net.ok()) << net.failure();
  testsupport::TempDir tmp;
  const std::string bin = testsupport::binDir();
  const std::map<std::string, std::string> avahi = {{"TALLOW_DNSSD", "avahi"}};
  auto hostCommand = [&](const std::string& data, std::vector<std::string> args) {
    std::vector<std::string> all = {"--data-dir", tmp.path() + "/" + data};
    all.insert(all.begin(), args.begin(), args.end());
    return net.run(0, bin + "/tallow-host", ProcessOptions{all, {}, 10s});
  };
  auto appsOf = [&](const std::string& data, const std::string& apiPort) {
    const auto listed = hostCommand(data, {"apps", "--json", "--api", apiPort});
    return QILJson::parse(listed.out, nullptr, false);
  };

  // The app's own host has a key before it runs; the rogue has another one and offers TLS too.
  const auto key = hostCommand("own", {"key"});
  ASSERT_EQ(key.exitCode, 0) << key.err;
  const std::string hostKey = key.out.substr(0, key.out.find('\n'));

  auto rogue = net.start(0, bin + "/tallow-host",
                         ProcessOptions{{"serve", "--address", "0.0.0.0", "--port", "47800", "--api", "0", "--data-dir",
                                         tmp.path() + "/rogue", "--advertise", "Rogue", "--tls=optional"},
                                        avahi});
  ASSERT_TRUE(rogue->waitForOutput("advertising \"Rogue\"", 20s)) << rogue->output() << rogue->errors() << net.daemonLogs();
  const std::string rogueApi = apiPortOf(rogue->output());

  auto app = net.start(1, bin + "/tallow-demo",
                       ProcessOptions{{"-QILHostKey", hostKey}, {{"TALLOW_DNSSD", "avahi"}, {"TALLOW_HOME", tmp.path() + "/app"}}});
  // The app found the rogue, and says why it does not use it.
  ASSERT_TRUE(testsupport::eventually(
      [&] { return (app->output() + app->errors()).find("not using host \"Rogue\"") != std::string::npos; }, 30s, 50ms))
      << app->output() << app->errors();
  EXPECT_NE((app->output() + app->errors()).find("its key begins"), std::string::npos) << app->errors();

  auto own = net.start(0, bin + "/tallow-host",
                       ProcessOptions{{"serve", "--address", "0.0.0.0", "--port", "47801", "--api", "0", "--data-dir",
                                       tmp.path() + "/own", "--advertise", "Own", "--tls"},
                                      avahi});
  ASSERT_TRUE(own->waitForOutput("advertising \"Own\"", 20s)) << own->output() << own->errors();
  EXPECT_NE(own->output().find("host key " + hostKey), std::string::npos) << own->output();
  const std::string ownApi = apiPortOf(own->output());
  QILJson apps;
  testsupport::eventually(
      [&] {
        apps = appsOf("own", ownApi);
        return apps.is_array() && !apps.empty();
      },
      30s, 200ms);
  ASSERT_TRUE(apps.is_array() && apps.size() == 1) << apps.dump() << app->output() << app->errors();
  EXPECT_TRUE(apps[0]["connected"]);
  EXPECT_EQ(apps[0]["peer"].get<std::string>().rfind(net.address(1) + ":", 0), 0u) << apps.dump();
  // The rogue never had an app.
  const QILJson rogueApps = appsOf("rogue", rogueApi);
  ASSERT_TRUE(rogueApps.is_array()) << rogueApps.dump();
  EXPECT_TRUE(rogueApps.empty()) << rogueApps.dump() << rogue->output() << rogue->errors();
}

}  // namespace
