// The "qil.sandbox" actions through the real dispatcher, on a sandbox and a group container of
// the test's own.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "FileBrowserFixture.h"
#include "base/QILJsonUtil.h"
#include "filebrowser/QILFileBrowserUtil.h"
#include "filebrowser/QILFileUtil.h"
#include "protocol/QILSession.h"
#include "support/Unprivileged.h"

namespace {

using fbtest::callSandbox;
using testsupport::readFile;
namespace fs = fbtest::fs;

// Sends file requests through callSandbox and checks the JSON answer together with what the disk
// holds afterwards. Each test lays out files under the fixture's home or its group container and
// then calls one action or a few. Listings come back as JSON text inside "content", which tree()
// parses, while file bytes come back beside the JSON as a payload, which payloadText() turns into
// a string. Table tests run their rows in order on one shared disk, so a row may depend on what an
// earlier one wrote or removed.
class FileBrowserServiceTest : public fbtest::SandboxFixture {};

// Gives a null JSON value when "content" is not a string, so the caller's is_object() check fails
// cleanly instead of get_ref throwing.
QILJson tree(const fbtest::Answer& answer) {
  if (!answer.body["content"].is_string()) return nullptr;
  return qil_jsonObject(std::string_view(answer.body["content"].get_ref<const std::string&>()));
}

std::string payloadText(const QILPayload& payload) { return payload ? std::string(payload->begin(), payload->end()) : "<none>"; }

TEST_F(FileBrowserServiceTest, SandboxTreeOfTheRootAndOfAGroup) {
  write("Documents/a.txt", "a");
  QILJson root = tree(callSandbox("sandbox"));
  ASSERT_TRUE(root.is_object());
  EXPECT_EQ(root["name"], "/");
  EXPECT_EQ(root["path"], "");
  // Values in the tree dictionary are strings, hence "1" and not true.
  EXPECT_EQ(root["isDir"], "1");
  std::vector<std::string> names;
  for (const auto& child : root["subItems"]) names.push_back(child["path"]);
  // The test writes only under Documents, so Library and tmp are listed without its help. Paths
  // carry no leading slash.
  EXPECT_EQ(names, (std::vector<std::string>{"Documents", "Library", "tmp"}));
  EXPECT_EQ(root["subItems"][0]["subItems"][0]["path"], "Documents/a.txt");

  // The returned group path already ends in a slash, so the file name is appended directly.
  testsupport::writeFile(*QILFileUtil::getGroupContainerPath(kGroup) + "shared.db", "db");
  QILJson group = tree(callSandbox("sandbox", {{"container", kGroup}}));
  EXPECT_EQ(group["name"], kGroup);
  EXPECT_EQ(group["path"], "");
  EXPECT_EQ(group["subItems"][0]["path"], "shared.db");

  // A group that is not available answers with an empty "content", not with a missing key or an
  // error field.
  EXPECT_EQ(callSandbox("sandbox", {{"container", "group.unknown"}}).body, QILJson::parse(R"({"content": ""})"));

  // A name that is not UTF-8 does not cost the whole tree: it travels with U+FFFD in its place.
  write("Documents/bad\xff.txt", "x");
  // Scanned again because the new file must show up; a.txt sorts first, which puts the odd name at
  // index 1.
  root = tree(callSandbox("sandbox"));
  ASSERT_TRUE(root.is_object());
  EXPECT_EQ(root["subItems"][0]["subItems"][1]["name"], "bad\xef\xbf\xbd.txt");
  // An empty container name means the sandbox itself, the same as leaving it out.
  EXPECT_EQ(tree(callSandbox("sandbox", {{"container", ""}}))["name"], "/");
}

TEST_F(FileBrowserServiceTest, ReadFile) {
  // The length is given because the first byte is NUL, where a plain C string would end: two raw
  // bytes, a space and seven letters make 10.
  write("Documents/data.bin", std::string("\x00\xff payload", 10));
  write("Documents/empty", "");
  fbtest::setModificationTime(inHome("Documents/data.bin"), 1700000000.5);
  // Opening a pipe for reading normally waits for a writer, and there is none here, so an action
  // that tried to read it would hang the test.
  ASSERT_EQ(mkfifo(inHome("Documents/pipe").c_str(), 0644), 0);

  struct Case {
    const char* path;
    bool success;
    const char* payload;  // nullptr: none
    bool timed;           // "updateTime" is the file's own, else 0
  };
  // A null payload on a successful row only skips the comparison: data.bin holds a NUL that a C
  // string cannot carry, so its bytes are compared after the loop.
  const Case cases[] = {
      {"Documents/data.bin", true, nullptr, true},
      {"Documents/empty", true, "", true},
      {"Documents", false, nullptr, false},
      {"Documents/missing", false, nullptr, false},
      {"Documents/pipe", false, nullptr, true},  // not a regular file: answered at once, not read
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto answer = callSandbox("readfile", {{"path", c.path}});
    ASSERT_TRUE(answer.done);
    EXPECT_EQ(answer.body["success"], c.success);
    EXPECT_TRUE(answer.body["updateTime"].is_number());
    // The pipe shows that time and success are independent: the read is refused, yet the pipe's
    // own time is reported.
    if (c.timed) {
      EXPECT_DOUBLE_EQ(answer.body["updateTime"].get<double>(), fbtest::modificationTime(inHome(c.path)));
    } else {
      EXPECT_EQ(answer.body["updateTime"], 0);
    }
    if (!c.success) {
      EXPECT_FALSE(answer.payload);
    }
    if (c.payload) {
      EXPECT_EQ(payloadText(answer.payload), c.payload);
    }
  }
  auto data = callSandbox("readfile", {{"path", "Documents/data.bin"}});
  EXPECT_EQ(payloadText(data.payload), std::string("\x00\xff payload", 10));
  // A half second is exact in a double, so plain equality holds and a time cut to whole seconds
  // would fail.
  EXPECT_EQ(data.body["updateTime"], 1700000000.5);
}


// Large files are read into the buffer the process keeps for large payloads: each answer holds
// exactly its own file, never bytes of a longer one read before, and a payload still held is
// never written over.
TEST_F(FileBrowserServiceTest, LargeFilesReadOneAfterAnotherEachComeWhole) {
  // Byte i is seed + 7 * i, cut to eight bits: seed 1 gives 1, 8, 15 and so on. Different seeds
  // differ at every offset, so bytes from another file cannot pass unnoticed.
  const auto content = [](std::size_t size, char seed) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(seed + static_cast<char>(i * 7));
    return bytes;
  };
  // Sizes are 3 MiB + 5, 2 MiB and 1 MiB + 3. Reading them in falling order would expose a stale
  // tail if an answer kept the length of the longer file before it.
  const std::string big = content((3u << 20) + 5, 1), held = content(2u << 20, 2), small = content((1u << 20) + 3, 3);
  write("Documents/big.bin", big);
  write("Documents/held.bin", held);
  write("Documents/small.bin", small);
  // Starts without an idle buffer left by an earlier test, so the first read does not depend on
  // test order.
  QILPResponse::releaseIdlePayloadBuffer();

  // The answer is a temporary and dies at the end of this statement, so its payload is no longer
  // held when the next file is read.
  EXPECT_EQ(payloadText(callSandbox("readfile", {{"path", "Documents/big.bin"}}).payload), big);
  // This payload stays alive over the next two reads, which therefore must not use its memory.
  const QILPayload kept = callSandbox("readfile", {{"path", "Documents/held.bin"}}).payload;
  EXPECT_EQ(payloadText(callSandbox("readfile", {{"path", "Documents/small.bin"}}).payload), small);
  EXPECT_EQ(payloadText(kept), held);
  // Back to the largest file after smaller ones, so a buffer sized for those would be too short.
  EXPECT_EQ(payloadText(callSandbox("readfile", {{"path", "Documents/big.bin"}}).payload), big);
  QILPResponse::releaseIdlePayloadBuffer();
}
TEST_F(FileBrowserServiceTest, ReadFileThatCannotBeReadKeepsItsTime) {
  write("locked", "x");
  fbtest::setModificationTime(inHome("locked"), 1600000000);
  // Mode 0 blocks opening the file but not asking for its time, which needs only access to the
  // folder. The time is set first, while the file is still untouched by the mode change.
  ASSERT_EQ(chmod(inHome("locked").c_str(), 0), 0);
  testsupport::handOver(tmp.path());
  // Root ignores permission bits, so the read is only refused when run without those rights.
  testsupport::runUnprivileged([&] {
    auto answer = callSandbox("readfile", {{"path", "locked"}});
    EXPECT_EQ(answer.body["success"], false);
    EXPECT_EQ(answer.body["updateTime"], 1600000000);
    EXPECT_FALSE(answer.payload);
  });
}

TEST_F(FileBrowserServiceTest, WriteFile) {
  write("Documents/old.txt", "old content");
  struct Case {
    const char* name;
    QILJson body;
    const char* payload;  // nullptr: none
    // A number, not a boolean: writefile answers 1 or 0 where readfile answers true or false, and
    // JSON comparison keeps the two apart.
    int success;
    const char* file;     // then holds this content ...
    const char* content;
  };
  // Row order matters: old.txt is emptied by the second row and must still be a file when a later
  // row asks for a folder in its place.
  const Case cases[] = {
      {"new file", {{"path", "Documents/new.txt"}}, "fresh", 1, "Documents/new.txt", "fresh"},
      {"no payload empties", {{"path", "Documents/old.txt"}}, nullptr, 1, "Documents/old.txt", ""},
      {"no payload creates", {{"path", "blank"}}, nullptr, 1, "blank", ""},
      {"missing folders are made", {{"path", "a/b/c/d.txt"}, {"isdir", false}}, "deep", 1, "a/b/c/d.txt", "deep"},
      {"a folder is not a file", {{"path", "Documents"}}, "x", 0, nullptr, nullptr},
      {"the root is not a file", {{"path", ""}}, "x", 0, nullptr, nullptr},
      {"folder", {{"path", "x/y"}, {"isdir", true}}, nullptr, 1, nullptr, nullptr},
      {"existing folder", {{"path", "Documents"}, {"isdir", true}}, nullptr, 1, nullptr, nullptr},
      {"folder over a file", {{"path", "Documents/old.txt"}, {"isdir", true}}, nullptr, 0, nullptr, nullptr},
      {"unknown group", {{"path", "f"}, {"container", "group.unknown"}}, "x", 0, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = callSandbox("writefile", c.body, c.payload ? qilMakePayload(std::string_view(c.payload)) : nullptr);
    // Comparing the whole body also catches any extra key in the answer.
    EXPECT_EQ(answer.body, QILJson({{"success", c.success}}));
    if (c.file) {
      EXPECT_EQ(readFile(inHome(c.file)), c.content);
    }
  }
  EXPECT_TRUE(fs::is_directory(inHome("x/y")));
  EXPECT_TRUE(fs::is_regular_file(inHome("Documents/old.txt")));
  // The refused write must not leave a folder behind for the unknown group.
  EXPECT_FALSE(fs::exists(groups + "/group.unknown"));
}

TEST_F(FileBrowserServiceTest, WrittenTimeIsReadBack) {
  auto answer = callSandbox("writefile", {{"path", "Documents/t.txt"}, {"updateTime", 1700000000}}, qilMakePayload("t"));
  EXPECT_EQ(answer.body["success"], 1);
  // The time sent with the request ends up on the file itself, not the moment of writing.
  EXPECT_DOUBLE_EQ(fbtest::modificationTime(inHome("Documents/t.txt")), 1700000000);
  auto read = callSandbox("readfile", {{"path", "Documents/t.txt"}});
  EXPECT_EQ(read.body["updateTime"], 1700000000);
  // Into a group's container as well, with a fraction.
  answer = callSandbox("writefile", {{"path", "in/group.txt"}, {"container", kGroup}, {"updateTime", 1650000000.25}},
                       qilMakePayload("g"));
  EXPECT_EQ(answer.body["success"], 1);
  // The folder "in" did not exist, so missing folders are made inside a group container too.
  EXPECT_EQ(readFile(groups + "/" + kGroup + "/in/group.txt"), "g");
  read = callSandbox("readfile", {{"path", "in/group.txt"}, {"container", kGroup}});
  EXPECT_EQ(read.body["updateTime"], 1650000000.25);
  EXPECT_EQ(payloadText(read.payload), "g");
}

// Success here does not mean that something was removed. A missing path, or a path of the other
// kind than asked for, also answers 1 and leaves the disk alone; only the root is refused with 0.
TEST_F(FileBrowserServiceTest, RemoveFile) {
  struct Case {
    const char* name;
    QILJson body;
    int success;
    const char* gone;  // this path no longer exists (nullptr: skip)
    const char* kept;  // this path still exists
  };
  write("files/f.txt", "f");
  write("files/g.txt", "g");
  write("folders/d/inner.txt", "i");
  write("folders/e/inner.txt", "i");
  fs::create_directories(inHome("target"));
  write("target/keep.txt", "k");
  // The link target is relative, so it resolves from the folder holding the link, which is the
  // home.
  ASSERT_EQ(symlink("target", inHome("dir-link").c_str()), 0);
  // folders/d is first asked for as a file and must survive, then asked for as a folder and must
  // go with its content. The key is spelt "isDir" here but "isdir" for writefile and
  // readfilestate.
  const Case cases[] = {
      {"nothing there", {{"path", "nowhere"}}, 1, nullptr, nullptr},
      {"nothing there, folder", {{"path", "nowhere"}, {"isDir", true}}, 1, nullptr, nullptr},
      {"a file", {{"path", "files/f.txt"}}, 1, "files/f.txt", "files/g.txt"},
      {"a file asked as folder", {{"path", "files/g.txt"}, {"isDir", true}}, 1, nullptr, "files/g.txt"},
      {"a folder asked as file", {{"path", "folders/d"}}, 1, nullptr, "folders/d/inner.txt"},
      {"a folder with content", {{"path", "folders/d"}, {"isDir", true}}, 1, "folders/d", "folders/e"},
      {"a link to a folder", {{"path", "dir-link"}, {"isDir", true}}, 1, "dir-link", "target/keep.txt"},
      {"the root itself", {{"path", ""}, {"isDir", true}}, 0, nullptr, "Documents"},
      {"unknown group", {{"path", "x"}, {"container", "group.unknown"}}, 1, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(callSandbox("removefile", c.body).body, QILJson({{"success", c.success}}));
    if (c.gone) {
      // symlink_status looks at the link itself; plain exists would follow it to the target, which
      // is meant to stay.
      EXPECT_FALSE(fs::exists(fs::symlink_status(inHome(c.gone))));
    }
    if (c.kept) {
      EXPECT_TRUE(fs::exists(inHome(c.kept)));
    }
  }
}

TEST_F(FileBrowserServiceTest, ReadFileState) {
  write("Documents/n.txt", "12345");
  fs::create_directories(inHome("Documents/sub"));
  QILJson root = tree(callSandbox("readfilestate", {{"path", ""}, {"isdir", true}}));
  EXPECT_EQ(root["name"], "/");
  EXPECT_EQ(root["level"], "0");
  EXPECT_EQ(root["subItems"].size(), 3u);

  QILJson folder = tree(callSandbox("readfilestate", {{"path", "Documents"}, {"isdir", true}}));
  EXPECT_EQ(folder["name"], "Documents");
  EXPECT_EQ(folder["path"], "Documents");
  EXPECT_EQ(folder["subItems"][0]["path"], "Documents/n.txt");
  // Levels count from the folder asked for, so n.txt is at 1 here although it lies two steps below
  // the root. Paths stay relative to the sandbox root.
  EXPECT_EQ(folder["subItems"][0]["level"], "1");

  // Without "isdir" the request is for a file, and the answer is a single item with no list.
  QILJson file = tree(callSandbox("readfilestate", {{"path", "Documents/n.txt"}}));
  EXPECT_EQ(file["name"], "n.txt");
  EXPECT_EQ(file["fileSize"], "5");
  EXPECT_FALSE(file.contains("subItems"));

  // A missing path, a folder asked for as a file, a file asked for as a folder and an unknown
  // group all give the same empty answer.
  for (const QILJson& missing : {QILJson{{"path", "nope"}, {"isdir", true}}, QILJson{{"path", "Documents"}},
                                 QILJson{{"path", "Documents/n.txt"}, {"isdir", true}},
                                 QILJson{{"path", ""}, {"isdir", true}, {"container", "group.unknown"}}}) {
    EXPECT_EQ(callSandbox("readfilestate", missing).body, QILJson::parse(R"({"content": ""})")) << missing.dump();
  }
}

TEST_F(FileBrowserServiceTest, GroupContainerCheck) {
  struct Case {
    QILJson body;
    bool success;
  };
  // An empty or absent name is false here, although the "sandbox" action takes an empty name as
  // the sandbox itself. The last row is a relative path, not a group name.
  const Case cases[] = {
      {{{"container", kGroup}}, true},        {{{"container", "group.other"}}, false},
      {{{"container", ""}}, false},           {QILJson::object(), false},
      {{{"container", "../groups"}}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(callSandbox("groupContainerCheck", c.body).body, QILJson({{"success", c.success}})) << c.body.dump();
  }
}

TEST_F(FileBrowserServiceTest, OutlineOfATree) {
  write("a/b.txt", "");
  auto item = QILFileBrowserUtil::scanFolder("a", home);
  std::string outline;
  QILFileBrowserActionService::logFileItem(*item, outline);
  // The scanned folder is at level 0 and has no prefix; its child at level 1 gets one "+" and a
  // tab.
  EXPECT_EQ(outline, "a\n+\tb.txt\n");
  EXPECT_EQ(QILFileBrowserActionService::absolutePath("a/b.txt"), home + "/a/b.txt");
  EXPECT_EQ(QILFileBrowserActionService::getContainerAbsolutePath("x", kGroup), groups + "/" + kGroup + "/x");
  EXPECT_FALSE(QILFileBrowserActionService::getContainerAbsolutePath("x", "group.unknown"));
}

}  // namespace
