// The file browser as the host uses it: a real app linking the agent library, started with a
// sandbox, a bundle and an app-group root of the test's own, connected to a test host over
// loopback.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "FileBrowserFixture.h"
#include "base/QILJsonUtil.h"
#include "protocol/QILPackage.h"
#include "support/AgentAppTest.h"
#include "support/Eventually.h"

namespace {

using namespace std::chrono_literals;
using testsupport::readFile;
using testsupport::writeFile;
namespace fs = fbtest::fs;

// Drives the file browser over a live connection and checks both the answers and the files on
// disk. The fixture listens first, starts the app with the port and the temporary paths, and waits
// until the agent has connected and lists the service; a test then sends calls and looks at the
// same directories directly. Tree answers go through a recursive format check, and the watching
// test also follows pushes and the app's inotify watches. Afterwards the app is stopped and its
// error output searched for sanitizer reports.
constexpr const char* kGroup = "group.com.tallowmere.e2e";

class FileBrowserEndToEndTest : public testsupport::AgentAppTest {
 protected:
  void SetUp() override {
    home = tmp.path() + "/home";
    groups = tmp.path() + "/groups";
    writeFile(tmp.path() + "/bundle/Info.plist", std::string(R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
<key>CFBundleIdentifier</key><string>com.tallowmere.fileapp</string>
<key>com.apple.security.application-groups</key><array><string>)") + kGroup + R"(</string></array>
</dict></plist>)");
    fs::create_directories(home);
    ASSERT_NO_FATAL_FAILURE(
        startApp({{"TALLOW_HOME", home}, {"TALLOW_BUNDLE", tmp.path() + "/bundle"}, {"TALLOW_GROUPS_ROOT", groups}}));
    // The agent registers its services as the library loads, before it connects.
    ASSERT_TRUE(offersFileBrowser());
  }

  bool offersFileBrowser() {
    const auto result = host.call("qil.tallowmere", "actionlist");
    const QILJson& services = result.body["service"];
    return result.ok && services.is_array() && std::find(services.begin(), services.end(), "qil.sandbox") != services.end();
  }

  testsupport::CallResult call(const std::string& action, const QILJson& userinfo = QILJson::object(),
                               QILPayload payload = nullptr) {
    auto result = host.call("qil.sandbox", action, userinfo, std::move(payload));
    EXPECT_TRUE(result.ok) << action << " " << userinfo.dump();
    return result;
  }

  std::string inHome(const std::string& relative) const { return home + "/" + relative; }

  // inotify watches held by the app.
  int appWatchCount() const {
    int count = 0;
    const std::string dir = "/proc/" + std::to_string(app->pid()) + "/fdinfo";
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(dir, error)) {
      const std::string info = readFile(entry.path().string());
      for (auto at = info.find("inotify wd:"); at != std::string::npos; at = info.find("inotify wd:", at + 1)) ++count;
    }
    return count;
  }

  std::string home, groups;
};

// Checks the keys of one tree dictionary and of everything below it.
void expectTreeFormat(const QILJson& item, int level) {
  // The traces nest with the recursion, so a failure deep in the tree prints the path of each
  // folder above it.
  SCOPED_TRACE(item.value("path", std::string("?")));
  ASSERT_TRUE(item.is_object());
  for (const char* key : {"name", "path", "isDir", "md5", "level"}) {
    ASSERT_TRUE(item.contains(key) && item[key].is_string()) << key;
  }
  EXPECT_EQ(item["md5"], "");
  // The level is the depth as decimal text: "0" for the root, "1" for "Documents", "2" for
  // "Documents/empty".
  EXPECT_EQ(item["level"], std::to_string(level));
  const bool isDir = item["isDir"] == "1";
  EXPECT_TRUE(isDir || item["isDir"] == "0");
  // Folders and files have different keys: a folder has "subItems", even when empty, and no time
  // or size, while a file has both of those and no "subItems".
  EXPECT_EQ(item.contains("subItems"), isDir);
  EXPECT_EQ(item.contains("updateTime"), !isDir);
  EXPECT_EQ(item.contains("fileSize"), !isDir);
  if (!isDir) {
    const std::string time = item["updateTime"];
    ASSERT_NE(time.find('.'), std::string::npos);
    // The dot is counted with the decimals: "1700000000.50000" has 16 characters with the dot at
    // index 10, which leaves 6.
    EXPECT_EQ(time.size() - time.find('.'), 6u) << time;  // five decimals
    return;
  }
  std::vector<std::string> names;
  for (const QILJson& child : item["subItems"]) {
    const std::string path = item["path"];
    // The root's path is empty, so its children are named without a leading slash: "Documents",
    // then "Documents/b.txt".
    EXPECT_EQ(child["path"], path.empty() ? child["name"].get<std::string>() : path + "/" + child["name"].get<std::string>());
    names.push_back(child["name"]);
    expectTreeFormat(child, level + 1);
  }
  // Names that differ only in case compare as equal here, so "README.txt" and "Readme.txt" may
  // come in either order.
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return strcasecmp(a.c_str(), b.c_str()) < 0;
  }));
}

TEST_F(FileBrowserEndToEndTest, SandboxTreeInTheWireFormat) {
  writeFile(inHome(".hidden"), "h");
  writeFile(inHome("Documents/.secret"), "s");
  writeFile(inHome("Documents/Readme.txt"), "1");
  writeFile(inHome("Documents/README.txt"), "22");
  writeFile(inHome("Documents/b.txt"), "333");
  fs::create_directories(inHome("Documents/empty"));
  // Set after the content is written, since writing would move the time again. The half second is
  // exact in binary, so the expected text does not depend on rounding.
  fbtest::setModificationTime(inHome("Documents/b.txt"), 1700000000.5);

  const auto result = call("sandbox");
  ASSERT_TRUE(result.body["content"].is_string());
  // The tree travels as JSON text inside the JSON body, so it has to be parsed a second time.
  const QILJson tree = qil_jsonObject(std::string_view(result.body["content"].get_ref<const std::string&>()));
  ASSERT_TRUE(tree.is_object()) << result.body.dump();
  EXPECT_EQ(tree["name"], "/");
  EXPECT_EQ(tree["path"], "");
  EXPECT_EQ(tree["isDir"], "1");
  expectTreeFormat(tree, 0);

  std::map<std::string, QILJson> byPath;
  // A std::function, because a lambda held in an auto variable could not call itself by name.
  std::function<void(const QILJson&)> index = [&](const QILJson& item) {
    byPath[item["path"]] = item;
    if (item.contains("subItems")) {
      for (const QILJson& child : item["subItems"]) index(child);
    }
  };
  index(tree);
  // Hidden files must be listed, and two names that differ only in case must stay separate
  // entries.
  for (const char* path : {".hidden", "Documents/.secret", "Documents/Readme.txt", "Documents/README.txt"}) {
    EXPECT_TRUE(byPath.count(path)) << path;
  }
  EXPECT_EQ(byPath["Documents/README.txt"]["fileSize"], "2");
  EXPECT_EQ(byPath["Documents/b.txt"]["updateTime"], "1700000000.50000");
  EXPECT_EQ(byPath["Documents/b.txt"]["fileSize"], "3");
  EXPECT_EQ(byPath["Documents/empty"]["subItems"], QILJson::array());
  EXPECT_EQ(byPath["Documents/empty"]["level"], "2");
}

TEST_F(FileBrowserEndToEndTest, ReadFileIsByteExactWhateverTheBytes) {
  // Every marker text of the wire format, binary noise, and more than two packages' worth.
  std::string content;
  for (std::string_view marker : {QILPackage::kPackageStartText, QILPackage::kMetaDataStartText,
                                  QILPackage::kMetaDataEndText, QILPackage::kBodyStartText, QILPackage::kBodyEndText,
                                  QILPackage::kPayloadStartText, QILPackage::kPayloadEndText, QILPackage::kPackageEndText}) {
    content += marker;
  }
  // As 131 is odd, i * 131 runs through all 256 byte values in every 256 steps, zero included. An
  // end marker also goes in at i = 0, 10000, 20000 and so on, so a reader that searches for
  // markers instead of counting bytes would cut the payload short.
  for (int i = 0; content.size() < 80000; ++i) {
    content += static_cast<char>((i * 131) & 0xff);
    if (i % 10000 == 0) content += QILPackage::kPackageEndText;
  }
  // The content ends just as a package does, so the real end markers follow a copy of themselves.
  content += QILPackage::kPayloadEndText;
  content += QILPackage::kPackageEndText;
  writeFile(inHome("Documents/markers.bin"), content);
  fbtest::setModificationTime(inHome("Documents/markers.bin"), 1690000000.25);

  const auto result = call("readfile", {{"path", "Documents/markers.bin"}});
  EXPECT_EQ(result.body["success"], true);
  EXPECT_EQ(result.body["updateTime"], 1690000000.25);
  ASSERT_TRUE(result.payload);
  // Compared inside EXPECT_TRUE so that a mismatch does not print some 80000 bytes of binary data.
  EXPECT_TRUE(std::string(result.payload->begin(), result.payload->end()) == content) << "payload differs";

  const auto folder = call("readfile", {{"path", "Documents"}});
  EXPECT_EQ(folder.body["success"], false);
  EXPECT_EQ(folder.body["updateTime"], 0);
  EXPECT_FALSE(folder.payload && !folder.payload->empty());
}

TEST_F(FileBrowserEndToEndTest, WriteFileSetsContentAndTime) {
  std::string content(70000, '\0');
  // The period of 251 shares no factor with a power of two, so a block of such a size that was
  // lost, repeated or moved would break the pattern.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i % 251);
  content += QILPackage::kPayloadEndText;
  // "Documents/new" does not exist yet; the write has to make the missing parent folder.
  auto result = call("writefile", {{"path", "Documents/new/deep.bin"}, {"updateTime", 1700000000}}, qilMakePayload(content));
  EXPECT_EQ(result.body["success"], 1);
  EXPECT_TRUE(readFile(inHome("Documents/new/deep.bin")) == content);
  EXPECT_DOUBLE_EQ(fbtest::modificationTime(inHome("Documents/new/deep.bin")), 1700000000);
  EXPECT_EQ(call("readfile", {{"path", "Documents/new/deep.bin"}}).body["updateTime"], 1700000000);

  // With "isdir" set and no payload, the same action makes a folder.
  result = call("writefile", {{"path", "Documents/folder"}, {"isdir", true}});
  EXPECT_EQ(result.body["success"], 1);
  EXPECT_TRUE(fs::is_directory(inHome("Documents/folder")));
  // Into the group's container.
  result = call("writefile", {{"path", "shared.txt"}, {"container", kGroup}}, qilMakePayload("shared"));
  EXPECT_EQ(result.body["success"], 1);
  EXPECT_EQ(readFile(groups + "/" + kGroup + "/shared.txt"), "shared");
}

TEST_F(FileBrowserEndToEndTest, RemoveFileOfFilesAndFolders) {
  writeFile(inHome("Documents/f.txt"), "f");
  writeFile(inHome("Documents/d/inner.txt"), "i");
  EXPECT_EQ(call("removefile", {{"path", "Documents/f.txt"}}).body["success"], 1);
  EXPECT_FALSE(fs::exists(inHome("Documents/f.txt")));
  // Without "isDir" a folder is left in place with its content, yet the answer is still success 1;
  // only the call with the flag removes it.
  EXPECT_EQ(call("removefile", {{"path", "Documents/d"}}).body["success"], 1);
  EXPECT_TRUE(fs::exists(inHome("Documents/d/inner.txt")));
  EXPECT_EQ(call("removefile", {{"path", "Documents/d"}, {"isDir", true}}).body["success"], 1);
  EXPECT_FALSE(fs::exists(inHome("Documents/d")));
  // Removing something that is already gone counts as success.
  EXPECT_EQ(call("removefile", {{"path", "Documents/gone"}}).body["success"], 1);
  // The path would lead back into the home, but ".." is refused wherever it ends up, and the
  // folder must survive.
  EXPECT_EQ(call("removefile", {{"path", "../home/Documents"}, {"isDir", true}}).body["success"], 0);
  EXPECT_TRUE(fs::exists(inHome("Documents")));
}

TEST_F(FileBrowserEndToEndTest, GroupContainerCheck) {
  // Only a group listed in the bundle's Info.plist passes; an unlisted or empty name is answered
  // with false.
  EXPECT_EQ(call("groupContainerCheck", {{"container", kGroup}}).body["success"], true);
  EXPECT_EQ(call("groupContainerCheck", {{"container", "group.not.configured"}}).body["success"], false);
  EXPECT_EQ(call("groupContainerCheck", {{"container", ""}}).body["success"], false);
  // The view points into a temporary string that lives until the end of this statement, so parsing
  // is finished before it goes.
  const QILJson group = qil_jsonObject(std::string_view(call("sandbox", {{"container", kGroup}}).body["content"].get<std::string>()));
  EXPECT_EQ(group["name"], kGroup);
}

TEST_F(FileBrowserEndToEndTest, WatchingPushesActivitiesUntilStopped) {
  writeFile(inHome("Documents/watched.txt"), "w");
  call("activityStart", {{"start", true}, {"workpath", "Documents"}});
  // The watches are made on the agent's own queue; wait until they are all there.
  testsupport::eventually([&] { return appWatchCount() >= 2; }, 5s);
  ASSERT_EQ(appWatchCount(), 2);  // Documents and watched.txt

  // Opened without O_TRUNC and changed by a single byte in place, so that truncation does not add
  // a change of its own to the one expected push.
  const int fd = open(inHome("Documents/watched.txt").c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, "W", 1, 0), 1);
  close(fd);
  // The last argument is the index of the awaited push, counting from 0, so the edit, the new
  // folder and the removal must arrive as pushes 0, 1 and 2. An extra push in between would shift
  // the later ones and fail the test.
  auto edit = host.waitForPush("qil.filebrowser", "fileUpdate", 10s, 0);
  ASSERT_TRUE(edit);
  EXPECT_EQ(edit->userinfo["path"], "Documents/watched.txt");
  EXPECT_EQ(edit->userinfo["type"], 1);
  EXPECT_EQ(edit->userinfo["isDir"], false);
  EXPECT_TRUE(edit->userinfo["date"].is_number());

  fs::create_directory(inHome("Documents/made"));
  auto add = host.waitForPush("qil.filebrowser", "fileUpdate", 10s, 1);
  ASSERT_TRUE(add);
  // The whole object is compared, which rules out extra keys. The date cannot be predicted, so it
  // is taken from the push itself.
  EXPECT_EQ(add->userinfo, QILJson({{"path", "Documents/made"}, {"type", 0}, {"isDir", true}, {"date", add->userinfo["date"]}}));

  fs::remove(inHome("Documents/watched.txt"));
  auto removal = host.waitForPush("qil.filebrowser", "fileUpdate", 10s, 2);
  ASSERT_TRUE(removal);
  EXPECT_EQ(removal->userinfo["path"], "Documents/watched.txt");
  EXPECT_EQ(removal->userinfo["type"], 2);

  call("activityStart", {{"start", false}});
  // Checked without waiting: the watches must be gone by the time the stop call is answered.
  EXPECT_EQ(appWatchCount(), 0);
  // Counted after the stop, so the wait below looks for the first push beyond those already
  // received.
  const std::size_t pushed = host.pushCount("qil.filebrowser", "fileUpdate");
  writeFile(inHome("Documents/after.txt"), "not watched");
  EXPECT_FALSE(host.waitForPush("qil.filebrowser", "fileUpdate", 300ms, pushed));
}

}  // namespace
