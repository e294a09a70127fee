#include "DemoScene.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/ui/AlertController.h"
#include "platform/ui/Screen.h"
#include "platform/ui/TabBarItem.h"

namespace demo {

namespace {

using platform::Color;
using platform::makeRect;

constexpr Color kLeaf{0.18, 0.55, 0.34, 1};

std::shared_ptr<platform::ViewController> titled(const std::string& title) {
  auto controller = platform::ViewController::make();
  controller->setTitle(title);
  return controller;
}

std::shared_ptr<platform::Label> label(platform::Rect frame, const std::string& text, double size) {
  auto made = platform::Label::make(frame);
  made->setText(text);
  made->setFontSize(size);
  made->setTextAlignment(platform::TextAlignment::center);
  return made;
}

std::shared_ptr<platform::Button> button(platform::Rect frame, const std::string& title, Color color) {
  auto made = platform::Button::make(frame);
  made->setTitle(title, platform::ControlStateNormal);
  made->setTitleColor(Color::whiteColor(), platform::ControlStateNormal);
  made->setBackgroundColor(color);
  made->setCornerRadius(8);
  return made;
}

// The controller on top of everything presented.
std::shared_ptr<platform::ViewController> topmost(std::shared_ptr<platform::ViewController> controller) {
  while (controller && controller->presentedViewController()) controller = controller->presentedViewController();
  return controller;
}

}  // namespace

DemoSceneOptions demoSceneOptionsFromEnvironment() {
  DemoSceneOptions options;
  if (const char* value = std::getenv("TALLOW_DEMO_ALERT_SECONDS")) {
    char* end = nullptr;
    const double seconds = std::strtod(value, &end);
    if (end != value && seconds >= 0) options.alertIntervalSeconds = seconds;
  }
  return options;
}

std::shared_ptr<DemoScene> DemoScene::start(DemoSceneOptions options) {
  std::shared_ptr<DemoScene> scene(new DemoScene);
  scene->options_ = options;
  scene->alertTimer_ = std::make_unique<platform::Timer>(platform::Queue::main());
  scene->dismissTimer_ = std::make_unique<platform::Timer>(platform::Queue::main());
  platform::Queue::main().sync([&] { scene->build(); });
  if (options.alertIntervalSeconds > 0) {
    std::weak_ptr<DemoScene> weak = scene;
    scene->alertTimer_->repeating(platform::seconds(options.alertIntervalSeconds), [weak] {
      if (auto alive = weak.lock()) alive->showAlert();
    });
  }
  return scene;
}

DemoScene::~DemoScene() {
  alertTimer_.reset();
  dismissTimer_.reset();
  platform::Queue::main().sync([this] {
    if (tabs) tabs->dismissViewControllerAnimated(false);
    if (window) window->setHidden(true);
    window.reset();
    tabs.reset();
    navigation.reset();
    watering.reset();
    tapsLabel.reset();
    waterButton.reset();
    detailsButton.reset();
  });
}

void DemoScene::build() {
  platform::Screen::mainScreen()->setSize({375, 667});
  platform::Screen::mainScreen()->setScale(2);
  const std::weak_ptr<DemoScene> weak = weak_from_this();

  auto garden = titled("Garden");
  garden->view()->addSubview(label(makeRect(20, 200, 335, 40), "Beds: 3, plants: 14", 20));

  auto tasks = titled("Tasks");
  tasks->view()->addSubview(label(makeRect(20, 120, 335, 30), "1. Water the tomatoes", 17));
  tasks->view()->addSubview(label(makeRect(20, 160, 335, 30), "2. Weed the basil", 17));

  // On top of the stack. Its view starts below the navigation bar, 44 points down the window.
  watering = titled("Watering");
  const auto view = watering->view();
  tapsLabel = label(makeRect(20, 100, 335, 40), "Taps: 0", 24);
  view->addSubview(tapsLabel);
  view->addSubview(label(makeRect(20, 150, 335, 30), "Tap Water to water the garden", 15));
  waterButton = button(makeRect(87.5, 200.8, 200, 44), "Water", kLeaf);
  waterButton->addHandler(
      [weak](platform::Control&) {
        auto scene = weak.lock();
        if (!scene) return;
        scene->tapsLabel->setText("Taps: " + std::to_string(++scene->taps));
        std::printf("button tapped\n");
        std::fflush(stdout);
      },
      platform::ControlEventTouchUpInside);
  view->addSubview(waterButton);
  detailsButton = button(makeRect(87.5, 274.8, 200, 44), "Show details", Color::systemBlueColor());
  detailsButton->addHandler(
      [weak](platform::Control&) {
        if (auto scene = weak.lock()) scene->presentDetails();
      },
      platform::ControlEventTouchUpInside);
  view->addSubview(detailsButton);

  navigation = platform::NavigationController::make(tasks);
  navigation->pushViewController(watering, false);

  auto settings = titled("Settings");
  settings->view()->addSubview(label(makeRect(20, 200, 335, 40), "Units: metric", 20));

  // The navigation controller has no title of its own; its tab has one.
  navigation->setTabBarItem(platform::TabBarItem::make("Tasks"));
  tabs = platform::TabBarController::make();
  tabs->setViewControllers({garden, navigation, settings});
  tabs->setSelectedIndex(1);

  window = platform::Window::make();
  window->setBackgroundColor(Color::whiteColor());
  window->setRootViewController(tabs);
  window->makeKeyAndVisible();
}

void DemoScene::presentDetails() {
  auto details = titled("Details");
  const auto view = details->view();
  view->setBackgroundColor(Color::colorWithWhite(0.95, 1));
  view->addSubview(label(makeRect(20, 200, 335, 40), "Soil moisture: 41%", 22));
  auto close = button(makeRect(87.5, 400, 200, 44), "Close", Color::grayColor());
  std::weak_ptr<platform::ViewController> weakDetails = details;
  close->addHandler(
      [weakDetails](platform::Control&) {
        if (auto shown = weakDetails.lock()) shown->dismissViewControllerAnimated(false);
      },
      platform::ControlEventTouchUpInside);
  view->addSubview(close);
  // Asked of the top of the stack, the root presents it.
  watering->presentViewController(details, false);
}

bool DemoScene::showAlert() {
  const auto presenter = topmost(tabs);
  if (!presenter || std::dynamic_pointer_cast<platform::AlertController>(presenter)) return false;
  auto alert = platform::AlertController::make("Garden check", "Time to look at the garden.");
  alert->addAction(platform::AlertAction::make("OK", platform::AlertActionStyle::defaultStyle));
  if (!presenter->presentViewController(alert, false)) return false;
  std::weak_ptr<platform::AlertController> weakAlert = alert;
  dismissTimer_->once(platform::seconds(options_.alertVisibleSeconds), [weakAlert] {
    if (auto shown = weakAlert.lock(); shown && shown->presentingViewController()) shown->dismissViewControllerAnimated(false);
  });
  return true;
}

}  // namespace demo
