// Shared helpers of the web view debugging tests: a scene on the main queue and the bridge's
// pushes recorded instead of sent.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/dispatch/Queue.h"
#include "platform/ui/Application.h"
#include "platform/ui/ViewController.h"
#include "platform/ui/Window.h"
#include "support/Eventually.h"
#include "webdebug/QILWebDebugService.h"

namespace webtest {

using namespace std::chrono_literals;

inline void onMain(const std::function<void()>& work) { platform::Queue::main().sync(work); }

struct RecordedPush {
  std::string action;
  QILJson body;
};

class Pushes {
 public:
  void record(const std::string& action, const QILJson& body) {
    std::lock_guard lock(mutex_);
    pushes_.push_back({action, body});
  }
  std::vector<RecordedPush> all() {
    std::lock_guard lock(mutex_);
    return pushes_;
  }
  std::vector<QILJson> bodies(const std::string& action) {
    std::vector<QILJson> out;
    for (const auto& push : all()) {
      if (push.action == action) out.push_back(push.body);
    }
    return out;
  }
  bool waitFor(const std::string& action, std::size_t count) {
    return testsupport::eventually([&] { return bodies(action).size() >= count; }, 10s);
  }
  void clear() {
    std::lock_guard lock(mutex_);
    pushes_.clear();
  }

 private:
  std::mutex mutex_;
  std::vector<RecordedPush> pushes_;
};

inline Pushes& pushes() {
  static Pushes& p = *new Pushes;
  return p;
}

class WebDebugTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pushes().clear();
    QILWebDebugService::setUplink([](const std::string& action, const QILJson& body) { pushes().record(action, body); });
    onMain([] { platform::Application::sharedApplication()->reset(); });
  }
  void TearDown() override {
    onMain([this] {
      for (const auto& window : windows) window->setHidden(true);
      windows.clear();
      kept.clear();
      platform::Application::sharedApplication()->reset();
    });
  }

  // A key window showing the controller, kept until the tear-down (call on the main queue).
  void show(const std::shared_ptr<platform::ViewController>& root) {
    auto window = platform::Window::make();
    window->setRootViewController(root);
    window->makeKeyAndVisible();
    windows.push_back(window);
  }

  // Waits until the bridge has read its script.
  static bool scriptLoaded() {
    return testsupport::eventually([] { return !QILWebDebugService::service().jsSource().empty(); }, 10s);
  }

  std::vector<std::shared_ptr<platform::Window>> windows;
  std::vector<platform::Id> kept;
};

}  // namespace webtest
