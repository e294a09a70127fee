// Shared helpers of the inspector tests: calls of a service through the real dispatcher, a
// sandbox and an app bundle of the test's own, and a real app linking the agent, connected to a
// test host over loopback.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "runtime/QILDispatcher.h"
#include "platform/foundation/Sandbox.h"
#include "platform/foundation/UserDefaults.h"
#include "support/Process.h"
#include "support/TestHost.h"

namespace insptest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Answer {
  bool done = false;
  QILJson body;
  QILPayload payload;
};

// Calls an action as the host would, through the dispatcher, with the service S registered.
template <class S>
Answer call(const std::string& action, const QILJson& userinfo = QILJson::object(), QILPayload payload = nullptr) {
  QILDispatcher& dispatcher = QILDispatcher::sharedDispatcher();
  static std::once_flag registered;
  std::call_once(registered, [&] { dispatcher.registerService<S>(); });
  std::mutex m;
  std::condition_variable cv;
  Answer answer;
  const QILJson envelope = {{"api", {{"service", S::clazz().serviceName}, {"action", action}}}, {"userinfo", userinfo}};
  dispatcher.dispatchRequest(envelope, std::move(payload), {},
                             [&](const QILJson& body, QILPayload p, std::weak_ptr<QILSession>) {
                               std::lock_guard lock(m);
                               answer.body = body;
                               answer.payload = std::move(p);
                               answer.done = true;
                               cv.notify_all();
                             });
  std::unique_lock lock(m);
  cv.wait_for(lock, std::chrono::seconds(30), [&] { return answer.done; });
  EXPECT_TRUE(answer.done) << action;
  return answer;
}

inline std::string plistXml(const std::string& dictBody) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" + dictBody + "</dict></plist>\n";
}

// A sandbox home and an app bundle of the test's own, for services called in this process.
class InProcessApp : public ::testing::Test {
 protected:
  void SetUp() override {
    bundle = tmp.path() + "/App.app";
    fs::create_directories(bundle);
    setInfo("<key>CFBundleIdentifier</key><string>dev.tallowmere.inspect</string>");
    const char* old = std::getenv("TALLOW_BUNDLE");
    if (old) oldBundle_ = old;
    setenv("TALLOW_BUNDLE", bundle.c_str(), 1);
    platform::Sandbox::setHomeForTesting(tmp.path() + "/home");
    platform::UserDefaults::resetForTesting();
  }
  void TearDown() override {
    platform::UserDefaults::resetForTesting();
    platform::Sandbox::setHomeForTesting(std::nullopt);
    if (oldBundle_) {
      setenv("TALLOW_BUNDLE", oldBundle_->c_str(), 1);
    } else {
      unsetenv("TALLOW_BUNDLE");
    }
  }
  // Rewrites Info.plist. The main bundle reads it once per path, so each test has a path of
  // its own.
  void setInfo(const std::string& dictBody) { testsupport::writeFile(bundle + "/Info.plist", plistXml(dictBody)); }

  testsupport::TempDir tmp;
  std::string bundle;

 private:
  std::optional<std::string> oldBundle_;
};

// A real app (tallow-testapp, linking the agent library) with its own sandbox and bundle,
// connected to a test host over loopback. Tests fill the bundle before calling start().
class AgentApp : public ::testing::Test {
 protected:
  void SetUp() override {
    home = tmp.path() + "/home";
    bundle = tmp.path() + "/Demo.app";
    fs::create_directories(home);
    fs::create_directories(bundle);
  }

  void start(std::map<std::string, std::string> env = {}) {
    const std::uint16_t port = host.listen();
    ASSERT_NE(port, 0);
    testsupport::ProcessOptions options;
    options.args = {"-QILHostAddress", "127.0.0.1:" + std::to_string(port)};
    options.env = std::move(env);
    options.env["TALLOW_HOME"] = home;
    options.env["TALLOW_BUNDLE"] = bundle;
    app = std::make_unique<testsupport::BackgroundProcess>(testsupport::binDir() + "/tallow-testapp", options);
    ASSERT_TRUE(host.waitForConnection(15s)) << app->output() << app->errors();
  }

  void stopApp() {
    if (!app) return;
    app->stop();
    // A sanitizer build of the app reports what it found on its standard error.
    const std::string errors = app->errors();
    EXPECT_EQ(errors.find("Sanitizer"), std::string::npos) << errors;
    app.reset();
  }

  void TearDown() override { stopApp(); }

  testsupport::CallResult call(const std::string& service, const std::string& action,
                               const QILJson& userinfo = QILJson::object(), QILPayload payload = nullptr) {
    auto result = host.call(service, action, userinfo, std::move(payload));
    EXPECT_TRUE(result.ok) << service << " " << action << " " << userinfo.dump();
    return result;
  }

  testsupport::TempDir tmp;
  std::string home, bundle;
  testsupport::TestHost host;
  std::unique_ptr<testsupport::BackgroundProcess> app;
};

}  // namespace insptest
