// The inspector verbs of tallow-host end to end: a real serve process, the demo app (which
// keeps sample user defaults, keychain items and string tables), and the command line run as a
// process, all over loopback.
#include <gtest/gtest.h>

#include <filesystem>

#include "host/support/HostProcessFixture.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::ProcessResult;
using testsupport::readFile;

class HostInspectorVerbsTest : public hosttest::HostProcessFixture {
 protected:
  void SetUp() override {
    startHost();
    demo = startDemo("demo");
    ASSERT_TRUE(waitForConnectedApps(1)) << demo->errors();
    // The demo is identified once it answered who it is.
    ASSERT_TRUE(testsupport::eventually([&] {
      const QILJson list = apps();
      return !list.empty() && list[0].value("bundleId", "") == "com.tallowmere.demo";
    }, 10s));
  }

  // The one line of the output that begins with `start`, "" when none does.
  static std::string lineOf(const std::string& out, const std::string& start) {
    for (std::size_t at = 0; at < out.size();) {
      const std::size_t end = std::min(out.find('\n', at), out.size());
      if (out.compare(at, start.size(), start) == 0) return out.substr(at, end - at);
      at = end + 1;
    }
    return "";
  }

  // The user defaults as the app has them now: key -> {"type", "value"}.
  std::map<std::string, QILJson> defaults(std::vector<std::string> more = {}) {
    std::vector<std::string> args{"defaults", "1", "--json"};
    args.insert(args.end(), more.begin(), more.end());
    const ProcessResult listed = cli(args);
    EXPECT_EQ(listed.exitCode, 0) << listed.err;
    std::map<std::string, QILJson> out;
    const QILJson list = QILJson::parse(listed.out, nullptr, false);
    if (!list.is_array()) return out;
    for (const QILJson& entry : list) out[entry.value("key", "")] = {{"type", entry["type"]}, {"value", entry["value"]}};
    return out;
  }

  std::unique_ptr<testsupport::BackgroundProcess> demo;
};

TEST_F(HostInspectorVerbsTest, InfoNamesTheAppWhicheverWayItIsSelected) {
  for (const std::string selector : {"1", "com.tallowmere.demo", "Tallow Demo"}) {
    SCOPED_TRACE(selector);
    const ProcessResult info = cli({"info", selector});
    ASSERT_EQ(info.exitCode, 0) << info.err;
    EXPECT_EQ(lineOf(info.out, "app "), "app          1");
    EXPECT_EQ(lineOf(info.out, "name "), "name         Tallow Demo");
    EXPECT_EQ(lineOf(info.out, "bundle id "), "bundle id    com.tallowmere.demo");
    EXPECT_EQ(lineOf(info.out, "version "), "version      1.2.0 (42)");
    EXPECT_NE(lineOf(info.out, "device "), "device       ?");
    EXPECT_EQ(lineOf(info.out, "state ").rfind("state        connected since ", 0), 0u) << info.out;
  }
  const ProcessResult json = cli({"info", "1", "--json"});
  ASSERT_EQ(json.exitCode, 0) << json.err;
  const QILJson parsed = QILJson::parse(json.out);
  EXPECT_EQ(parsed["bundleId"], "com.tallowmere.demo");
  EXPECT_EQ(parsed["appName"], "Tallow Demo");
  EXPECT_EQ(parsed["appVersion"], "1.2.0");
  EXPECT_EQ(parsed["buildVersion"], "42");
  // The app list names the version too.
  const ProcessResult listed = cli({"apps"});
  ASSERT_EQ(listed.exitCode, 0) << listed.err;
  EXPECT_NE(lineOf(listed.out, "1 ").find(" com.tallowmere.demo          1.2.0 (42) "), std::string::npos) << listed.out;

  const ProcessResult unknown = cli({"info", "com.example.none"});
  EXPECT_EQ(unknown.exitCode, 1);
  EXPECT_NE(unknown.err.find("com.example.none"), std::string::npos) << unknown.err;
}

TEST_F(HostInspectorVerbsTest, AnAppThatComesBackKeepsItsNumber) {
  // A second copy of the demo (same bundle id, same device) while the first is connected is
  // another app.
  auto second = startDemo("second");
  ASSERT_TRUE(waitForConnectedApps(2)) << second->errors();
  const auto idsOf = [&] {
    std::vector<std::pair<int, bool>> ids;
    for (const QILJson& app : apps()) ids.emplace_back(app.value("id", 0), app.value("connected", false));
    return ids;
  };
  EXPECT_EQ(idsOf(), (std::vector<std::pair<int, bool>>{{1, true}, {2, true}}));

  // The first goes and comes back: it is app 1 again, connected.
  ASSERT_EQ(demo->stop(SIGTERM), 0) << demo->errors();
  ASSERT_TRUE(waitForConnectedApps(1));
  demo = startDemo("demo");
  ASSERT_TRUE(testsupport::eventually([&] { return idsOf() == std::vector<std::pair<int, bool>>{{1, true}, {2, true}}; },
                                      10s))
      << apps().dump();
  const ProcessResult info = cli({"info", "1"});
  ASSERT_EQ(info.exitCode, 0) << info.err;
  EXPECT_EQ(lineOf(info.out, "state ").rfind("state        connected since ", 0), 0u) << info.out;
  // Calls reach the app through its old number, and its going is seen under it.
  EXPECT_EQ(cli({"defaults", "1", "set", "back", "yes"}).exitCode, 0);
  EXPECT_EQ(defaults()["back"]["value"], "yes");
  ASSERT_EQ(demo->stop(SIGTERM), 0) << demo->errors();
  ASSERT_TRUE(waitForConnectedApps(1));
  EXPECT_EQ(idsOf(), (std::vector<std::pair<int, bool>>{{1, false}, {2, true}}));
  // Any copy of the same app on the same device is that app: it takes the gone number.
  auto third = startDemo("third");
  ASSERT_TRUE(testsupport::eventually([&] { return idsOf() == std::vector<std::pair<int, bool>>{{1, true}, {2, true}}; },
                                      10s))
      << apps().dump();
  // With none gone, another copy gets a number never given before (3 and 4 were given up).
  auto fourth = startDemo("fourth");
  ASSERT_TRUE(waitForConnectedApps(3)) << fourth->errors();
  EXPECT_EQ(idsOf(), (std::vector<std::pair<int, bool>>{{1, true}, {2, true}, {5, true}}));
}

TEST_F(HostInspectorVerbsTest, DefaultsListsEveryTypeAndSetKeepsTheTypeUnlessToldOtherwise) {
  // Listing: each key with its type and value, one a line.
  const ProcessResult listed = cli({"defaults", "1"});
  ASSERT_EQ(listed.exitCode, 0) << listed.err;
  const auto row = [&](const std::string& key) {
    std::string line = lineOf(listed.out, key + " ");
    line.erase(0, key.size());
    // The columns, their padding squeezed to one space.
    std::string squeezed;
    for (char c : line) {
      if (c != ' ' || (!squeezed.empty() && squeezed.back() != ' ')) squeezed += c;
    }
    return squeezed;
  };
  EXPECT_EQ(row("demo.name"), "string Tallow Demo (standard)") << listed.out;
  EXPECT_EQ(row("demo.ratio"), "real 0.75");
  EXPECT_EQ(row("demo.darkMode"), "bool true");
  EXPECT_EQ(row("demo.avatar"), "data iVBORw0KGgo=");
  EXPECT_EQ(row("demo.plants"), R"(array ["tomato","basil",3])");
  EXPECT_EQ(row("demo.settings"), R"(dict {"units":"metric","reminders":["07:30","19:00"],"volume":0.4})");
  EXPECT_EQ(row("demo.lastLaunch").rfind("date 20", 0), 0u) << row("demo.lastLaunch");
  EXPECT_EQ(row("demo.launchCount").rfind("int ", 0), 0u) << row("demo.launchCount");

  // set keeps the type the key has: a real stays a real, an int refuses a text.
  ASSERT_EQ(cli({"defaults", "1", "set", "demo.ratio", "2"}).exitCode, 0);
  ASSERT_EQ(cli({"defaults", "1", "set", "demo.settings", R"({"units": "imperial"})"}).exitCode, 0);
  const ProcessResult refused = cli({"defaults", "1", "set", "demo.launchCount", "many"});
  EXPECT_EQ(refused.exitCode, 2);
  EXPECT_NE(refused.err.find("whole number"), std::string::npos) << refused.err;
  // A new key is a text unless --type says otherwise.
  ASSERT_EQ(cli({"defaults", "1", "set", "fresh.text", "7"}).exitCode, 0);
  ASSERT_EQ(cli({"defaults", "1", "set", "fresh.count", "7", "--type", "int"}).exitCode, 0);
  ASSERT_EQ(cli({"defaults", "1", "set", "fresh.when", "2024-05-01T12:00:00Z", "--type", "date"}).exitCode, 0);
  ASSERT_EQ(cli({"defaults", "1", "set", "demo.darkMode", "[1, \"two\"]", "--type", "array"}).exitCode, 0);
  EXPECT_EQ(cli({"defaults", "1", "set", "x", "1", "--type", "float"}).exitCode, 2);

  auto now = defaults();
  EXPECT_EQ(now["demo.ratio"], (QILJson{{"type", "real"}, {"value", 2.0}}));
  EXPECT_EQ(now["demo.settings"], (QILJson{{"type", "dict"}, {"value", {{"units", "imperial"}}}}));
  EXPECT_EQ(now["demo.launchCount"]["type"], "int");
  EXPECT_EQ(now["fresh.text"], (QILJson{{"type", "string"}, {"value", "7"}}));
  EXPECT_EQ(now["fresh.count"], (QILJson{{"type", "int"}, {"value", 7}}));
  EXPECT_EQ(now["fresh.when"], (QILJson{{"type", "date"}, {"value", "2024-05-01T12:00:00Z"}}));
  EXPECT_EQ(now["demo.darkMode"], (QILJson{{"type", "array"}, {"value", {1, "two"}}}));

  // rm: once, then there is nothing left to remove.
  ASSERT_EQ(cli({"defaults", "1", "rm", "fresh.text"}).exitCode, 0);
  const ProcessResult again = cli({"defaults", "1", "rm", "fresh.text"});
  EXPECT_EQ(again.exitCode, 1);
  EXPECT_NE(again.err.find("fresh.text"), std::string::npos) << again.err;
  EXPECT_EQ(defaults().count("fresh.text"), 0u);
}

TEST_F(HostInspectorVerbsTest, DefaultsOfASuiteAreKeptApartFromTheStandardOnes) {
  const std::vector<std::string> suite{"--suite", "group.dev.tallowmere.demo"};
  auto group = defaults(suite);
  EXPECT_EQ(group["demo.name"]["value"], "Tallow Demo (group.dev.tallowmere.demo)");
  std::vector<std::string> set{"defaults", "1", "set", "demo.name", "changed in the group"};
  set.insert(set.end(), suite.begin(), suite.end());
  ASSERT_EQ(cli(set).exitCode, 0);
  EXPECT_EQ(defaults(suite)["demo.name"]["value"], "changed in the group");
  EXPECT_EQ(defaults()["demo.name"]["value"], "Tallow Demo (standard)");
}

// The web page's way in: the same values through the HTTP API, decoded by the host.
TEST_F(HostInspectorVerbsTest, DefaultsThroughTheApiAreDecodedTypedAndEditedInTheApp) {
  httplib::Client client = apiClient();
  const auto listOf = [&](const std::string& path) {
    auto res = client.Get(path);
    EXPECT_TRUE(res && res->status == 200) << (res ? res->body : "no answer");
    std::map<std::string, QILJson> out;
    if (!res) return out;
    const QILJson answer = QILJson::parse(res->body);
    for (const QILJson& entry : answer["values"]) out[entry["key"].get<std::string>()] = entry;
    return out;
  };
  auto standard = listOf("/api/v1/apps/1/defaults");
  EXPECT_EQ(standard["demo.avatar"],
            (QILJson{{"key", "demo.avatar"}, {"type", "data"}, {"value", "iVBORw0KGgo="}, {"text", "iVBORw0KGgo="}, {"size", 8}}));
  EXPECT_EQ(standard["demo.plants"]["value"], QILJson::parse(R"(["tomato", "basil", 3])"));
  EXPECT_EQ(standard["demo.plants"]["text"], R"(["tomato","basil",3])");
  EXPECT_EQ(standard["demo.name"]["value"], "Tallow Demo (standard)");
  EXPECT_EQ(listOf("/api/v1/apps/com.tallowmere.demo/defaults?suite=group.dev.tallowmere.demo")["demo.name"]["value"],
            "Tallow Demo (group.dev.tallowmere.demo)");

  const auto post = [&](const std::string& path, const QILJson& body) {
    auto res = client.Post(path, body.dump(), "application/json");
    return res ? std::make_pair(res->status, QILJson::parse(res->body, nullptr, false))
               : std::make_pair(0, QILJson());
  };
  // Set keeps the type; a new key takes the type it is given; removal happens once.
  struct Case {
    QILJson request;
    int status;
    QILJson answer;  // null: only the status is checked
  } cases[] = {
      {{{"key", "demo.ratio"}, {"text", "2.5"}}, 200, {{"key", "demo.ratio"}, {"type", "real"}}},
      {{{"key", "demo.launchCount"}, {"text", "many"}}, 400, nullptr},
      {{{"key", "api.when"}, {"text", "2024-05-01T12:00:00Z"}, {"type", "date"}}, 200, {{"key", "api.when"}, {"type", "date"}}},
      {{{"key", "api.text"}, {"text", "<b>x</b>"}, {"suite", "group.dev.tallowmere.demo"}}, 200, {{"key", "api.text"}, {"type", "string"}}},
      {{{"key", "x"}, {"text", "1"}, {"type", "float"}}, 400, nullptr},
      {{{"key", ""}, {"text", "1"}}, 400, nullptr},
      {{{"key", "x"}}, 400, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.dump());
    const auto [status, answer] = post("/api/v1/apps/1/defaults", c.request);
    EXPECT_EQ(status, c.status) << answer.dump();
    if (!c.answer.is_null()) {
      EXPECT_EQ(answer, c.answer);
    }
  }
  standard = listOf("/api/v1/apps/1/defaults");
  EXPECT_EQ(standard["demo.ratio"]["value"], 2.5);
  EXPECT_EQ(standard["demo.launchCount"]["type"], "int");
  EXPECT_EQ(standard["api.when"]["value"], "2024-05-01T12:00:00Z");
  EXPECT_EQ(standard.count("api.text"), 0u);
  // What the API set is what the verb reads.
  EXPECT_EQ(defaults({"--suite", "group.dev.tallowmere.demo"})["api.text"]["value"], "<b>x</b>");

  EXPECT_EQ(post("/api/v1/apps/1/defaults/remove", {{"key", "api.when"}}).first, 200);
  EXPECT_EQ(post("/api/v1/apps/1/defaults/remove", {{"key", "api.when"}}).first, 404);
  EXPECT_EQ(defaults().count("api.when"), 0u);
  // Only JSON is taken: a form post of another page could not get this far.
  auto form = client.Post("/api/v1/apps/1/defaults", "key=x&text=1", "application/x-www-form-urlencoded");
  ASSERT_TRUE(form);
  EXPECT_EQ(form->status, 415);
}

TEST_F(HostInspectorVerbsTest, KeychainListsItemsWithoutSecretsAndShowsOneSecretOnlyWhenAsked) {
  const std::string apiToken = "demo-api-token-4f2a9c";
  const std::string password = "correct horse battery staple";
  const ProcessResult listed = cli({"keychain", "1"});
  ASSERT_EQ(listed.exitCode, 0) << listed.err;
  EXPECT_NE(listed.out.find("generic"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("dev.tallowmere.demo.api"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("garden.tallowmere.dev/login"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("gardener@tallowmere.dev"), std::string::npos) << listed.out;
  EXPECT_EQ(listed.out.find(apiToken), std::string::npos) << listed.out;
  EXPECT_EQ(listed.out.find(password), std::string::npos) << listed.out;

  // By number in the listing (generic items first) and by the item's handle.
  ProcessResult secret = cli({"keychain", "1", "secret", "1"});
  ASSERT_EQ(secret.exitCode, 0) << secret.err;
  EXPECT_EQ(secret.out, apiToken + "\n");
  const QILJson items = QILJson::parse(cli({"keychain", "1", "--json"}).out);
  ASSERT_EQ(items.size(), 2u) << items.dump();
  EXPECT_EQ(items[1]["kind"], "internet");
  secret = cli({"keychain", "1", "secret", items[1]["attributes"]["v_PersistentRef"].get<std::string>()});
  ASSERT_EQ(secret.exitCode, 0) << secret.err;
  EXPECT_EQ(secret.out, password + "\n");

  const ProcessResult none = cli({"keychain", "1", "secret", "AAAA"});
  EXPECT_EQ(none.exitCode, 1);
  EXPECT_EQ(cli({"keychain", "1", "reveal", "1"}).exitCode, 2);

  // Neither serve's output nor anything it keeps on disk holds a secret.
  EXPECT_EQ(host->output().find(password), std::string::npos);
  EXPECT_EQ(host->errors().find(password), std::string::npos);
  ASSERT_EQ(host->stop(SIGTERM), 0) << host->errors();
  for (const auto& entry : fs::recursive_directory_iterator(tmp.path() + "/data")) {
    if (!entry.is_regular_file()) continue;
    const std::string bytes = readFile(entry.path().string());
    EXPECT_EQ(bytes.find(password), std::string::npos) << entry.path();
    EXPECT_EQ(bytes.find(apiToken), std::string::npos) << entry.path();
    EXPECT_EQ(bytes.find("Y29ycmVjdCBob3JzZSBiYXR0ZXJ5IHN0YXBsZQ"), std::string::npos) << entry.path();
  }
}

TEST_F(HostInspectorVerbsTest, StringsShowEveryBundlesTablesSideBySide) {
  const ProcessResult all = cli({"strings", "1"});
  ASSERT_EQ(all.exitCode, 0) << all.err;
  const auto at = all.out.find(" / Localizable.strings\n");
  ASSERT_NE(at, std::string::npos) << all.out;
  const std::string table = all.out.substr(at);
  // The longest English text is cut to 40 characters; the Chinese column follows it.
  EXPECT_EQ(lineOf(table, "  KEY"), "  KEY           en" + std::string(40, ' ') + "zh-Hans") << table;
  EXPECT_EQ(lineOf(table, "  garden.title"), "  garden.title  My garden" + std::string(33, ' ') + "我的花园") << table;
  EXPECT_EQ(lineOf(table, "  garden.empty"),
            R"(  garden.empty  Nothing planted yet.\nTap + to add a ...  还没有种植任何东西。\n点击 + 添加植物。)")
      << table;
  // A text the Chinese table lacks is marked so.
  EXPECT_EQ(lineOf(table, "  garden.ready"), "  garden.ready  Ready to harvest" + std::string(26, ' ') + "(missing)")
      << table;
  EXPECT_NE(all.out.find("DemoResources.bundle / Extras.strings\n"), std::string::npos) << all.out;
  EXPECT_NE(all.out.find("Mulch keeps the soil moist."), std::string::npos) << all.out;
  EXPECT_EQ(lineOf(all.out.substr(all.out.find(" / Main.strings\n")), "  KEY"), "  KEY             Base     en       zh-Hans")
      << all.out;

  const ProcessResult chinese = cli({"strings", "1", "zh-Hans"});
  ASSERT_EQ(chinese.exitCode, 0) << chinese.err;
  EXPECT_EQ(chinese.out.find("My garden"), std::string::npos) << chinese.out;
  EXPECT_NE(chinese.out.find("我的花园"), std::string::npos) << chinese.out;

  const ProcessResult json = cli({"strings", "1", "--json"});
  ASSERT_EQ(json.exitCode, 0) << json.err;
  bool found = false;
  for (const QILJson& record : QILJson::parse(json.out)) {
    if (record["file"] != "Localizable.strings") continue;
    found = true;
    EXPECT_EQ(record["languages"]["en"]["garden.empty"], "Nothing planted yet.\nTap + to add a plant.");
  }
  EXPECT_TRUE(found) << json.out;

  EXPECT_EQ(cli({"strings", "1", "tlh"}).exitCode, 1);
}

}  // namespace
