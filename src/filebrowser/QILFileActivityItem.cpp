/*
 * Converts one folder-change record to and from its JSON form and renders it as a short label.
 */
#include "filebrowser/QILFileActivityItem.h"

#include "base/QILValueFilters.h"
#include "filebrowser/QILFileItem.h"

QILJson QILFileActivityItem::dicPresentation() const {
  QILJson data = QILJson::object();
  data["path"] = qilvf_safestringfy(QILJson(path));
  data["type"] = type;
  data["isDir"] = isDir;
  data["date"] = date;
  return data;
}

QILFileActivityItem QILFileActivityItem::itemWithData(const QILJson& data) {
  QILFileActivityItem item;
  if (!data.is_object()) return item;
  // A missing key reads as JSON null, so the value filters settle absent and null fields alike.
  auto field = [&data](const char* key) { return data.contains(key) ? data.at(key) : QILJson(); };
  item.path = qilvf_safestringfy(field("path"));
  item.type = static_cast<std::uint64_t>(qilvf_integerValue(field("type")));
  item.isDir = qilvf_boolValue(field("isDir"));
  item.date = qil_fileNumberValue(field("date"));
  return item;
}

std::string QILFileActivityItem::readbleActivity() const {
  // An unlisted type gives an empty action: type 7 on a folder reads " Folder".
  const char* action = type == kAdd ? "Add" : type == kEdit ? "Edit" : type == kRemove ? "Remove" : "";
  return std::string(action) + " " + (isDir ? "Folder" : "");
}
