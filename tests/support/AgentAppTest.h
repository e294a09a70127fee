// The fixture of the tests that reach the agent as a host does: a real app linking the agent
// library (tallow-testapp) as a child process, pointed by its launch arguments at a test host
// listening on loopback. The test lays out the app's sandbox and bundle below `tmp` and names
// them in the environment it starts the app with.
#pragma once

#include <map>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "support/Process.h"
#include "support/TestHost.h"

namespace testsupport {

class AgentAppTest : public ::testing::Test {
 protected:
  // Listens, starts the app with the environment and waits until it has connected. A failure
  // returns from here only: a caller that must not go on wraps it in ASSERT_NO_FATAL_FAILURE.
  void startApp(std::map<std::string, std::string> env);
  // Stops the app, if it runs, and checks that a sanitizer build of it reported nothing.
  void stopApp();

  void TearDown() override { stopApp(); }

  TempDir tmp;
  TestHost host;
  std::unique_ptr<BackgroundProcess> app;
};

}  // namespace testsupport
