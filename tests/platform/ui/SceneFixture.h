// What the scene tests share: every step runs on the main queue, which owns the scene, and each
// test starts from a fresh application, screen and device.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "platform/dispatch/Queue.h"
#include "platform/objc/ObjcRuntime.h"
#include "platform/ui/Application.h"
#include "platform/ui/Device.h"
#include "platform/ui/Screen.h"

namespace platform::uitest {

inline void onMain(const std::function<void()>& step) { Queue::main().sync(step); }

class SceneTest : public ::testing::Test {
 protected:
  void SetUp() override { onMain(reset); }
  void TearDown() override { onMain(reset); }

 private:
  static void reset() {
    Application::sharedApplication()->reset();
    Screen::mainScreen()->reset();
    Device::currentDevice()->reset();
  }
};

// A runtime object that counts the messages it gets and keeps the last sender: the target of
// target-action pairs. Each one has a class of its own, so that each test adds its own methods.
struct CountingTarget {
  struct State {
    std::atomic<int> calls{0};
    Id lastSender;
  };
  std::shared_ptr<State> state = std::make_shared<State>();
  Id object;

  // The selectors answered: `oneArgument` takes the sender, `noArgument` nothing.
  explicit CountingTarget(const std::string& oneArgument, const std::string& noArgument = "fired") {
    static std::atomic<int> serial{0};
    const Class cls = objc_registerClass("UISceneTestTarget" + std::to_string(serial++));
    class_addMethod(cls, NSSelectorFromString(oneArgument),
                    imp_implementationWithBlock([state = state](const Id&, Selector, Id sender) {
                      ++state->calls;
                      state->lastSender = std::move(sender);
                    }),
                    "v@:@");
    class_addMethod(cls, NSSelectorFromString(noArgument),
                    imp_implementationWithBlock([state = state](const Id&, Selector) { ++state->calls; }), "v@:");
    object = class_createInstance(cls);
  }
  int calls() const { return state->calls; }
};

}  // namespace platform::uitest
