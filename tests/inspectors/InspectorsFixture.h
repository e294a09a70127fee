// Shared helpers of the inspector tests: calls of a service through the real dispatcher, a
// sandbox and an app bundle of the test's own, and a real app linking the agent, connected to a
// test host over loopback.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/foundation/Sandbox.h"
#include "platform/foundation/UserDefaults.h"
#include "support/AgentAppTest.h"
#include "support/DispatcherCall.h"
#include "support/Process.h"

namespace insptest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using Answer = testsupport::DispatchedAnswer;

// Calls an action as the host would, through the dispatcher, with the service S registered.
template <class S>
Answer call(const std::string& action, const QILJson& userinfo = QILJson::object(), QILPayload payload = nullptr) {
  Answer answer = testsupport::callService<S>(action, userinfo, std::move(payload));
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
class AgentApp : public testsupport::AgentAppTest {
 protected:
  void SetUp() override {
    home = tmp.path() + "/home";
    bundle = tmp.path() + "/Demo.app";
    fs::create_directories(home);
    fs::create_directories(bundle);
  }

  void start(std::map<std::string, std::string> env = {}) {
    env["TALLOW_HOME"] = home;
    env["TALLOW_BUNDLE"] = bundle;
    startApp(std::move(env));
  }

  testsupport::CallResult call(const std::string& service, const std::string& action,
                               const QILJson& userinfo = QILJson::object(), QILPayload payload = nullptr) {
    auto result = host.call(service, action, userinfo, std::move(payload));
    EXPECT_TRUE(result.ok) << service << " " << action << " " << userinfo.dump();
    return result;
  }

  std::string home, bundle;
};

}  // namespace insptest
