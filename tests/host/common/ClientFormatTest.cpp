// What the client commands show of what apps send: trees, file changes, log entries, and the
// paths they refuse before anything is sent.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include "host/common/ClientFormat.h"

namespace {

class ClientFormatTest : public ::testing::Test {
 protected:
  // Times in the listings are local: pin the zone.
  void SetUp() override {
    const char* tz = getenv("TZ");
    if (tz) saved = tz;
    hadTz = tz != nullptr;
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void TearDown() override {
    if (hadTz) {
      setenv("TZ", saved.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  std::string saved;
  bool hadTz = false;
};

TEST_F(ClientFormatTest, TreeListingIndentsMarksFoldersAndAlignsFileColumns) {
  // As the app sends it: every scalar a string, folders without size and time.
  const QILJson tree = QILJson::parse(R"({
    "name": "/", "path": "", "isDir": "1", "md5": "", "level": "0", "subItems": [
      {"name": "Documents", "path": "Documents", "isDir": "1", "md5": "", "level": "1", "subItems": [
        {"name": "notes.txt", "path": "Documents/notes.txt", "isDir": "0", "md5": "", "level": "2",
         "updateTime": "1700000000.50000", "fileSize": "12"},
        {"name": "empty", "path": "Documents/empty", "isDir": "1", "md5": "", "level": "2", "subItems": []}]},
      {"name": "big.bin", "path": "big.bin", "isDir": "0", "md5": "", "level": "1",
       "updateTime": "1600000000.00000", "fileSize": "123456"}]})");
  EXPECT_EQ(host::treeListing(tree),
            "/\n"
            "  Documents/\n"
            "    notes.txt      12  2023-11-14 22:13:20\n"
            "    empty/\n"
            "  big.bin      123456  2020-09-13 12:26:40\n");

  // A single file scanned alone; a group root named after the group.
  EXPECT_EQ(host::treeListing(QILJson::parse(R"({"name": "a.txt", "isDir": "0", "fileSize": "3", "updateTime": "0.00000"})")),
            "a.txt  3  1970-01-01 00:00:00\n");
  EXPECT_EQ(host::treeListing(QILJson::parse(R"({"name": "group.x", "isDir": "1", "subItems": []})")), "group.x/\n");
}

TEST_F(ClientFormatTest, TreeListingShowsOddInputWithoutBreakingLines) {
  const QILJson tree = QILJson::parse(R"({"name": "/", "isDir": "1", "subItems": [
      {"name": "evil\u001b[2Jname\nline", "isDir": "0", "fileSize": "x", "updateTime": "soon"},
      {"name": 7, "isDir": "0"},
      "not an item",
      {"isDir": "1", "subItems": "not a list"}]})");
  EXPECT_EQ(host::treeListing(tree),
            "/\n"
            "  evil\\x1b[2Jname\\nline  x  soon\n"
            "  7\n"
            "  /\n");
  EXPECT_EQ(host::treeListing(QILJson()), "");
}

TEST(ClientFormat, FileUpdates) {
  const struct {
    const char* push;
    const char* shown;
  } cases[] = {
      {R"({"path": "Documents/new.txt", "type": 0, "isDir": false, "date": 1.5})", "add     Documents/new.txt"},
      {R"({"path": "Documents/new.txt", "type": 1, "isDir": false})", "edit    Documents/new.txt"},
      {R"({"path": "Documents/old", "type": 2, "isDir": true})", "remove  Documents/old/"},
      {R"({"path": "x", "type": 9})", "change  x"},
      {R"({"path": "x", "type": "0"})", "change  x"},
      {R"({"path": "a\u0007b"})", "change  a\\x07b"},
      {R"([1, 2])", "change  "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(host::fileUpdateText(QILJson::parse(c.push)), c.shown) << c.push;
  }
}

TEST(ClientFormat, AppVersions) {
  const struct {
    const char* app;
    const char* shown;
  } cases[] = {
      {R"({"appVersion": "1.2.0", "buildVersion": "42"})", "1.2.0 (42)"},
      {R"({"appVersion": "1.2.0", "buildVersion": ""})", "1.2.0"},
      {R"({"buildVersion": "42"})", "(42)"},
      {R"({"appVersion": 3, "buildVersion": null})", ""},
      {R"({})", ""},
      {R"("not an app")", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(host::appVersionText(QILJson::parse(c.app)), c.shown) << c.app;
  }
}

TEST(ClientFormat, LogEntries) {
  const struct {
    const char* entry;
    std::optional<std::uint64_t> size;
    const char* saved;
    bool colour;
    const char* shown;
  } cases[] = {
      {R"({"type": "text", "text": "cart has 3 items"})", {}, "", false, "[log] cart has 3 items"},
      {R"({"type": "text", "text": "two\nlines"})", {}, "", false, "[log] two\\nlines"},
      {R"({"type": "color", "text": "red alert", "color": "1.000000|0.000000|0.000000|1.000000"})", {}, "", false,
       "[log #ff0000] red alert"},
      {R"({"type": "color", "text": "tinted", "color": "0.000000|0.500000|1.000000|0.250000"})", {}, "", false,
       "[log #0080ff40] tinted"},
      {R"({"type": "color", "text": "red alert", "color": "1.000000|0.000000|0.000000|1.000000"})", {}, "", true,
       "\033[38;2;255;0;0m[log] red alert\033[0m"},
      {R"({"type": "color", "text": "plain", "color": ""})", {}, "", true, "[log] plain"},
      {R"({"type": "color", "text": "bad", "color": "1|2"})", {}, "", true, "[log] bad"},
      {R"({"type": "file", "filename": "dump.bin", "text": "state after 7 steps"})", 6, "/data/app-1/files/3-dump.bin",
       false, "[file] dump.bin (6 bytes, saved as /data/app-1/files/3-dump.bin): state after 7 steps"},
      {R"({"type": "file", "filename": "empty.txt", "text": "no bytes"})", {}, "", false, "[file] empty.txt (no bytes): no bytes"},
      {R"({"type": "file", "filename": "x", "text": ""})", 2, "", false, "[file] x (2 bytes, not saved)"},
      {R"({"type": "other", "text": "t"})", {}, "", false, "[log other] t"},
      {R"("not an object")", {}, "", false, "[log ] "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(host::logEntryText(QILJson::parse(c.entry), c.size, c.saved, c.colour), c.shown) << c.entry;
  }
}

TEST(ClientFormat, PathsThatWouldLeaveTheRootAreRefused) {
  const struct {
    const char* path;
    bool refused;
  } cases[] = {
      {"", false},           {".", false},        {"Documents/a.txt", false}, {"a/./b/", false},
      {"..a/b..", false},    {"a/...", false},    {"../x", true},             {"..", true},
      {"a/../../x", true},   {"a/..", true},      {"/etc/passwd", true},      {"a//../b", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(!host::remotePathProblem(c.path).empty(), c.refused) << c.path;
  }
}

}  // namespace
