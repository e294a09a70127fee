// The host on a network with IPv4 and IPv6, inside network namespaces of the test's own (nothing
// is sent on the machine's real interfaces): it listens on every address it is given, and an
// app that finds it by DNS-SD reaches it although the host is advertised with addresses of both
// families and listens on IPv4 only.
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/QILTypes.h"
#include "support/Eventually.h"
#include "support/NetnsAvahi.h"
#include "support/Process.h"

namespace {

using namespace std::chrono_literals;
using testsupport::NetnsAvahi;
using testsupport::ProcessOptions;

// The agent port that `tallow-host serve` printed (0 when none).
std::uint16_t agentPort(const std::string& out) {
  const std::string prefix = "listening for agents on ";
  const auto at = out.find(prefix);
  if (at == std::string::npos) return 0;
  const auto colon = out.find_last_of(':', out.find('\n', at));
  return static_cast<std::uint16_t>(std::atoi(out.c_str() + colon + 1));
}

// Connects to host:port over TCP and closes again; whether the connection was made.
bool canConnect(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return false;
  const int fd = socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const bool connected = fd >= 0 && connect(fd, found->ai_addr, found->ai_addrlen) == 0;
  if (fd >= 0) close(fd);
  freeaddrinfo(found);
  return connected;
}

class HostDualStackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    net_ = std::make_unique<NetnsAvahi>(NetnsAvahi::Options{.dualStack = true});
    if (net_->unsupported()) GTEST_SKIP() << net_->failure();
    ASSERT_TRUE(net_->ok()) << net_->failure();
  }

  std::unique_ptr<NetnsAvahi> net_;
  testsupport::TempDir tmp_;
  const std::string bin_ = testsupport::binDir();
};

TEST_F(HostDualStackTest, ListensOnEveryAddressItIsGiven) {
  struct Case {
    std::vector<std::string> listen;
    std::vector<std::string> reachable;
  };
  const Case cases[] = {
      {{"127.0.0.1", "::1"}, {"127.0.0.1", "::1"}},
      {{"::"}, {"127.0.0.1", "::1"}},
      {{"::1"}, {"::1"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"serve", "--port", "0", "--api", "0", "--data-dir", tmp_.path() + "/data"};
    std::string line;
    for (const auto& address : c.listen) {
      args.insert(args.end(), {"--address", address});
      line += address + " ";
    }
    SCOPED_TRACE(line);
    auto host = net_->start(0, bin_ + "/tallow-host", ProcessOptions{args, {}});
    ASSERT_TRUE(host->waitForOutput("stop with Ctrl-C", 20s)) << host->output() << host->errors();
    const std::uint16_t port = agentPort(host->output());
    ASSERT_NE(port, 0) << host->output();
    for (const auto& target : c.reachable) {
      bool connected = false;
      ASSERT_TRUE(net_->runInNamespace(0, [&] { connected = canConnect(target, port); }));
      EXPECT_TRUE(connected) << "cannot reach the host at " << target << " port " << port << "\n" << host->output();
    }
    EXPECT_EQ(host->stop(), 0) << host->errors();
  }
}

// Both daemons publish and resolve IPv6 too, so the host's service resolves to addresses of
// both families, whichever answers first; the host listens on IPv4 only. The app picks the
// address on its own network among all that the resolution found, and connects.
TEST_F(HostDualStackTest, AnAppReachesAHostAdvertisedWithAddressesOfBothFamilies) {
  auto host = net_->start(0, bin_ + "/tallow-host",
                          ProcessOptions{{"serve", "--address", "0.0.0.0", "--port", "47800", "--api", "0",
                                          "--data-dir", tmp_.path() + "/data", "--advertise", "Dual Host"},
                                         {{"TALLOW_DNSSD", "avahi"}}});
  ASSERT_TRUE(host->waitForOutput("advertising \"Dual Host\"", 20s)) << host->output() << host->errors()
                                                                     << net_->daemonLogs();
  // The service is seen with an IPv6 address as well.
  auto browse = net_->run(1, bin_ + "/tallow-dnssd-probe",
                          ProcessOptions{{"-QILAutoConnectEnabled", "NO", "browse", "Dual Host", "30"},
                                         {{"TALLOW_DNSSD", "avahi"}},
                                         40s});
  EXPECT_NE(browse.out.find("ipv4=0"), std::string::npos) << "no IPv6 address resolved: " << browse.out;

  auto demo = net_->start(1, bin_ + "/tallow-demo",
                          ProcessOptions{{}, {{"TALLOW_DNSSD", "avahi"}, {"TALLOW_HOME", tmp_.path() + "/demo"}}});
  EXPECT_TRUE(host->waitForOutput("connected from " + net_->address(1) + ":", 40s))
      << host->output() << "\n--- demo:\n" << demo->output() << demo->errors();
}

}  // namespace
