#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "platform/foundation/NotificationCenter.h"
#include "platform/ui/Button.h"
#include "platform/ui/Canvas.h"
#include "platform/ui/GestureRecognizer.h"
#include "platform/ui/Label.h"
#include "platform/ui/Switch.h"
#include "platform/ui/TableView.h"
#include "platform/ui/TableViewCell.h"
#include "platform/ui/Window.h"
#include "SceneFixture.h"

namespace platform::uitest {
namespace {

using Scene = SceneTest;

// MARK: runtime classes

TEST_F(Scene, ObjectsCarryThePlatformClassNamesAndAppSubclassesFollowTheChain) {
  onMain([] {
    EXPECT_EQ(View::make()->className(), "UIView");
    EXPECT_EQ(Button::make()->className(), "UIButton");
    EXPECT_EQ(Window::make()->className(), "UIWindow");
    EXPECT_EQ(classNameOf(Label::make()), "UILabel");
    EXPECT_EQ(LongPressGestureRecognizer::make()->className(), "UILongPressGestureRecognizer");

    const Class appWindow = registerUIClass("SceneTestAppWindow", Window::staticClass());
    ASSERT_NE(appWindow, nullptr);
    EXPECT_EQ(registerUIClass("SceneTestAppWindow", Window::staticClass()), appWindow) << "registering again answers it";
    EXPECT_EQ(registerUIClass("SceneTestAppWindow", View::staticClass()), nullptr) << "the name is taken below UIWindow";

    const auto window = makeObject<Window>(appWindow);
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->className(), "SceneTestAppWindow");
    EXPECT_TRUE(window->isKindOfClass("UIWindow"));
    EXPECT_TRUE(window->isKindOfClass("UIView"));
    EXPECT_TRUE(window->isKindOfClass("UIResponder"));
    EXPECT_FALSE(window->isKindOfClass("UIControl"));
    EXPECT_FALSE(window->isKindOfClass("NoSuchClass"));
    EXPECT_TRUE(isKindOfClassNamed(window, "UIWindow"));
    EXPECT_TRUE(isKindOfClassNamed(Button::make(), "UIControl"));

    // A class outside the C++ type's family makes nothing.
    EXPECT_EQ(makeObject<Window>(Label::staticClass()), nullptr);
    EXPECT_EQ(makeObject<Button>(View::staticClass()), nullptr);
  });
}

// MARK: hit testing

struct HitCase {
  const char* what;
  Point point;
  const char* expected;  // the tag name of the view hit; null for none
};

TEST_F(Scene, HitTestFindsTheDeepestVisibleInteractiveView) {
  onMain([] {
    const auto window = Window::make(makeRect(0, 0, 375, 667));
    window->makeKeyAndVisible();
    const auto button = Button::make(makeRect(100, 100, 100, 50));
    const auto label = Label::make(makeRect(100, 100, 50, 50));       // over the button's left half
    const auto hidden = View::make(makeRect(0, 300, 375, 50));         // hidden, over a button
    const auto underHidden = Button::make(makeRect(0, 300, 100, 50));
    const auto faint = View::make(makeRect(0, 400, 375, 50));          // alpha below 0.01
    const auto underFaint = Button::make(makeRect(0, 400, 100, 50));
    const auto inert = View::make(makeRect(0, 500, 375, 100));         // no interaction, with a child
    const auto insideInert = Button::make(makeRect(0, 0, 50, 50));
    const auto container = View::make(makeRect(200, 200, 100, 100));
    const auto nested = Button::make(makeRect(10, 10, 20, 20));
    const auto overhang = Button::make(makeRect(90, 90, 40, 40));    // sticks out of its superview
    hidden->setHidden(true);
    faint->setAlpha(0.005);
    inert->setUserInteractionEnabled(false);
    window->addSubview(underHidden);
    window->addSubview(hidden);
    window->addSubview(underFaint);
    window->addSubview(faint);
    window->addSubview(button);
    window->addSubview(label);
    window->addSubview(inert);
    inert->addSubview(insideInert);
    window->addSubview(container);
    container->addSubview(nested);
    container->addSubview(overhang);
    const std::map<const View*, std::string> names{
        {window.get(), "window"},       {button.get(), "button"},       {label.get(), "label"},
        {underHidden.get(), "underHidden"}, {underFaint.get(), "underFaint"}, {container.get(), "container"},
        {nested.get(), "nested"},       {overhang.get(), "overhang"},   {inert.get(), "inert"},
        {insideInert.get(), "insideInert"}};
    auto nameOf = [&](const std::shared_ptr<View>& v) -> std::string {
      if (!v) return "(none)";
      auto it = names.find(v.get());
      return it == names.end() ? v->description() : it->second;
    };

    const HitCase cases[] = {
        {"the label takes no touches: the button under it", {110, 120}, "button"},
        {"the button's own half", {180, 120}, "button"},
        {"a hidden view lets touches through", {50, 320}, "underHidden"},
        {"a view at alpha 0.005 lets touches through", {50, 420}, "underFaint"},
        {"a view without interaction hides its subviews from touches", {10, 510}, "window"},
        {"the deepest view", {215, 215}, "nested"},
        {"the container around it", {250, 250}, "container"},
        {"a subview's part outside its superview is not hit", {325, 325}, "window"},
        {"left of the window", {-1, 10}, nullptr},
        {"below the window", {10, 667}, nullptr},
        {"right of the window", {375, 10}, nullptr},
    };
    for (const auto& c : cases) {
      EXPECT_EQ(nameOf(window->hitTest(c.point)), c.expected ? c.expected : "(none)") << c.what;
    }

    label->setUserInteractionEnabled(true);
    EXPECT_EQ(nameOf(window->hitTest({110, 120})), "label") << "an interactive label takes the touch";
    EXPECT_EQ(nameOf(window->hitTest({180, 120})), "button") << "only where it is";
    window->setHidden(true);
    EXPECT_EQ(window->hitTest({180, 120}), nullptr) << "a hidden window";
  });
}

TEST_F(Scene, PointsConvertBetweenViewsThroughBoundsOriginsAndWindows) {
  onMain([] {
    const auto window = Window::make(makeRect(0, 20, 375, 600));
    const auto outer = View::make(makeRect(10, 10, 200, 200));
    const auto inner = View::make(makeRect(5, 5, 50, 50));
    window->addSubview(outer);
    outer->addSubview(inner);
    outer->setBounds(makeRect(0, 100, 200, 200));  // shows its content from y 100
    EXPECT_EQ(inner->convertPointToView({1, 1}, nullptr), (Point{16, 1 + 5 + 10 - 100}));
    EXPECT_EQ(inner->convertPointToView({1, 1}, outer.get()), (Point{6, 6}));
    EXPECT_EQ(outer->convertPointFromView({1, 1}, inner.get()), (Point{6, 6}));
    const auto other = Window::make(makeRect(100, 100, 100, 100));
    EXPECT_EQ(window->convertPointToView({100, 80}, other.get()), (Point{0, 0})) << "through the screen";
  });
}

// MARK: target-action

TEST_F(Scene, TouchUpInsideSendsEachActionOnceAndOtherEventsNone) {
  onMain([] {
    const auto button = Button::make(makeRect(0, 0, 100, 40));
    CountingTarget target("tapped:");
    CountingTarget plain("unused:", "pressed");
    int handled = 0;
    button->addTarget(target.object, NSSelectorFromString("tapped:"), ControlEventTouchUpInside);
    button->addTarget(target.object, NSSelectorFromString("tapped:"), ControlEventTouchUpInside);  // kept once
    button->addTarget(plain.object, NSSelectorFromString("pressed"), ControlEventTouchUpInside);
    button->addHandler([&](Control& sender) {
      EXPECT_EQ(&sender, button.get());
      ++handled;
    }, ControlEventTouchUpInside);

    button->sendActionsForControlEvents(ControlEventValueChanged);
    EXPECT_EQ(target.calls() + plain.calls() + handled, 0) << "value changed is not touch up inside";

    button->sendActionsForControlEvents(64);
    EXPECT_EQ(target.calls(), 1);
    EXPECT_EQ(target.state->lastSender.get(), static_cast<ObjcObject*>(button.get()));
    EXPECT_EQ(plain.calls(), 1) << "a selector without arguments";
    EXPECT_EQ(handled, 1);

    button->removeTarget(target.object, NSSelectorFromString("tapped:"), ControlEventTouchUpInside);
    button->sendActionsForControlEvents(ControlEventTouchUpInside);
    EXPECT_EQ(target.calls(), 1) << "removed";
    EXPECT_EQ(plain.calls(), 2);
  });
}

TEST_F(Scene, ATargetThatIsGoneIsSkipped) {
  onMain([] {
    const auto button = Button::make();
    std::shared_ptr<CountingTarget::State> state;
    {
      CountingTarget target("tapped:");
      state = target.state;
      button->addTarget(target.object, NSSelectorFromString("tapped:"), ControlEventTouchUpInside);
    }
    button->sendActionsForControlEvents(ControlEventTouchUpInside);
    EXPECT_EQ(state->calls, 0);
  });
}

TEST_F(Scene, ATapReachesTheControlUnderALabelAndNothingWhereThereIsNone) {
  onMain([] {
    const auto window = Window::make();
    window->makeKeyAndVisible();
    const auto button = Button::make(makeRect(0, 0, 100, 40));
    const auto title = Label::make(makeRect(10, 10, 80, 20));  // inside the button
    const auto caption = Label::make(makeRect(0, 100, 100, 40));
    caption->setUserInteractionEnabled(true);
    button->addSubview(title);
    window->addSubview(button);
    window->addSubview(caption);
    int taps = 0;
    button->addHandler([&](Control&) { ++taps; }, ControlEventTouchUpInside);

    EXPECT_TRUE(window->simulateTap({20, 20}));
    EXPECT_EQ(taps, 1);
    EXPECT_FALSE(window->simulateTap({50, 120})) << "a label is no control";
    EXPECT_FALSE(window->simulateTap({300, 300}));
    button->setEnabled(false);
    EXPECT_FALSE(window->simulateTap({20, 20})) << "a disabled control";
    EXPECT_EQ(taps, 1);
  });
}

TEST_F(Scene, ASwitchToggledByATapSendsValueChangedAndSetOnSendsNothing) {
  onMain([] {
    const auto window = Window::make();
    window->makeKeyAndVisible();
    const auto toggle = Switch::make({10, 10});
    window->addSubview(toggle);
    std::vector<bool> seen;
    toggle->addHandler([&](Control& c) { seen.push_back(static_cast<Switch&>(c).isOn()); }, ControlEventValueChanged);
    EXPECT_EQ(toggle->frame().size, Switch::kSize);
    toggle->setOn(true);
    EXPECT_TRUE(seen.empty());
    EXPECT_TRUE(window->simulateTap({20, 20}));
    EXPECT_TRUE(window->simulateTap({20, 20}));
    EXPECT_EQ(seen, (std::vector<bool>{false, true}));
  });
}

// MARK: windows

TEST_F(Scene, BecomingVisibleIsPostedOncePerChange) {
  onMain([] {
    std::vector<const void*> posted;
    auto& center = NotificationCenter::defaultCenter();
    const auto token = center.addObserver(kWindowDidBecomeVisibleNotification, nullptr,
                                          [&](const Notification& n) { posted.push_back(n.object); });
    const auto window = Window::make();
    EXPECT_TRUE(window->isHidden()) << "a window starts hidden";
    EXPECT_TRUE(posted.empty());
    window->makeKeyAndVisible();
    window->makeKeyAndVisible();
    window->setHidden(false);
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0], static_cast<const ObjcObject*>(window.get()));
    window->setHidden(true);
    window->setHidden(false);
    EXPECT_EQ(posted.size(), 2u);
    center.removeObserver(token);
  });
}

TEST_F(Scene, WindowsAreListedBackToFrontByLevelAndHidingTheKeyWindowPassesItOn) {
  onMain([] {
    auto& app = *Application::sharedApplication();
    const auto alert = Window::make();
    alert->setWindowLevel(WindowLevelAlert);
    const auto first = Window::make();
    const auto second = Window::make();
    const auto panel = Window::make();
    panel->setWindowLevel(WindowLevelStatusBar - 1);
    first->makeKeyAndVisible();
    second->makeKeyAndVisible();
    panel->makeKeyAndVisible();
    first->makeKeyAndVisible();  // in front of its level again
    EXPECT_EQ(app.windows(), (std::vector<std::shared_ptr<Window>>{second, first, panel, alert}));
    EXPECT_EQ(app.keyWindow(), first);
    EXPECT_TRUE(first->isKeyWindow());
    EXPECT_EQ(first->screen(), Screen::mainScreen());

    first->setHidden(true);
    EXPECT_EQ(app.keyWindow(), panel) << "the frontmost visible window";
    panel->setHidden(true);
    EXPECT_EQ(app.keyWindow(), second);
    second->setHidden(true);
    EXPECT_EQ(app.keyWindow(), nullptr);
  });
  onMain([] {
    EXPECT_TRUE(Application::sharedApplication()->windows().empty()) << "the application keeps no window alive";
  });
}

TEST_F(Scene, ACallFromAnotherThreadIsRefusedWithoutEffect) {
  std::shared_ptr<Window> window;
  std::shared_ptr<View> view;
  std::shared_ptr<Button> button;
  int taps = 0;
  onMain([&] {
    window = Window::make(makeRect(0, 0, 100, 100));
    view = View::make(makeRect(1, 2, 3, 4));
    button = Button::make();
    button->addHandler([&](Control&) { ++taps; }, ControlEventTouchUpInside);
  });
  std::vector<std::string> refused;
  testing::internal::CaptureStderr();
  std::thread other([&] {
    view->setFrame(makeRect(9, 9, 9, 9));
    window->addSubview(view);
    window->makeKeyAndVisible();
    button->sendActionsForControlEvents(ControlEventTouchUpInside);
    EXPECT_FALSE(Application::sharedApplication()->openURL("https://example.invalid/"));
    EXPECT_TRUE(Application::sharedApplication()->windows().empty());
  });
  other.join();
  const std::string log = testing::internal::GetCapturedStderr();
  for (const char* call : {"View setFrame", "View addSubview", "Window makeKeyAndVisible",
                           "Control sendActionsForControlEvents", "Application openURL"}) {
    EXPECT_NE(log.find(std::string("UI call off the main thread refused: ") + call), std::string::npos) << call;
  }
  onMain([&] {
    EXPECT_EQ(view->frame(), makeRect(1, 2, 3, 4));
    EXPECT_EQ(view->superview(), nullptr);
    EXPECT_TRUE(window->isHidden());
    EXPECT_EQ(Application::sharedApplication()->keyWindow(), nullptr);
    EXPECT_EQ(taps, 0);
    EXPECT_TRUE(Application::sharedApplication()->openedURLs().empty());
    window.reset();
    view.reset();
    button.reset();
  });
}

// MARK: long press

TEST_F(Scene, ALongPressFiresTheRecognisersOfItsTouchCountOnce) {
  onMain([] {
    const auto window = Window::make();
    window->makeKeyAndVisible();
    const auto oneTouch = LongPressGestureRecognizer::make();
    const auto twoTouches = LongPressGestureRecognizer::make();
    twoTouches->setNumberOfTouchesRequired(2);
    EXPECT_EQ(twoTouches->minimumPressDuration(), 0.5);
    CountingTarget target("unused:", "showPanel");
    twoTouches->addTarget(target.object, NSSelectorFromString("showPanel"));
    int one = 0;
    std::vector<GestureRecognizerState> states;
    oneTouch->addHandler([&](GestureRecognizer&) { ++one; });
    twoTouches->addHandler([&](GestureRecognizer& r) { states.push_back(r.state()); });
    window->addGestureRecognizer(oneTouch);
    window->addGestureRecognizer(twoTouches);
    EXPECT_EQ(twoTouches->view(), window);

    EXPECT_EQ(window->simulateLongPress(2), 1);
    EXPECT_EQ(target.calls(), 1);
    EXPECT_EQ(one, 0);
    EXPECT_EQ(states, (std::vector<GestureRecognizerState>{GestureRecognizerState::began}));
    EXPECT_EQ(twoTouches->state(), GestureRecognizerState::possible);

    EXPECT_EQ(window->simulateLongPress(1), 1);
    EXPECT_EQ(one, 1);
    EXPECT_EQ(window->simulateLongPress(3), 0);

    // A press over a subview reaches the window's recognisers too; a hidden window none.
    window->addSubview(Button::make(makeRect(0, 0, 100, 100)));
    EXPECT_EQ(window->simulateLongPress(2, Point{50, 50}), 1);
    twoTouches->setEnabled(false);
    EXPECT_EQ(window->simulateLongPress(2), 0);
    twoTouches->setEnabled(true);
    window->setHidden(true);
    EXPECT_EQ(window->simulateLongPress(2), 0);
    EXPECT_EQ(target.calls(), 2);
  });
}

// MARK: table

class Rows : public TableViewDataSource, public TableViewDelegate {
 public:
  int count = 3;
  int made = 0;
  std::vector<int> selected;
  int numberOfRowsInSection(TableView&, int) override { return count; }
  double heightForRowAtIndexPath(TableView&, IndexPath indexPath) override { return 40 + 10 * indexPath.row; }
  std::shared_ptr<TableViewCell> cellForRowAtIndexPath(TableView& table, IndexPath indexPath) override {
    auto cell = table.dequeueReusableCellWithIdentifier("Row", indexPath);
    cell->setTag(indexPath.row);
    return cell;
  }
  void didSelectRowAtIndexPath(TableView&, IndexPath indexPath) override { selected.push_back(indexPath.row); }
};

TEST_F(Scene, ATableBuildsTheRowsThatFitAndReusesThemOnReload) {
  onMain([] {
    const auto rows = std::make_shared<Rows>();
    const auto table = TableView::make(makeRect(0, 0, 300, 100));
    table->setDataSource(rows);
    table->setDelegate(rows);
    EXPECT_EQ(table->dequeueReusableCellWithIdentifier("Row"), nullptr) << "not registered";
    table->registerCellFactory("Row", [&] {
      ++rows->made;
      return TableViewCell::make();
    });
    table->reloadData();
    // Rows of 40, 50 and 60 points: the third starts at 90, inside the 100 points.
    const auto cells = table->visibleCells();
    ASSERT_EQ(cells.size(), 3u);
    EXPECT_EQ(cells[1]->frame(), makeRect(0, 40, 300, 50));
    EXPECT_EQ(cells[1]->superview(), table);
    EXPECT_EQ(cells[1]->contentView()->frame(), makeRect(0, 0, 300, 50));
    EXPECT_EQ(cells[1]->reuseIdentifier(), "Row");
    EXPECT_EQ(table->indexPathForCell(*cells[2]), (IndexPath{0, 2}));
    EXPECT_EQ(cells[2]->tableView(), table);

    rows->count = 10;
    table->reloadData();
    EXPECT_EQ(table->numberOfRowsInSection(0), 10);
    EXPECT_EQ(table->visibleCells().size(), 3u) << "only the rows that fit are built";
    EXPECT_EQ(rows->made, 3) << "the earlier cells are reused";
    EXPECT_EQ(table->subviews().size(), 3u);

    rows->count = 0;
    table->reloadData();
    EXPECT_TRUE(table->visibleCells().empty());
    EXPECT_EQ(table->indexPathForCell(*cells[0]), std::nullopt);

    rows->count = 2;
    table->reloadData();
    const auto window = Window::make();
    window->makeKeyAndVisible();
    window->addSubview(table);
    EXPECT_TRUE(window->simulateTap({10, 60}));
    EXPECT_EQ(rows->selected, (std::vector<int>{1}));
  });
}

// MARK: drawing

struct Ink {
  int inside = 0, outside = 0;
};

// Pixels darker than the white background, inside and outside a rectangle of pixels.
Ink inkAround(const Image& image, const Rect& pixels) {
  Ink ink;
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) {
      const Color c = image.pixelAt(x, y);
      if (c.red > 0.6) continue;
      (pixels.contains({x + 0.5, y + 0.5}) ? ink.inside : ink.outside)++;
    }
  }
  return ink;
}

TEST_F(Scene, ALabelPutsItsInkInsideItsFrameAtTheScreensScale) {
  onMain([] {
    const auto window = Window::make();
    window->setBackgroundColor(Color::whiteColor());
    const auto label = Label::make(makeRect(40, 100, 120, 30));
    label->setText("Tallowmere");
    window->addSubview(label);
    window->makeKeyAndVisible();
    const Screen& screen = *Screen::mainScreen();
    Canvas canvas(screen.bounds().size, screen.scale());
    window->drawViewHierarchyInRect(canvas, window->frame());
    const Image& image = canvas.image();
    ASSERT_EQ(image.width, 750);
    ASSERT_EQ(image.height, 1334);
    const Ink ink = inkAround(image, makeRect(80, 200, 240, 60));
    EXPECT_GT(ink.inside, 50);
    EXPECT_EQ(ink.outside, 0);
  });
}

TEST_F(Scene, BackgroundsSubviewsClippingAndHiddenViewsDrawAsTheyShould) {
  onMain([] {
    const auto window = Window::make(makeRect(0, 0, 100, 100));
    const auto box = View::make(makeRect(10, 10, 40, 40));
    box->setBackgroundColor(Color::redColor());
    const auto child = View::make(makeRect(30, 30, 40, 40));  // half outside the box
    child->setBackgroundColor(Color::blueColor());
    const auto hidden = View::make(makeRect(85, 85, 10, 10));
    hidden->setBackgroundColor(Color::greenColor());
    hidden->setHidden(true);
    const auto clear = View::make(makeRect(60, 10, 20, 20));
    clear->setBackgroundColor(Color::greenColor());
    clear->setAlpha(0);
    box->addSubview(child);
    window->addSubview(box);
    window->addSubview(hidden);
    window->addSubview(clear);
    window->makeKeyAndVisible();
    auto draw = [&] {
      Canvas canvas({100, 100}, 2);
      window->drawViewHierarchyInRect(canvas, window->frame());
      return canvas.takeImage();
    };
    Image image = draw();
    EXPECT_EQ(image.pixelAt(30, 30), Color::redColor());
    EXPECT_EQ(image.pixelAt(90, 90), Color::blueColor()) << "the child, inside the box";
    EXPECT_EQ(image.pixelAt(130, 130), Color::blueColor()) << "the child, outside the box";
    EXPECT_EQ(image.pixelAt(180, 180).alpha, 0) << "hidden views draw nothing";
    EXPECT_EQ(image.pixelAt(140, 40).alpha, 0) << "views at alpha 0 draw nothing";
    box->setClipsToBounds(true);
    image = draw();
    EXPECT_EQ(image.pixelAt(90, 90), Color::blueColor());
    EXPECT_EQ(image.pixelAt(130, 130).alpha, 0) << "clipped to the box";
    window->setHidden(true);
    EXPECT_EQ(draw().pixelAt(30, 30).alpha, 0) << "a hidden window";
  });
}

}  // namespace
}  // namespace platform::uitest
