// One node of a file tree, and the tree dictionary in which a tree travels to the host.
//
// Tree dictionary of an item (every scalar is text):
//   "name", "path", "isDir" ("1"/"0"), "md5", "level" (decimal),
//   "updateTime" ("%.5f" seconds since 1970) and "fileSize" (decimal)   - files only,
//   "subItems" (array of the children's dictionaries)                   - when the list exists.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/QILTypes.h"

class QILFileItem {
 public:
  using List = std::vector<std::shared_ptr<QILFileItem>>;

  std::string name;  // last path component; "/" for a scanned folder whose path is empty
  std::string path;  // relative to the scan root, no leading "/"; "" for the root itself
  bool isDir = false;
  std::int32_t level = 0;  // depth below the folder the scan started from
  std::optional<List> subItems;  // a directory's entries in scan order; none for files
  std::optional<std::string> md5Value;
  double updateTime = 0;  // seconds since 1970, files only
  // Files of 2 GiB and more keep their full size: the field and its text are 64-bit.
  std::int64_t fileSize = 0;
  std::weak_ptr<QILFileItem> parent;  // the directory item that lists this one

  // The tree dictionary of this item and its whole subtree.
  QILJson dicPresentation() const;
  static void deepScanItem(const QILFileItem& item, QILJson& intoData);

  // A new tree from a tree dictionary (the inverse of dicPresentation). Values of the wrong
  // type read as the value filters read them; it never fails.
  static std::shared_ptr<QILFileItem> itemWithDic(const QILJson& dic);
  static void deepScanItemWithData(const QILJson& data, const std::shared_ptr<QILFileItem>& intoFileItem);

  // A new item with the same name, path, isDir and level, and nothing else.
  std::shared_ptr<QILFileItem> dumpCopy() const;
};

// The time text of the tree dictionary: fixed point with five decimals, as printf's "%.5f"
// writes it (correctly rounded, ties to even).
std::string qil_fileTimeText(double seconds);
void qil_appendFileTimeText(std::string& out, double seconds);
// The double reading of a value: a number as is, a flag 1/0, a text as the platform reads a
// double from text (leading white space, an optional sign, digits with a "." fraction and an
// exponent; 0 when it starts with none of these); 0 for anything else.
double qil_fileNumberValue(const QILJson& value);
