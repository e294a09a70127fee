// A process that exits while loads are in flight: the engine's thread is detached, so exit
// neither waits for the loads nor tears anything down under them. The test runs itself again
// as a child that exits in the middle of a large download and of a request the server holds.
#include <gtest/gtest.h>

#include <cstdlib>

#include "URLTestSupport.h"
#include "support/Process.h"

namespace {

using namespace urltest;
using namespace platform;

constexpr const char* kChildVariable = "TALLOW_URL_EXIT_CHILD";

TEST(URLProcessExitTest, ExitWithLoadsInFlightNeitherHangsNorCrashes) {
  if (const char* base = std::getenv(kChildVariable)) {
    // The child: two loads under way, then exit from the main thread.
    auto recorder = std::make_shared<Recorder>();
    Id session = makeSession(makeDelegate(recorder), nullptr);
    Id big = objc_msgSend<Id>(session, sel("dataTaskWithRequest:"), request(std::string(base) + "/big?n=50000000"));
    Id slow = objc_msgSend<Id>(session, sel("dataTaskWithRequest:"), request(std::string(base) + "/slow"));
    objc_msgSend(big, sel("resume"));
    objc_msgSend(slow, sel("resume"));
    if (!recorder->waitFor("data")) std::_Exit(3);
    std::exit(0);
  }
  TestServer server;
  testsupport::ProcessOptions options;
  options.args = {"--gtest_filter=URLProcessExitTest.*"};
  options.env[kChildVariable] = server.url("");
  options.timeout = std::chrono::milliseconds(60000);
  const auto result = testsupport::runProcess("/proc/self/exe", options);
  EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
}

}  // namespace
