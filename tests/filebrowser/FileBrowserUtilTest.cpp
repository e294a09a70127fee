// Scanning real folders, digests of real files, and the file utilities.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <functional>

#include "FileBrowserFixture.h"
#include "base/QILJsonUtil.h"
#include "filebrowser/QILFileBrowserUtil.h"
#include "filebrowser/QILFileHash.h"
#include "filebrowser/QILFileUtil.h"
#include "support/Unprivileged.h"

namespace {

using fbtest::fs::create_directories;
using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

// Checks the folder scanner, the digests and the file utilities against real files in temporary
// directories. The scan tests share the tree built by ScanTest and compare items by name, path,
// level and list, with childNames() reducing a list to names and giving none for a null item.
// Digests are compared with what OpenSSL computes from the same bytes in memory. The last tests
// redirect the home, the groups root, the group list or environment variables, which belong to the
// whole process, so each must put them back before it ends.
std::vector<std::string> childNames(const std::shared_ptr<QILFileItem>& item) {
  std::vector<std::string> names;
  if (item && item->subItems) {
    for (const auto& child : *item->subItems) names.push_back(child->name);
  }
  return names;
}

// Builds a fresh tree for each test with mixed-case names, hidden entries, an empty folder, a
// nested folder and a link to a folder. Indexes used in the tests follow from the sorted order of
// these names, so adding an entry shifts them.
class ScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = tmp.path();
    create_directories(root + "/Documents/inner");
    create_directories(root + "/empty");
    writeFile(root + "/Documents/notes.txt", "hello");
    writeFile(root + "/Documents/inner/deep.txt", "");
    writeFile(root + "/b", "b");
    writeFile(root + "/A", "A");
    writeFile(root + "/c", "c");
    writeFile(root + "/.hidden", "h");
    create_directories(root + "/.config");
    // Relative target, so the link leads to the Documents folder beside it.
    ASSERT_EQ(symlink("Documents", (root + "/docs-link").c_str()), 0);
    // Comes after the file is written, because writing would set the time to now.
    fbtest::setModificationTime(root + "/Documents/notes.txt", 1700000000.5);
  }
  TempDir tmp;
  std::string root;
};

TEST_F(ScanTest, RootTreeListsEverythingSortedWithoutRegardToCase) {
  auto tree = QILFileBrowserUtil::scanRootFolder(root);
  ASSERT_TRUE(tree);
  EXPECT_EQ(tree->name, "/");
  EXPECT_EQ(tree->path, "");
  EXPECT_TRUE(tree->isDir);
  EXPECT_EQ(tree->level, 0);
  // Ignoring case puts "docs-link" before "Documents", since "s" comes before "u" at the fourth
  // letter. Plain byte order would put "Documents" ahead of "b".
  EXPECT_EQ(childNames(tree), (std::vector<std::string>{".config", ".hidden", "A", "b", "c", "docs-link", "Documents", "empty"}));

  const auto data = tree->dicPresentation();
  // Index 6 is Documents in the list above; 5 is the link and 7 the empty folder.
  const QILJson& documents = data["subItems"][6];
  EXPECT_EQ(documents["path"], "Documents");
  EXPECT_EQ(documents["level"], "1");
  // Folders carry neither time nor size; only files write these two keys.
  EXPECT_FALSE(documents.contains("updateTime"));
  EXPECT_FALSE(documents.contains("fileSize"));
  // "inner" sorts before "notes.txt", which makes the file the second entry.
  const QILJson& notes = documents["subItems"][1];
  EXPECT_EQ(notes["path"], "Documents/notes.txt");
  EXPECT_EQ(notes["level"], "2");
  // Times are written as text with exactly five decimals.
  EXPECT_EQ(notes["updateTime"], "1700000000.50000");
  EXPECT_EQ(notes["fileSize"], "5");
  EXPECT_FALSE(notes.contains("subItems"));
  EXPECT_EQ(documents["subItems"][0]["subItems"][0]["path"], "Documents/inner/deep.txt");
  // An empty folder writes an empty list, so it can be told from a file, which has no "subItems"
  // key.
  EXPECT_EQ(data["subItems"][7]["subItems"], QILJson::array());

  // The link is an entry of its own, listed as a file and not entered.
  const QILJson& link = data["subItems"][5];
  // Only listing treats the link this way: scanFolder called on the link's own path does follow
  // it.
  EXPECT_EQ(link["isDir"], "0");
  EXPECT_FALSE(link.contains("subItems"));

  // Every item's parent is the directory that lists it; no md5 anywhere.
  std::function<void(const std::shared_ptr<QILFileItem>&)> check = [&](const std::shared_ptr<QILFileItem>& item) {
    EXPECT_FALSE(item->md5Value);
    if (!item->subItems) return;
    for (const auto& child : *item->subItems) {
      // The parent link does not own its target, so it must be locked, and it yields an item only
      // while the tree is held.
      EXPECT_EQ(child->parent.lock(), item) << child->path;
      EXPECT_EQ(child->level, item->level + 1) << child->path;
      // The lambda reaches itself through the std::function it captures by reference, so the whole
      // tree is visited.
      check(child);
    }
  };
  check(tree);
}

TEST_F(ScanTest, FolderAndFileScans) {
  struct Case {
    const char* path;
    bool folder;
    bool found;
    const char* name;
  };
  // The path comes back exactly as asked while the name is cleaned: "Documents/" keeps its slash
  // in the path but is named "Documents". A path of the wrong kind gives null, and so does "../",
  // which leads out of the root.
  const Case cases[] = {
      {"Documents", true, true, "Documents"},
      {"Documents/", true, true, "Documents"},
      {"docs-link", true, true, "docs-link"},  // a link to a folder inside the root is followed
      {"", true, true, "/"},
      {"Documents/notes.txt", true, false, nullptr},  // a file is no folder
      {"missing", true, false, nullptr},
      {"Documents/notes.txt", false, true, "notes.txt"},
      {"Documents", false, false, nullptr},  // a folder is no file
      {"missing", false, false, nullptr},
      {"../", true, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + (c.folder ? " as folder" : " as file"));
    auto item = c.folder ? QILFileBrowserUtil::scanFolder(c.path, root) : QILFileBrowserUtil::scanFileAtPath(c.path, root);
    ASSERT_EQ(item != nullptr, c.found);
    // Rows that expect nothing end here; the checks below read through the pointer.
    if (!item) continue;
    EXPECT_EQ(item->name, c.name);
    EXPECT_EQ(item->path, c.path);
    EXPECT_EQ(item->level, 0);
    // The scanned item is the top of its own tree: level 0 and no parent, even when it lies deeper
    // in the root.
    EXPECT_FALSE(item->parent.lock());
    // A folder has a list even when empty, and a file has none.
    EXPECT_EQ(item->subItems.has_value(), c.folder);
  }
  auto notes = QILFileBrowserUtil::scanFileAtPath("Documents/notes.txt", root);
  EXPECT_EQ(notes->fileSize, 5);
  EXPECT_DOUBLE_EQ(notes->updateTime, 1700000000.5);
  auto folder = QILFileBrowserUtil::scanFolder("Documents", root);
  // Children's paths are relative to the root, not to the scanned folder, while their levels start
  // from that folder.
  EXPECT_EQ((*folder->subItems)[1]->path, "Documents/notes.txt");
  EXPECT_EQ((*folder->subItems)[1]->level, 1);
}

TEST_F(ScanTest, LargeFilesKeepTheirFullSize) {
  // The largest signed 32-bit value, one more, and 5 GiB (5368709120). A size squeezed into 32
  // bits would turn negative at the second and become 1 GiB at the third.
  for (const long long size : {2147483647LL, 2147483648LL, 5LL << 30}) {
    SCOPED_TRACE(size);
    const std::string path = root + "/sparse.bin";
    // O_TRUNC lets each round start again from an empty file under the same name.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, size), 0);  // sparse: no space is used
    close(fd);
    auto item = QILFileBrowserUtil::scanFileAtPath("sparse.bin", root);
    ASSERT_TRUE(item);
    EXPECT_EQ(item->dicPresentation()["fileSize"], std::to_string(size));
    auto tree = QILFileBrowserUtil::scanRootFolder(root);
    // The size is checked on both routes, the single-file scan and the full tree, since each could
    // narrow it separately.
    auto found = QILFileBrowserUtil::searchFileItemWithPath("sparse.bin", tree, false);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->fileSize, size);
  }
}

TEST_F(ScanTest, AFolderThatCannotBeListedHasAnEmptyList) {
  // Permission bits do not stop root, so the scan has to run unprivileged on a tree that has been
  // handed over for it.
  testsupport::handOver(root);
  ASSERT_EQ(chmod((root + "/Documents/inner").c_str(), 0), 0);
  testsupport::runUnprivileged([&] {
    auto tree = QILFileBrowserUtil::scanFolder("Documents", root);
    // A failed ASSERT returns only from this lambda, not from the test body.
    ASSERT_TRUE(tree);
    ASSERT_TRUE(tree->subItems);
    // Guards the index below: the locked folder must still be listed by its parent even though its
    // own content cannot be.
    ASSERT_FALSE(tree->subItems->empty());
    EXPECT_EQ((*tree->subItems)[0]->path, "Documents/inner");
    // The list is present but empty; an unset optional would make the folder look like a file.
    EXPECT_EQ((*tree->subItems)[0]->subItems, std::optional<QILFileItem::List>(QILFileItem::List{}));
  });
  // Restores access so that deep.txt inside can be removed again when the test does not run as
  // root.
  chmod((root + "/Documents/inner").c_str(), 0755);
}

TEST_F(ScanTest, SearchMatchesPathAndKind) {
  auto tree = QILFileBrowserUtil::scanRootFolder(root);
  struct Case {
    const char* path;
    bool isDir;
    bool found;
  };
  // Both path and kind must match, so "Documents/inner" is found as a folder but not as a file.
  // The empty path finds the root item itself.
  const Case cases[] = {
      {"Documents/inner/deep.txt", false, true}, {"Documents/inner", true, true}, {"Documents/inner", false, false},
      {"Documents/notes.txt", true, false},      {"", true, true},                {"nothing", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto found = QILFileBrowserUtil::searchFileItemWithPath(c.path, tree, c.isDir);
    ASSERT_EQ(found != nullptr, c.found);
    if (found) {
      EXPECT_EQ(found->path, c.path);
    }
  }
}

// ---- the tree's JSON text written while scanning ---------------------------------------------

// The text the tree dictionary gives, which the written text must equal byte for byte.
std::string dictionaryText(const std::shared_ptr<QILFileItem>& tree) {
  return tree ? qil_jsonPresentation(tree->dicPresentation()).value_or("") : "";
}

void setTime(const std::string& path, time_t seconds, long nanoseconds) {
  struct timespec times[2] = {};
  times[0].tv_nsec = UTIME_OMIT;
  times[1] = {seconds, nanoseconds};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

void makeSparse(const std::string& path, off_t size) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, size), 0);
  close(fd);
}

TEST(ScanTextTest, TextEqualsTheDictionaryTextForEveryKindOfTree) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
  };
  const Case cases[] = {
      {"empty folder", [](const std::string&) {}},
      {"names that need escaping or are not UTF-8",
       [](const std::string& root) {
         for (const char* name : {"caf\xc3\xa9", "\xe6\x97\xa5\xe6\x9c\xac", "\xf0\x9f\x98\x80 smile", "quote\"back\\slash",
                                  "tab\tnew\nline\rbell\x07", "\x01\x1f\x7f", "bad\xff", "cut\xe2\x82", "\xc3", "a/b"}) {
           const std::string leaf = std::string(name) == "a/b" ? "a-b" : name;
           writeFile(root + "/" + leaf, leaf);
         }
         create_directories(root + "/dir\n\xe2\x82\xac\xfe");
         writeFile(root + "/dir\n\xe2\x82\xac\xfe/in\"side", "x");
       }},
      {"names equal but for case, and dots",
       [](const std::string& root) {
         for (const char* name : {"b", "B", "a", "A", "..x", ".", "_", "~", "Z10", "z9"}) {
           if (std::string(name) != ".") writeFile(root + "/" + name, name);
         }
       }},
      {"deep nesting",
       [](const std::string& root) {
         std::string path = root;
         for (int level = 0; level < 60; ++level) {
           path += "/d" + std::to_string(level);
           create_directories(path);
           writeFile(path + "/f", "f");
         }
       }},
      {"links, a FIFO and an empty subfolder",
       [](const std::string& root) {
         create_directories(root + "/target/empty");
         writeFile(root + "/target/file", "abc");
         ASSERT_EQ(symlink("target", (root + "/to-dir").c_str()), 0);
         ASSERT_EQ(symlink("target/file", (root + "/to-file").c_str()), 0);
         ASSERT_EQ(symlink("nowhere", (root + "/dangling").c_str()), 0);
         ASSERT_EQ(symlink("/", (root + "/to-root").c_str()), 0);
         ASSERT_EQ(mkfifo((root + "/fifo").c_str(), 0644), 0);
       }},
      {"huge sizes and dates of every form",
       [](const std::string& root) {
         makeSparse(root + "/2g", 2147483648LL);
         makeSparse(root + "/5g", 5LL << 30);
         struct Time {
           time_t seconds;
           long nanoseconds;
         };
         // Ties at the sixth decimal (1/64 s), before 1970, far ahead, whole and odd fractions.
         const Time times[] = {{0, 0},          {1, 15625000},    {2, 46875000},           {-1, 500000000},
                               {-86400, 1},      {1700000000, 5}, {1700000000, 999999999}, {253402300799, 999999999},
                               {4102444800, 123456789}};
         int i = 0;
         for (const Time& time : times) {
           const std::string path = root + "/t" + std::to_string(i++);
           writeFile(path, "t");
           setTime(path, time.seconds, time.nanoseconds);
         }
       }},
      {"more entries than one read of the folder holds",
       [](const std::string& root) {
         for (int i = 0; i < 1500; ++i) writeFile(root + "/" + std::string(40, 'n') + std::to_string(i * 7919 % 1500), "");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string root = tmp.path();
    c.make(root);
    const std::string text = QILFileBrowserUtil::scanRootFolderText(root);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text, dictionaryText(QILFileBrowserUtil::scanRootFolder(root)));
    EXPECT_TRUE(qil_jsonObject(text).is_object());

    auto renamed = QILFileBrowserUtil::scanRootFolder(root);
    renamed->name = "group.\xe2\x82\xac\x01";
    EXPECT_EQ(QILFileBrowserUtil::scanRootFolderText(root, renamed->name), dictionaryText(renamed));
  }
}

TEST(ScanTextTest, FoldersBelowTheRootAndFoldersThatAreNot) {
  TempDir tmp;
  const std::string root = tmp.path();
  create_directories(root + "/a/b/c");
  writeFile(root + "/a/b/c/f", "f");
  writeFile(root + "/a/file", "x");
  ASSERT_EQ(symlink("a", (root + "/link").c_str()), 0);
  const auto opened = QILFileRoot::rootAtPath(root);
  ASSERT_TRUE(opened);
  for (const char* folder : {"", ".", "a", "a/", "a//", "a/b", "./a/b/c", "link", "link/b", "a/file", "none", "../x", "/a"}) {
    SCOPED_TRACE(folder);
    EXPECT_EQ(QILFileBrowserUtil::scanFolderText(folder, *opened), dictionaryText(QILFileBrowserUtil::scanFolder(folder, *opened)));
  }
  EXPECT_EQ(QILFileBrowserUtil::scanRootFolderText(root + "/none"), "");
}

TEST_F(ScanTest, TextOfAFolderThatCannotBeListedEqualsTheDictionaryText) {
  writeFile(root + "/Documents/inner/hidden-by-mode", "x");
  testsupport::handOver(root);
  ASSERT_EQ(chmod((root + "/Documents/inner").c_str(), 0), 0);
  testsupport::runUnprivileged([&] {
    const std::string text = QILFileBrowserUtil::scanRootFolderText(root);
    EXPECT_EQ(text, dictionaryText(QILFileBrowserUtil::scanRootFolder(root)));
    EXPECT_EQ(text.find("hidden-by-mode"), std::string::npos);
  });
  chmod((root + "/Documents/inner").c_str(), 0755);
}

// ---- digests --------------------------------------------------------------------------------

std::string referenceDigest(const std::string& bytes, const EVP_MD* md) {
  // Room for the longest digest OpenSSL supports; EVP_Digest reports the real length in "length".
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, md, nullptr);
  std::string hex;
  // Two hex digits and the closing NUL.
  char pair[3];
  for (unsigned int i = 0; i < length; ++i) {
    // The padding keeps leading zeros: byte 10 becomes "0a". Without it the text would be shorter
    // and ambiguous.
    std::snprintf(pair, sizeof pair, "%02x", digest[i]);
    hex += pair;
  }
  return hex;
}

TEST(FileHashTest, DigestsOfFilesOfEverySize) {
  TempDir tmp;
  std::string large;
  // 3 * 4096 + 17 is 12305 bytes. Together with the file of exactly 4096, this covers input that
  // ends on a 4096-byte boundary and input that ends just past one.
  for (int i = 0; i < 3 * 4096 + 17; ++i) large += static_cast<char>(i * 31 + 7);
  const std::pair<const char*, std::string> files[] = {
      {"empty", ""}, {"abc", "abc"}, {"chunk", std::string(4096, 'x')}, {"large", large}};
  for (const auto& [name, bytes] : files) {
    SCOPED_TRACE(name);
    const std::string path = tmp.path() + "/" + name;
    writeFile(path, bytes);
    EXPECT_EQ(QILFileHash::md5HashOfFileAtPath(path), referenceDigest(bytes, EVP_md5()));
    EXPECT_EQ(QILFileHash::sha1HashOfFileAtPath(path), referenceDigest(bytes, EVP_sha1()));
    EXPECT_EQ(QILFileHash::sha512HashOfFileAtPath(path), referenceDigest(bytes, EVP_sha512()));
  }
  // The published digests of no bytes, in lower case.
  EXPECT_EQ(QILFileHash::md5HashOfFileAtPath(tmp.path() + "/empty"), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(QILFileHash::sha1HashOfFileAtPath(tmp.path() + "/empty"), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  // The utility's MD5 is the same lower-case text, checked here against the well-known digest of
  // "abc".
  EXPECT_EQ(QILFileUtil::fileMd5(tmp.path() + "/abc"), "900150983cd24fb0d6963f7d28e17f72");

  // A missing file, a folder and an empty path give no digest, which differs from the digest of an
  // empty file.
  for (const std::string& unreadable : {tmp.path() + "/missing", tmp.path(), std::string()}) {
    EXPECT_FALSE(QILFileHash::md5HashOfFileAtPath(unreadable)) << unreadable;
  }
}

// ---- file utilities -------------------------------------------------------------------------

TEST(FileUtilTest, SaveCreatesFoldersAndSetsTheTime) {
  TempDir tmp;
  const std::string path = tmp.path() + "/new/deeper/file.bin";
  // The explicit length keeps the NUL in the middle; a save that treated the bytes as text would
  // stop after "a".
  const std::string bytes("a\0b", 3);
  ASSERT_TRUE(QILFileUtil::saveData(QILByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), path,
                                    1700000000));
  EXPECT_EQ(readFile(path), bytes);
  EXPECT_DOUBLE_EQ(QILFileUtil::getFileModificationTime(path), 1700000000);

  // Saving again replaces the content; without a date the time is now.
  ASSERT_TRUE(QILFileUtil::saveData(QILByteView(), path));
  EXPECT_EQ(readFile(path), "");
  // Any current clock is past this date in 2023, so the check shows that the earlier time was not
  // kept.
  EXPECT_GT(QILFileUtil::getFileModificationTime(path), 1700000000);

  EXPECT_FALSE(QILFileUtil::saveData(QILByteView(), tmp.path() + "/new"));  // a folder
  // The time comes first and the path second, the reverse of saveData and createFileAtPath.
  EXPECT_TRUE(QILFileUtil::updateFileModificationTime(1600000000.25, path));
  EXPECT_DOUBLE_EQ(QILFileUtil::getFileModificationTime(path), 1600000000.25);
  EXPECT_FALSE(QILFileUtil::updateFileModificationTime(1, tmp.path() + "/new"));
  // Times are for files only: a folder reports 0 just like a missing path, so 0 cannot tell the
  // two apart.
  EXPECT_EQ(QILFileUtil::getFileModificationTime(tmp.path() + "/new"), 0);
  EXPECT_EQ(QILFileUtil::getFileModificationTime(tmp.path() + "/missing"), 0);
}

TEST(FileUtilTest, ExistenceCreationAndRemoval) {
  TempDir tmp;
  const std::string dir = tmp.path() + "/a/b";
  EXPECT_TRUE(QILFileUtil::createDirAtPath(dir));
  // Creating is repeatable: an existing folder counts as success, but a file in its place, tried
  // further down, does not.
  EXPECT_TRUE(QILFileUtil::createDirAtPath(dir));  // already there
  EXPECT_TRUE(QILFileUtil::dirExistsAtPath(dir));
  EXPECT_FALSE(QILFileUtil::fileExistsAtPath(dir));

  const std::string file = dir + "/f";
  writeFile(file, "content");
  // The file already holds "content", so creating it again empties it and sets the given time.
  EXPECT_TRUE(QILFileUtil::createFileAtPath(file, 1650000000));
  EXPECT_EQ(readFile(file), "");
  EXPECT_DOUBLE_EQ(QILFileUtil::getFileModificationTime(file), 1650000000);
  EXPECT_TRUE(QILFileUtil::fileExistsAtPath(file));
  EXPECT_FALSE(QILFileUtil::dirExistsAtPath(file));
  EXPECT_FALSE(QILFileUtil::createDirAtPath(file));

  // Removing a link removes the link, never what it leads to.
  ASSERT_EQ(symlink(dir.c_str(), (tmp.path() + "/link").c_str()), 0);
  EXPECT_TRUE(QILFileUtil::deleteFileAtPath(tmp.path() + "/link"));
  // The link led to the folder holding this file, so its survival shows that the removal did not
  // follow the link.
  EXPECT_TRUE(QILFileUtil::fileExistsAtPath(file));

  // A folder is removed with everything below it.
  EXPECT_TRUE(QILFileUtil::deleteFileAtPath(tmp.path() + "/a"));
  EXPECT_FALSE(QILFileUtil::dirExistsAtPath(tmp.path() + "/a"));
  // Removing what is no longer there reports false, unlike the "removefile" action, which answers
  // success for a missing path.
  EXPECT_FALSE(QILFileUtil::deleteFileAtPath(tmp.path() + "/a"));

  writeFile(tmp.path() + "/e/old", "x");
  // Only the content goes; the folder itself stays.
  QILFileUtil::emptyDir(tmp.path() + "/e");
  EXPECT_TRUE(QILFileUtil::dirExistsAtPath(tmp.path() + "/e"));
  EXPECT_FALSE(QILFileUtil::fileExistsAtPath(tmp.path() + "/e/old"));
}

TEST(FileUtilTest, RootsAndGroupContainers) {
  TempDir tmp;
  platform::Sandbox::setHomeForTesting(tmp.path() + "/home");
  platform::AppGroupContainer::setGroupsRootForTesting(tmp.path() + "/groups");
  // ".." and "x/y" are listed on purpose: being entitled is not enough, the name must also be a
  // single plain one.
  platform::AppGroupContainer::setEntitledGroupsForTesting(std::vector<std::string>{"group.a", "..", "x/y"});
  EXPECT_EQ(QILFileUtil::appPath(), tmp.path() + "/home");
  EXPECT_EQ(QILFileUtil::documentPath(), tmp.path() + "/home/Documents");
  EXPECT_EQ(QILFileUtil::tmpPath(), tmp.path() + "/home/tmp");
  EXPECT_EQ(QILFileUtil::containerRootName(), ".extension-containers");

  EXPECT_EQ(QILFileUtil::getGroupContainerPath("group.a"), tmp.path() + "/groups/group.a/");
  // Asking for the path made the folder; nothing else in this test creates it.
  EXPECT_TRUE(QILFileUtil::dirExistsAtPath(tmp.path() + "/groups/group.a"));
  // Not entitled, or not one plain name even though listed: none, and nothing is made.
  for (const char* identifier : {"group.b", "", "..", "x/y", "group.a/../.."}) {
    EXPECT_FALSE(QILFileUtil::getGroupContainerPath(identifier)) << identifier;
  }
  // Accepting "x/y" would have left a folder "x" here.
  EXPECT_FALSE(fbtest::fs::exists(tmp.path() + "/groups/x"));
  // These overrides outlive the test while its temporary directory does not, so later tests would
  // otherwise look in the wrong place.
  platform::Sandbox::setHomeForTesting(std::nullopt);
  platform::AppGroupContainer::setGroupsRootForTesting(std::nullopt);
  platform::AppGroupContainer::setEntitledGroupsForTesting(std::nullopt);
}

TEST(FileUtilTest, GroupsComeFromTheBundleConfiguration) {
  TempDir tmp;
  // The integer in the array must be skipped without losing the string after it.
  writeFile(tmp.path() + "/bundle/Info.plist", R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
<key>CFBundleIdentifier</key><string>com.tallowmere.groups</string>
<key>com.apple.security.application-groups</key><array><string>group.one</string><integer>3</integer><string>group.two</string></array>
</dict></plist>)");
  setenv("TALLOW_BUNDLE", (tmp.path() + "/bundle").c_str(), 1);
  setenv("TALLOW_GROUPS_ROOT", (tmp.path() + "/shared").c_str(), 1);
  // Reads the list from the plist, so no override set for testing may be in force at this point.
  EXPECT_EQ(platform::AppGroupContainer::entitledGroups(), (std::vector<std::string>{"group.one", "group.two"}));
  // This lower-level path has no trailing slash, whereas QILFileUtil::getGroupContainerPath adds
  // one.
  EXPECT_EQ(platform::AppGroupContainer::containerPathForGroup("group.two"), tmp.path() + "/shared/group.two");
  EXPECT_FALSE(platform::AppGroupContainer::containerPathForGroup("group.three"));
  unsetenv("TALLOW_GROUPS_ROOT");
  // Without a configured root the containers live beside the sandbox home.
  platform::Sandbox::setHomeForTesting(tmp.path() + "/apps/home");
  // The home is apps/home, so Shared/AppGroup is placed under apps, next to it.
  EXPECT_EQ(platform::AppGroupContainer::containerPathForGroup("group.one"), tmp.path() + "/apps/Shared/AppGroup/group.one");
  platform::Sandbox::setHomeForTesting(std::nullopt);
  unsetenv("TALLOW_BUNDLE");
}

}  // namespace
