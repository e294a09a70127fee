// The Avahi backend against real daemons: two network namespaces joined by a veth pair, a bus
// and an Avahi daemon in each (nothing on the machine's own interfaces), and the DNS-SD probe
// program publishing in one namespace and browsing in the other.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "support/NetnsAvahi.h"
#include "support/Process.h"

using namespace std::chrono_literals;
using testsupport::NetnsAvahi;
using testsupport::ProcessOptions;

namespace {

// Appended rather than concatenated: g++ 12 warns about a false bound in string's operator+ for
// some lengths of the build path.
std::string probe() { return std::string(TALLOW_BIN_DIR).append("/tallow-dnssd-probe"); }

// The probe's arguments: the agent's launch arguments first (no automatic connection), then
// the probe's own words.
ProcessOptions probeOptions(std::vector<std::string> words, std::map<std::string, std::string> env = {},
                            std::chrono::milliseconds timeout = 40s) {
  std::vector<std::string> args = {"-QILAutoConnectEnabled", "NO"};
  args.insert(args.end(), words.begin(), words.end());
  env.emplace("TALLOW_DNSSD", "avahi");
  return {args, env, timeout};
}

class AvahiNamespaceTest : public testing::Test {
 protected:
  void SetUp() override {
    net_ = std::make_unique<NetnsAvahi>();
    if (net_->unsupported()) GTEST_SKIP() << net_->failure();
    ASSERT_TRUE(net_->ok()) << net_->failure();
  }
  void TearDown() override {
    if (HasFailure() && net_ && net_->ok()) std::cerr << net_->daemonLogs();
  }

  std::unique_ptr<NetnsAvahi> net_;
};

TEST_F(AvahiNamespaceTest, ServicePublishedInOneNamespaceIsFoundResolvedAndReachedFromTheOther) {
  auto publisher = net_->start(0, probe(), probeOptions({"publish", "Desk Host", "7777", "60"}));
  ASSERT_TRUE(publisher->waitForOutput("published Desk Host", 20s)) << publisher->output() << publisher->errors();

  // A listener at the advertised port inside the first namespace, for the browser to reach.
  int listener = -1;
  ASSERT_TRUE(net_->runInNamespace(0, [&] {
    listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(7777);
    int yes = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener, 4) != 0) {
      close(listener);
      listener = -1;
    }
  }));
  ASSERT_GE(listener, 0);

  const auto result = net_->run(1, probe(), probeOptions({"browse", "Desk Host", "30", "connect"}));
  close(listener);
  EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
  EXPECT_NE(result.out.find("found Desk Host more=0"), std::string::npos) << result.out;
  const std::string resolved =
      "resolved Desk Host host=" + net_->address(0) + " port=7777 ipv4=1 txtname=Desk Host";
  EXPECT_NE(result.out.find(resolved), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("connected " + net_->address(0) + ":7777"), std::string::npos) << result.out;
}

TEST_F(AvahiNamespaceTest, OneProcessFindsWhatItPublishes) {
  const auto result = net_->run(1, probe(), probeOptions({"both", "Self Host", "7778", "30"}));
  EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
  EXPECT_NE(result.out.find("published Self Host"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("resolved Self Host host=" + net_->address(1) + " port=7778 ipv4=1 txtname=Self Host"),
            std::string::npos)
      << result.out;
}

TEST_F(AvahiNamespaceTest, ServiceIsRemovedWhenItsPublisherStops) {
  auto publisher = net_->start(0, probe(), probeOptions({"publish", "Leaving Host", "7779", "60"}));
  ASSERT_TRUE(publisher->waitForOutput("published Leaving Host", 20s)) << publisher->output() << publisher->errors();
  auto watcher = net_->start(1, probe(), probeOptions({"watch", "Leaving Host", "30"}));
  ASSERT_TRUE(watcher->waitForOutput("found Leaving Host", 20s)) << watcher->output() << watcher->errors();
  publisher->stop();
  EXPECT_TRUE(watcher->waitForOutput("removed Leaving Host", 20s)) << watcher->output() << watcher->errors();
}

// Needs neither root nor daemons: a bus address where nothing listens.
TEST(AvahiWithoutDaemonTest, RequestsFailAsValuesAndAutomaticFallsBackToInProcess) {
  testsupport::TempDir dir;
  const std::map<std::string, std::string> noBus = {{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + dir.path() + "/none"}};

  auto browse = testsupport::runProcess(probe(), probeOptions({"browse", "X", "10"}, noBus));
  EXPECT_EQ(browse.exitCode, 2) << browse.out << browse.err;
  EXPECT_NE(browse.out.find("notsearched Domain=NSNetServicesErrorDomain"), std::string::npos) << browse.out;

  auto publish = testsupport::runProcess(probe(), probeOptions({"publish", "X", "1", "10"}, noBus));
  EXPECT_EQ(publish.exitCode, 1) << publish.out << publish.err;
  EXPECT_NE(publish.out.find("notpublished"), std::string::npos) << publish.out;

  auto automatic = noBus;
  automatic["TALLOW_DNSSD"] = "auto";
  auto backend = testsupport::runProcess(probe(), probeOptions({"backend"}, automatic));
  EXPECT_NE(backend.out.find("backend inprocess"), std::string::npos) << backend.out << backend.err;
  auto both = testsupport::runProcess(probe(), probeOptions({"both", "Self", "7780", "10"}, automatic));
  EXPECT_EQ(both.exitCode, 0) << both.out << both.err;
  EXPECT_NE(both.out.find("resolved Self host=127.0.0.1 port=7780 ipv4=1 txtname=Self"), std::string::npos)
      << both.out;
}

}  // namespace
