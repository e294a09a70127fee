#include "filebrowser/QILFileItem.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

#include "base/QILValueFilters.h"

void qil_appendFileTimeText(std::string& out, double seconds) {
  // Room for the largest double: 309 digits, a sign, the point and five decimals.
  char buffer[320];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, seconds, std::chars_format::fixed, 5);
  out.append(buffer, result.ec == std::errc() ? result.ptr : buffer);
}

std::string qil_fileTimeText(double seconds) {
  std::string text;
  qil_appendFileTimeText(text, seconds);
  return text;
}

double qil_fileNumberValue(const QILJson& value) {
  switch (value.type()) {
    case QILJson::value_t::boolean:
      return value.get<bool>() ? 1.0 : 0.0;
    case QILJson::value_t::number_integer:
      return static_cast<double>(value.get<std::int64_t>());
    case QILJson::value_t::number_unsigned:
      return static_cast<double>(value.get<std::uint64_t>());
    case QILJson::value_t::number_float: {
      const double d = value.get<double>();
      return std::isfinite(d) ? d : 0.0;
    }
    case QILJson::value_t::string: {
      const std::string& text = value.get_ref<const std::string&>();
      const char* p = text.data();
      const char* end = p + text.size();
      while (p < end && (*p == ' ' || (*p >= '\t' && *p <= '\r'))) ++p;
      bool negative = false;
      // The sign is consumed by hand because from_chars rejects a leading '+'. A second sign fails
      // the digit test below, so "--5" reads as 0.
      if (p < end && (*p == '+' || *p == '-')) negative = *p++ == '-';
      // Only decimal digits or a fraction may follow; "inf", "nan" and hexadecimal read as 0.
      if (p == end || !((*p >= '0' && *p <= '9') || *p == '.')) return 0.0;
      double d = 0;
      // Parsing stops at the first character that does not fit, so " -12.5abc" gives -12.5. A
      // value out of range, such as "1e999", reports an error and reads as 0.
      const auto result = std::from_chars(p, end, d, std::chars_format::general);
      if (result.ec != std::errc() || !std::isfinite(d)) return 0.0;
      return negative ? -d : d;
    }
    default:
      return 0.0;
  }
}

void QILFileItem::deepScanItem(const QILFileItem& item, QILJson& intoData) {
  intoData["name"] = qilvf_safestringfy(QILJson(item.name));
  intoData["path"] = qilvf_safestringfy(QILJson(item.path));
  intoData["isDir"] = item.isDir ? qilvf_const_strtrue() : qilvf_const_strfalse();
  intoData["md5"] = item.md5Value ? *item.md5Value : qilvf_const_emptystr();
  intoData["level"] = qilvf_string_integer(item.level);
  // Directories carry neither time nor size in the JSON, and the reader skips both for them.
  if (!item.isDir) {
    intoData["updateTime"] = qil_fileTimeText(item.updateTime);
    intoData["fileSize"] = qilvf_string_integer(item.fileSize);
  }
  if (item.subItems) {
    QILJson children = QILJson::array();
    for (const auto& child : *item.subItems) {
      QILJson childData = QILJson::object();
      // A null child still contributes an empty object, so the array keeps its length and
      // positions.
      if (child) deepScanItem(*child, childData);
      children.push_back(std::move(childData));
    }
    intoData["subItems"] = std::move(children);
  }
}

QILJson QILFileItem::dicPresentation() const {
  QILJson data = QILJson::object();
  deepScanItem(*this, data);
  return data;
}

// The target must be non-null, and is passed as a shared pointer because its children are linked
// back to it. Data that is not an object is read as one with every field missing.
void QILFileItem::deepScanItemWithData(const QILJson& data, const std::shared_ptr<QILFileItem>& intoFileItem) {
  static const QILJson kEmpty = QILJson::object();
  const QILJson& dic = data.is_object() ? data : kEmpty;
  // The reference points into `dic` or at a static null, so it stays valid while the children are
  // walked below.
  auto field = [&dic](const char* key) -> const QILJson& {
    static const QILJson kNone;
    const auto it = dic.find(key);
    return it == dic.end() ? kNone : *it;
  };
  QILFileItem& item = *intoFileItem;
  item.name = qilvf_safestringfy(field("name"));
  item.path = qilvf_safestringfy(field("path"));
  if (const QILJson& md5 = field("md5"); md5.is_string()) item.md5Value = md5.get<std::string>();
  // Must be read before the rest: it decides whether time and size are taken and whether a missing
  // child list stays absent.
  item.isDir = qilvf_boolValue(field("isDir"));
  const std::int64_t level = qilvf_integerValue(field("level"));
  // Clamped before narrowing: 3000000000 becomes 2147483647 instead of wrapping to a negative
  // level.
  item.level = static_cast<std::int32_t>(std::clamp<std::int64_t>(level, std::numeric_limits<std::int32_t>::min(),
                                                                  std::numeric_limits<std::int32_t>::max()));
  if (!item.isDir) {
    item.updateTime = qil_fileNumberValue(field("updateTime"));
    item.fileSize = qilvf_integerValue(field("fileSize"));
  }
  // A file read back without "subItems" keeps none, so that reading is the exact inverse of
  // writing; a directory always gets a list.
  const QILJson& children = field("subItems");
  // Only a missing or null value leaves a file without a list; a value of another kind, such as 5,
  // gives an empty one.
  if (!item.isDir && children.is_null()) return;
  item.subItems.emplace();
  if (children.is_array()) {
    item.subItems->reserve(children.size());
    for (const QILJson& childData : children) {
      auto child = std::make_shared<QILFileItem>();
      child->parent = intoFileItem;
      deepScanItemWithData(childData, child);
      item.subItems->push_back(std::move(child));
    }
  }
}

// The result is never null: unusable input still gives an item, filled with fallback values.
std::shared_ptr<QILFileItem> QILFileItem::itemWithDic(const QILJson& dic) {
  auto item = std::make_shared<QILFileItem>();
  deepScanItemWithData(dic, item);
  return item;
}

// A detached copy of this one item: hash, time, size, parent and children keep their defaults, so
// a caller needing the subtree must copy it separately.
std::shared_ptr<QILFileItem> QILFileItem::dumpCopy() const {
  auto copy = std::make_shared<QILFileItem>();
  copy->name = name;
  copy->path = path;
  copy->isDir = isDir;
  copy->level = level;
  return copy;
}
