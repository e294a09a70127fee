// The demo app's screen as the host sees it through the device and controller hierarchy
// services: the shape README describes, the "Water" button at its documented point, the details
// presented and closed, the alert above the app.
#include <gtest/gtest.h>

#include <string>

#include "DemoScene.h"
#include "base/QILJsonUtil.h"
#include "inspectors/QILControllerHierarchyActionService.h"
#include "inspectors/QILDeviceActionService.h"
#include "inspectors/SceneFixture.h"
#include "platform/ui/AlertController.h"
#include "support/Eventually.h"

namespace insptest {
namespace {

class DemoSceneTest : public SceneTest {
 protected:
  void SetUp() override {
    SceneTest::SetUp();
    scene = demo::DemoScene::start({.alertIntervalSeconds = 0, .alertVisibleSeconds = 0.05});
  }
  void TearDown() override {
    scene.reset();
    SceneTest::TearDown();
  }

  QILJson tree() {
    const Answer answer = call<QILControllerHierarchyActionService>("hierarchy");
    return qil_jsonObject(std::string_view(answer.body.value("content", "")));
  }
  void tap(platform::Point windowPoint) {
    call<QILDeviceActionService>("onTouchEvent",
                                 {{"point", platform::stringFromPoint({windowPoint.x / 375, windowPoint.y / 667})}});
  }
  std::string tapsText() {
    std::string text;
    onMain([&] { text = scene->tapsLabel->text(); });
    return text;
  }

  std::shared_ptr<demo::DemoScene> scene;
};

TEST_F(DemoSceneTest, TabsWithTheSecondSelectedHoldingAStackOfTwo) {
  const QILJson root = tree();
  ASSERT_TRUE(root.is_object());
  EXPECT_EQ(root["className"], "UITabBarController");
  ASSERT_EQ(root["children"].size(), 3u);
  const QILJson& stack = root["children"][1];
  EXPECT_EQ(stack["type"], 1);
  EXPECT_EQ(stack["title"], "Tasks");
  ASSERT_EQ(stack["children"].size(), 2u);
  EXPECT_EQ(stack["children"][0]["title"], "Tasks");
  EXPECT_EQ(stack["children"][1]["title"], "Watering");
  EXPECT_EQ(stack["children"][1]["visible"], "1");
  EXPECT_EQ(root["children"][0]["visible"], "0");
  EXPECT_EQ(stack["children"][0]["visible"], "0");
}

TEST_F(DemoSceneTest, WaterAtItsDocumentedPointCountsTheTaps) {
  EXPECT_EQ(tapsText(), "Taps: 0");
  call<QILDeviceActionService>("onTouchEvent", {{"point", demo::kWaterButtonPoint}});
  EXPECT_EQ(tapsText(), "Taps: 1");
  tap(demo::kWaterButtonCenter);
  EXPECT_EQ(tapsText(), "Taps: 2");
  // The label itself is no control.
  tap({187.5, 164});
  EXPECT_EQ(tapsText(), "Taps: 2");
}

TEST_F(DemoSceneTest, DetailsArePresentedOverEverythingAndClose) {
  tap(demo::kDetailsButtonCenter);
  QILJson root = tree();
  ASSERT_TRUE(root.contains("presentedChild")) << root.dump();
  EXPECT_EQ(root["presentedChild"]["title"], "Details");
  EXPECT_EQ(root["presentedChild"]["visible"], "1");
  // Under the details, Water is out of reach.
  tap(demo::kWaterButtonCenter);
  EXPECT_EQ(tapsText(), "Taps: 0");

  tap(demo::kCloseButtonCenter);
  root = tree();
  EXPECT_FALSE(root.contains("presentedChild")) << root.dump();
  EXPECT_EQ(root["children"][1]["children"][1]["visible"], "1");
}

TEST_F(DemoSceneTest, TheAlertShowsAboveTheAppAndGoesByItself) {
  bool shown = false, again = true;
  onMain([&] {
    shown = scene->showAlert();
    again = scene->showAlert();
  });
  EXPECT_TRUE(shown);
  EXPECT_FALSE(again);
  const auto alertIsKey = [] {
    bool key = false;
    onMain([&] {
      const auto window = platform::Application::sharedApplication()->keyWindow();
      key = window && window->windowLevel() == platform::WindowLevelAlert && !window->isHidden();
    });
    return key;
  };
  EXPECT_TRUE(alertIsKey());
  EXPECT_TRUE(testsupport::eventually([&] { return !alertIsKey(); }, std::chrono::seconds(10)));
  bool appKey = false;
  onMain([&] { appKey = scene->window->isKeyWindow(); });
  EXPECT_TRUE(appKey);
}

}  // namespace
}  // namespace insptest
