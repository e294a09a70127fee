// The device service: the screenshot of every window, the info rows of this machine and app,
// and the remote tap on the control under a point.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "inspectors/QILDeviceActionService.h"
#include "inspectors/SceneFixture.h"
#include "platform/foundation/Locale.h"
#include "platform/foundation/TimeZone.h"
#include "platform/ui/AlertController.h"
#include "platform/ui/Button.h"
#include "platform/ui/Canvas.h"
#include "platform/ui/Label.h"

namespace insptest {
namespace {

using platform::Color;
using platform::makeRect;
using Service = QILDeviceActionService;

// Sets (or unsets) an environment variable for one scope and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    value ? setenv(name, value->c_str(), 1) : unsetenv(name);
  }
  ~ScopedEnv() { old_ ? setenv(name_, old_->c_str(), 1) : unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

bool near(Color a, Color b) {
  const auto close = [](double x, double y) { return x - y < 0.02 && y - x < 0.02; };
  return close(a.red, b.red) && close(a.green, b.green) && close(a.blue, b.blue) && close(a.alpha, b.alpha);
}

std::string text(const Color& c) {
  return std::to_string(c.red) + "," + std::to_string(c.green) + "," + std::to_string(c.blue) + "," +
         std::to_string(c.alpha);
}

class DeviceServiceTest : public SceneTest {
 protected:
  // A visible window with that frame, level and background.
  std::shared_ptr<platform::Window> window(platform::Rect frame, platform::WindowLevel level, Color color,
                                           bool key = false, bool hidden = false) {
    std::shared_ptr<platform::Window> made;
    onMain([&] {
      made = platform::Window::make(frame);
      made->setWindowLevel(level);
      made->setBackgroundColor(color);
      if (key) made->makeKeyWindow();
      made->setHidden(hidden);
      windows.push_back(made);
    });
    return made;
  }

  std::optional<platform::Image> screenshot(std::string* orientation = nullptr) {
    const Answer answer = call<Service>("screenshort");
    EXPECT_TRUE(answer.body["orientation"].is_string()) << answer.body.dump();
    if (orientation) *orientation = answer.body.value("orientation", "");
    if (!answer.payload) return std::nullopt;
    return platform::decodePng(*answer.payload);
  }
};

// MARK: screenshot

TEST_F(DeviceServiceTest, ScreenshotIsThePixelSizeOfTheScreenWithTheOrientation) {
  window(makeRect(0, 0, 375, 667), platform::WindowLevelNormal, Color::redColor(), true);
  platform::Device::currentDevice()->setOrientation(platform::DeviceOrientation::landscapeLeft);
  std::string orientation;
  const auto image = screenshot(&orientation);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width, 750);
  EXPECT_EQ(image->height, 1334);
  EXPECT_EQ(orientation, "3");
  EXPECT_TRUE(near(image->pixelAt(749, 1333), Color::redColor())) << text(image->pixelAt(749, 1333));

  platform::Screen::mainScreen()->setSize({320, 480});
  platform::Screen::mainScreen()->setScale(3);
  const auto larger = screenshot();
  ASSERT_TRUE(larger);
  EXPECT_EQ(larger->width, 960);
  EXPECT_EQ(larger->height, 1440);
}

TEST_F(DeviceServiceTest, WindowsAreDrawnByLevelThenOrderAndHiddenOnesNot) {
  // Made visible first, yet above the app: the alert level wins over the order.
  window(makeRect(100, 200, 100, 100), platform::WindowLevelAlert, Color::greenColor());
  window(makeRect(0, 0, 375, 667), platform::WindowLevelNormal, Color::redColor(), true);
  // Later at the app's level: in front of it, behind the alert.
  window(makeRect(0, 500, 375, 167), platform::WindowLevelNormal, Color::blueColor());
  // Hidden: not on screen.
  window(makeRect(0, 0, 375, 667), platform::WindowLevelStatusBar, Color::whiteColor(), false, true);

  const auto image = screenshot();
  ASSERT_TRUE(image);
  const struct {
    double x, y;  // points
    Color expected;
  } probes[] = {
      {150, 250, Color::greenColor()}, {20, 20, Color::redColor()}, {20, 600, Color::blueColor()},
      {199, 299, Color::greenColor()}, {201, 301, Color::redColor()},
  };
  for (const auto& probe : probes) {
    const Color pixel = image->pixelAt(static_cast<int>(probe.x * 2), static_cast<int>(probe.y * 2));
    EXPECT_TRUE(near(pixel, probe.expected)) << probe.x << "," << probe.y << ": " << text(pixel);
  }
}

TEST_F(DeviceServiceTest, AnAlertShowsAboveTheApp) {
  auto root = std::shared_ptr<platform::ViewController>();
  onMain([&] {
    root = platform::ViewController::make();
    root->view()->setBackgroundColor(Color::redColor());
  });
  showRoot(root);
  const auto before = screenshot();
  bool presented = false;
  onMain([&] {
    auto alert = platform::AlertController::make("Heads up", "Something happened");
    alert->addAction(platform::AlertAction::make("OK", platform::AlertActionStyle::defaultStyle));
    presented = root->presentViewController(alert, false);
  });
  ASSERT_TRUE(presented);
  const auto after = screenshot();
  ASSERT_TRUE(before && after);
  // Beside the card the app shows through the alert's dimming: still red, but darker; the card
  // in the middle is light.
  const Color corner = after->pixelAt(20, 20);
  EXPECT_TRUE(near(before->pixelAt(20, 20), Color::redColor()));
  EXPECT_GT(corner.red, 0.2) << text(corner);
  EXPECT_LT(corner.red, 0.9) << text(corner);
  EXPECT_LT(corner.green, 0.1) << text(corner);
  const Color middle = after->pixelAt(375, 667);
  EXPECT_GT(middle.green, 0.5) << text(middle);
}

// MARK: info

TEST_F(DeviceServiceTest, InfoHasEveryRowInOrderWithThisMachinesFacts) {
  setInfo("<key>CFBundleIdentifier</key><string>dev.tallowmere.device</string>"
          "<key>CFBundleDisplayName</key><string>Device Demo</string>"
          "<key>CFBundleShortVersionString</key><string>2.5</string><key>CFBundleVersion</key><string>77</string>");
  ScopedEnv locale("LC_ALL", "fr_CA.UTF-8");
  ScopedEnv tz("TZ", "EST5");
  const Answer answer = call<Service>("info");
  ASSERT_TRUE(answer.body["list"].is_array()) << answer.body.dump();
  const QILJson& list = answer.body["list"];

  const std::vector<std::string> names = {
      "Device Name", "Device Model", "System Name", "System Version", "Orientation", "Resolution",
      "Size (in points)", "Scale", "Process Name", "Process ID", "Processor Count", "Active Processor Count",
      "Physical Memory", "App Name", "App Bundle Identifier", "App Version", "App Build", "Locale Identifier",
      "Locale Language Code", "Locale Country Code", "Local Timezone", "Default Timezone", "Current Calendar",
      "Autoupdating Current Calendar"};
  ASSERT_EQ(list.size(), names.size());
  std::map<std::string, std::string> values;
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(list[i]["name"], names[i]);
    ASSERT_TRUE(list[i]["value"].is_string()) << list[i].dump();
    EXPECT_EQ(list[i].contains("tip"), i >= 20) << names[i];
    values[names[i]] = list[i]["value"];
  }
  EXPECT_EQ(list[20]["tip"], "The localTimeZone always reflects the current system time zone");
  EXPECT_EQ(list[21]["tip"], "The defaultTimeZone is used by the app for date and time operations");
  EXPECT_EQ(list[22]["tip"], "System Calendar");
  EXPECT_EQ(list[23]["tip"],
            "Settings you get from this calendar do change as the user\xE2\x80\x99s settings change (contrast with "
            "currentCalendar).");

  char host[256] = {};
  gethostname(host, sizeof host - 1);
  EXPECT_EQ(values["Device Name"], host);
  EXPECT_EQ(values["System Name"], "Linux");
  EXPECT_EQ(values["Orientation"], "Portrait, home button on the bottom");
  EXPECT_EQ(values["Resolution"], "750 x 1334");
  EXPECT_EQ(values["Size (in points)"], "375 x 667");
  EXPECT_EQ(values["Scale"], "2.0");
  EXPECT_EQ(values["Process Name"], program_invocation_short_name);
  EXPECT_EQ(values["Process ID"], std::to_string(getpid()));
  EXPECT_EQ(values["Processor Count"], std::to_string(sysconf(_SC_NPROCESSORS_CONF)));
  const long active = std::stol(values["Active Processor Count"]);
  EXPECT_GE(active, 1);
  EXPECT_LE(active, sysconf(_SC_NPROCESSORS_CONF));
  EXPECT_EQ(values["Physical Memory"],
            Service::readblePhysicalMemory(static_cast<std::uint64_t>(sysconf(_SC_PHYS_PAGES)) *
                                           static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE))));
  EXPECT_EQ(values["App Name"], "Device Demo");
  EXPECT_EQ(values["App Bundle Identifier"], "dev.tallowmere.device");
  EXPECT_EQ(values["App Version"], "2.5");
  EXPECT_EQ(values["App Build"], "77");
  EXPECT_EQ(values["Locale Identifier"], "fr_CA");
  EXPECT_EQ(values["Locale Language Code"], "fr");
  EXPECT_EQ(values["Locale Country Code"], "CA");
  EXPECT_EQ(values["Local Timezone"], "EST5 EST -18000");
  EXPECT_EQ(values["Default Timezone"], "EST5 EST -18000");
  EXPECT_EQ(values["Current Calendar"], "gregorian");
  EXPECT_EQ(values["Autoupdating Current Calendar"], "gregorian");
}

TEST_F(DeviceServiceTest, InfoWithoutADisplayNameHasAnEmptyAppName) {
  setInfo("<key>CFBundleName</key><string>Plain</string>");
  const Answer answer = call<Service>("info");
  ASSERT_EQ(answer.body["list"].size(), 24u);
  EXPECT_EQ(answer.body["list"][13]["value"], "");
  EXPECT_EQ(answer.body["list"][14]["value"], "");
}

TEST(DeviceReadableTextTest, PhysicalMemory) {
  constexpr std::uint64_t MiB = 1ull << 20;
  const struct {
    std::uint64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0 MB"},
      {512 * MiB, "512 MB"},
      {1023 * MiB, "1023 MB"},
      {1024 * MiB - 1, "1023 MB"},
      {1024 * MiB, "1.0 GB"},
      {1536 * MiB, "1.5 GB"},
      {3 * 1024 * MiB + 12345, "3.0 GB"},
      // Past what 32 bits of mebibytes hold: the most they hold, not a wrapped small number.
      {1ull << 62, "2097152.0 GB"},
  };
  for (const auto& c : cases) EXPECT_EQ(Service::readblePhysicalMemory(c.bytes), c.text) << c.bytes;
}

TEST(DeviceReadableTextTest, Orientation) {
  const char* texts[] = {"Unknown",
                         "Portrait, home button on the bottom",
                         "PortraitUpsideDown, home button on the top",
                         "LandscapeLeft, home button on the right",
                         "LandscapeRight, home button on the left",
                         "FaceUp, Device oriented flat, face up",
                         "FaceDown, Device oriented flat, face down",
                         "Unknown"};
  for (int i = 0; i <= 7; ++i) EXPECT_EQ(Service::readbleOrientation(i), texts[i]) << i;
  EXPECT_EQ(Service::readbleOrientation(-1), "Unknown");
}

TEST(DeviceReadableTextTest, TimeZoneAndCalendar) {
  EXPECT_EQ(Service::readbleTimeZone(platform::TimeZone::timeZoneForSecondsFromGMT(-3600)), "GMT-0100 GMT-1 -3600");
  EXPECT_EQ(Service::readbleTimeZone(platform::TimeZone::timeZoneForSecondsFromGMT(0)), "GMT GMT 0");
  EXPECT_EQ(Service::readbleCalendar(platform::Calendar::currentCalendar()), "gregorian");
}

// MARK: touch

class TouchTest : public DeviceServiceTest {
 protected:
  void SetUp() override {
    DeviceServiceTest::SetUp();
    key = window(makeRect(0, 0, 375, 667), platform::WindowLevelNormal, Color::whiteColor(), true);
    onMain([this] {
      label = platform::Label::make(makeRect(20, 100, 200, 40));
      label->setText("Taps: 0");
      label->setUserInteractionEnabled(true);  // takes touches, yet is no control
      button = platform::Button::make(makeRect(20, 200, 200, 44));
      button->setTitle("Tap me", platform::ControlStateNormal);
      corner = platform::Button::make(makeRect(0, 0, 40, 40));
      for (auto& [control, count] : {std::pair{button, &buttonTaps}, std::pair{corner, &cornerTaps}}) {
        control->addHandler([count = count](platform::Control&) { ++*count; }, platform::ControlEventTouchUpInside);
        control->addHandler([this](platform::Control&) { ++otherEvents; }, platform::ControlEventTouchDown);
        key->addSubview(control);
      }
      key->addSubview(label);
    });
  }

  void touch(const QILJson& userinfo) {
    const Answer answer = call<Service>("onTouchEvent", userinfo);
    EXPECT_TRUE(answer.body.is_null() || answer.body.empty()) << answer.body.dump();
    EXPECT_FALSE(answer.payload);
  }
  // The counts, read on the main queue.
  std::vector<int> counts() {
    std::vector<int> out;
    onMain([&] { out = {buttonTaps, cornerTaps, otherEvents}; });
    return out;
  }

  std::shared_ptr<platform::Window> key;
  std::shared_ptr<platform::Label> label;
  std::shared_ptr<platform::Button> button, corner;
  int buttonTaps = 0, cornerTaps = 0, otherEvents = 0;
};

std::string fractionOf(double x, double y) { return platform::stringFromPoint({x / 375, y / 667}); }

TEST_F(TouchTest, AButtonsCentreFiresItsTouchUpInsideOnce) {
  touch({{"point", fractionOf(120, 222)}});
  EXPECT_EQ(counts(), (std::vector<int>{1, 0, 0}));
  touch({{"point", fractionOf(20, 20)}});
  EXPECT_EQ(counts(), (std::vector<int>{1, 1, 0}));
}

TEST_F(TouchTest, NothingFiresOverALabelOrForAPointThatIsNone) {
  const QILJson bodies[] = {
      {{"point", fractionOf(120, 120)}},  // the label
      {{"point", fractionOf(300, 400)}},  // the window itself
      // Not points: the lenient reading would make them 0, 0, where the corner button is.
      {{"point", "abc"}},
      {{"point", "{nan, 1}"}},
      {{"point", "{inf, 0}"}},
      {{"point", ""}},
      {{"point", 5}},
      {{"other", "{0.5, 0.5}"}},
      QILJson(),
      QILJson::array({1, 2}),
      // Outside the window.
      {{"point", "{2, 2}"}},
      {{"point", "{-0.01, 0.5}"}},
      {{"point", "{1, 1}"}},
      {{"point", "{1e308, 1e308}"}},
  };
  for (const auto& body : bodies) {
    touch(body);
    EXPECT_EQ(counts(), (std::vector<int>{0, 0, 0})) << body.dump();
  }
}

TEST_F(TouchTest, NoKeyWindowStillAnswers) {
  onMain([this] {
    key->setHidden(true);
    platform::Application::sharedApplication()->reset();
  });
  touch({{"point", fractionOf(120, 222)}});
  EXPECT_EQ(counts(), (std::vector<int>{0, 0, 0}));
}

}  // namespace
}  // namespace insptest
