// One change in a watched folder, as pushed to the host ("qil.filebrowser"/"fileUpdate").
#pragma once

#include <cstdint>
#include <string>

#include "base/QILTypes.h"

class QILFileActivityItem {
 public:
  enum Type : std::uint64_t { kAdd = 0, kEdit = 1, kRemove = 2 };

  std::string path;  // relative to the root of the watched folder
  std::uint64_t type = kAdd;
  bool isDir = false;
  double date = 0;  // seconds since 1970

  // {"path": text, "type": integer, "isDir": boolean, "date": number}
  QILJson dicPresentation() const;
  static QILFileActivityItem itemWithData(const QILJson& data);
  // "Add Folder", "Edit ", "Remove " ...
  std::string readbleActivity() const;
};
