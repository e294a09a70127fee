#include "platform/KeyedArchive.h"

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "platform/PlistCodec.h"

namespace platform {
namespace {

constexpr char kUidKey[] = "CF$UID";
constexpr char kNullObject[] = "$null";

PlistValue uidValue(std::uint64_t index) {
  return PlistValue(PlistDictionary{{kUidKey, PlistValue(static_cast<unsigned long long>(index))}});
}

// A reference is a dictionary with exactly one entry, "CF$UID", holding an integer of zero or
// more: {"CF$UID": 7} gives 7, while -1, a text or a second entry gives nullopt. The range is not
// checked here, so callers must compare the index with the size of "$objects".
std::optional<std::uint64_t> uidIndex(const PlistValue& reference) {
  const PlistDictionary* dictionary = reference.asDictionary();
  if (dictionary == nullptr || dictionary->size() != 1) return std::nullopt;
  const PlistValue* value = dictionary->find(kUidKey);
  if (value == nullptr || !value->isInteger()) return std::nullopt;
  if (!value->isUnsignedInteger() && *value->asInteger() < 0) return std::nullopt;
  return value->asUnsigned();
}

// ---- writing --------------------------------------------------------------------------------

class Encoder {
 public:
  Encoder() { objects_.emplace_back(kNullObject); }

  // The reference of the value's object; 0 ("$null") for none.
  std::uint64_t encode(const PlistValue& value) {
    switch (value.type()) {
      case PlistValue::Type::None:
        return 0;
      case PlistValue::Type::String: {
        auto [it, fresh] = strings_.try_emplace(*value.asString(), objects_.size());
        if (fresh) objects_.push_back(value);
        return it->second;
      }
      case PlistValue::Type::Boolean:
      case PlistValue::Type::Integer:
      case PlistValue::Type::Real:
      case PlistValue::Type::Data:
        return append(value);
      case PlistValue::Type::Date: {
        const std::uint64_t self = append(PlistValue());
        objects_[self] = PlistValue(PlistDictionary{
            {"NS.time", PlistValue(*value.asDate() - kPlistReferenceDate1970)},
            {"$class", uidValue(classObject("NSDate"))},
        });
        return self;
      }
      case PlistValue::Type::Array: {
        const std::uint64_t self = append(PlistValue());
        PlistValue::Array members;
        for (const PlistValue& item : *value.asArray()) {
          if (!item.isNone()) members.push_back(uidValue(encode(item)));
        }
        objects_[self] = PlistValue(PlistDictionary{
            {"NS.objects", PlistValue(std::move(members))},
            {"$class", uidValue(classObject("NSArray"))},
        });
        return self;
      }
      case PlistValue::Type::Dictionary: {
        const std::uint64_t self = append(PlistValue());
        PlistValue::Array keys;
        PlistValue::Array values;
        for (const auto& [key, item] : *value.asDictionary()) {
          if (item.isNone()) continue;
          keys.push_back(uidValue(encode(PlistValue(key))));
          values.push_back(uidValue(encode(item)));
        }
        objects_[self] = PlistValue(PlistDictionary{
            {"NS.keys", PlistValue(std::move(keys))},
            {"NS.objects", PlistValue(std::move(values))},
            {"$class", uidValue(classObject("NSDictionary"))},
        });
        return self;
      }
    }
    return 0;
  }

  PlistValue::Array takeObjects() { return std::move(objects_); }

 private:
  std::uint64_t append(PlistValue value) {
    objects_.push_back(std::move(value));
    return objects_.size() - 1;
  }

  std::uint64_t classObject(const std::string& name) {
    auto [it, fresh] = classes_.try_emplace(name, objects_.size());
    if (fresh) {
      objects_.emplace_back(PlistDictionary{
          {"$classname", PlistValue(name)},
          {"$classes", PlistValue(PlistValue::Array{PlistValue(name), PlistValue("NSObject")})},
      });
    }
    return it->second;
  }

  PlistValue::Array objects_;
  std::map<std::string, std::uint64_t> strings_;
  std::map<std::string, std::uint64_t> classes_;
};

// ---- reading --------------------------------------------------------------------------------

enum class ArchivedKind { Unknown, Array, Dictionary, Date, Data, String };

// Sets and ordered sets are read as plain arrays, in the order the archive lists their members.
// Mutable and immutable classes give the same kind, so that difference is lost on reading.
ArchivedKind kindOfClassName(const std::string& name) {
  // Never destroyed: the agent's threads may still read archives while the process exits.
  static const auto& kKinds = *new const std::map<std::string, ArchivedKind, std::less<>>{
      {"NSArray", ArchivedKind::Array},           {"NSMutableArray", ArchivedKind::Array},
      {"NSSet", ArchivedKind::Array},             {"NSMutableSet", ArchivedKind::Array},
      {"NSOrderedSet", ArchivedKind::Array},      {"NSMutableOrderedSet", ArchivedKind::Array},
      {"NSDictionary", ArchivedKind::Dictionary}, {"NSMutableDictionary", ArchivedKind::Dictionary},
      {"NSDate", ArchivedKind::Date},             {"NSData", ArchivedKind::Data},
      {"NSMutableData", ArchivedKind::Data},      {"NSString", ArchivedKind::String},
      {"NSMutableString", ArchivedKind::String},
  };
  auto it = kKinds.find(name);
  return it == kKinds.end() ? ArchivedKind::Unknown : it->second;
}

// Decodes the objects reachable from one reference. It keeps only a reference to the object list,
// so the parsed archive must outlive it. An instance serves one read: after a failure, the objects
// being decoded stay marked as open.
class Decoder {
 public:
  explicit Decoder(const PlistValue::Array& objects)
      : objects_(objects),
        state_(objects.size(), kUnseen),
        memo_(objects.size()),
        nodesOf_(objects.size(), 0),
        heightOf_(objects.size(), 0) {}

  std::optional<PlistValue> decodeReference(const PlistValue& reference, std::size_t depth) {
    const std::optional<std::uint64_t> index = uidIndex(reference);
    if (!index || *index == 0 || *index >= objects_.size()) return std::nullopt;  // "$null" or out of range
    return decodeObject(static_cast<std::size_t>(*index), depth);
  }

 private:
  // An object is kOpen while its members are being decoded. Meeting it again in that state means
  // it contains itself, as when the array at index 5 lists UID 5.
  enum : std::uint8_t { kUnseen, kOpen, kDone };

  // Counts nodes of the result as a full tree, not entries of "$objects". Without this, a short
  // archive of nested arrays, each naming the next one twice, would double in size at every level:
  // thirty levels would stand for about a billion nodes.
  bool spend(std::size_t nodes) {
    produced_ += nodes;
    return produced_ <= kPlistMaxNodes;
  }

  std::optional<PlistValue> decodeObject(std::size_t index, std::size_t depth) {
    if (state_[index] == kOpen) return std::nullopt;  // a cycle
    if (state_[index] == kDone) {
      // A shared object: it must still fit the nesting limit where it is used again.
      lastHeight_ = heightOf_[index];
      // Gives the same answer as decoding afresh. An array within an array has height 2; used
      // again at one below the limit, its inner array would sit at the limit, where decodeArray
      // refuses, and here the sum exceeds the limit by one. The node charge is repeated too: an
      // array of two texts costs 3 for each use.
      if (depth + lastHeight_ > kPlistMaxDepth || !spend(nodesOf_[index])) return std::nullopt;
      return memo_[index];
    }
    state_[index] = kOpen;
    const std::size_t before = produced_;
    // Stays 0 for a text, number, date or data; decodeArray and decodeDictionary overwrite it with
    // their own height.
    lastHeight_ = 0;
    std::optional<PlistValue> value = decodeFresh(objects_[index], depth);
    if (!value) return std::nullopt;
    state_[index] = kDone;
    nodesOf_[index] = produced_ - before;
    heightOf_[index] = lastHeight_;
    memo_[index] = *value;
    return value;
  }

  std::optional<PlistValue> decodeFresh(const PlistValue& object, std::size_t depth) {
    if (!object.isDictionary()) {
      // A bare array in "$objects" is refused, since an archived array has to be a dictionary with
      // a "$class".
      if (object.isArray() || object.isNone() || !spend(1)) return std::nullopt;
      return object;  // inline text, number, data or date
    }
    const PlistValue* classReference = object.find("$class");
    if (classReference == nullptr) return std::nullopt;
    switch (kindOf(*classReference)) {
      case ArchivedKind::Array:
        return decodeArray(object, depth);
      case ArchivedKind::Dictionary:
        return decodeDictionary(object, depth);
      case ArchivedKind::Date: {
        const PlistValue* time = object.find("NS.time");
        if (time == nullptr || !spend(1)) return std::nullopt;
        if (std::optional<double> seconds = time->asReal()) return PlistValue::date(*seconds + kPlistReferenceDate1970);
        // Reached when the time is not given as a real, so whole seconds stored as an integer are
        // read as well.
        if (std::optional<std::int64_t> seconds = time->asInteger()) {
          return PlistValue::date(static_cast<double>(*seconds) + kPlistReferenceDate1970);
        }
        return std::nullopt;
      }
      case ArchivedKind::Data: {
        const PlistValue* data = object.find("NS.data");
        if (data == nullptr || !data->isData() || !spend(1)) return std::nullopt;
        return *data;
      }
      case ArchivedKind::String: {
        const PlistValue* text = object.find("NS.string");
        if (text == nullptr || !text->isString() || !spend(1)) return std::nullopt;
        return *text;
      }
      case ArchivedKind::Unknown:
        break;
    }
    return std::nullopt;
  }

  // The object's own class name is tried first, then the list of its ancestors. A "$classname" of
  // "MyList" with "$classes" of "MyList", "NSMutableArray", "NSArray", "NSObject" gives Array at
  // the second name. Unknown makes decodeFresh fail, and with it the whole read.
  ArchivedKind kindOf(const PlistValue& classReference) const {
    const std::optional<std::uint64_t> index = uidIndex(classReference);
    if (!index || *index >= objects_.size()) return ArchivedKind::Unknown;
    const PlistValue& classObject = objects_[static_cast<std::size_t>(*index)];
    if (const PlistValue* name = classObject.find("$classname"); name != nullptr && name->isString()) {
      if (ArchivedKind kind = kindOfClassName(*name->asString()); kind != ArchivedKind::Unknown) return kind;
    }
    // A subclass the reader does not know: the first known class it descends from.
    if (const PlistValue* classes = classObject.find("$classes"); classes != nullptr && classes->isArray()) {
      for (const PlistValue& name : *classes->asArray()) {
        if (!name.isString()) continue;
        if (ArchivedKind kind = kindOfClassName(*name.asString()); kind != ArchivedKind::Unknown) return kind;
      }
    }
    return ArchivedKind::Unknown;
  }

  // The array counts as one node and as one level above its tallest member, so an empty array has
  // height 1. A single member that cannot be decoded fails the array; members are not skipped.
  std::optional<PlistValue> decodeArray(const PlistValue& object, std::size_t depth) {
    const PlistValue* members = object.find("NS.objects");
    if (members == nullptr || !members->isArray() || depth >= kPlistMaxDepth || !spend(1)) return std::nullopt;
    PlistValue::Array items;
    items.reserve(members->asArray()->size());
    std::size_t height = 0;
    for (const PlistValue& reference : *members->asArray()) {
      std::optional<PlistValue> item = decodeReference(reference, depth + 1);
      if (!item) return std::nullopt;
      // Must be taken before the next member is decoded, which overwrites lastHeight_.
      height = std::max(height, lastHeight_);
      items.push_back(std::move(*item));
    }
    lastHeight_ = height + 1;
    return PlistValue(std::move(items));
  }

  // Pairs the two lists by position. Keys count as nodes too, so a dictionary with one text entry
  // costs 3. A key that does not decode to text, such as a number, fails the dictionary.
  std::optional<PlistValue> decodeDictionary(const PlistValue& object, std::size_t depth) {
    const PlistValue* keys = object.find("NS.keys");
    const PlistValue* values = object.find("NS.objects");
    if (keys == nullptr || values == nullptr || !keys->isArray() || !values->isArray()) return std::nullopt;
    const PlistValue::Array& keyRefs = *keys->asArray();
    const PlistValue::Array& valueRefs = *values->asArray();
    if (keyRefs.size() != valueRefs.size() || depth >= kPlistMaxDepth || !spend(1)) return std::nullopt;
    PlistDictionary dictionary;
    std::size_t height = 0;
    for (std::size_t i = 0; i < keyRefs.size(); ++i) {
      std::optional<PlistValue> key = decodeReference(keyRefs[i], depth + 1);
      if (!key || !key->isString()) return std::nullopt;
      std::optional<PlistValue> value = decodeReference(valueRefs[i], depth + 1);
      if (!value) return std::nullopt;
      // Read after the value, not after the key: a key is a text and adds no height.
      height = std::max(height, lastHeight_);
      dictionary.set(*key->asString(), std::move(*value));
    }
    lastHeight_ = height + 1;
    return PlistValue(std::move(dictionary));
  }

  const PlistValue::Array& objects_;
  std::vector<std::uint8_t> state_;
  std::vector<std::optional<PlistValue>> memo_;
  std::vector<std::size_t> nodesOf_;
  std::vector<std::size_t> heightOf_;  // container nesting of each decoded object
  std::size_t produced_ = 0;
  std::size_t lastHeight_ = 0;  // nesting of the value decodeObject returned last
};

}  // namespace

QILBytes archivedDataWithRootObject(const PlistValue& root) {
  Encoder encoder;
  const std::uint64_t top = encoder.encode(root);
  const PlistValue archive(PlistDictionary{
      {"$version", PlistValue(100000)},
      {"$archiver", PlistValue("NSKeyedArchiver")},
      {"$top", PlistValue(PlistDictionary{{"root", uidValue(top)}})},
      {"$objects", PlistValue(encoder.takeObjects())},
  });
  return detail::binaryPropertyListWithUids(archive).value_or(QILBytes{});
}

// Only "$objects" and the "root" entry of "$top" are consulted; "$version" and "$archiver" are not
// checked.
std::optional<PlistValue> unarchiveObjectWithData(QILByteView data) {
  const std::optional<PlistValue> archive = propertyListFromData(data);
  if (!archive) return std::nullopt;
  const PlistValue* objects = archive->find("$objects");
  const PlistValue* top = archive->find("$top");
  if (objects == nullptr || !objects->isArray() || top == nullptr) return std::nullopt;
  const PlistValue* root = top->find("root");
  if (root == nullptr) return std::nullopt;
  return Decoder(*objects->asArray()).decodeReference(*root, 0);
}

}  // namespace platform
