#include "platform/foundation/KeyedArchive.h"

#include <algorithm>
#include <array>
#include <map>
#include <string>
#include <vector>

#include "platform/foundation/BinaryPlistWriter.h"
#include "platform/foundation/PlistCodec.h"

namespace platform {
namespace {

constexpr char kUidKey[] = "CF$UID";
constexpr char kNullObject[] = "$null";
constexpr char kClassKey[] = "$class";

std::optional<std::uint64_t> uidIndex(const PlistValue& reference) {
  const PlistDictionary* dictionary = reference.asDictionary();
  if (dictionary == nullptr || dictionary->size() != 1) return std::nullopt;
  const PlistValue* value = dictionary->find(kUidKey);
  if (value == nullptr || !value->isInteger()) return std::nullopt;
  if (!value->isUnsignedInteger() && *value->asInteger() < 0) return std::nullopt;
  return value->asUnsigned();
}

// ---- writing --------------------------------------------------------------------------------

// Writes the archive straight into the binary form: the archive's objects ("$objects", each
// named by its index there) become objects of the file, and references between them UIDs.
class Encoder {
 public:
  using Ref = detail::BinaryPlistBuilder::Ref;

  // What one archive needs besides the file's builder, kept from one archive to the next.
  struct Scratch {
    std::vector<Ref> objects;  // the file's object of each archived object
    std::vector<Ref> keys, values;  // members being collected, one frame per container
    detail::TextIndex strings;  // archived text objects by text
    void reset() {
      detail::emptyForReuse(objects);
      detail::emptyForReuse(keys);
      detail::emptyForReuse(values);
      strings.clear();
    }
  };

  Encoder(detail::BinaryPlistBuilder& out, Scratch& scratch)
      : out_(out), objects_(scratch.objects), keys_(scratch.keys), values_(scratch.values), strings_(scratch.strings) {
    objects_.push_back(out_.text(kNullObject));
  }

  // The index of the value's archived object; 0 ("$null") for none.
  std::uint64_t encode(const PlistValue& value) {
    switch (value.type()) {
      case PlistValue::Type::None:
        return 0;
      case PlistValue::Type::String:
        return encodeText(*value.asString());
      case PlistValue::Type::Boolean:
      case PlistValue::Type::Integer:
      case PlistValue::Type::Real:
      case PlistValue::Type::Data:
        return append(out_.scalar(value));
      case PlistValue::Type::Date: {
        const Ref time = out_.real(*value.asDate() - kPlistReferenceDate1970);
        return archivedObject("NSDate", {{"NS.time", time}});
      }
      case PlistValue::Type::Array: {
        const std::uint64_t self = reserve();
        const Ref members = out_.array();
        // The members' references collect above the frames of the containers around this one;
        // the members' own frames come and go above them.
        const std::size_t base = values_.size();
        for (const PlistValue& item : *value.asArray()) {
          if (item.isNone()) continue;
          const std::uint64_t index = encode(item);
          values_.push_back(out_.uid(index));
        }
        out_.setMembers(members, std::span<const Ref>(values_).subspan(base));
        values_.resize(base);
        fill(self, "NSArray", {{"NS.objects", members}});
        return self;
      }
      case PlistValue::Type::Dictionary: {
        const Frame frame = beginDictionary();
        for (const auto& [key, item] : *value.asDictionary()) {
          if (item.isNone()) continue;
          addKey(key);
          addValue(encode(item));
        }
        return endDictionary(frame);
      }
    }
    return 0;
  }

  // A dictionary's members go to it between these two; each entry is addKey, then addValue
  // with the index of the value's archived object (made in between, as encode does).
  struct Frame {
    std::uint64_t self;
    Ref keyList, valueList;
    std::size_t keyBase, valueBase;
  };
  Frame beginDictionary() {
    const std::uint64_t self = reserve();
    const Ref keyList = out_.array();
    const Ref valueList = out_.array();
    // The members' references collect above the frames of the containers around this one.
    return {self, keyList, valueList, keys_.size(), values_.size()};
  }
  void addKey(std::string_view key) { keys_.push_back(out_.uid(encodeText(key))); }
  void addValue(std::uint64_t index) { values_.push_back(out_.uid(index)); }
  std::uint64_t endDictionary(const Frame& frame) {
    out_.setMembers(frame.keyList, std::span<const Ref>(keys_).subspan(frame.keyBase));
    out_.setMembers(frame.valueList, std::span<const Ref>(values_).subspan(frame.valueBase));
    keys_.resize(frame.keyBase);
    values_.resize(frame.valueBase);
    fill(frame.self, "NSDictionary", {{"NS.keys", frame.keyList}, {"NS.objects", frame.valueList}});
    return frame.self;
  }

  // Equal texts are one object.
  std::uint64_t encodeText(std::string_view text) {
    const auto next = static_cast<std::uint32_t>(objects_.size());
    const std::uint32_t known = strings_.findOrAdd(text, next);
    if (known == next) append(out_.text(text));
    return known;
  }

  // The index of a number or data object the builder made.
  std::uint64_t append(Ref object) {
    objects_.push_back(object);
    return objects_.size() - 1;
  }

  // The archive itself, with the object of `top` as its root.
  QILBytes finish(std::uint64_t top) {
    const Ref topObjects = out_.dictionary();
    const Ref topMembers[] = {out_.text("root"), out_.uid(top)};
    out_.setMembers(topObjects, topMembers);
    const Ref objectList = out_.array();
    out_.setMembers(objectList, objects_);
    const Ref archive = out_.dictionary();
    const Ref members[] = {
        out_.text("$version"), out_.text("$archiver"),       out_.text("$top"), out_.text("$objects"),
        out_.integer(100000),  out_.text("NSKeyedArchiver"), topObjects,        objectList,
    };
    out_.setMembers(archive, members);
    return out_.finish(archive);
  }

 private:
  using Entries = std::initializer_list<std::pair<const char*, Ref>>;

  // An index for an archived object whose members come first (fill gives it its dictionary).
  std::uint64_t reserve() { return append(0); }

  // The builder's object for a key of the archive's own (a literal): looked up once per archive.
  Ref literal(const char* key) {
    for (std::size_t i = 0; i < literalCount_; ++i) {
      if (literals_[i].first == key) return literals_[i].second;
    }
    const Ref made = out_.text(key);
    if (literalCount_ < literals_.size()) literals_[literalCount_++] = {key, made};
    return made;
  }

  void fill(std::uint64_t index, const char* className, Entries entries) {
    const Ref object = out_.dictionary();
    // The keys, "$class" last, then the values in that order.
    std::array<Ref, 2 * kMaxEntries + 2> members{};
    std::size_t n = 0;
    for (const auto& entry : entries) members[n++] = literal(entry.first);
    members[n++] = literal(kClassKey);
    for (const auto& entry : entries) members[n++] = entry.second;
    members[n++] = out_.uid(classObject(className));
    out_.setMembers(object, std::span<const Ref>(members.data(), n));
    objects_[index] = object;
  }

  std::uint64_t archivedObject(const char* className, Entries entries) {
    const std::uint64_t self = reserve();
    fill(self, className, entries);
    return self;
  }

  // The archived class object of the name (one of a few literals), made on its first use.
  std::uint64_t classObject(const char* name) {
    for (std::size_t i = 0; i < classCount_; ++i) {
      if (std::string_view(classes_[i].first) == name) return classes_[i].second;
    }
    const Ref classes = out_.array();
    const Ref names[] = {out_.text(name), out_.text("NSObject")};
    out_.setMembers(classes, names);
    const Ref object = out_.dictionary();
    const Ref members[] = {out_.text("$classname"), out_.text("$classes"), names[0], classes};
    out_.setMembers(object, members);
    const std::uint64_t index = append(object);
    classes_[classCount_++] = {name, index};
    return index;
  }

  static constexpr std::size_t kMaxEntries = 2;  // of the archived objects fill makes

  detail::BinaryPlistBuilder& out_;
  std::vector<Ref>& objects_;
  std::vector<Ref>& keys_;
  std::vector<Ref>& values_;
  detail::TextIndex& strings_;
  std::array<std::pair<const char*, std::uint64_t>, 3> classes_{};  // NSArray, NSDictionary, NSDate
  std::size_t classCount_ = 0;
  std::array<std::pair<const char*, Ref>, 8> literals_{};  // by the literal's address
  std::size_t literalCount_ = 0;
};

// ---- reading --------------------------------------------------------------------------------

enum class ArchivedKind { Unknown, Array, Dictionary, Date, Data, String };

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
  enum : std::uint8_t { kUnseen, kOpen, kDone };

  bool spend(std::size_t nodes) {
    produced_ += nodes;
    return produced_ <= kPlistMaxNodes;
  }

  std::optional<PlistValue> decodeObject(std::size_t index, std::size_t depth) {
    if (state_[index] == kOpen) return std::nullopt;  // a cycle
    if (state_[index] == kDone) {
      // A shared object: it must still fit the nesting limit where it is used again.
      lastHeight_ = heightOf_[index];
      if (depth + lastHeight_ > kPlistMaxDepth || !spend(nodesOf_[index])) return std::nullopt;
      return memo_[index];
    }
    state_[index] = kOpen;
    const std::size_t before = produced_;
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

  std::optional<PlistValue> decodeArray(const PlistValue& object, std::size_t depth) {
    const PlistValue* members = object.find("NS.objects");
    if (members == nullptr || !members->isArray() || depth >= kPlistMaxDepth || !spend(1)) return std::nullopt;
    PlistValue::Array items;
    items.reserve(members->asArray()->size());
    std::size_t height = 0;
    for (const PlistValue& reference : *members->asArray()) {
      std::optional<PlistValue> item = decodeReference(reference, depth + 1);
      if (!item) return std::nullopt;
      height = std::max(height, lastHeight_);
      items.push_back(std::move(*item));
    }
    lastHeight_ = height + 1;
    return PlistValue(std::move(items));
  }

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
  detail::ThreadScratch<detail::BinaryPlistBuilder> lent;
  detail::ThreadScratch<Encoder::Scratch> scratch;
  Encoder encoder(*lent, *scratch);
  return encoder.finish(encoder.encode(root));
}

struct KeyedDictionaryArchiver::State {
  State() : encoder(*builder, *scratch) { frames.push_back(encoder.beginDictionary()); }
  detail::ThreadScratch<detail::BinaryPlistBuilder> builder;
  detail::ThreadScratch<Encoder::Scratch> scratch;
  Encoder encoder;
  std::vector<Encoder::Frame> frames;  // the root's, then those of the dictionaries open in it
};

KeyedDictionaryArchiver::KeyedDictionaryArchiver() : state_(std::make_unique<State>()) {}
KeyedDictionaryArchiver::~KeyedDictionaryArchiver() = default;

void KeyedDictionaryArchiver::text(std::string_view key, std::string_view value) {
  state_->encoder.addKey(key);
  state_->encoder.addValue(state_->encoder.encodeText(value));
}

void KeyedDictionaryArchiver::integer(std::string_view key, std::int64_t value) {
  state_->encoder.addKey(key);
  state_->encoder.addValue(state_->encoder.append(state_->builder->integer(value)));
}

void KeyedDictionaryArchiver::real(std::string_view key, double value) {
  state_->encoder.addKey(key);
  state_->encoder.addValue(state_->encoder.append(state_->builder->real(value)));
}

void KeyedDictionaryArchiver::data(std::string_view key, QILByteView value) {
  state_->encoder.addKey(key);
  state_->encoder.addValue(state_->encoder.append(state_->builder->data(value)));
}

void KeyedDictionaryArchiver::beginDictionary(std::string_view key) {
  state_->encoder.addKey(key);
  state_->frames.push_back(state_->encoder.beginDictionary());
}

void KeyedDictionaryArchiver::endDictionary() {
  if (state_->frames.size() < 2) return;  // only the root is open
  const Encoder::Frame frame = state_->frames.back();
  state_->frames.pop_back();
  state_->encoder.addValue(state_->encoder.endDictionary(frame));
}

QILBytes KeyedDictionaryArchiver::finish() {
  while (state_->frames.size() > 1) endDictionary();
  const std::uint64_t root = state_->encoder.endDictionary(state_->frames.back());
  return state_->encoder.finish(root);
}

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
