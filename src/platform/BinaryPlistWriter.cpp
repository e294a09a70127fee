#include "platform/BinaryPlistWriter.h"

#include <bit>
#include <cstring>

#include "platform/PlistCodec.h"

namespace platform::detail {
namespace {

constexpr char kUidKey[] = "CF$UID";
// The widest reference readers take (the format library refuses a file with a wider one).
constexpr std::int64_t kUidMax = 0xFFFFFFFF;

bool isAscii(std::string_view text) {
  for (unsigned char c : text) {
    if (c >= 0x80) return false;
  }
  return true;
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

class Writer {
 public:
  explicit Writer(QILBytes& out) : out_(out) {}

  void bigEndian(std::uint64_t value, std::size_t width) {
    for (std::size_t i = width; i-- > 0;) out_.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  }

  void integer(std::uint64_t bits, bool negative) {
    // Negative values take 8 bytes (two's complement); others the fewest of 1, 2, 4 and 8.
    const std::size_t width = negative ? 8 : bytesFor(bits);
    out_.push_back(static_cast<std::uint8_t>(0x10 | std::countr_zero(width)));
    bigEndian(bits, width);
  }

  // A marker with its count: in the low nibble, or as an integer object after it.
  void marker(std::uint8_t high, std::size_t count) {
    if (count < 15) {
      out_.push_back(static_cast<std::uint8_t>(high | count));
    } else {
      out_.push_back(static_cast<std::uint8_t>(high | 0x0F));
      integer(count, false);
    }
  }

  void text(std::string_view text) {
    if (isAscii(text)) {
      marker(0x50, text.size());
      out_.insert(out_.end(), text.begin(), text.end());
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
    marker(0x60, units.size());
    for (char16_t unit : units) bigEndian(unit, 2);
  }

 private:
  QILBytes& out_;
};

}  // namespace

std::optional<QILBytes> writeBinaryPropertyList(const PlistValue& value, bool uids) {
  BinaryPlistBuilder builder;
  Flattener flat(builder, uids);
  const std::optional<BinaryPlistBuilder::Ref> top = flat.add(value, 0);
  if (!top || flat.failed()) return std::nullopt;
  return builder.finish(*top);
}

// MARK: builder

BinaryPlistBuilder::Ref BinaryPlistBuilder::add(Item item) {
  items_.push_back(item);
  return static_cast<Ref>(items_.size() - 1);
}

BinaryPlistBuilder::Ref BinaryPlistBuilder::text(std::string_view text) {
  // Texts end at a NUL character, as the format library's own writer has them: its reader
  // hands keys out as C strings and refuses a file with a NUL inside a key.
  text = text.substr(0, text.find('\0'));
  if (!isAscii(text)) {
    // The format holds other texts as UTF-16, and only valid ones.
    repaired_.push_back(validUtf8(std::string(text)));
    text = repaired_.back();
  }
  auto [known, added] = texts_.try_emplace(text, 0);
  if (added) known->second = add(Item{Kind::Text, text});
  return known->second;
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

QILBytes BinaryPlistBuilder::finish(Ref top) const {
  const std::size_t count = items_.size();
  const std::size_t refSize = bytesFor(count - 1);
  QILBytes out(8);
  std::memcpy(out.data(), "bplist00", 8);
  out.reserve(64 + count * 16);
  Writer write(out);
  std::vector<std::uint64_t> offsets(count);
  for (std::size_t number = 0; number < count; ++number) {
    offsets[number] = out.size();
    const Item& item = items_[number];
    switch (item.kind) {
      case Kind::Text:
        write.text(item.text);
        break;
      case Kind::Integer:
        write.integer(item.number, static_cast<std::int64_t>(item.number) < 0);
        break;
      case Kind::Real:
        out.push_back(0x23);
        write.bigEndian(item.number, 8);
        break;
      case Kind::Uid: {
        const std::size_t width = bytesFor(item.number);
        out.push_back(static_cast<std::uint8_t>(0x80 | (width - 1)));
        write.bigEndian(item.number, width);
        break;
      }
      case Kind::Array:
      case Kind::Dictionary:
        write.marker(item.kind == Kind::Array ? 0xA0 : 0xD0,
                     item.kind == Kind::Array ? item.memberCount : item.memberCount / 2);
        for (std::uint32_t k = 0; k < item.memberCount; ++k) write.bigEndian(members_[item.firstMember + k], refSize);
        break;
      case Kind::Value: {
        const PlistValue& v = *item.value;
        switch (v.type()) {
          case PlistValue::Type::Boolean:
            out.push_back(*v.asBool() ? 0x09 : 0x08);
            break;
          case PlistValue::Type::Integer:
            if (v.isUnsignedInteger()) {
              out.push_back(0x14);  // above the signed range: 16 bytes
              write.bigEndian(0, 8);
              write.bigEndian(*v.asUnsigned(), 8);
            } else {
              write.integer(static_cast<std::uint64_t>(*v.asInteger()), *v.asInteger() < 0);
            }
            break;
          case PlistValue::Type::Real:
            out.push_back(0x23);
            write.bigEndian(std::bit_cast<std::uint64_t>(*v.asReal()), 8);
            break;
          case PlistValue::Type::Date:
            out.push_back(0x33);
            write.bigEndian(std::bit_cast<std::uint64_t>(*v.asDate() - kPlistReferenceDate1970), 8);
            break;
          case PlistValue::Type::Data: {
            const QILBytes& data = *v.asData();
            write.marker(0x40, data.size());
            out.insert(out.end(), data.begin(), data.end());
            break;
          }
          default:
            out.push_back(0x00);  // containers and texts are items of their own kinds
            break;
        }
        break;
      }
    }
  }
  const std::uint64_t tableOffset = out.size();
  const std::size_t offsetSize = bytesFor(tableOffset);
  for (std::uint64_t offset : offsets) write.bigEndian(offset, offsetSize);
  out.insert(out.end(), 6, 0);
  out.push_back(static_cast<std::uint8_t>(offsetSize));
  out.push_back(static_cast<std::uint8_t>(refSize));
  write.bigEndian(count, 8);
  write.bigEndian(top, 8);
  write.bigEndian(tableOffset, 8);
  return out;
}

}  // namespace platform::detail
