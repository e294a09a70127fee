// The connection panel: its rows, and its flows in a running organizer through the UI stand-in,
// against hosts advertised in the in-process DNS-SD registry and loopback test hosts. The
// organizer exists once per process, so every test of PanelTest needs a process of its own
// (ctest runs each test alone).
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "connection/QILAppConnector.h"
#include "connection/QILConnectViewController.h"
#include "connection/QILLaunchOptions.h"
#include "connection/QILPanelMarkers.h"
#include "connection/QILRemoteServiceCell.h"
#include "organizer/QILOrganizer.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/Sandbox.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/network/NetServiceRegistry.h"
#include "platform/ui/AlertController.h"
#include "platform/ui/Application.h"
#include "platform/ui/NavigationController.h"
#include "platform/ui/NavigationItem.h"
#include "platform/ui/Screen.h"
#include "platform/ui/Window.h"
#include "support/Eventually.h"
#include "support/Process.h"
#include "support/TestHost.h"

using namespace std::chrono_literals;

namespace {

// Runs on the main queue, where the scene and the connector live, and waits.
void onMain(const std::function<void()>& fn) { platform::Queue::main().sync(fn); }
template <class T>
T onMainValue(const std::function<T()>& read) {
  T value{};
  platform::Queue::main().sync([&] { value = read(); });
  return value;
}
bool eventuallyOnMain(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 5s) {
  return testsupport::eventually([&] { return onMainValue<bool>(condition); }, timeout);
}

int panelGestureCount(const platform::Window& window) {
  int count = 0;
  for (const auto& recognizer : window.gestureRecognizers()) {
    if (recognizer->isKindOfClass(QILGestureRecognizer::staticClass())) ++count;
  }
  return count;
}

// ---- rows ------------------------------------------------------------------------------------

TEST(RemoteServiceCellTest, HeightIsTheNameWrappedAt19PointsWithinTheTextWidthPlus61) {
  onMain([] {
    platform::Screen::mainScreen()->setSize({320, 568});
    EXPECT_DOUBLE_EQ(QILRemoteServiceCell::getTextWidth(), 320 - 32 - 20 - 107);
    const double oneLine = platform::lineHeight(QILRemoteServiceCell::kTitleFontSize);
    EXPECT_DOUBLE_EQ(QILRemoteServiceCell::heightForData({"Desk", "127.0.0.1", 1, 0}), oneLine + 61);
    // A name too wide for one line takes as many as it needs.
    const std::string longName = "The studio host in the room at the end of the long corridor";
    const double wrapped = QILRemoteServiceCell::heightForData({longName, "127.0.0.1", 1, 0});
    EXPECT_GT(wrapped, 2 * oneLine + 61 - 0.5);
    // A wider screen gives the name more room.
    platform::Screen::mainScreen()->setSize({1024, 768});
    EXPECT_LT(QILRemoteServiceCell::heightForData({longName, "127.0.0.1", 1, 0}), wrapped);
    platform::Screen::mainScreen()->reset();
  });
}

TEST(RemoteServiceCellTest, LaysTheNameOutBetweenThePaddingAndCentresTheSwitch) {
  onMain([] {
    auto cell = QILRemoteServiceCell::make();
    EXPECT_FALSE(cell->connectSwitch()->isOn());
    // A row of the list, which is as wide as the screen less 32 points.
    const double width = platform::Screen::mainScreen()->bounds().size.width - 32;
    cell->setFrame(platform::makeRect(0, 0, width, 101));
    cell->layoutIfNeeded();
    EXPECT_EQ(cell->titleLabel()->frame(), platform::makeRect(20, 30, QILRemoteServiceCell::getTextWidth(), 41));
    const platform::Rect toggle = cell->connectSwitch()->frame();
    EXPECT_DOUBLE_EQ(toggle.minY(), (101 - platform::Switch::kSize.height) * 0.5);
    // Right of the name, inside the row.
    EXPECT_GE(toggle.minX(), cell->titleLabel()->frame().maxX());
    EXPECT_LE(toggle.maxX(), width);
  });
}

struct StatusCase {
  const char* name;
  std::uint64_t status;
  bool switchBefore;
  bool switchAfter;
  platform::Color textColor;
};

class RemoteServiceCellStatusTest : public ::testing::TestWithParam<StatusCase> {};

TEST_P(RemoteServiceCellStatusTest, ShowsTheStatus) {
  const StatusCase& c = GetParam();
  onMain([&] {
    auto cell = QILRemoteServiceCell::make();
    cell->connectSwitch()->setOn(c.switchBefore);
    cell->setData({"Desk", "127.0.0.1", 4000, c.status});
    EXPECT_EQ(cell->titleLabel()->text(), "Desk");
    EXPECT_EQ(cell->connectSwitch()->isOn(), c.switchAfter);
    EXPECT_EQ(cell->titleLabel()->textColor(), c.textColor);
  });
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RemoteServiceCellStatusTest,
    ::testing::Values(StatusCase{"connectedTurnsOn", 2, false, true, platform::Color::blackColor()},
                      StatusCase{"connectingKeepsOff", 1, false, false, platform::Color::darkTextColor()},
                      StatusCase{"connectingKeepsOn", 1, true, true, platform::Color::darkTextColor()},
                      StatusCase{"notConnectedTurnsOff", 0, true, false, platform::Color::darkTextColor()}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- help page -------------------------------------------------------------------------------

struct HelpCase {
  const char* name;
  std::string language;
  std::vector<std::string> arguments;
  std::string expected;
};

class HelpURLTest : public ::testing::TestWithParam<HelpCase> {
 protected:
  void TearDown() override {
    platform::UserDefaults::setArgumentsForTesting(std::nullopt);
    platform::UserDefaults::resetForTesting();
  }
  testsupport::TempDir home_;
};

TEST_P(HelpURLTest, ChineseGetsTheChinesePage) {
  const HelpCase& c = GetParam();
  platform::Sandbox::setHomeForTesting(home_.path());
  std::vector<std::string> args = c.arguments;
  args.insert(args.begin(), "app");
  platform::UserDefaults::setArgumentsForTesting(args);
  platform::UserDefaults::resetForTesting();
  EXPECT_EQ(QILConnectViewController::helpURLForLanguage(c.language), c.expected);
  platform::Sandbox::setHomeForTesting(std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HelpURLTest,
    ::testing::Values(
        HelpCase{"chinese", "zh", {}, kQILDefaultHelpURLChinese},
        HelpCase{"chineseUpperCase", "ZH", {}, kQILDefaultHelpURLChinese},
        HelpCase{"english", "en", {}, kQILDefaultHelpURL},
        HelpCase{"noLanguage", "", {}, kQILDefaultHelpURL},
        HelpCase{"notJustThePrefix", "zu", {}, kQILDefaultHelpURL},
        HelpCase{"chineseSetting", "zh", {"-QILHelpURLChinese", "https://docs.example/zh", "-QILHelpURL", "https://docs.example/en"},
                 "https://docs.example/zh"},
        HelpCase{"otherSetting", "fr", {"-QILHelpURLChinese", "https://docs.example/zh", "-QILHelpURL", "https://docs.example/en"},
                 "https://docs.example/en"},
        HelpCase{"emptySettingKeepsTheDefault", "de", {"-QILHelpURL", ""}, kQILDefaultHelpURL}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the panel in a running organizer --------------------------------------------------------

class PanelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (QILOrganizer::sharedOrganizer().isSetUp()) {
      GTEST_SKIP() << "the organizer starts once per process: run each test on its own (as ctest does)";
    }
    platform::Sandbox::setHomeForTesting(home_.path());
    platform::setNetServiceBackend(platform::NetServiceBackend::inProcess);
    onMain([] { platform::Application::sharedApplication()->reset(); });
    token_ = platform::NotificationCenter::defaultCenter().addObserver(
        QILOrgnizerWindowDidVisible, nullptr, [this](const platform::Notification& n) {
          EXPECT_EQ(n.object, &QILOrganizer::sharedOrganizer());
          ++visiblePosts_;
        });
  }

  void TearDown() override {
    platform::NotificationCenter::defaultCenter().removeObserver(token_);
    platform::Queue::main().sync([] {
      QILOrganizer& organizer = QILOrganizer::sharedOrganizer();
      organizer.clearAutoConnectTry();
      if (organizer.connector()) {
        organizer.connector()->stopSearchService();
        organizer.connector()->closeConnection();
      }
    });
    for (auto& s : published_) s->stop();
    platform::NetServiceRegistry::drain();
  }

  // Starts the agent as loading the library would, without an automatic connection.
  void startAgent() {
    platform::UserDefaults::setArgumentsForTesting(std::vector<std::string>{"app", "-QILAutoConnectEnabled", "NO"});
    platform::UserDefaults::resetForTesting();
    QILOrganizer::load();
  }

  void advertise(const std::string& name, std::uint16_t port) {
    auto service = platform::NetServiceRegistry::makeForPublishing("local.", "_qilp._tcp.", name, port);
    service->setTXTRecordData(platform::NetService::dataFromTXTRecordDictionary({{"name", QILBytes(name.begin(), name.end())}}));
    service->publish();
    published_.push_back(service);
    platform::NetServiceRegistry::drain();
  }

  // A visible window of the app's own, and one of QILWindow's class (main queue).
  static std::shared_ptr<platform::Window> showWindow() {
    auto window = platform::Window::make();
    window->setHidden(false);
    return window;
  }
  static std::shared_ptr<platform::Window> showOverlayWindow() {
    std::shared_ptr<platform::Window> window = QILWindow::make(platform::Screen::mainScreen()->bounds());
    window->setHidden(false);
    return window;
  }

  // The panel's window and controller, once shown (main queue).
  static std::shared_ptr<platform::Window> panelWindow() {
    for (const auto& window : platform::Application::sharedApplication()->windows()) {
      if (panelIn(*window)) return window;
    }
    return nullptr;
  }
  static std::shared_ptr<QILConnectViewController> panelIn(const platform::Window& window) {
    auto navigation = std::dynamic_pointer_cast<platform::NavigationController>(window.rootViewController());
    return navigation ? std::dynamic_pointer_cast<QILConnectViewController>(navigation->topViewController()) : nullptr;
  }
  static std::shared_ptr<QILConnectViewController> panel() {
    auto window = panelWindow();
    return window ? panelIn(*window) : nullptr;
  }
  static QILOrganizer& organizer() { return QILOrganizer::sharedOrganizer(); }
  static bool showing() { return onMainValue<bool>([] { return organizer().isUIShowing(); }); }
  static bool searching() { return onMainValue<bool>([] { return organizer().connector()->isSearching(); }); }
  static bool searchSelected() { return onMainValue<bool>([] { return panel()->searchButton.lock()->isSelected(); }); }

  // The panel's row of the host of that name, null when it is not listed (main queue).
  static std::shared_ptr<QILRemoteServiceCell> rowOf(const std::string& name) {
    auto controller = panel();
    for (const auto& cell : controller->tableView.lock()->visibleCells()) {
      auto row = std::dynamic_pointer_cast<QILRemoteServiceCell>(cell);
      if (row && row->titleLabel()->text() == name) return row;
    }
    return nullptr;
  }
  // Waits until the search has listed `count` hosts and says no more are coming.
  bool waitForListedHosts(std::size_t count) {
    return eventuallyOnMain([count] {
      auto controller = panel();
      return controller && controller->serviceList.size() == count && !controller->searchButton.lock()->isSelected() &&
             controller->tableView.lock()->visibleCells().size() == count;
    });
  }
  // Stops the panel's search with its button. A search that has listed every host still runs,
  // with the button reading "Search": a tap then starts a new one, which the next tap stops.
  static void stopSearch() {
    onMain([] {
      auto search = panel()->searchButton.lock();
      if (!search->isSelected()) search->tap();
      search->tap();
    });
    ASSERT_FALSE(searching());
    ASSERT_FALSE(searchSelected());
  }
  // Shows the panel, with its search stopped.
  void showWithSearchStopped() {
    organizer().showUI();
    ASSERT_TRUE(testsupport::eventually([] { return showing(); }, 5s));
    ASSERT_NO_FATAL_FAILURE(stopSearch());
  }

  testsupport::TempDir home_;
  std::vector<std::shared_ptr<platform::NetService>> published_;
  platform::NotificationCenter::Token token_ = 0;
  std::atomic<int> visiblePosts_{0};
};

TEST_F(PanelTest, EveryWindowButQILWindowsGetsTheTwoFingerLongPressOnce) {
  std::shared_ptr<platform::Window> first, overlay, later;
  onMain([&] { first = showWindow(); });
  startAgent();
  // Start-up gives the windows that already exist the gesture.
  ASSERT_TRUE(eventuallyOnMain([&] { return panelGestureCount(*first) == 1; }));
  onMain([&] {
    overlay = showOverlayWindow();
    later = showWindow();
    // Becoming visible again adds nothing.
    first->setHidden(true);
    first->makeKeyAndVisible();
    later->setHidden(true);
    later->setHidden(false);
    EXPECT_EQ(panelGestureCount(*first), 1);
    EXPECT_EQ(panelGestureCount(*later), 1);
    EXPECT_EQ(panelGestureCount(*overlay), 0);
    for (const auto& recognizer : later->gestureRecognizers()) {
      auto press = std::dynamic_pointer_cast<platform::LongPressGestureRecognizer>(recognizer);
      ASSERT_TRUE(press);
      EXPECT_EQ(press->numberOfTouchesRequired(), 2);
    }

    // One finger, or a QILWindow, brings nothing up.
    EXPECT_EQ(later->simulateLongPress(1), 0);
    EXPECT_EQ(overlay->simulateLongPress(2), 0);
    EXPECT_FALSE(organizer().isUIShowing());

    EXPECT_GE(later->simulateLongPress(2), 1);
    EXPECT_TRUE(organizer().isUIShowing());
    auto window = panelWindow();
    ASSERT_TRUE(window);
    EXPECT_EQ(window->windowLevel(), platform::WindowLevelStatusBar - 1);
    EXPECT_EQ(window->backgroundColor(), platform::Color::whiteColor());
    EXPECT_EQ(window->frame(), platform::Screen::mainScreen()->bounds());
    EXPECT_TRUE(window->isKeyWindow());
    // The panel's own window became visible too, and got the gesture like any other.
    EXPECT_EQ(panelGestureCount(*window), 1);
    auto controller = panelIn(*window);
    EXPECT_EQ(controller->navigationItem()->title(), "Tallowmere");
    ASSERT_TRUE(controller->navigationItem()->leftBarButtonItem());
    EXPECT_EQ(controller->navigationItem()->leftBarButtonItem()->title(), "Close");
    EXPECT_EQ(controller->navigationController()->titleColor(), QILConnectViewController::themeColor());
    EXPECT_EQ(controller->navigationController()->titleFontSize(), 18);
    window->layoutIfNeeded();
    bool closeShown = false;
    for (const auto& view : controller->navigationController()->navigationBar()->subviews()) {
      auto button = std::dynamic_pointer_cast<platform::Button>(view);
      if (!button || button->currentTitle() != "Close") continue;
      closeShown = true;
      EXPECT_EQ(button->currentTitleColor(), QILConnectViewController::themeColor());
    }
    EXPECT_TRUE(closeShown);
  });
  EXPECT_EQ(visiblePosts_.load(), 1);
}

TEST_F(PanelTest, ShowingTheVisiblePanelChangesNothingAndPostsNothing) {
  startAgent();
  std::shared_ptr<platform::Window> window;
  onMain([&] {
    organizer().showMainView();
    window = panelWindow();
    ASSERT_TRUE(window);
    auto other = showWindow();
    other->makeKeyWindow();
    organizer().showMainView();
    organizer().showUI();
    EXPECT_EQ(panelWindow(), window);
    EXPECT_FALSE(window->isHidden());
    EXPECT_TRUE(other->isKeyWindow());
  });
  EXPECT_EQ(visiblePosts_.load(), 1);
}

TEST_F(PanelTest, CloseHidesThePanelAndALongPressBringsTheSameOneBackSearching) {
  std::shared_ptr<platform::Window> appWindow;
  onMain([&] { appWindow = showWindow(); });
  startAgent();
  ASSERT_NO_FATAL_FAILURE(showWithSearchStopped());
  std::shared_ptr<platform::Window> window;
  std::shared_ptr<QILConnectViewController> controller;
  onMain([&] {
    window = panelWindow();
    controller = panel();
    EXPECT_EQ(controller->searchButton.lock()->currentTitle(), "Search");
    controller->navigationItem()->leftBarButtonItem()->tap();
    EXPECT_FALSE(organizer().isUIShowing());
    EXPECT_TRUE(window->isHidden());

    EXPECT_GE(appWindow->simulateLongPress(2), 1);
    EXPECT_TRUE(organizer().isUIShowing());
    EXPECT_EQ(panelWindow(), window);
    EXPECT_EQ(panel(), controller);
    EXPECT_TRUE(organizer().connector()->isSearching());
    EXPECT_EQ(controller->searchButton.lock()->currentTitle(), "Stop Search");
  });
  EXPECT_EQ(visiblePosts_.load(), 2);
}

TEST_F(PanelTest, TwoHostsListedAndTheSecondConnectedByItsSwitch) {
  testsupport::TestHost alpha, beta;
  advertise("Alpha", alpha.listen());
  advertise("Beta", beta.listen());
  startAgent();
  organizer().showUI();
  ASSERT_TRUE(waitForListedHosts(2));
  onMain([] {
    EXPECT_TRUE(panel()->notAvailableLabel.lock()->isHidden());
    EXPECT_FALSE(panel()->popView.lock()->isHidden());
    // A row whose connection is being made is left alone.
    auto controller = panel();
    auto alphaRow = rowOf("Alpha");
    ASSERT_TRUE(alphaRow);
    const auto index = controller->tableView.lock()->indexPathForCell(*alphaRow);
    ASSERT_TRUE(index);
    controller->serviceList[static_cast<std::size_t>(index->row)].connectStatus = 1;
    alphaRow->connectSwitch()->tap();
    EXPECT_FALSE(organizer().connector()->socket());
    controller->loadServiceList();

    rowOf("Beta")->connectSwitch()->tap();
  });
  ASSERT_TRUE(beta.waitForConnection(5s));
  ASSERT_TRUE(eventuallyOnMain([] { return organizer().isWorking() && rowOf("Beta")->connectSwitch()->isOn(); }));
  onMain([] {
    EXPECT_EQ(rowOf("Beta")->titleLabel()->textColor(), platform::Color::blackColor());
    EXPECT_FALSE(rowOf("Alpha")->connectSwitch()->isOn());
    for (const QILRemoteServiceItem& item : panel()->serviceList) {
      EXPECT_EQ(item.connectStatus, item.name == "Beta" ? 2u : 0u) << item.name;
    }
  });
  EXPECT_EQ(alpha.connectionCount(), 0);

  // The switch of the connected row disconnects.
  onMain([] { rowOf("Beta")->connectSwitch()->tap(); });
  ASSERT_TRUE(beta.waitForDisconnect(5s));
  onMain([] {
    EXPECT_FALSE(organizer().isWorking());
    for (const QILRemoteServiceItem& item : panel()->serviceList) EXPECT_EQ(item.connectStatus, 0u) << item.name;
  });
}

TEST_F(PanelTest, WithoutHostsTheListGivesWayToTheNotAvailableLabel) {
  startAgent();
  organizer().showUI();
  ASSERT_TRUE(testsupport::eventually([] { return showing(); }, 5s));
  onMain([] {
    auto controller = panel();
    EXPECT_TRUE(controller->serviceList.empty());
    auto label = controller->notAvailableLabel.lock();
    EXPECT_FALSE(label->isHidden());
    EXPECT_TRUE(controller->popView.lock()->isHidden());
    EXPECT_TRUE(controller->layoutView.lock()->isHidden());
    panelWindow()->layoutIfNeeded();
    EXPECT_DOUBLE_EQ(label->frame().minY(), (controller->searchButton.lock()->frame().minY() - label->frame().size.height) * 0.5);
  });
}

TEST_F(PanelTest, LosingTheConnectionWhileShowingSearchesAgain) {
  testsupport::TestHost host;
  advertise("Desk", host.listen());
  startAgent();
  organizer().showUI();
  ASSERT_TRUE(waitForListedHosts(1));
  onMain([] { rowOf("Desk")->connectSwitch()->tap(); });
  ASSERT_TRUE(host.waitForConnection(5s));
  ASSERT_TRUE(eventuallyOnMain([] { return organizer().isWorking(); }));
  ASSERT_NO_FATAL_FAILURE(stopSearch());

  host.closeConnection();
  ASSERT_TRUE(testsupport::eventually([] { return searching() && !onMainValue<bool>([] { return organizer().isWorking(); }); }, 5s));
  ASSERT_TRUE(waitForListedHosts(1));

  // Hidden, the panel leaves the connector alone.
  onMain([] {
    panel()->doClose();
    organizer().connector()->stopSearchService();
    panel()->connectToService(panel()->serviceList.front());
  });
  ASSERT_TRUE(host.waitForConnection(5s, 2));
  ASSERT_TRUE(eventuallyOnMain([] { return organizer().isWorking(); }));
  host.closeConnection();
  ASSERT_TRUE(eventuallyOnMain([] { return !organizer().isWorking(); }));
  EXPECT_FALSE(searching());
}

TEST_F(PanelTest, DisappearStoresFalseAndSaysByeAndIGotItHidesThePanel) {
  startAgent();
  organizer().showUI();
  ASSERT_TRUE(testsupport::eventually([] { return showing(); }, 5s));
  std::shared_ptr<platform::AlertController> alert;
  onMain([&] {
    panel()->disappearButton.lock()->tap();
    alert = std::dynamic_pointer_cast<platform::AlertController>(panel()->presentedViewController());
  });
  ASSERT_TRUE(alert);
  // Stored and written: still there after the defaults are read again from disk.
  platform::UserDefaults::resetForTesting();
  const auto stored = platform::UserDefaults::standardUserDefaults().objectForKey(kQILShowOnConnectionFailed);
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->isBool() && !platform::boolReading(*stored));
  onMain([&] {
    EXPECT_EQ(alert->title(), "Bye!");
    EXPECT_EQ(alert->message(),
              "\nThis page will not show automatically during this installment.\n\n"
              "👉 Long press your screen with two fingers will show this page again.");
    ASSERT_EQ(alert->actions().size(), 1u);
    EXPECT_EQ(alert->actions()[0]->title(), "I got it");
    EXPECT_EQ(alert->actions()[0]->style(), platform::AlertActionStyle::defaultStyle);
    EXPECT_EQ(alert->view()->tintColor(), QILConnectViewController::themeColor());
    EXPECT_TRUE(organizer().isUIShowing());
    alert->buttonForActionAtIndex(0)->tap();
    EXPECT_FALSE(organizer().isUIShowing());
    EXPECT_FALSE(alert->alertWindow() && !alert->alertWindow()->isHidden());
  });
}

TEST_F(PanelTest, TheHelpButtonOpensThePageOfTheDevicesLanguage) {
  startAgent();
  organizer().showUI();
  ASSERT_TRUE(testsupport::eventually([] { return showing(); }, 5s));
  for (const auto& [locale, expected] : {std::pair{"zh_CN.UTF-8", kQILDefaultHelpURLChinese}, std::pair{"de_DE.UTF-8", kQILDefaultHelpURL},
                                         std::pair{"C", kQILDefaultHelpURL}}) {
    SCOPED_TRACE(locale);
    onMain([&] {
      setenv("LC_ALL", locale, 1);
      panel()->helpButton.lock()->tap();
      const auto opened = platform::Application::sharedApplication()->openedURLs();
      ASSERT_FALSE(opened.empty());
      EXPECT_EQ(opened.back(), expected);
    });
  }
  onMain([] { unsetenv("LC_ALL"); });
}

}  // namespace
