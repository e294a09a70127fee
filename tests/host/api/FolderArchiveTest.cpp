// A folder of the app as a tar archive: the names it takes, its bounds, and archives that the
// system's tar reads back byte for byte.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "host/api/FolderArchive.h"

namespace {

namespace fs = std::filesystem;

TEST(FolderArchiveTest, NamesAreCleanedOrLeftOut) {
  const struct {
    const char* path;
    std::optional<std::string> name;
  } cases[] = {
      {"Documents/a.txt", "Documents/a.txt"}, {"/etc/passwd", "etc/passwd"}, {"a//./b/", "a/b"},
      {"../x", std::nullopt},                 {"a/../b", std::nullopt},      {"a/..", std::nullopt},
      {"", std::nullopt},                     {"./", std::nullopt},          {"..a/b..", "..a/b.."},
  };
  for (const auto& c : cases) EXPECT_EQ(host::cleanArchiveName(c.path), c.name) << c.path;
}

QILJson file(const std::string& path, std::uint64_t size, const char* mtime = "1700000000") {
  return {{"name", path.substr(path.rfind('/') + 1)}, {"path", path}, {"isDir", "0"}, {"fileSize", std::to_string(size)},
          {"updateTime", mtime}};
}

QILJson folder(const std::string& path, QILJson children) {
  return {{"name", path.substr(path.rfind('/') + 1)}, {"path", path}, {"isDir", "1"}, {"updateTime", "1700000000"},
          {"subItems", std::move(children)}};
}

const std::string kLong = std::string(60, 'n') + "/" + std::string(70, 'm') + ".txt";

QILJson sandbox() {
  return folder("", {folder("Documents", {file("Documents/a.txt", 5), folder("Documents/sub", {file("Documents/sub/b.bin", 3)}),
                                          file("Documents/../escape.txt", 1), file("Library/elsewhere.txt", 1),
                                          folder("Documents/" + kLong.substr(0, 60), {file("Documents/" + kLong, 4)}),
                                          file("Documents/gone.txt", 2)}),
                     folder("Library", {})});
}

TEST(FolderArchiveTest, AFolderListsAllItHoldsInsideItOnly) {
  std::size_t skipped = 0;
  auto listed = host::archiveEntries(sandbox(), "Documents", skipped);
  ASSERT_TRUE(std::holds_alternative<std::vector<host::ArchiveEntry>>(listed)) << std::get<std::string>(listed);
  std::vector<std::string> names;
  for (const auto& e : std::get<std::vector<host::ArchiveEntry>>(listed)) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Documents", "Documents/a.txt", "Documents/sub", "Documents/sub/b.bin",
                                             "Documents/" + kLong.substr(0, 60), "Documents/" + kLong,
                                             "Documents/gone.txt"}));
  EXPECT_EQ(skipped, 2u);  // the one with "..", the one outside the folder

  auto sub = host::archiveEntries(sandbox(), "Documents/sub", skipped);
  ASSERT_TRUE(std::holds_alternative<std::vector<host::ArchiveEntry>>(sub));
  EXPECT_EQ(std::get<std::vector<host::ArchiveEntry>>(sub).back().name, "sub/b.bin");
  auto whole = host::archiveEntries(sandbox(), "", skipped);
  ASSERT_TRUE(std::holds_alternative<std::vector<host::ArchiveEntry>>(whole));
  EXPECT_EQ(std::get<std::vector<host::ArchiveEntry>>(whole).front().name, "sandbox");

  for (const char* missing : {"Nothing", "Documents/a.txt"}) {
    auto none = host::archiveEntries(sandbox(), missing, skipped);
    ASSERT_TRUE(std::holds_alternative<std::string>(none)) << missing;
    EXPECT_EQ(std::get<std::string>(none), std::string("the app has no folder \"") + missing + "\"");
  }
  const QILJson big = folder("Big", {file("Big/1", host::kMaxArchiveBytes / 2 + 1), file("Big/2", host::kMaxArchiveBytes / 2 + 1)});
  auto over = host::archiveEntries(big, "Big", skipped);
  ASSERT_TRUE(std::holds_alternative<std::string>(over));
  EXPECT_EQ(std::get<std::string>(over), "the folder holds more than 1024 MiB; an archive is at most that");
}

TEST(FolderArchiveTest, TheSystemsTarReadsTheArchiveBackWhole) {
  std::size_t skipped = 0;
  auto entries = std::get<std::vector<host::ArchiveEntry>>(host::archiveEntries(sandbox(), "Documents", skipped));
  const std::map<std::string, std::string> files = {
      {"Documents/a.txt", "hello"}, {"Documents/sub/b.bin", std::string("\0\1\2", 3)}, {"Documents/" + kLong, "long"}};
  std::vector<std::string> asked;
  const host::ServiceCaller call = [&](const host::CallRequest& request) -> host::ServiceResult {
    const std::string path = request.userinfo.value("path", "");
    asked.push_back(path + "|" + request.userinfo.value("container", ""));
    const auto it = files.find(path);
    if (request.action != "readfile" || it == files.end()) return host::ServiceAnswer{{{"success", false}}, nullptr};
    return host::ServiceAnswer{{{"success", true}}, std::make_shared<const QILBytes>(it->second.begin(), it->second.end())};
  };
  std::string tar;
  ASSERT_TRUE(host::writeArchive(call, "group.test", entries, [&](std::string_view bytes) {
    tar.append(bytes);
    return true;
  }));
  EXPECT_EQ(tar.size() % 512, 0u);
  EXPECT_EQ(asked.size(), 4u);  // the files, one at a time, in the container
  EXPECT_EQ(asked.front(), "Documents/a.txt|group.test");

  const fs::path dir = fs::temp_directory_path() / ("tallow-tar-test-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "out");
  std::ofstream(dir / "a.tar", std::ios::binary) << tar;
  ASSERT_EQ(std::system(("tar -xf " + (dir / "a.tar").string() + " -C " + (dir / "out").string()).c_str()), 0);
  for (const auto& [path, bytes] : files) {
    std::ifstream in(dir / "out" / path, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), bytes) << path;
  }
  EXPECT_FALSE(fs::exists(dir / "out/Documents/gone.txt"));  // the app could not give it
  fs::remove_all(dir);

  // A reader that goes away ends the writing.
  int writes = 0;
  EXPECT_FALSE(host::writeArchive(call, "", entries, [&](std::string_view) { return ++writes < 3; }));
  EXPECT_EQ(writes, 3);
}

}  // namespace
