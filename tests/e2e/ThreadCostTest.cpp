// What the agent costs an idle app in threads, whatever the machine: a program linked with it
// holds at most kAgentThreads more than the same program without it (one thread: it only waits
// for a signal), while the agent searches for a host and once it is connected to one.
#include <dirent.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "support/Eventually.h"
#include "support/Process.h"
#include "support/TestHost.h"

using namespace std::chrono_literals;

namespace {

using testsupport::BackgroundProcess;
using testsupport::ProcessOptions;

// The main queue, the io lane's two threads and one more (the exit delivery's waiting thread).
constexpr int kAgentThreads = 4;
// The program's own thread, and under ThreadSanitizer the sanitizer's background thread, which
// every program built with it holds, agent or not.
#if defined(__SANITIZE_THREAD__)
constexpr int kAppThreads = 2;
#else
constexpr int kAppThreads = 1;
#endif

int threadsOf(pid_t pid) {
  DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
  if (dir == nullptr) return -1;
  int count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  return count;
}

struct IdleCase {
  const char* name;
  bool connected;
};

class AgentThreadCostTest : public ::testing::TestWithParam<IdleCase> {
 protected:
  testsupport::TempDir home_;
};

TEST_P(AgentThreadCostTest, IdleAppHoldsFewThreadsMore) {
  testsupport::TestHost host;
  std::vector<std::string> args;
  if (GetParam().connected) args = {"-QILHostAddress", "127.0.0.1:" + std::to_string(host.listen())};
  // Threads made for start-up work are given back after a short idle spell; a machine with many
  // cores must not make any more of them stay.
  BackgroundProcess app(testsupport::binDir() + "/tallow-testapp",
                        ProcessOptions{args, {{"TALLOW_HOME", home_.path()}}});
  if (GetParam().connected) {
    ASSERT_TRUE(host.waitForConnection(10s)) << app.output() << app.errors();
    ASSERT_TRUE(host.call("qil.tallowmere", "actionlist").ok);
  }
  int last = 0;
  const bool settled = testsupport::eventually(
      [&] {
        last = threadsOf(app.pid());
        return last > 0 && last <= kAppThreads + kAgentThreads;
      },
      15s, 50ms);
  EXPECT_TRUE(settled) << "the app holds " << last << " threads";
  EXPECT_TRUE(app.running()) << app.errors();
  if (GetParam().connected) {
    EXPECT_EQ(host.connectionCount(), 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, AgentThreadCostTest,
                         ::testing::Values(IdleCase{"searching", false}, IdleCase{"connected", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
