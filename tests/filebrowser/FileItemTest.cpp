// The tree dictionary: its writer, its reader, and what the reader makes of input it did not
// write.
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <random>

#include <gtest/gtest.h>

#include "base/QILJsonUtil.h"
#include "filebrowser/QILFileActivityItem.h"
#include "filebrowser/QILFileItem.h"

namespace {

// Checks how file items are turned into dictionaries and read back. file() and dir() build trees
// by hand, without touching the disk; the tests write them with dicPresentation(), read them with
// itemWithDic() and compare the results. Malformed input must still yield an item, and one that
// writes a stable dictionary. Activity items follow the same round trip but keep real JSON numbers
// and booleans where the tree uses strings.
std::shared_ptr<QILFileItem> file(const std::string& path, std::int32_t level, double time, std::int64_t size) {
  auto item = std::make_shared<QILFileItem>();
  // Takes what follows the last slash: "a/x" gives "x", and "z" without a slash is used whole.
  item->name = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
  item->path = path;
  item->level = level;
  item->updateTime = time;
  item->fileSize = size;
  return item;
}

// The name is passed separately because the root is called "/" while its path is empty. Children
// arrive complete, and only their parent links are set here.
std::shared_ptr<QILFileItem> dir(const std::string& name, const std::string& path, std::int32_t level,
                                 std::vector<std::shared_ptr<QILFileItem>> children) {
  auto item = std::make_shared<QILFileItem>();
  item->name = name;
  item->path = path;
  item->isDir = true;
  item->level = level;
  // Even an empty vector sets the list, so an empty folder writes "subItems": []. The loop below
  // must walk the item's list, as "children" has been moved from.
  item->subItems = std::move(children);
  for (auto& child : *item->subItems) child->parent = item;
  return item;
}

TEST(FileItemTest, TreeDictionaryHasTheWireFormat) {
  auto tree = dir("/", "", 0,
                  {dir("Documents", "Documents", 1, {file("Documents/notes.txt", 2, 1700000000.25, 12)}),
                   dir("empty", "empty", 1, {}),
                   // 5 GiB: kept whole, not wrapped into a 32-bit field.
                   file("big.bin", 1, 1700000000.5, 5LL * 1024 * 1024 * 1024)});
  // Everything but the lists is text, numbers and flags included. Folders have no "updateTime" or
  // "fileSize", and an unset MD5 is written as an empty string.
  const QILJson expected = QILJson::parse(R"({
    "name": "/", "path": "", "isDir": "1", "md5": "", "level": "0", "subItems": [
      {"name": "Documents", "path": "Documents", "isDir": "1", "md5": "", "level": "1", "subItems": [
        {"name": "notes.txt", "path": "Documents/notes.txt", "isDir": "0", "md5": "", "level": "2",
         "updateTime": "1700000000.25000", "fileSize": "12"}]},
      {"name": "empty", "path": "empty", "isDir": "1", "md5": "", "level": "1", "subItems": []},
      {"name": "big.bin", "path": "big.bin", "isDir": "0", "md5": "", "level": "1",
       "updateTime": "1700000000.50000", "fileSize": "5368709120"}]})");
  EXPECT_EQ(tree->dicPresentation(), expected);
  // It travels as compact JSON text.
  const auto text = qil_jsonPresentation(tree->dicPresentation());
  ASSERT_TRUE(text);
  // No name in this tree contains a space, so one could only come from formatting.
  EXPECT_EQ(text->find(' '), std::string::npos);
}

TEST(FileItemTest, ReaderIsTheInverseOfTheWriter) {
  auto tree = dir("/", "", 0,
                  {dir("a", "a", 1, {file("a/x", 2, 1.5, 3), dir("b", "a/b", 2, {})}),
                   file("z", 1, 1700000000.12345, 3000000000LL)});
  // Set on the root alone, so the round trip covers both a filled and an unset MD5.
  tree->md5Value = "d41d8cd98f00b204e9800998ecf8427e";
  const QILJson written = tree->dicPresentation();
  auto read = QILFileItem::itemWithDic(written);
  // Comparing the dictionaries covers the whole tree at once; the parent links are not written and
  // are checked separately below.
  EXPECT_EQ(read->dicPresentation(), written);

  // Values and links of the tree read back.
  EXPECT_EQ(read->md5Value, "d41d8cd98f00b204e9800998ecf8427e");
  ASSERT_TRUE(read->subItems);
  ASSERT_EQ(read->subItems->size(), 2u);
  const auto& a = (*read->subItems)[0];
  const auto& z = (*read->subItems)[1];
  EXPECT_TRUE(a->isDir);
  EXPECT_EQ(a->parent.lock(), read);
  EXPECT_EQ((*a->subItems)[0]->parent.lock(), a);
  EXPECT_FALSE(z->subItems) << "a file read back has no list, so it writes no \"subItems\"";
  EXPECT_EQ(z->fileSize, 3000000000LL);
  // Five decimals are all the writer keeps, and this time uses exactly five, so nothing is lost.
  EXPECT_DOUBLE_EQ(z->updateTime, 1700000000.12345);
  EXPECT_EQ(z->level, 1);
}

TEST(FileItemTest, ReaderTakesAnyValueWithoutFailing) {
  struct Case {
    const char* json;
    const char* name;
    bool isDir;
    std::int32_t level;
    double updateTime;
    std::int64_t fileSize;
    std::size_t children;  // SIZE_MAX: no list
  };
  // Text is read as far as it makes a number: "  12abc" gives 12 and " +12.5e1x" gives 125. Values
  // beyond the range stop at its limit, "nan" becomes 0 and a name that is not a string becomes
  // empty. A folder gets an empty list when its own is missing or unusable, and list entries that
  // are not objects still count as items, hence 4 children in the last row.
  const Case cases[] = {
      {R"({})", "", false, 0, 0, 0, SIZE_MAX},
      {R"([])", "", false, 0, 0, 0, SIZE_MAX},
      {R"({"name": 7, "isDir": "yes", "level": "  12abc"})", "", true, 12, 0, 0, 0},
      {R"({"isDir": true, "subItems": "not a list"})", "", true, 0, 0, 0, 0},
      {R"({"isDir": "0", "level": "99999999999", "updateTime": " +12.5e1x", "fileSize": "-7"})", "", false,
       2147483647, 125, -7, SIZE_MAX},
      {R"({"updateTime": "nan", "fileSize": 1e300})", "", false, 0, 0, INT64_MAX, SIZE_MAX},
      {R"({"name": "n", "subItems": [1, "x", null, {"name": "c"}]})", "n", false, 0, 0, 0, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto item = QILFileItem::itemWithDic(QILJson::parse(c.json));
    ASSERT_TRUE(item);
    EXPECT_EQ(item->name, c.name);
    EXPECT_EQ(item->isDir, c.isDir);
    EXPECT_EQ(item->level, c.level);
    EXPECT_DOUBLE_EQ(item->updateTime, c.updateTime);
    EXPECT_EQ(item->fileSize, c.fileSize);
    // SIZE_MAX stands for an unset list, which keeps it apart from an empty one with 0 children.
    EXPECT_EQ(item->subItems ? item->subItems->size() : SIZE_MAX, c.children);
    // Whatever was read writes a dictionary that reads back to the same dictionary.
    const QILJson written = item->dicPresentation();
    // The input itself cannot be compared, since the writer normalises it; what must hold is that
    // a second round changes nothing.
    EXPECT_EQ(QILFileItem::itemWithDic(written)->dicPresentation(), written);
  }
}

TEST(FileItemTest, DumpCopyKeepsOnlyTheIdentity) {
  auto tree = dir("d", "x/d", 3, {file("x/d/f", 4, 5, 6)});
  tree->md5Value = "abc";
  auto copy = tree->dumpCopy();
  EXPECT_EQ(copy->name, "d");
  EXPECT_EQ(copy->path, "x/d");
  EXPECT_TRUE(copy->isDir);
  EXPECT_EQ(copy->level, 3);
  // The copy has no list at all, not an empty one, even though it is still marked as a folder.
  EXPECT_FALSE(copy->subItems);
  EXPECT_FALSE(copy->md5Value);
  EXPECT_FALSE(copy->parent.lock());
}

TEST(FileActivityItemTest, DictionaryAndReadableText) {
  const QILFileActivityItem item{"Documents/new", QILFileActivityItem::kAdd, true, 1700000000.75};
  const QILJson data = item.dicPresentation();
  EXPECT_EQ(data, QILJson::parse(R"({"path": "Documents/new", "type": 0, "isDir": true, "date": 1700000000.75})"));
  // Checked apart because JSON comparison treats 0 and 0.0 as equal.
  EXPECT_TRUE(data["type"].is_number_integer());
  const auto back = QILFileActivityItem::itemWithData(data);
  EXPECT_EQ(back.path, item.path);
  EXPECT_EQ(back.type, item.type);
  EXPECT_EQ(back.isDir, item.isDir);
  EXPECT_DOUBLE_EQ(back.date, item.date);

  struct Case {
    std::uint64_t type;
    bool isDir;
    const char* text;
  };
  // The verb is always followed by a space, and "Folder" is added only for folders, so the texts
  // for files end in a space.
  for (const Case& c : {Case{0, true, "Add Folder"}, Case{1, false, "Edit "}, Case{2, false, "Remove "}}) {
    EXPECT_EQ((QILFileActivityItem{"p", c.type, c.isDir, 0}).readbleActivity(), c.text);
  }
}

TEST(FileTimeText, AsPrintfWritesFiveDecimals) {
  std::vector<double> values = {0.0, -0.0, 0.5, 1.015625, 2.046875, 0.000005, 0.000015, -1.5, 1700000000.5,
                                1700000000.000000005, 253402300799.999999999, 9.999995, 1e15, -1e15, 1e300,
                                DBL_MAX, -DBL_MAX, DBL_MIN, 5e-324, INFINITY, -INFINITY};
  // Times as a scan makes them: whole seconds and nanoseconds.
  std::mt19937_64 random(7);
  for (int i = 0; i < 20000; ++i) {
    const auto seconds = static_cast<double>(static_cast<std::int64_t>(random() % 8000000000ULL) - 1000000000LL);
    values.push_back(seconds + static_cast<double>(random() % 1000000000ULL) / 1e9);
  }
  for (const double value : values) {
    char expected[400];
    std::snprintf(expected, sizeof expected, "%.5f", value);
    ASSERT_EQ(qil_fileTimeText(value), expected) << value;
  }
}

}  // namespace
