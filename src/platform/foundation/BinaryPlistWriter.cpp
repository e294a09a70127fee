#include "platform/foundation/BinaryPlistWriter.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>

#include "platform/foundation/PlistCodec.h"

namespace platform::detail {
namespace {

constexpr char kUidKey[] = "CF$UID";
// The widest reference readers take (the format library refuses a file with a wider one).
constexpr std::int64_t kUidMax = 0xFFFFFFFF;

// Eight bytes at a time: most texts are short, and a byte loop does not become wide by itself.
std::uint64_t word(const char* at) {
  std::uint64_t value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

bool isAscii(std::string_view text) {
  std::uint64_t any = 0;
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) any |= word(text.data() + i);
  for (; i < text.size(); ++i) any |= static_cast<unsigned char>(text[i]);
  return (any & 0x8080808080808080ULL) == 0;
}

// Multiply-and-fold over words: the texts of a file are short, and the library's hash is a call
// away.
std::size_t hashOf(std::string_view text) {
  constexpr std::uint64_t kMultiplier = 0x9E3779B97F4A7C15ULL;
  std::uint64_t hash = text.size() * kMultiplier;
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) hash = (std::rotl(hash, 23) ^ word(text.data() + i)) * kMultiplier;
  std::uint64_t tail = 0;
  for (std::size_t shift = 0; i < text.size(); ++i, shift += 8) tail |= std::uint64_t{static_cast<unsigned char>(text[i])} << shift;
  hash = (std::rotl(hash, 23) ^ tail) * kMultiplier;
  return static_cast<std::size_t>(hash ^ (hash >> 32));
}

std::optional<std::uint64_t> uidOf(const PlistDictionary& dictionary) {
  if (dictionary.size() != 1) return std::nullopt;
  const PlistValue* value = dictionary.find(kUidKey);
  if (value == nullptr || !value->isInteger()) return std::nullopt;
  if (value->isUnsignedInteger() || *value->asInteger() < 0 || *value->asInteger() > kUidMax) return std::nullopt;
  return value->asUnsigned();
}

// Adds a value and everything in it to the builder.
class Flattener {
 public:
  Flattener(BinaryPlistBuilder& out, bool uids) : out_(out), uids_(uids) {}

  // The value's object; none for a none value (`failed()` set when nested too deep).
  std::optional<BinaryPlistBuilder::Ref> add(const PlistValue& value, std::size_t depth) {
    switch (value.type()) {
      case PlistValue::Type::None:
        return std::nullopt;
      case PlistValue::Type::String:
        return out_.text(*value.asString());
      case PlistValue::Type::Array: {
        if (depth >= kPlistMaxDepth) return fail();
        const BinaryPlistBuilder::Ref array = out_.array();
        std::vector<BinaryPlistBuilder::Ref> members;
        members.reserve(value.asArray()->size());
        for (const PlistValue& member : *value.asArray()) {
          std::optional<BinaryPlistBuilder::Ref> child = add(member, depth + 1);
          if (failed_) return std::nullopt;
          if (child) members.push_back(*child);
        }
        out_.setMembers(array, members);
        return array;
      }
      case PlistValue::Type::Dictionary: {
        const PlistDictionary& dictionary = *value.asDictionary();
        if (uids_) {
          if (std::optional<std::uint64_t> uid = uidOf(dictionary)) return out_.uid(*uid);
        }
        if (depth >= kPlistMaxDepth) return fail();
        const BinaryPlistBuilder::Ref made = out_.dictionary();
        std::vector<BinaryPlistBuilder::Ref> keys, values;
        keys.reserve(2 * dictionary.size());
        values.reserve(dictionary.size());
        for (const auto& [key, member] : dictionary) {
          std::optional<BinaryPlistBuilder::Ref> child = add(member, depth + 1);
          if (failed_) return std::nullopt;
          if (!child) continue;
          keys.push_back(out_.text(key));
          values.push_back(*child);
        }
        keys.insert(keys.end(), values.begin(), values.end());
        out_.setMembers(made, keys);
        return made;
      }
      default:
        return out_.scalar(value);
    }
  }

  bool failed() const { return failed_; }

 private:
  std::optional<BinaryPlistBuilder::Ref> fail() {
    failed_ = true;
    return std::nullopt;
  }

  BinaryPlistBuilder& out_;
  const bool uids_;
  bool failed_ = false;
};

std::size_t bytesFor(std::uint64_t value) {
  if (value <= 0xFF) return 1;
  if (value <= 0xFFFF) return 2;
  if (value <= 0xFFFFFFFFULL) return 4;
  return 8;
}

// Writes into `out` (a buffer kept from file to file, whose size is its room) through an index,
// making room first for what each object can take at most: a check per object rather than per
// byte, and no clearing of bytes about to be written.
class Writer {
 public:
  explicit Writer(QILBytes& out) : out_(out) {}

  std::size_t size() const { return used_; }
  void room(std::size_t bytes) {
    if (used_ + bytes > out_.size()) out_.resize(std::max(2 * out_.size(), used_ + bytes));
  }
  // What was written.
  QILBytes file() const { return QILBytes(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(used_)); }

  // The writers below need room() first. They write through a local pointer: a byte stored
  // through the vector's own could be any object as far as the compiler knows (the index too).
  void byte(std::uint8_t value) { out_.data()[used_++] = value; }
  void bigEndian(std::uint64_t value, std::size_t width) {
    std::uint8_t* at = out_.data() + used_;
    for (std::size_t i = width; i-- > 0;) *at++ = static_cast<std::uint8_t>(value >> (8 * i));
    used_ += width;
  }
  // References of `width` bytes each.
  void references(const std::uint32_t* refs, std::size_t count, std::size_t width) {
    std::uint8_t* at = out_.data() + used_;
    for (std::size_t k = 0; k < count; ++k) {
      const std::uint32_t value = refs[k];
      for (std::size_t i = width; i-- > 0;) *at++ = static_cast<std::uint8_t>(value >> (8 * i));
    }
    used_ += count * width;
  }
  void bytes(const std::uint8_t* from, std::size_t count) {
    if (count > 0) std::memcpy(out_.data() + used_, from, count);
    used_ += count;
  }

  void integer(std::uint64_t bits, bool negative) {
    // Negative values take 8 bytes (two's complement); others the fewest of 1, 2, 4 and 8.
    const std::size_t width = negative ? 8 : bytesFor(bits);
    byte(static_cast<std::uint8_t>(0x10 | std::countr_zero(width)));
    bigEndian(bits, width);
  }

  // A marker with its count: in the low nibble, or as an integer object after it (10 bytes at most).
  void marker(std::uint8_t high, std::size_t count) {
    if (count < 15) {
      byte(static_cast<std::uint8_t>(high | count));
    } else {
      byte(static_cast<std::uint8_t>(high | 0x0F));
      integer(count, false);
    }
  }

  // Makes its own room.
  void text(std::string_view text) {
    if (isAscii(text)) {
      room(10 + text.size());
      marker(0x50, text.size());
      bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
      return;
    }
    std::u16string units;
    units.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
      const auto c = static_cast<unsigned char>(text[i]);
      const std::size_t length = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
      std::uint32_t point = length == 1 ? c : length == 2 ? c & 0x1F : length == 3 ? c & 0x0F : c & 0x07;
      for (std::size_t k = 1; k < length && i + k < text.size(); ++k) {
        point = (point << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
      }
      i += length;
      if (point >= 0x10000) {
        point -= 0x10000;
        units.push_back(static_cast<char16_t>(0xD800 | (point >> 10)));
        units.push_back(static_cast<char16_t>(0xDC00 | (point & 0x3FF)));
      } else {
        units.push_back(static_cast<char16_t>(point));
      }
    }
    room(10 + 2 * units.size());
    marker(0x60, units.size());
    for (char16_t unit : units) bigEndian(unit, 2);
  }

 private:
  QILBytes& out_;
  std::size_t used_ = 0;
};

}  // namespace

std::optional<QILBytes> writeBinaryPropertyList(const PlistValue& value, bool uids) {
  ThreadScratch<BinaryPlistBuilder> builder;
  Flattener flat(*builder, uids);
  const std::optional<BinaryPlistBuilder::Ref> top = flat.add(value, 0);
  if (!top || flat.failed()) return std::nullopt;
  return builder->finish(*top);
}

// MARK: text index

std::uint32_t TextIndex::findOrAdd(std::string_view text, std::uint32_t number) {
  if (2 * (used_ + 1) > slots_.size()) grow();
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t at = hashOf(text) & mask;; at = (at + 1) & mask) {
    Slot& slot = slots_[at];
    if (slot.generation != generation_) {
      slot = Slot{text, number, generation_};
      ++used_;
      return number;
    }
    if (slot.text == text) return slot.number;
  }
}

void TextIndex::grow() {
  std::vector<Slot> old = std::move(slots_);
  const std::uint32_t oldGeneration = generation_;
  slots_.assign(old.empty() ? 64 : 2 * old.size(), Slot{});
  generation_ = 1;
  used_ = 0;
  for (const Slot& slot : old) {
    if (slot.generation == oldGeneration) findOrAdd(slot.text, slot.number);
  }
}

void TextIndex::clear() {
  if (used_ == 0) return;
  used_ = 0;
  if (slots_.size() > kScratchKeptElements) {
    slots_ = {};
    generation_ = 1;
  } else if (++generation_ == 0) {
    // After 2^32 - 1 clears, every slot is marked free again once.
    std::fill(slots_.begin(), slots_.end(), Slot{});
    generation_ = 1;
  }
}

// MARK: builder

BinaryPlistBuilder::Ref BinaryPlistBuilder::add(Item item) {
  items_.push_back(item);
  return static_cast<Ref>(items_.size() - 1);
}

void BinaryPlistBuilder::reset() {
  emptyForReuse(items_);
  emptyForReuse(members_);
  emptyForReuse(offsets_);
  if (buffer_.size() > 16 * kScratchKeptElements) QILBytes().swap(buffer_);
  texts_.clear();
  textBytes_ = 0;
  repaired_.clear();
}

BinaryPlistBuilder::Ref BinaryPlistBuilder::text(std::string_view text) {
  // Texts end at a NUL character, as the format library's own writer has them: its reader
  // hands keys out as C strings and refuses a file with a NUL inside a key.
  text = text.substr(0, text.find('\0'));
  if (!isAscii(text)) {
    // The format holds other texts as UTF-16, and only valid ones.
    repaired_.push_front(validUtf8(std::string(text)));
    text = repaired_.front();
  }
  const auto next = static_cast<Ref>(items_.size());
  const Ref known = texts_.findOrAdd(text, next);
  if (known == next) {
    add(Item{Kind::Text, text});
    textBytes_ += text.size();
  }
  return known;
}

BinaryPlistBuilder::Ref BinaryPlistBuilder::scalar(const PlistValue& value) {
  Item item{Kind::Value};
  item.value = &value;
  return add(item);
}

BinaryPlistBuilder::Ref BinaryPlistBuilder::integer(std::int64_t value) {
  Item item{Kind::Integer};
  item.number = static_cast<std::uint64_t>(value);
  return add(item);
}

BinaryPlistBuilder::Ref BinaryPlistBuilder::real(double value) {
  Item item{Kind::Real};
  item.number = std::bit_cast<std::uint64_t>(value);
  return add(item);
}

BinaryPlistBuilder::Ref BinaryPlistBuilder::data(QILByteView bytes) {
  return add(Item{Kind::Data, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())});
}

BinaryPlistBuilder::Ref BinaryPlistBuilder::uid(std::uint64_t value) {
  Item item{Kind::Uid};
  item.number = value;
  return add(item);
}

BinaryPlistBuilder::Ref BinaryPlistBuilder::array() { return add(Item{Kind::Array}); }

BinaryPlistBuilder::Ref BinaryPlistBuilder::dictionary() { return add(Item{Kind::Dictionary}); }

void BinaryPlistBuilder::setMembers(Ref container, std::span<const Ref> members) {
  Item& item = items_[container];
  item.firstMember = static_cast<std::uint32_t>(members_.size());
  item.memberCount = static_cast<std::uint32_t>(members.size());
  members_.insert(members_.end(), members.begin(), members.end());
}

QILBytes BinaryPlistBuilder::finish(Ref top) {
  const std::size_t count = items_.size();
  const std::size_t refSize = bytesFor(count - 1);
  Writer write(buffer_);
  write.room(8);
  write.bytes(reinterpret_cast<const std::uint8_t*>("bplist00"), 8);
  // Room up front for the whole file but non-ASCII texts and data: every object but its text
  // takes at most 17 bytes, plus a reference per member and its entry in the offset table.
  // Each object still asks for the most it can take (texts and data inside their writers).
  write.room(64 + count * 25 + members_.size() * refSize + textBytes_);
  std::vector<std::uint64_t>& offsets = offsets_;
  offsets.assign(count, 0);
  for (std::size_t number = 0; number < count; ++number) {
    offsets[number] = write.size();
    const Item& item = items_[number];
    const bool container = item.kind == Kind::Array || item.kind == Kind::Dictionary;
    write.room(container ? 10 + item.memberCount * refSize : 17);
    switch (item.kind) {
      case Kind::Text:
        write.text(item.text);
        break;
      case Kind::Data:
        write.room(10 + item.text.size());
        write.marker(0x40, item.text.size());
        write.bytes(reinterpret_cast<const std::uint8_t*>(item.text.data()), item.text.size());
        break;
      case Kind::Integer:
        write.integer(item.number, static_cast<std::int64_t>(item.number) < 0);
        break;
      case Kind::Real:
        write.byte(0x23);
        write.bigEndian(item.number, 8);
        break;
      case Kind::Uid: {
        const std::size_t width = bytesFor(item.number);
        write.byte(static_cast<std::uint8_t>(0x80 | (width - 1)));
        write.bigEndian(item.number, width);
        break;
      }
      case Kind::Array:
      case Kind::Dictionary:
        write.marker(item.kind == Kind::Array ? 0xA0 : 0xD0,
                     item.kind == Kind::Array ? item.memberCount : item.memberCount / 2);
        write.references(members_.data() + item.firstMember, item.memberCount, refSize);
        break;
      case Kind::Value: {
        const PlistValue& v = *item.value;
        switch (v.type()) {
          case PlistValue::Type::Boolean:
            write.byte(*v.asBool() ? 0x09 : 0x08);
            break;
          case PlistValue::Type::Integer:
            if (v.isUnsignedInteger()) {
              write.byte(0x14);  // above the signed range: 16 bytes
              write.bigEndian(0, 8);
              write.bigEndian(*v.asUnsigned(), 8);
            } else {
              write.integer(static_cast<std::uint64_t>(*v.asInteger()), *v.asInteger() < 0);
            }
            break;
          case PlistValue::Type::Real:
            write.byte(0x23);
            write.bigEndian(std::bit_cast<std::uint64_t>(*v.asReal()), 8);
            break;
          case PlistValue::Type::Date:
            write.byte(0x33);
            write.bigEndian(std::bit_cast<std::uint64_t>(*v.asDate() - kPlistReferenceDate1970), 8);
            break;
          case PlistValue::Type::Data: {
            const QILBytes& data = *v.asData();
            write.room(10 + data.size());
            write.marker(0x40, data.size());
            write.bytes(data.data(), data.size());
            break;
          }
          default:
            write.byte(0x00);  // containers and texts are items of their own kinds
            break;
        }
        break;
      }
    }
  }
  const std::uint64_t tableOffset = write.size();
  const std::size_t offsetSize = bytesFor(tableOffset);
  write.room(count * offsetSize + 32);
  for (std::uint64_t offset : offsets) write.bigEndian(offset, offsetSize);
  for (int i = 0; i < 6; ++i) write.byte(0);
  write.byte(static_cast<std::uint8_t>(offsetSize));
  write.byte(static_cast<std::uint8_t>(refSize));
  write.bigEndian(count, 8);
  write.bigEndian(top, 8);
  write.bigEndian(tableOffset, 8);
  return write.file();
}

}  // namespace platform::detail
