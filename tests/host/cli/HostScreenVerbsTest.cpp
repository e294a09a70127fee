// The screen verbs of tallow-host (screenshot, tap, ui, device) as processes against a real
// serve process and a test agent that answers the device and controller-hierarchy services
// with canned bodies and images, over loopback.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <mutex>

#include "host/support/HostProcessFixture.h"
#include "host/support/TestAgent.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using hosttest::AgentCall;
using hosttest::TestAgent;
using testsupport::ProcessOptions;
using testsupport::ProcessResult;
using testsupport::readFile;
using testsupport::writeFile;

// The first bytes of a PNG of the given size: the signature and the header chunk (enough for
// the host, which reads only the size).
std::string pngHead(std::uint32_t width, std::uint32_t height) {
  std::string bytes("\x89PNG\r\n\x1a\n", 8);
  const auto be32 = [&](std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) bytes += static_cast<char>((v >> shift) & 0xff);
  };
  be32(13);
  bytes += "IHDR";
  be32(width);
  be32(height);
  bytes += std::string("\x08\x06\x00\x00\x00", 5);
  be32(0);  // the chunk's CRC, which the host does not check
  bytes += std::string(64, '\x7f');
  return bytes;
}

QILJson infoRow(const std::string& name, const std::string& value, const std::string& tip = "") {
  QILJson row = {{"name", name}, {"value", value}};
  if (!tip.empty()) row["tip"] = tip;
  return row;
}

QILJson phoneFacts() {
  return QILJson::array({infoRow("Device Name", "Tallow Phone"), infoRow("Orientation", "Portrait, home button on the bottom"),
                         infoRow("Resolution", "750 x 1334"), infoRow("Size (in points)", "375 x 667"),
                         infoRow("Scale", "2.0"),
                         infoRow("Local Timezone", "Europe/Paris CET 3600",
                                 "The localTimeZone always reflects the current system time zone")});
}

// A node of the controller tree as the app sends it.
QILJson node(const std::string& className, int index, const std::string& address, int type = 0, bool visible = false,
             const std::string& title = "") {
  return {{"className", className}, {"address", address}, {"title", title}, {"type", type},
          {"visible", visible ? "1" : "0"}, {"index", index}};
}

class HostScreenVerbsTest : public hosttest::HostProcessFixture {
 protected:
  struct Canned {
    QILJson screenBody = {{"orientation", "1"}};
    std::string screen = pngHead(750, 1334);
    QILJson info = {{"list", phoneFacts()}};
    QILJson hierarchy = QILJson::object();
    bool echoTaps = false;  // as an app without the device service answers
  };

  // What the agent answers, set by the test while the agent's queue reads it; shared with the
  // handlers, which may outlive the test's members.
  struct Answers {
    std::mutex mutex;
    Canned canned;
    Canned now() {
      std::lock_guard lock(mutex);
      return canned;
    }
  };

  void SetUp() override {
    startHost();
    agent = TestAgent::make();
    auto shared = answers;
    agent->handle("qil.device", "screenshort", [shared](const AgentCall&, TestAgent::Finish finish) {
      const Canned now = shared->now();
      finish(now.screenBody, now.screen.empty() ? nullptr : qilMakePayload(now.screen));
    });
    agent->handle("qil.device", "info",
                  [shared](const AgentCall&, TestAgent::Finish finish) { finish(shared->now().info, nullptr); });
    agent->handle("qil.device", "onTouchEvent", [shared](const AgentCall& call, TestAgent::Finish finish) {
      finish(shared->now().echoTaps ? call.userinfo : QILJson::object(), nullptr);
    });
    agent->handle("qil.controller-hierarchy", "hierarchy", [shared](const AgentCall&, TestAgent::Finish finish) {
      finish(shared->now().hierarchy, nullptr);
    });
    ASSERT_TRUE(agent->connect(agentPort));
    ASSERT_TRUE(waitForConnectedApps(1));
  }

  void answer(const std::function<void(Canned&)>& change) {
    std::lock_guard lock(answers->mutex);
    change(answers->canned);
  }

  // The points of the taps the app was sent.
  std::vector<std::string> taps() {
    std::vector<std::string> points;
    for (const AgentCall& call : agent->calls()) {
      if (call.action == "onTouchEvent") points.push_back(call.userinfo.value("point", "?"));
    }
    return points;
  }

  // The command line run in `dir`.
  ProcessResult cliIn(const std::string& dir, std::vector<std::string> args) {
    std::string line = "cd '" + dir + "' && exec '" + hosttest::hostBinary() + "'";
    for (const auto& arg : withApi(std::move(args))) line += " '" + arg + "'";
    return testsupport::runProcess("/bin/sh", ProcessOptions{{"-c", line}, {}, 30s});
  }

  std::shared_ptr<TestAgent> agent;
  std::shared_ptr<Answers> answers = std::make_shared<Answers>();
};

TEST_F(HostScreenVerbsTest, ScreenshotSavesThePngUnderAFreshNameAndSaysItsSizeAndOrientation) {
  const std::string dir = tmp.path() + "/shots";
  fs::create_directories(dir);
  const ProcessResult first = cliIn(dir, {"screenshot", "1"});
  ASSERT_EQ(first.exitCode, 0) << first.err;
  const ProcessResult second = cliIn(dir, {"screenshot", "1"});
  ASSERT_EQ(second.exitCode, 0) << second.err;
  // Two files, neither overwriting the other, each named in what was printed.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  ASSERT_EQ(names.size(), 2u);
  for (const auto& name : names) {
    EXPECT_EQ(name.rfind("screenshot-1-", 0), 0u) << name;
    EXPECT_EQ(readFile(dir + "/" + name), pngHead(750, 1334));
    const bool printed = first.out.find(name) == 0 || second.out.find(name) == 0;
    EXPECT_TRUE(printed) << name << "\n" << first.out << second.out;
  }
  const std::size_t colon = first.out.find(": ");
  ASSERT_NE(colon, std::string::npos);
  EXPECT_EQ(first.out.substr(colon), ": 750 x 1334 pixels, " + std::to_string(pngHead(750, 1334).size()) +
                                         " bytes, orientation Portrait (1)\n");

  // A folder as --out takes the chosen name; a landscape device says so.
  answer([](Canned& c) {
    c.screenBody = {{"orientation", "4"}};
    c.screen = pngHead(1334, 750);
  });
  const std::string folder = tmp.path() + "/folder";
  fs::create_directories(folder);
  const ProcessResult inFolder = cli({"screenshot", "1", "--out", folder, "--json"});
  ASSERT_EQ(inFolder.exitCode, 0) << inFolder.err;
  const QILJson summary = QILJson::parse(inFolder.out);
  EXPECT_EQ(summary["width"], 1334);
  EXPECT_EQ(summary["height"], 750);
  EXPECT_EQ(summary["orientation"], "4");
  EXPECT_EQ(summary["orientationName"], "LandscapeRight");
  EXPECT_EQ(fs::path(summary["file"].get<std::string>()).parent_path(), fs::path(folder));
  EXPECT_EQ(readFile(summary["file"].get<std::string>()), pngHead(1334, 750));
}

TEST_F(HostScreenVerbsTest, ScreenshotReplacesAGivenFileOnlyWithForceAndWritesToAPipe) {
  const std::string file = tmp.path() + "/screen.png";
  writeFile(file, "mine");
  const ProcessResult kept = cli({"screenshot", "1", "--out", file});
  EXPECT_EQ(kept.exitCode, 1);
  EXPECT_NE(kept.err.find(file + " exists; use --force"), std::string::npos) << kept.err;
  EXPECT_EQ(readFile(file), "mine");
  EXPECT_TRUE(taps().empty());

  const ProcessResult replaced = cli({"screenshot", "1", "--out", file, "--force"});
  ASSERT_EQ(replaced.exitCode, 0) << replaced.err;
  EXPECT_EQ(readFile(file), pngHead(750, 1334));
  EXPECT_EQ(replaced.out.rfind(file + ": 750 x 1334 pixels", 0), 0u) << replaced.out;
  EXPECT_FALSE(fs::exists(file + ".tallow-part-" + std::to_string(getpid())));

  // Standard output (a pipe here) takes the bytes alone; what was saved is said on standard error.
  const ProcessResult piped = cli({"screenshot", "1", "--out", "-"});
  ASSERT_EQ(piped.exitCode, 0) << piped.err;
  EXPECT_EQ(piped.out, pngHead(750, 1334));
  EXPECT_EQ(piped.err.rfind("standard output: 750 x 1334 pixels", 0), 0u) << piped.err;
}

TEST_F(HostScreenVerbsTest, ScreenshotRefusesWhatIsNoPngAndWritesNothing) {
  struct Case {
    const char* name;
    std::string screen;
    QILJson body;
    int exitCode;
    std::string message;
  } cases[] = {
      {"no payload", "", {{"orientation", "1"}}, 1, "the app sent no screenshot"},
      {"text", "not an image at all, but long enough to hold a header", {{"orientation", "1"}}, 1, "is no PNG image"},
      {"zero width", pngHead(0, 10), {{"orientation", "1"}}, 1, "is no PNG image"},
      {"cut short", pngHead(750, 1334).substr(0, 20), {{"orientation", "1"}}, 1, "is no PNG image"},
      {"error answer", pngHead(750, 1334), {{"errorCode", 500}, {"reason", "no screen"}}, 3, "500"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer([&](Canned& canned) {
      canned.screen = c.screen;
      canned.screenBody = c.body;
    });
    const std::string file = tmp.path() + "/bad.png";
    const ProcessResult result = cli({"screenshot", "1", "--out", file});
    EXPECT_EQ(result.exitCode, c.exitCode) << result.err;
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    EXPECT_FALSE(fs::exists(file));
  }
}

TEST_F(HostScreenVerbsTest, TapSendsFractionsOfTheScreenAndRefusesBadPointsBeforeSendingAnything) {
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    std::string said;   // in the output, or in the error
    std::string point;  // the point sent, "" when none may be
  } cases[] = {
      {{"187.5", "333.5"}, 0, "tapped {0.5, 0.5} (187.5, 333.5 of 375 x 667 points)", "{0.5, 0.5}"},
      {{"0", "0"}, 0, "tapped {0, 0}", "{0, 0}"},
      {{"375", "667"}, 0, "tapped {1, 1}", "{1, 1}"},
      {{"93.75", "1e2"}, 0, "tapped {0.25, 0.14992503748125938}", "{0.25, 0.14992503748125938}"},
      {{"0.25", "0.75", "--fraction"}, 0, "tapped {0.25, 0.75}\n", "{0.25, 0.75}"},
      {{"1", "0", "--fraction"}, 0, "tapped {1, 0}\n", "{1, 0}"},
      {{"abc", "1"}, 2, "X must be a number of points, not \"abc\"", ""},
      {{"1", "nan"}, 2, "Y must be a number of points, not \"nan\"", ""},
      {{"inf", "1"}, 2, "X must be", ""},
      {{"1e400", "1"}, 2, "X must be", ""},
      {{"0x10", "1"}, 2, "X must be", ""},
      {{"1,5", "1"}, 2, "X must be", ""},
      {{"", "1"}, 2, "X must be", ""},
      {{"-1", "5"}, 2, "X and Y must not be negative", ""},
      {{"5", "-0.5"}, 2, "X and Y must not be negative", ""},
      {{"376", "10"}, 1, "the point (376, 10) is outside the screen of 375 x 667 points", ""},
      {{"10", "667.5"}, 1, "outside the screen", ""},
      {{"1.5", "0", "--fraction"}, 2, "with --fraction, X and Y go from 0 to 1", ""},
      {{"0", "-0.1", "--fraction"}, 2, "with --fraction, X and Y go from 0 to 1", ""},
      {{"0.5", "zero", "--fraction"}, 2, "Y must be a fraction from 0 to 1, not \"zero\"", ""},
      {{"10"}, 2, "tap needs APP X Y", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const std::size_t before = taps().size();
    std::vector<std::string> args = {"tap", "1"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ProcessResult result = cli(args);
    EXPECT_EQ(result.exitCode, c.exitCode) << result.err;
    EXPECT_NE((c.exitCode == 0 ? result.out : result.err).find(c.said), std::string::npos) << result.out << result.err;
    const auto sent = taps();
    if (c.point.empty()) {
      EXPECT_EQ(sent.size(), before);
    } else {
      ASSERT_EQ(sent.size(), before + 1);
      EXPECT_EQ(sent.back(), c.point);
    }
  }

  // Without the screen's size in points only fractions can be sent.
  answer([](Canned& c) { c.info = {{"list", QILJson::array({infoRow("Size (in points)", "")})}}; });
  const ProcessResult unsized = cli({"tap", "1", "10", "10"});
  EXPECT_EQ(unsized.exitCode, 1);
  EXPECT_NE(unsized.err.find("did not tell the size of its screen in points"), std::string::npos) << unsized.err;
  EXPECT_NE(unsized.err.find("--fraction"), std::string::npos) << unsized.err;
  EXPECT_EQ(cli({"tap", "1", "0.1", "0.1", "--fraction"}).exitCode, 0);
  EXPECT_EQ(taps().back(), "{0.1, 0.1}");

  // An app without the device service echoes the call: no tap happened.
  answer([](Canned& c) { c.echoTaps = true; });
  const ProcessResult echoed = cli({"tap", "1", "0.1", "0.1", "--fraction"});
  EXPECT_EQ(echoed.exitCode, 1);
  EXPECT_NE(echoed.err.find("the app did not take the tap"), std::string::npos) << echoed.err;
}

TEST_F(HostScreenVerbsTest, UiPrintsTheControllerTreeIndentedWithTheVisibleOnesMarked) {
  // A tab-bar root with three tabs, the second a navigation stack of two, a sheet presented
  // over the root.
  QILJson navigation = node("UINavigationController", 1, "0x3", 1);
  navigation["children"] = QILJson::array(
      {node("ListViewController", 2, "0x4", 0, false, "List"), node("DetailViewController", 2, "0x5", 0, true, "Detail")});
  QILJson root = node("UITabBarController", 0, "0x1", 2);
  root["children"] = QILJson::array({node("HomeViewController", 1, "0x2", 0, false, "Home"), navigation,
                                     node("UIPageViewController", 1, "0x6", 3, false, "Pages \x1b[31m")});
  root["presentedChild"] = node("SheetViewController", 1, "0x7", 0, true, "");
  answer([&](Canned& c) { c.hierarchy = {{"content", root.dump()}}; });

  const ProcessResult tree = cli({"ui", "1"});
  ASSERT_EQ(tree.exitCode, 0) << tree.err;
  EXPECT_EQ(tree.out,
            "  UITabBarController [TabBar] 0x1\n"
            "    HomeViewController \"Home\" 0x2\n"
            "    UINavigationController [Navigation] 0x3\n"
            "      ListViewController \"List\" 0x4\n"
            "*     DetailViewController \"Detail\" 0x5\n"
            "    UIPageViewController \"Pages \\x1b[31m\" [PageView] 0x6\n"
            "*   presented SheetViewController 0x7\n"
            "(* on screen)\n");
  const ProcessResult json = cli({"ui", "1", "--json"});
  ASSERT_EQ(json.exitCode, 0) << json.err;
  EXPECT_EQ(QILJson::parse(json.out), root);

  struct Case {
    const char* name;
    QILJson body;
    std::string message;
  } cases[] = {
      {"bad JSON", {{"content", "{\"className\": "}}, "the app's controller hierarchy is not valid JSON"},
      {"no object", {{"content", "[1, 2]"}}, "the app's controller hierarchy is no JSON object"},
      {"empty", {{"content", ""}}, "the app has no controller to describe"},
      {"no content", QILJson::object(), "the app sent no controller hierarchy"},
      {"content no text", {{"content", {{"className", "X"}}}}, "the app sent no controller hierarchy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer([&](Canned& canned) { canned.hierarchy = c.body; });
    const ProcessResult result = cli({"ui", "1"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_TRUE(result.out.empty()) << result.out;
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
  }
}

TEST_F(HostScreenVerbsTest, DeviceListsTheFactsAlignedWithTipsBelow) {
  const ProcessResult table = cli({"device", "1"});
  ASSERT_EQ(table.exitCode, 0) << table.err;
  EXPECT_EQ(table.out,
            "Device Name       Tallow Phone\n"
            "Orientation       Portrait, home button on the bottom\n"
            "Resolution        750 x 1334\n"
            "Size (in points)  375 x 667\n"
            "Scale             2.0\n"
            "Local Timezone    Europe/Paris CET 3600\n"
            "                  The localTimeZone always reflects the current system time zone\n");
  const ProcessResult json = cli({"device", "1", "--json"});
  ASSERT_EQ(json.exitCode, 0) << json.err;
  EXPECT_EQ(QILJson::parse(json.out), phoneFacts());

  answer([](Canned& c) { c.info = {{"rows", QILJson::array()}}; });
  const ProcessResult none = cli({"device", "1"});
  EXPECT_EQ(none.exitCode, 1);
  EXPECT_NE(none.err.find("the app sent no list of device facts"), std::string::npos) << none.err;
}

TEST_F(HostScreenVerbsTest, UsageErrorsNameWhatIsMissing) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"screenshot"}, "screenshot needs APP"},
      {{"screenshot", "1", "2"}, "screenshot needs APP"},
      {{"screenshot", "1", "--out", ""}, "--out needs a file name"},
      {{"ui"}, "ui needs APP"},
      {{"device"}, "device needs APP"},
      {{"device", "1", "--fraction"}, "\"device\" has no option --fraction"},
      {{"tap", "1", "1", "1", "--json"}, "\"tap\" has no option --json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const ProcessResult result = cli(c.args);
    EXPECT_EQ(result.exitCode, 2) << result.err;
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
  }
  // PNG bytes never go to a terminal.
  const std::string line =
      "'" + hosttest::hostBinary() + "' screenshot 1 --out - --api " + std::to_string(apiPort) + " --data-dir '" + dataDir() + "'";
  const ProcessResult terminal = testsupport::runProcess("/usr/bin/script", ProcessOptions{{"-qec", line, "/dev/null"}, {}, 30s});
  EXPECT_EQ(terminal.exitCode, 2) << terminal.out;
  EXPECT_NE(terminal.out.find("standard output is a terminal"), std::string::npos) << terminal.out;
  EXPECT_EQ(terminal.out.find("PNG"), std::string::npos) << terminal.out;

  const ProcessResult unknown = cli({"screenshot", "7"});
  EXPECT_EQ(unknown.exitCode, 1);
  EXPECT_NE(unknown.err.find("no app \"7\""), std::string::npos) << unknown.err;
}

}  // namespace
