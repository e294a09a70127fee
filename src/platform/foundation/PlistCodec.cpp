// Reading property lists through libplist, and writing XML ones (binary ones are written by
// BinaryPlistWriter).
//
// libplist 2.2 keeps dates as seconds since 2001 but hands them out only as whole seconds
// plus unsigned microseconds (which loses the sign of dates just before 2001), and keeps
// integers as unsigned 64-bit with a hidden "16-byte" flag for values above the signed
// range. Both are read and made exactly through one-object binary property lists, which the
// library reads and writes without loss.
#include "platform/foundation/PlistCodec.h"

#include <plist/plist.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

#include "platform/foundation/BinaryPlistWriter.h"
#include "platform/foundation/PlistGuard.h"

namespace platform {
namespace {

struct NodeDeleter {
  void operator()(void* node) const {
    if (node != nullptr) plist_free(node);
  }
};
using Node = std::unique_ptr<void, NodeDeleter>;

constexpr std::uint8_t kBinaryIntMarker16 = 0x14;  // 16-byte integer
constexpr std::uint8_t kBinaryDateMarker = 0x33;
constexpr char kUidKey[] = "CF$UID";

void appendBigEndian(QILBytes& out, std::uint64_t value, std::size_t width) {
  for (std::size_t i = width; i-- > 0;) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// A binary property list holding the single object `object`.
Node nodeFromSingleObject(const QILBytes& object) {
  QILBytes bytes(8 + object.size());
  std::memcpy(bytes.data(), "bplist00", 8);
  std::copy(object.begin(), object.end(), bytes.begin() + 8);
  const std::uint64_t tableOffset = bytes.size();
  bytes.push_back(8);  // offset table: the one object starts after the header
  bytes.insert(bytes.end(), 6, 0);
  bytes.push_back(1);  // offset size
  bytes.push_back(1);  // reference size
  appendBigEndian(bytes, 1, 8);  // object count
  appendBigEndian(bytes, 0, 8);  // top object
  appendBigEndian(bytes, tableOffset, 8);
  plist_t node = nullptr;
  plist_from_bin(reinterpret_cast<const char*>(bytes.data()), static_cast<std::uint32_t>(bytes.size()), &node);
  return Node(node);
}

// The binary form of a copy of one node, to read what the library does not hand out.
QILBytes binaryOfNode(plist_t node) {
  Node copy(plist_copy(node));
  char* buffer = nullptr;
  std::uint32_t length = 0;
  if (copy) plist_to_bin(copy.get(), &buffer, &length);
  if (buffer == nullptr) return {};
  QILBytes bytes(buffer, buffer + length);
  plist_to_bin_free(buffer);
  return bytes;
}

Node newDate(double secondsSince1970) {
  QILBytes object = {kBinaryDateMarker};
  appendBigEndian(object, std::bit_cast<std::uint64_t>(secondsSince1970 - kPlistReferenceDate1970), 8);
  return nodeFromSingleObject(object);
}

Node newUnsigned(std::uint64_t value) {
  QILBytes object = {kBinaryIntMarker16};
  appendBigEndian(object, 0, 8);
  appendBigEndian(object, value, 8);
  return nodeFromSingleObject(object);
}

double readDate(plist_t node) {
  const QILBytes bytes = binaryOfNode(node);
  if (bytes.size() >= 17 && bytes[8] == kBinaryDateMarker) {
    std::uint64_t bits = 0;
    for (std::size_t i = 9; i < 17; ++i) bits = (bits << 8) | bytes[i];
    return std::bit_cast<double>(bits) + kPlistReferenceDate1970;
  }
  std::int32_t seconds = 0;
  std::int32_t micros = 0;
  plist_get_date_val(node, &seconds, &micros);
  return seconds + micros / 1e6 + kPlistReferenceDate1970;
}

PlistValue readInteger(plist_t node) {
  std::uint64_t value = 0;
  plist_get_uint_val(node, &value);
  if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return PlistValue(static_cast<long long>(value));
  }
  // Above the signed range: a negative number unless the library marks it 16 bytes wide.
  const QILBytes bytes = binaryOfNode(node);
  if (bytes.size() > 8 && bytes[8] == kBinaryIntMarker16) return PlistValue(static_cast<unsigned long long>(value));
  return PlistValue(static_cast<long long>(value));
}

std::optional<PlistValue> valueFromNode(plist_t node, std::size_t depth);

std::optional<PlistValue> arrayFromNode(plist_t node, std::size_t depth) {
  PlistValue::Array items;
  items.reserve(plist_array_get_size(node));
  plist_array_iter iter = nullptr;
  plist_array_new_iter(node, &iter);
  std::unique_ptr<void, decltype(&std::free)> iterHolder(iter, &std::free);
  while (iter != nullptr) {
    plist_t item = nullptr;
    plist_array_next_item(node, iter, &item);
    if (item == nullptr) break;
    std::optional<PlistValue> value = valueFromNode(item, depth + 1);
    if (!value) return std::nullopt;
    items.push_back(std::move(*value));
  }
  return PlistValue(std::move(items));
}

std::optional<PlistValue> dictionaryFromNode(plist_t node, std::size_t depth) {
  PlistDictionary dictionary;
  plist_dict_iter iter = nullptr;
  plist_dict_new_iter(node, &iter);
  std::unique_ptr<void, decltype(&std::free)> iterHolder(iter, &std::free);
  while (iter != nullptr) {
    char* key = nullptr;
    plist_t item = nullptr;
    plist_dict_next_item(node, iter, &key, &item);
    std::unique_ptr<char, decltype(&std::free)> keyHolder(key, &std::free);
    if (item == nullptr) break;
    if (key == nullptr) return std::nullopt;
    std::optional<PlistValue> value = valueFromNode(item, depth + 1);
    if (!value) return std::nullopt;
    dictionary.set(detail::validUtf8(key), std::move(*value));
  }
  return PlistValue(std::move(dictionary));
}

std::optional<PlistValue> valueFromNode(plist_t node, std::size_t depth) {
  switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
      std::uint8_t value = 0;
      plist_get_bool_val(node, &value);
      return PlistValue(value != 0);
    }
    case PLIST_UINT:
      return readInteger(node);
    case PLIST_REAL: {
      double value = 0;
      plist_get_real_val(node, &value);
      return PlistValue(value);
    }
    case PLIST_STRING: {
      std::uint64_t length = 0;
      const char* text = plist_get_string_ptr(node, &length);
      return PlistValue(text == nullptr ? std::string() : detail::validUtf8(std::string(text, length)));
    }
    case PLIST_DATA: {
      std::uint64_t length = 0;
      const char* data = plist_get_data_ptr(node, &length);
      if (data == nullptr) return PlistValue(QILBytes{});
      return PlistValue(QILBytes(data, data + length));
    }
    case PLIST_DATE:
      return PlistValue::date(readDate(node));
    case PLIST_UID: {
      std::uint64_t value = 0;
      plist_get_uid_val(node, &value);
      return PlistValue(PlistDictionary{{kUidKey, PlistValue(static_cast<unsigned long long>(value))}});
    }
    case PLIST_ARRAY:
      if (depth >= kPlistMaxDepth) return std::nullopt;
      return arrayFromNode(node, depth);
    case PLIST_DICT:
      if (depth >= kPlistMaxDepth) return std::nullopt;
      return dictionaryFromNode(node, depth);
    case PLIST_KEY:
    case PLIST_NONE:
      break;
  }
  return std::nullopt;
}

// Null for a none value, and for a container nested deeper than the limit (`failed` set).
Node nodeFromValue(const PlistValue& value, std::size_t depth, bool& failed) {
  switch (value.type()) {
    case PlistValue::Type::None:
      return nullptr;
    case PlistValue::Type::Boolean:
      return Node(plist_new_bool(*value.asBool() ? 1 : 0));
    case PlistValue::Type::Integer:
      if (value.isUnsignedInteger()) return newUnsigned(*value.asUnsigned());
      return Node(plist_new_uint(*value.asUnsigned()));
    case PlistValue::Type::Real:
      return Node(plist_new_real(*value.asReal()));
    case PlistValue::Type::String:
      return Node(plist_new_string(detail::validUtf8(*value.asString()).c_str()));
    case PlistValue::Type::Data: {
      static const char kEmpty = 0;
      const QILBytes& data = *value.asData();
      return Node(plist_new_data(data.empty() ? &kEmpty : reinterpret_cast<const char*>(data.data()), data.size()));
    }
    case PlistValue::Type::Date:
      return newDate(*value.asDate());
    case PlistValue::Type::Array: {
      if (depth >= kPlistMaxDepth) return failed = true, nullptr;
      Node array(plist_new_array());
      for (const PlistValue& item : *value.asArray()) {
        Node child = nodeFromValue(item, depth + 1, failed);
        if (failed) return nullptr;
        if (child) plist_array_append_item(array.get(), child.release());
      }
      return array;
    }
    case PlistValue::Type::Dictionary: {
      const PlistDictionary& dictionary = *value.asDictionary();
      if (depth >= kPlistMaxDepth) return failed = true, nullptr;
      Node dict(plist_new_dict());
      for (const auto& [key, item] : dictionary) {
        Node child = nodeFromValue(item, depth + 1, failed);
        if (failed) return nullptr;
        if (child) plist_dict_set_item(dict.get(), detail::validUtf8(key).c_str(), child.release());
      }
      return dict;
    }
  }
  return nullptr;
}

Node rootNode(const PlistValue& value) {
  bool failed = false;
  Node root = nodeFromValue(value, 0, failed);
  return failed ? nullptr : std::move(root);
}

}  // namespace

std::optional<PlistValue> propertyListFromData(QILByteView bytes) {
  if (bytes.empty() || bytes.size() > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  const auto length = static_cast<std::uint32_t>(bytes.size());
  plist_t root = nullptr;
  if (bytes.size() >= 8 && std::memcmp(bytes.data(), "bplist00", 8) == 0) {
    if (!detail::binaryPlistWithinLimits(bytes, kPlistMaxDepth, kPlistMaxNodes)) return std::nullopt;
    plist_from_bin(reinterpret_cast<const char*>(bytes.data()), length, &root);
  } else {
    if (!detail::xmlPlistWithinLimits(bytes, kPlistMaxDepth)) return std::nullopt;
    // A terminated copy: the parser's number and date readers look for an end character.
    const std::string text(bytes.begin(), bytes.end());
    plist_from_xml(text.c_str(), length, &root);
  }
  Node holder(root);
  if (!holder) return std::nullopt;
  return valueFromNode(holder.get(), 0);
}

std::optional<QILBytes> binaryPropertyList(const PlistValue& value) { return detail::writeBinaryPropertyList(value, false); }

std::optional<std::string> xmlPropertyList(const PlistValue& value) {
  Node root = rootNode(value);
  if (!root) return std::nullopt;
  char* buffer = nullptr;
  std::uint32_t length = 0;
  plist_to_xml(root.get(), &buffer, &length);
  if (buffer == nullptr) return std::nullopt;
  std::string text(buffer, length);
  plist_to_xml_free(buffer);
  return text;
}

namespace detail {
std::optional<QILBytes> binaryPropertyListWithUids(const PlistValue& value) {
  return writeBinaryPropertyList(value, true);
}
}  // namespace detail

}  // namespace platform
