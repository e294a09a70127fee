// The screen verbs against the real demo app: tallow-host serve and tallow-demo as processes,
// the command line run against them. The demo's screen (examples/demo/DemoScene.h) is 375 x 667
// points at scale 2; its "Water" button counts up the label "Taps: N" above it.
#include <gtest/gtest.h>

#include <algorithm>

#include "host/support/HostProcessFixture.h"
#include "platform/ui/Canvas.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ProcessResult;
using testsupport::readFile;

// The label "Taps: N" in the window, in pixels: {20, 144, 335, 40} points at scale 2.
constexpr int kLabelLeft = 40, kLabelTop = 288, kLabelRight = 710, kLabelBottom = 368;

struct Box {
  int left = 0, top = 0, right = 0, bottom = 0;  // right and bottom past the last pixel
  bool empty() const { return right <= left || bottom <= top; }
};

// Where two pictures of one size differ.
Box difference(const platform::Image& a, const platform::Image& b) {
  Box box{a.width, a.height, 0, 0};
  for (int y = 0; y < a.height; ++y) {
    for (int x = 0; x < a.width; ++x) {
      const std::size_t at = (static_cast<std::size_t>(y) * static_cast<std::size_t>(a.width) + static_cast<std::size_t>(x)) * 4;
      if (std::equal(a.rgba.begin() + static_cast<std::ptrdiff_t>(at), a.rgba.begin() + static_cast<std::ptrdiff_t>(at + 4),
                     b.rgba.begin() + static_cast<std::ptrdiff_t>(at))) {
        continue;
      }
      box = {std::min(box.left, x), std::min(box.top, y), std::max(box.right, x + 1), std::max(box.bottom, y + 1)};
    }
  }
  return box;
}

class HostScreenDemoTest : public hosttest::HostProcessFixture {
 protected:
  void SetUp() override {
    startHost();
    // No alert over the app while the pictures are compared.
    demo = startApp("tallow-demo", {{"TALLOW_HOME", tmp.path() + "/demo"}, {"TALLOW_DEMO_ALERT_SECONDS", "0"}});
    ASSERT_TRUE(waitForConnectedApps(1)) << demo->errors();
  }

  // A screenshot through the command line, decoded.
  platform::Image screenshot(const std::string& name) {
    const std::string file = tmp.path() + "/" + name;
    const ProcessResult shot = cli({"screenshot", "1", "--out", file});
    EXPECT_EQ(shot.exitCode, 0) << shot.err;
    EXPECT_EQ(shot.out, file + ": 750 x 1334 pixels, " + std::to_string(readFile(file).size()) +
                            " bytes, orientation Portrait (1)\n");
    const std::string bytes = readFile(file);
    auto image = platform::decodePng(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    EXPECT_TRUE(image) << name << " is no PNG";
    return image ? *image : platform::Image{};
  }

  std::unique_ptr<testsupport::BackgroundProcess> demo;
};

TEST_F(HostScreenDemoTest, ATapOnTheButtonCountsUpTheLabelInTheNextScreenshot) {
  const platform::Image first = screenshot("first.png");
  ASSERT_EQ(first.width, 750);
  ASSERT_EQ(first.height, 1334);
  // Nothing moves on its own: a second picture is the same.
  const platform::Image still = screenshot("still.png");
  ASSERT_EQ(still.rgba.size(), first.rgba.size());
  EXPECT_TRUE(difference(first, still).empty());

  // The facts give the size that points are turned into fractions of.
  const ProcessResult facts = cli({"device", "1", "--json"});
  ASSERT_EQ(facts.exitCode, 0) << facts.err;
  const QILJson list = QILJson::parse(facts.out);
  const auto size = std::find_if(list.begin(), list.end(), [](const QILJson& row) { return row["name"] == "Size (in points)"; });
  ASSERT_NE(size, list.end()) << facts.out;
  EXPECT_EQ((*size)["value"], "375 x 667");

  // "Water" at its centre, in points.
  const ProcessResult tap = cli({"tap", "1", "187.5", "266.8"});
  ASSERT_EQ(tap.exitCode, 0) << tap.err;
  EXPECT_EQ(tap.out.rfind("tapped {0.5, 0.4", 0), 0u) << tap.out;
  EXPECT_TRUE(demo->waitForOutput("button tapped", 10s)) << demo->output();

  // The next picture differs from the one before in the label alone.
  const platform::Image after = screenshot("after.png");
  ASSERT_EQ(after.rgba.size(), first.rgba.size());
  const Box changed = difference(first, after);
  ASSERT_FALSE(changed.empty());
  EXPECT_GE(changed.left, kLabelLeft);
  EXPECT_GE(changed.top, kLabelTop);
  EXPECT_LE(changed.right, kLabelRight);
  EXPECT_LE(changed.bottom, kLabelBottom);

  // A tap on the label is no tap on a control: the picture stays.
  ASSERT_EQ(cli({"tap", "1", "0.5", "0.245", "--fraction"}).exitCode, 0);
  EXPECT_TRUE(difference(after, screenshot("label.png")).empty());

  // The controller on screen is the top of the selected tab's stack.
  const ProcessResult tree = cli({"ui", "1"});
  ASSERT_EQ(tree.exitCode, 0) << tree.err;
  std::size_t marked = 0;
  for (std::size_t at = tree.out.find("\n* "); at != std::string::npos; at = tree.out.find("\n* ", at + 1)) ++marked;
  EXPECT_EQ(marked, 1u) << tree.out;
  EXPECT_NE(tree.out.find("\"Watering\""), std::string::npos) << tree.out;
  EXPECT_NE(tree.out.find("[TabBar]"), std::string::npos) << tree.out;
}

}  // namespace
