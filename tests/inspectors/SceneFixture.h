// A scene of the UI stand-in for the tests of the services that look at it: the application,
// screen and device start afresh, the test builds its windows and controllers on the main queue,
// and the tear-down lets them go there.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "inspectors/InspectorsFixture.h"
#include "platform/dispatch/Queue.h"
#include "platform/ui/Application.h"
#include "platform/ui/Device.h"
#include "platform/ui/Screen.h"
#include "platform/ui/ViewController.h"
#include "platform/ui/Window.h"

namespace insptest {

class SceneTest : public InProcessApp {
 protected:
  void SetUp() override {
    InProcessApp::SetUp();
    onMain([] { platform::Application::sharedApplication()->reset(); });
    platform::Screen::mainScreen()->reset();
    platform::Device::currentDevice()->reset();
  }
  void TearDown() override {
    onMain([this] {
      for (const auto& window : windows) window->setHidden(true);
      windows.clear();
      platform::Application::sharedApplication()->reset();
    });
    platform::Screen::mainScreen()->reset();
    platform::Device::currentDevice()->reset();
    InProcessApp::TearDown();
  }

  static void onMain(const std::function<void()>& work) { platform::Queue::main().sync(work); }

  // A key window showing the controller (on the main queue), kept until the tear-down.
  std::shared_ptr<platform::Window> showRoot(const std::shared_ptr<platform::ViewController>& root) {
    std::shared_ptr<platform::Window> window;
    onMain([&] {
      window = platform::Window::make();
      window->setRootViewController(root);
      window->makeKeyAndVisible();
      windows.push_back(window);
    });
    return window;
  }

  std::vector<std::shared_ptr<platform::Window>> windows;
};

}  // namespace insptest
