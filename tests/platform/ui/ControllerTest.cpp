#include <gtest/gtest.h>

#include <algorithm>

#include "SceneFixture.h"
#include "platform/ui/AlertController.h"
#include "platform/ui/Button.h"
#include "platform/ui/Canvas.h"
#include "platform/ui/NavigationController.h"
#include "platform/ui/NavigationItem.h"
#include "platform/ui/PageViewController.h"
#include "platform/ui/TabBarController.h"
#include "platform/ui/TabBarItem.h"
#include "platform/ui/Window.h"

namespace platform::uitest {
namespace {

using Controllers = SceneTest;

// A controller that writes down what happens to it.
class Recording : public ViewController {
 public:
  using ViewController::ViewController;
  static std::shared_ptr<Recording> make(std::string title) {
    auto controller = makeObject<Recording>();
    controller->setTitle(std::move(title));
    return controller;
  }
  std::vector<std::string> events;
  void loadView() override {
    events.push_back("loadView");
    ViewController::loadView();
  }
  void viewDidLoad() override { events.push_back("viewDidLoad"); }
  void viewWillAppear(bool) override { events.push_back("willAppear"); }
  void viewDidAppear(bool) override { events.push_back("didAppear"); }
  void viewWillDisappear(bool) override { events.push_back("willDisappear"); }
  void viewDidDisappear(bool) override { events.push_back("didDisappear"); }
  void viewDidLayoutSubviews() override { events.push_back("didLayout"); }
};

using Events = std::vector<std::string>;

std::shared_ptr<Window> showInWindow(const std::shared_ptr<ViewController>& root) {
  auto window = Window::make();
  window->setRootViewController(root);
  window->makeKeyAndVisible();
  return window;
}

TEST_F(Controllers, TheViewLoadsOnceWhenFirstAskedForAndFillsTheWindow) {
  onMain([] {
    const auto root = Recording::make("Root");
    EXPECT_FALSE(root->isViewLoaded());
    EXPECT_TRUE(root->events.empty());
    const auto view = root->view();
    EXPECT_EQ(root->view(), view);
    EXPECT_EQ(root->events, (Events{"loadView", "viewDidLoad"}));
    EXPECT_EQ(view->viewController(), root);
    root->events.clear();

    Screen::mainScreen()->setSize({320, 480});
    const auto window = showInWindow(root);
    EXPECT_EQ(view->superview(), window);
    EXPECT_EQ(view->frame(), makeRect(0, 0, 320, 480));
    EXPECT_EQ(root->events, (Events{"willAppear", "didLayout", "didAppear"}));
  });
}

TEST_F(Controllers, AControllerPresentedByAChildIsPresentedByTheRoot) {
  onMain([] {
    const auto tabs = TabBarController::make();
    const auto first = Recording::make("First");
    const auto second = Recording::make("Second");
    const auto navigation = NavigationController::make(second);
    tabs->setViewControllers({first, navigation});
    tabs->setSelectedIndex(1);
    const auto window = showInWindow(tabs);

    const auto modal = Recording::make("Modal");
    bool completed = false;
    ASSERT_TRUE(second->presentViewController(modal, true, [&] { completed = true; }));
    EXPECT_TRUE(completed);
    EXPECT_EQ(modal->presentingViewController(), tabs) << "the root presents";
    EXPECT_EQ(tabs->presentedViewController(), modal);
    EXPECT_EQ(second->presentedViewController(), modal) << "answered for the ancestor that presents";
    EXPECT_EQ(navigation->visibleViewController(), modal);
    EXPECT_EQ(modal->view()->superview(), window);
    EXPECT_EQ(window->subviews().back(), modal->view()) << "in front of the app's views";
    EXPECT_EQ(modal->view()->frame(), window->bounds());
    EXPECT_EQ(modal->events, (Events{"loadView", "viewDidLoad", "willAppear", "didLayout", "didAppear"}));
    EXPECT_EQ(second->events.back(), "didDisappear") << "the shown child hears its presenter go";

    const auto another = Recording::make("Another");
    EXPECT_FALSE(first->presentViewController(another, false)) << "the root presents one at a time";
    EXPECT_EQ(another->presentingViewController(), nullptr);

    // A controller presented by a presented one.
    const auto sheet = Recording::make("Sheet");
    ASSERT_TRUE(modal->presentViewController(sheet, false));
    EXPECT_EQ(sheet->presentingViewController(), modal);

    // Dismissing from a controller that presents takes away what it presents, and what that
    // presents in turn.
    modal->dismissViewControllerAnimated(false);
    EXPECT_EQ(sheet->presentingViewController(), nullptr);
    EXPECT_EQ(modal->presentingViewController(), tabs);
    ASSERT_TRUE(modal->presentViewController(sheet, false));
    second->events.clear();
    second->dismissViewControllerAnimated(false);
    EXPECT_EQ(second->events, (Events{"willAppear", "didAppear"})) << "uncovered";
    EXPECT_EQ(tabs->presentedViewController(), nullptr);
    EXPECT_EQ(modal->presentingViewController(), nullptr);
    EXPECT_EQ(sheet->presentingViewController(), nullptr);
    EXPECT_EQ(modal->view()->superview(), nullptr);
    EXPECT_EQ(sheet->view()->superview(), nullptr);
    EXPECT_EQ(navigation->visibleViewController(), second);
    EXPECT_TRUE(first->presentViewController(another, false)) << "free again";
  });
}

TEST_F(Controllers, PresentingNeedsAPresenterOnScreen) {
  onMain([] {
    const auto loose = Recording::make("Loose");
    EXPECT_FALSE(loose->presentViewController(Recording::make("Modal"), false));
    EXPECT_EQ(loose->presentedViewController(), nullptr);
    EXPECT_FALSE(loose->presentViewController(nullptr, false));
  });
}

TEST_F(Controllers, ANavigationStackShowsItsTopUnderTheBarAndItsItemsAreTappable) {
  onMain([] {
    const auto root = Recording::make("Root");
    const auto navigation = NavigationController::make(root);
    const auto window = showInWindow(navigation);
    EXPECT_EQ(root->navigationController(), navigation);
    EXPECT_EQ(root->tabBarController(), nullptr);
    EXPECT_EQ(navigation->topViewController(), root);
    EXPECT_EQ(root->view()->frame(), makeRect(0, NavigationController::kBarHeight, 375, 667 - NavigationController::kBarHeight));

    const auto detail = Recording::make("");
    detail->navigationItem()->setTitle("Detail item");
    CountingTarget target("close:");
    detail->navigationItem()->setLeftBarButtonItem(
        BarButtonItem::make("Close", BarButtonItemStyle::plain, target.object, NSSelectorFromString("close:")));
    root->events.clear();
    navigation->pushViewController(detail, false);
    EXPECT_EQ(navigation->viewControllers(), (std::vector<std::shared_ptr<ViewController>>{root, detail}));
    EXPECT_EQ(navigation->visibleViewController(), detail);
    EXPECT_EQ(detail->title(), "") << "the controller's own title stays empty";
    EXPECT_EQ(root->view()->superview(), nullptr);
    EXPECT_EQ(root->events, (Events{"willDisappear", "didDisappear"}));
    EXPECT_EQ(detail->events, (Events{"loadView", "viewDidLoad", "willAppear", "didLayout", "didAppear"}));

    // The bar item's button is at the left of the bar.
    EXPECT_TRUE(window->simulateTap({20, NavigationController::kBarHeight / 2}));
    EXPECT_EQ(target.calls(), 1);
    EXPECT_FALSE(window->simulateTap({187, NavigationController::kBarHeight / 2})) << "the title is no button";

    EXPECT_EQ(navigation->popViewControllerAnimated(false), detail);
    EXPECT_EQ(navigation->popViewControllerAnimated(false), nullptr) << "the root stays";
    EXPECT_EQ(navigation->visibleViewController(), root);
    EXPECT_EQ(detail->navigationController(), nullptr);
    EXPECT_EQ(root->view()->superview(), navigation->view());

    const auto modal = Recording::make("Modal");
    ASSERT_TRUE(root->presentViewController(modal, false));
    EXPECT_EQ(modal->presentingViewController(), navigation);
    EXPECT_EQ(navigation->visibleViewController(), modal);
    EXPECT_EQ(navigation->topViewController(), root);
  });
}

TEST_F(Controllers, TappingATabSelectsItAndShowsOnlyItsView) {
  onMain([] {
    const auto tabs = TabBarController::make();
    std::vector<std::shared_ptr<ViewController>> pages;
    for (const char* title : {"One", "Two", "Three"}) pages.push_back(Recording::make(title));
    tabs->setViewControllers(pages);
    const auto window = showInWindow(tabs);
    EXPECT_EQ(tabs->selectedIndex(), 0u);
    EXPECT_EQ(pages[1]->tabBarItem()->title(), "Two");
    EXPECT_EQ(pages[2]->tabBarController(), tabs);

    // Three tabs across 375 points at the bottom: the second spans 125 to 250.
    const double barY = 667 - TabBarController::kBarHeight / 2;
    EXPECT_TRUE(window->simulateTap({187, barY}));
    EXPECT_EQ(tabs->selectedIndex(), 1u);
    EXPECT_EQ(tabs->selectedViewController(), pages[1]);
    EXPECT_EQ(pages[1]->view()->superview(), tabs->view());
    EXPECT_EQ(pages[0]->view()->superview(), nullptr);
    EXPECT_EQ(pages[1]->view()->frame(), makeRect(0, 0, 375, 667 - TabBarController::kBarHeight));

    tabs->setSelectedIndex(7);
    EXPECT_EQ(tabs->selectedIndex(), 1u) << "out of range";
    tabs->setSelectedViewController(pages[2]);
    EXPECT_EQ(tabs->selectedIndex(), 2u);
  });
}

// Pixels darker than white within a band of rows (pixels).
int inkInRows(const Image& image, int top, int bottom) {
  int ink = 0;
  for (int y = std::max(0, top); y < std::min(image.height, bottom); ++y) {
    for (int x = 0; x < image.width; ++x) {
      if (image.pixelAt(x, y).red < 0.6) ++ink;
    }
  }
  return ink;
}

TEST_F(Controllers, TheNavigationAndTabBarsDrawTheirTitles) {
  onMain([] {
    const auto home = Recording::make("Home");
    const auto tabs = TabBarController::make();
    tabs->setViewControllers({NavigationController::make(home), Recording::make("Other")});
    const auto window = showInWindow(tabs);
    Canvas canvas({375, 667}, 2);
    window->drawViewHierarchyInRect(canvas, window->frame());
    const Image& image = canvas.image();
    const int bar = static_cast<int>(NavigationController::kBarHeight * 2);
    const int tabBar = static_cast<int>((667 - TabBarController::kBarHeight) * 2);
    EXPECT_GT(inkInRows(image, 0, bar), 20) << "the navigation title";
    EXPECT_EQ(inkInRows(image, bar, tabBar), 0) << "the white content";
    EXPECT_GT(inkInRows(image, tabBar, image.height), 20) << "the tab titles";
  });
}

TEST_F(Controllers, PagesAreTheChildrenShown) {
  onMain([] {
    const auto pages = PageViewController::make();
    const auto page = Recording::make("Page");
    pages->setViewControllers({page}, PageViewControllerNavigationDirection::forward, false);
    const auto window = showInWindow(pages);
    EXPECT_EQ(pages->viewControllers(), (std::vector<std::shared_ptr<ViewController>>{page}));
    EXPECT_EQ(page->parentViewController(), pages);
    EXPECT_EQ(page->view()->frame(), window->bounds());
    const auto next = Recording::make("Next");
    pages->setViewControllers({next}, PageViewControllerNavigationDirection::forward, false);
    EXPECT_EQ(page->parentViewController(), nullptr);
    EXPECT_EQ(page->view()->superview(), nullptr);
  });
}

TEST_F(Controllers, AnAlertShowsInAWindowOfItsOwnAboveTheAppAndATapOnAnActionDismissesIt) {
  onMain([] {
    auto& app = *Application::sharedApplication();
    const auto root = Recording::make("Root");
    const auto window = showInWindow(root);
    const auto alert = AlertController::make("Bye!", "\nSee you.");
    int handled = 0;
    std::shared_ptr<ViewController> presenterDuringHandler;
    alert->addAction(AlertAction::make("I got it", AlertActionStyle::defaultStyle, [&](AlertAction& action) {
      EXPECT_EQ(action.title(), "I got it");
      presenterDuringHandler = root->presentedViewController();
      ++handled;
    }));
    alert->view()->setTintColor(Color::greenColor());
    root->events.clear();
    ASSERT_TRUE(root->presentViewController(alert, true));

    EXPECT_EQ(alert->presentingViewController(), root);
    const auto alertWindow = alert->alertWindow();
    ASSERT_NE(alertWindow, nullptr);
    EXPECT_NE(alertWindow, window);
    EXPECT_EQ(alertWindow->windowLevel(), WindowLevelAlert);
    EXPECT_EQ(app.windows(), (std::vector<std::shared_ptr<Window>>{window, alertWindow}));
    EXPECT_EQ(app.keyWindow(), alertWindow);
    EXPECT_EQ(alertWindow->rootViewController(), alert);

    const auto button = alert->buttonForActionAtIndex(0);
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->currentTitle(), "I got it");
    EXPECT_EQ(button->currentTitleColor(), Color::greenColor()) << "the alert's tint";
    alertWindow->layoutIfNeeded();
    const Rect frame = button->convertRectToView(button->bounds(), alertWindow.get());
    EXPECT_TRUE(alertWindow->simulateTap({frame.midX(), frame.midY()}));
    EXPECT_EQ(handled, 1);
    EXPECT_EQ(presenterDuringHandler, nullptr) << "dismissed before the handler runs";
    EXPECT_EQ(alert->alertWindow(), nullptr);
    EXPECT_TRUE(alertWindow->isHidden());
    EXPECT_EQ(app.keyWindow(), window);
    EXPECT_EQ(root->presentedViewController(), nullptr);
    EXPECT_TRUE(root->events.empty()) << "an alert leaves its presenter on screen";
  });
  onMain([] {
    EXPECT_EQ(Application::sharedApplication()->windows().size(), 0u) << "the alert's window was let go";
  });
}

TEST_F(Controllers, ChildrenKnowTheirParentAndContainmentRefusesCycles) {
  onMain([] {
    const auto parent = Recording::make("Parent");
    const auto child = Recording::make("Child");
    parent->addChildViewController(child);
    parent->addChildViewController(child);
    EXPECT_EQ(parent->childViewControllers().size(), 1u);
    EXPECT_EQ(child->parentViewController(), parent);
    child->addChildViewController(parent);
    EXPECT_TRUE(child->childViewControllers().empty());
    child->removeFromParentViewController();
    EXPECT_EQ(child->parentViewController(), nullptr);
    EXPECT_TRUE(parent->childViewControllers().empty());
  });
}

TEST_F(Controllers, OpeningAURLIsRecordedAndHandedToTheHandler) {
  onMain([] {
    auto& app = *Application::sharedApplication();
    EXPECT_TRUE(app.openURL("https://example.invalid/help"));
    std::vector<std::string> handled;
    app.setOpenURLHandler([&](const std::string& url) {
      handled.push_back(url);
      return false;
    });
    EXPECT_FALSE(app.openURL("https://example.invalid/zh"));
    EXPECT_FALSE(app.openURL(""));
    EXPECT_EQ(app.openedURLs(), (std::vector<std::string>{"https://example.invalid/help", "https://example.invalid/zh"}));
    EXPECT_EQ(handled, (std::vector<std::string>{"https://example.invalid/zh"}));
  });
}

TEST_F(Controllers, ScreenAndDeviceHaveDefaultsAndCanBeSetFromAnyThread) {
  const auto& screen = *Screen::mainScreen();
  EXPECT_EQ(screen.bounds(), makeRect(0, 0, 375, 667));
  EXPECT_EQ(screen.scale(), 2);
  auto& device = *Device::currentDevice();
  EXPECT_EQ(device.orientation(), DeviceOrientation::portrait);
  EXPECT_FALSE(device.systemName().empty());
  EXPECT_FALSE(device.systemVersion().empty());
  EXPECT_EQ(device.className(), "UIDevice");
  Screen::mainScreen()->setSize({0, 100});
  Screen::mainScreen()->setScale(-1);
  EXPECT_EQ(screen.bounds(), makeRect(0, 0, 375, 667)) << "ignored";
  EXPECT_EQ(screen.scale(), 2);
  Screen::mainScreen()->setScale(3);
  device.setOrientation(DeviceOrientation::landscapeLeft);
  EXPECT_EQ(screen.scale(), 3);
  EXPECT_EQ(static_cast<int>(device.orientation()), 3);
}

}  // namespace
}  // namespace platform::uitest
