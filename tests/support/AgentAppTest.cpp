#include "support/AgentAppTest.h"

#include <chrono>

namespace testsupport {

void AgentAppTest::startApp(std::map<std::string, std::string> env) {
  const std::uint16_t port = host.listen();
  ASSERT_NE(port, 0);
  ProcessOptions options;
  options.args = {"-QILHostAddress", "127.0.0.1:" + std::to_string(port)};
  options.env = std::move(env);
  if (!host.hostKey().empty()) options.env["TALLOW_HOST_KEY"] = host.hostKey();
  app = std::make_unique<BackgroundProcess>(binDir() + "/tallow-testapp", options);
  ASSERT_TRUE(host.waitForConnection(std::chrono::seconds(15))) << app->output() << app->errors();
}

void AgentAppTest::stopApp() {
  if (!app) return;
  app->stop();
  // A sanitizer build of the app reports what it found on its standard error.
  const std::string errors = app->errors();
  EXPECT_EQ(errors.find("Sanitizer"), std::string::npos) << errors;
  app.reset();
}

}  // namespace testsupport
