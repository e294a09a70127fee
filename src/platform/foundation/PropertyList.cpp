// The property-list value type and its JSON form. Reading and writing the XML and binary
// forms lives in PlistCodec.cpp.
#include "platform/foundation/PropertyList.h"

#include "platform/foundation/Base64.h"
#include "platform/foundation/PlistCodec.h"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>

namespace platform {

// ---- PlistDictionary ------------------------------------------------------------------------

PlistDictionary::PlistDictionary() = default;
PlistDictionary::PlistDictionary(const PlistDictionary&) = default;
PlistDictionary::PlistDictionary(PlistDictionary&&) noexcept = default;
PlistDictionary& PlistDictionary::operator=(const PlistDictionary&) = default;
PlistDictionary& PlistDictionary::operator=(PlistDictionary&&) noexcept = default;
PlistDictionary::~PlistDictionary() = default;

namespace {
// Dictionaries up to this size keep no index.
constexpr std::size_t kUnindexedSize = 8;
}  // namespace

PlistDictionary::PlistDictionary(std::initializer_list<Entry> entries) {
  for (const Entry& entry : entries) set(entry.first, entry.second);
}

std::ptrdiff_t PlistDictionary::position(std::string_view key) const {
  if (index_.empty()) {
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      if (entries_[i].first == key) return static_cast<std::ptrdiff_t>(i);
    }
    return -1;
  }
  auto it = index_.find(key);
  return it == index_.end() ? -1 : static_cast<std::ptrdiff_t>(it->second);
}

const PlistValue* PlistDictionary::find(std::string_view key) const {
  const std::ptrdiff_t at = position(key);
  return at < 0 ? nullptr : &entries_[static_cast<std::size_t>(at)].second;
}

PlistValue* PlistDictionary::find(std::string_view key) {
  const std::ptrdiff_t at = position(key);
  return at < 0 ? nullptr : &entries_[static_cast<std::size_t>(at)].second;
}

void PlistDictionary::set(std::string key, PlistValue value) {
  if (const std::ptrdiff_t at = position(key); at >= 0) {
    entries_[static_cast<std::size_t>(at)].second = std::move(value);
    return;
  }
  entries_.emplace_back(std::move(key), std::move(value));
  if (!index_.empty()) {
    index_.emplace(entries_.back().first, entries_.size() - 1);
  } else if (entries_.size() > kUnindexedSize) {
    for (std::size_t i = 0; i < entries_.size(); ++i) index_.emplace(entries_[i].first, i);
  }
}

bool PlistDictionary::remove(std::string_view key) {
  const std::ptrdiff_t at = position(key);
  if (at < 0) return false;
  const auto position = static_cast<std::size_t>(at);
  entries_.erase(entries_.begin() + at);
  if (entries_.size() <= kUnindexedSize) {
    index_.clear();
    return true;
  }
  index_.erase(index_.find(key));
  for (auto& [name, slot] : index_) {
    if (slot > position) --slot;
  }
  return true;
}

void PlistDictionary::clear() {
  entries_.clear();
  index_.clear();
}

bool PlistDictionary::operator==(const PlistDictionary& other) const {
  if (size() != other.size()) return false;
  for (const auto& [key, value] : entries_) {
    const PlistValue* theirs = other.find(key);
    if (theirs == nullptr || !(*theirs == value)) return false;
  }
  return true;
}

// ---- PlistValue -----------------------------------------------------------------------------

PlistValue::PlistValue(unsigned long long value)
    : value_(Integer{static_cast<std::int64_t>(value),
                     value > static_cast<unsigned long long>(std::numeric_limits<std::int64_t>::max())}) {}

std::optional<bool> PlistValue::asBool() const {
  if (const bool* b = std::get_if<bool>(&value_)) return *b;
  return std::nullopt;
}

std::optional<std::int64_t> PlistValue::asInteger() const {
  if (const Integer* i = std::get_if<Integer>(&value_)) return i->bits;
  return std::nullopt;
}

std::optional<std::uint64_t> PlistValue::asUnsigned() const {
  if (const Integer* i = std::get_if<Integer>(&value_)) return static_cast<std::uint64_t>(i->bits);
  return std::nullopt;
}

bool PlistValue::isUnsignedInteger() const {
  const Integer* i = std::get_if<Integer>(&value_);
  return i != nullptr && i->isUnsigned;
}

std::optional<double> PlistValue::asReal() const {
  if (const double* d = std::get_if<double>(&value_)) return *d;
  return std::nullopt;
}

std::optional<double> PlistValue::asDate() const {
  if (const PlistDate* d = std::get_if<PlistDate>(&value_)) return d->secondsSince1970;
  return std::nullopt;
}

const std::string* PlistValue::asString() const { return std::get_if<std::string>(&value_); }
const QILBytes* PlistValue::asData() const { return std::get_if<QILBytes>(&value_); }
const PlistValue::Array* PlistValue::asArray() const { return std::get_if<Array>(&value_); }
PlistValue::Array* PlistValue::asArray() { return std::get_if<Array>(&value_); }
const PlistDictionary* PlistValue::asDictionary() const { return std::get_if<PlistDictionary>(&value_); }
PlistDictionary* PlistValue::asDictionary() { return std::get_if<PlistDictionary>(&value_); }

const PlistValue* PlistValue::find(std::string_view key) const {
  const PlistDictionary* dictionary = asDictionary();
  return dictionary == nullptr ? nullptr : dictionary->find(key);
}

bool PlistValue::operator==(const PlistValue& other) const { return value_ == other.value_; }

// ---- JSON -----------------------------------------------------------------------------------

namespace {

// Length of the valid UTF-8 sequence starting at text[i], or 0 when it is not valid.
std::size_t utf8SequenceLength(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  std::uint32_t code = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, code = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, code = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, code = lead & 0x07;
  } else {
    return 0;
  }
  if (i + length > text.size()) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    code = (code << 6) | (byte(i + k) & 0x3F);
  }
  const bool overlong = (length == 3 && code < 0x800) || (length == 4 && code < 0x10000);
  const bool surrogate = code >= 0xD800 && code <= 0xDFFF;
  if (overlong || surrogate || code > 0x10FFFF) return 0;
  return length;
}

}  // namespace

namespace detail {

std::string validUtf8(const std::string& text) {
  std::string out;
  bool changed = false;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = utf8SequenceLength(text, i);
    if (length == 0) {
      if (!changed) out.assign(text, 0, i), changed = true;
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    if (changed) out.append(text, i, length);
    i += length;
  }
  return changed ? out : text;
}

}  // namespace detail

namespace {

using detail::validUtf8;

QILJson dateJson(double seconds) {
  // 0001-01-01T00:00:00Z and 9999-12-31T23:59:59Z.
  constexpr double kFirst = -62135596800.0;
  constexpr double kLast = 253402300799.0;
  if (!std::isfinite(seconds)) return QILJson(seconds);
  double whole = std::floor(seconds);
  long long millis = std::llround((seconds - whole) * 1000.0);
  if (millis >= 1000) whole += 1, millis -= 1000;
  if (whole < kFirst || whole > kLast) return QILJson(seconds);
  const std::time_t t = static_cast<std::time_t>(whole);
  std::tm tm{};
  if (gmtime_r(&t, &tm) == nullptr) return QILJson(seconds);
  char text[48];
  int n = std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                        tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (millis != 0) n += std::snprintf(text + n, sizeof text - static_cast<std::size_t>(n), ".%03lld", millis);
  std::snprintf(text + n, sizeof text - static_cast<std::size_t>(n), "Z");
  return QILJson(std::string(text));
}

std::optional<PlistValue> fromJson(const QILJson& json, std::size_t depth) {
  using Kind = QILJson::value_t;
  switch (json.type()) {
    case Kind::null:
    case Kind::discarded:
      return PlistValue();
    case Kind::boolean:
      return PlistValue(json.get<bool>());
    case Kind::number_integer:
      return PlistValue(static_cast<long long>(json.get<std::int64_t>()));
    case Kind::number_unsigned:
      return PlistValue(static_cast<unsigned long long>(json.get<std::uint64_t>()));
    case Kind::number_float:
      return PlistValue(json.get<double>());
    case Kind::string:
      return PlistValue(json.get_ref<const std::string&>());
    case Kind::binary: {
      const auto& binary = json.get_binary();
      return PlistValue(QILBytes(binary.begin(), binary.end()));
    }
    case Kind::array: {
      if (depth >= kPlistMaxDepth) return std::nullopt;
      PlistValue::Array items;
      items.reserve(json.size());
      for (const QILJson& element : json) {
        std::optional<PlistValue> item = fromJson(element, depth + 1);
        if (!item) return std::nullopt;
        items.push_back(std::move(*item));
      }
      return PlistValue(std::move(items));
    }
    case Kind::object: {
      if (depth >= kPlistMaxDepth) return std::nullopt;
      PlistDictionary dictionary;
      for (const auto& [key, element] : json.items()) {
        std::optional<PlistValue> item = fromJson(element, depth + 1);
        if (!item) return std::nullopt;
        dictionary.set(key, std::move(*item));
      }
      return PlistValue(std::move(dictionary));
    }
  }
  return PlistValue();
}

}  // namespace

QILJson jsonFromPlist(const PlistValue& value) {
  switch (value.type()) {
    case PlistValue::Type::None:
      return nullptr;
    case PlistValue::Type::Boolean:
      return *value.asBool();
    case PlistValue::Type::Integer:
      if (value.isUnsignedInteger()) return *value.asUnsigned();
      return *value.asInteger();
    case PlistValue::Type::Real:
      return *value.asReal();
    case PlistValue::Type::String:
      return validUtf8(*value.asString());
    case PlistValue::Type::Data:
      return base64Encode(*value.asData());
    case PlistValue::Type::Date:
      return dateJson(*value.asDate());
    case PlistValue::Type::Array: {
      QILJson array = QILJson::array();
      for (const PlistValue& item : *value.asArray()) array.push_back(jsonFromPlist(item));
      return array;
    }
    case PlistValue::Type::Dictionary: {
      QILJson object = QILJson::object();
      for (const auto& [key, item] : *value.asDictionary()) object[validUtf8(key)] = jsonFromPlist(item);
      return object;
    }
  }
  return nullptr;
}

std::optional<PlistValue> plistFromJson(const QILJson& json) { return fromJson(json, 0); }

}  // namespace platform
