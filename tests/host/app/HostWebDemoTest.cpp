// The web verbs against the real demo app: tallow-host serve and tallow-demo as processes, the
// command line run against them. The demo's journal page (examples/demo/DemoWebViews.h) is on
// the controller on screen at start and logs a note every 0.2 s here.
#include <gtest/gtest.h>
#include <signal.h>

#include "host/support/HostProcessFixture.h"

namespace {

using namespace std::chrono_literals;
using testsupport::BackgroundProcess;
using testsupport::ProcessOptions;
using testsupport::ProcessResult;

class HostWebDemoTest : public hosttest::HostProcessFixture {
 protected:
  void SetUp() override {
    startHost();
    demo = startApp("tallow-demo", {{"TALLOW_HOME", tmp.path() + "/demo"},
                                    {"TALLOW_DEMO_ALERT_SECONDS", "0"},
                                    {"TALLOW_DEMO_WEB_SECONDS", "0.2"}});
    ASSERT_TRUE(waitForConnectedApps(1)) << demo->errors();
  }

  std::unique_ptr<BackgroundProcess> demo;
};

TEST_F(HostWebDemoTest, EvalRunsInTheWebViewOnScreenAndPrintsTheValue) {
  struct Case {
    const char* js;
    const char* out;
  };
  for (const Case& c : {Case{"1+1", "2\n"}, Case{"({a: 1})", "{\n    \"a\": 1\n}\n"},
                        Case{"'中文' + document.title", "中文Garden journal\n"}, Case{"[typeof note, typeof plants]", "[\n    \"function\",\n    \"object\"\n]\n"}}) {
    const ProcessResult result = cli({"web", "1", "eval", c.js});
    EXPECT_EQ(result.exitCode, 0) << c.js << ": " << result.err;
    EXPECT_EQ(result.out, c.out) << c.js;
  }
  const ProcessResult thrown = cli({"web", "1", "eval", "throw new Error('no water')"});
  EXPECT_EQ(thrown.exitCode, 1);
  EXPECT_EQ(thrown.err, "tallow-host: A JavaScript exception occurred: Error: no water\n");
}

// A script that never ends, and one that allocates without end, fail with their bound; the app
// goes on serving, its page included.
TEST_F(HostWebDemoTest, RunawayScriptsFailWithTheirBoundAndTheAppKeepsServing) {
  const ProcessResult endless = cli({"web", "1", "eval", "while (true) {}"});
  EXPECT_EQ(endless.exitCode, 1);
  EXPECT_EQ(endless.err, "tallow-host: A JavaScript exception occurred: script ran longer than 2000 ms and was stopped\n");
  const ProcessResult hungry = cli({"web", "1", "eval", "var s = 'x'; for (;;) s = s + s;"});
  EXPECT_EQ(hungry.exitCode, 1);
  EXPECT_EQ(hungry.err, "tallow-host: A JavaScript exception occurred: script exceeded the memory limit of 32 MiB\n");
  const ProcessResult after = cli({"web", "1", "eval", "s = null; typeof note"});
  EXPECT_EQ(after.exitCode, 0) << after.err;
  EXPECT_EQ(after.out, "function\n");
  const ProcessResult info = cli({"info", "1"});
  EXPECT_EQ(info.exitCode, 0) << info.err;
}

TEST_F(HostWebDemoTest, WebShowsThePagesMessagesLiveOneLineEach) {
  BackgroundProcess follow(hosttest::hostBinary(), ProcessOptions{withApi({"web", "1"}), {}});
  ASSERT_TRUE(follow.waitForOutput(" warn  Garden journal — journal note ", 30s)) << follow.output() << follow.errors();
  ASSERT_TRUE(follow.waitForOutput(" error Garden journal — Uncaught Error: the watering can is empty (note ", 30s))
      << follow.output();
  EXPECT_NE(follow.output().find("journal.js:"), std::string::npos) << follow.output();
  EXPECT_EQ(follow.stop(SIGINT), 0) << follow.errors();
}

}  // namespace
