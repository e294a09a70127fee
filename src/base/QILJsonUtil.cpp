#include "base/QILJsonUtil.h"

#include <string.h>  // memmem

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <random>
#include <vector>

namespace {

// True when the value and everything inside it can be written as JSON.
bool isEncodable(const QILJson& value) {
  switch (value.type()) {
    case QILJson::value_t::binary:
    case QILJson::value_t::discarded:
      return false;
    case QILJson::value_t::number_float:
      return std::isfinite(value.get<double>());
    case QILJson::value_t::array:
    case QILJson::value_t::object:
      for (const auto& item : value) {
        if (!isEncodable(item)) return false;
      }
      return true;
    default:
      return true;
  }
}

std::optional<std::string> dumpCompact(const QILJson& value) {
  if (!isEncodable(value)) return std::nullopt;
  try {
    return value.dump(-1, ' ', false, QILJson::error_handler_t::replace);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The members of a JSON object as the ordered map stores them, in their order.
using Members = QILJson::object_t::Container;

// Objects up to this many keys find a repeated key by looking at each; larger ones keep an index
// of their keys while they are read.
constexpr std::size_t kUnindexedKeys = 8;

// SipHash-1-3 of the key under a key drawn once per process. The keys of an object come from
// outside: with a hash anyone can compute, keys chosen to collide would make every lookup walk
// all of them, and reading an object quadratic again.
std::uint64_t keyedHash(std::string_view text) {
  static const std::array<std::uint64_t, 2> secret = [] {
    std::random_device device;
    const auto draw = [&device] { return (std::uint64_t{device()} << 32) | device(); };
    return std::array<std::uint64_t, 2>{draw(), draw()};
  }();
  std::uint64_t v0 = secret[0] ^ 0x736f6d6570736575ull, v1 = secret[1] ^ 0x646f72616e646f6dull;
  std::uint64_t v2 = secret[0] ^ 0x6c7967656e657261ull, v3 = secret[1] ^ 0x7465646279746573ull;
  const auto round = [&] {
    v0 += v1, v1 = std::rotl(v1, 13), v1 ^= v0, v0 = std::rotl(v0, 32);
    v2 += v3, v3 = std::rotl(v3, 16), v3 ^= v2;
    v0 += v3, v3 = std::rotl(v3, 21), v3 ^= v0;
    v2 += v1, v1 = std::rotl(v1, 17), v1 ^= v2, v2 = std::rotl(v2, 32);
  };
  const auto absorb = [&](std::uint64_t word) {
    v3 ^= word;
    round();
    v0 ^= word;
  };
  const std::size_t whole = text.size() & ~std::size_t{7};
  for (std::size_t at = 0; at < whole; at += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + at, 8);
    absorb(word);
  }
  std::uint64_t last = static_cast<std::uint64_t>(text.size()) << 56;
  for (std::size_t at = whole; at < text.size(); ++at) {
    last |= std::uint64_t{static_cast<std::uint8_t>(text[at])} << (8 * (at - whole));
  }
  absorb(last);
  v2 ^= 0xff;
  round();
  round();
  round();
  return v0 ^ v1 ^ v2 ^ v3;
}

// The positions of an object's keys among its members while it is read: open addressing with
// linear probing. A slot holds 32 bits of the key's hash above the key's position + 1 (0: free);
// the table is at most half full.
class KeyIndex {
 public:
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);
  // An object has fewer keys than a slot can number.
  static constexpr std::size_t kMaxKeys = 0xFFFFFFFEu;

  // Indexes the members read so far, whose keys are all different.
  void build(const Members& members) {
    std::size_t capacity = 64;
    while (capacity < 4 * members.size()) capacity *= 2;
    slots_.assign(capacity, 0);
    count_ = 0;
    for (std::size_t i = 0; i < members.size(); ++i) insert(slotFor(hashOf(members[i].first), i));
  }

  // The position of the key among the members; npos when it is not there yet, and then it is
  // indexed as the member about to be appended (at members.size()).
  std::size_t findOrAppend(const Members& members, std::string_view key) {
    if (2 * (count_ + 1) > slots_.size()) grow();
    const std::uint32_t hash = hashOf(key);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
      const std::uint64_t slot = slots_[i];
      if (slot == 0) {
        slots_[i] = slotFor(hash, members.size());
        ++count_;
        return npos;
      }
      if (static_cast<std::uint32_t>(slot >> 32) == hash) {
        const std::size_t at = static_cast<std::size_t>(slot & 0xFFFFFFFFu) - 1;
        if (members[at].first == key) return at;
      }
    }
  }

 private:
  static std::uint32_t hashOf(std::string_view key) { return static_cast<std::uint32_t>(keyedHash(key)); }
  static std::uint64_t slotFor(std::uint32_t hash, std::size_t position) {
    return (std::uint64_t{hash} << 32) | (static_cast<std::uint64_t>(position) + 1);
  }
  // Puts a slot of a key known to be absent into the table.
  void insert(std::uint64_t slot) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = static_cast<std::uint32_t>(slot >> 32) & mask;
    while (slots_[i] != 0) i = (i + 1) & mask;
    slots_[i] = slot;
    ++count_;
  }
  void grow() {
    std::vector<std::uint64_t> old(slots_.size() * 2, 0);
    old.swap(slots_);
    count_ = 0;
    for (std::uint64_t slot : old) {
      if (slot != 0) insert(slot);
    }
  }

  std::vector<std::uint64_t> slots_;
  std::size_t count_ = 0;
};

// Builds the value from the parser's events, without recursion: a stack of the containers being
// read, each object with the index of its keys once it has more than a few.
class JsonBuilder {
 public:
  using string_t = QILJson::string_t;
  using number_integer_t = QILJson::number_integer_t;
  using number_unsigned_t = QILJson::number_unsigned_t;
  using number_float_t = QILJson::number_float_t;
  using binary_t = QILJson::binary_t;

  bool null() { return add(QILJson()); }
  bool boolean(bool value) { return add(QILJson(value)); }
  bool number_integer(number_integer_t value) { return add(QILJson(value)); }
  bool number_unsigned(number_unsigned_t value) { return add(QILJson(value)); }
  bool number_float(number_float_t value, const string_t&) { return add(QILJson(value)); }
  // Texts and keys are copied out of the parser's token buffer rather than moved: a copy takes
  // just the bytes it needs, where the buffer has grown by doubling (a 10 MiB text would keep
  // 16 MiB), and the buffer stays allocated for the next token.
  bool string(string_t& value) { return add(QILJson(value)); }
  bool binary(binary_t&) { return fail("JSON text holds binary data"); }

  bool start_object(std::size_t) {
    if (open_.size() >= kQILJsonMaxDepth) return refuseDepth();
    QILJson* object = place(QILJson::object());
    open_.push_back({&static_cast<Members&>(object->get_ref<QILJson::object_t&>()), nullptr});
    return true;
  }

  bool key(const string_t& name) {
    Container& object = open_.back();
    Members& members = *object.members;
    std::size_t at = KeyIndex::npos;
    if (object.keys) {
      at = object.keys->findOrAppend(members, name);
    } else {
      for (std::size_t i = 0; i < members.size(); ++i) {
        if (members[i].first == name) {
          at = i;
          break;
        }
      }
      if (at == KeyIndex::npos && members.size() >= kUnindexedKeys) {
        object.keys = std::make_unique<KeyIndex>();
        object.keys->build(members);
        object.keys->findOrAppend(members, name);
      }
    }
    if (at != KeyIndex::npos) {
      // A repeated key: it stays where it first appeared and takes the value that follows.
      member_ = &members[at].second;
      return true;
    }
    if (members.size() >= KeyIndex::kMaxKeys) return fail("JSON object has too many keys");
    // Appended as the map's vector: the key is known to be new, so the map's own search
    // through every key is spared.
    members.emplace_back(name, nullptr);
    member_ = &members.back().second;
    return true;
  }

  bool end_object() {
    open_.pop_back();
    return true;
  }

  bool start_array(std::size_t) {
    if (open_.size() >= kQILJsonMaxDepth) return refuseDepth();
    QILJson* array = place(QILJson::array());
    open_.push_back({nullptr, nullptr, &array->get_ref<QILJson::array_t&>()});
    return true;
  }

  bool end_array() {
    open_.pop_back();
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
    // "[json.exception.parse_error.101] parse error at line 1, ..." without the bracketed id.
    std::string_view text = error.what();
    if (text.starts_with('[')) {
      const std::size_t close = text.find("] ");
      if (close != std::string_view::npos) text.remove_prefix(close + 2);
    }
    return fail(std::string(text));
  }

  QILJson& root() { return root_; }
  std::string& error() { return error_; }
  bool tooDeep() const { return tooDeep_; }

 private:
  struct Container {
    Members* members = nullptr;         // an object: its members
    std::unique_ptr<KeyIndex> keys;     // an object with more than kUnindexedKeys keys
    QILJson::array_t* items = nullptr;  // an array: its items
  };

  bool refuseDepth() {
    tooDeep_ = true;
    return fail("JSON nests deeper than " + std::to_string(kQILJsonMaxDepth) + " levels");
  }

  bool fail(std::string reason) {
    if (error_.empty()) error_ = std::move(reason);
    return false;
  }

  // Puts the value where the text has it: the top level, the next item of the open array, or
  // the member whose key was read last. The slot stays put until the container it is in takes
  // another value, which is after everything inside this one.
  QILJson* place(QILJson value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    if (QILJson::array_t* items = open_.back().items) {
      items->push_back(std::move(value));
      return &items->back();
    }
    *member_ = std::move(value);
    return member_;
  }

  bool add(QILJson value) {
    place(std::move(value));
    return true;
  }

  QILJson root_;
  std::vector<Container> open_;
  QILJson* member_ = nullptr;
  std::string error_;
  bool tooDeep_ = false;
};

}  // namespace

std::optional<QILBytes> qil_jsonData(const QILJson& value) {
  auto text = dumpCompact(value);
  if (!text) return std::nullopt;
  return QILBytes(text->begin(), text->end());
}

QILJsonParseResult qil_parseJson(QILByteView data) {
  const char* const begin = reinterpret_cast<const char*>(data.data());
  JsonBuilder builder;
  QILJsonParseResult result;
  try {
    if (QILJson::sax_parse(begin, begin + data.size(), &builder)) {
      result.value = std::move(builder.root());
      return result;
    }
    result.error = std::move(builder.error());
    result.tooDeep = builder.tooDeep();
  } catch (const std::bad_alloc&) {
    result.error = "JSON text too large to read";
  } catch (const std::exception& e) {
    result.error = e.what();
  }
  if (result.error.empty()) result.error = "JSON text unreadable";
  return result;
}

QILJsonParseResult qil_parseJson(std::string_view text) { return qil_parseJson(qil_bytes(text)); }

QILJson qil_jsonObject(QILByteView data) {
  QILJsonParseResult parsed = qil_parseJson(data);
  if (!parsed.ok() || !parsed.value.is_structured()) return nullptr;  // refused, or a bare scalar
  return std::move(parsed.value);
}

QILJson qil_jsonObject(std::string_view text) { return qil_jsonObject(qil_bytes(text)); }

std::optional<std::string> qil_jsonPresentation(const QILJson& value) {
  if (!value.is_structured()) return std::nullopt;
  return dumpCompact(value);
}

void qil_appendJsonString(std::string& out, std::string_view text) {
  // Printable ASCII other than the quote and the backslash stands for itself; anything else
  // (escapes, multi-byte and invalid sequences) is left to the serialiser, so that both agree
  // byte for byte.
  const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 0x20 && byte < 0x7f && c != '"' && c != '\\';
  });
  if (!plain) {
    out += QILJson(std::string(text)).dump(-1, ' ', false, QILJson::error_handler_t::replace);
    return;
  }
  out += '"';
  out.append(text);
  out += '"';
}

std::size_t qil_find(QILByteView data, QILByteView needle, std::size_t from) {
  if (needle.empty() || from >= data.size() || data.size() - from < needle.size()) return qil_npos;
  // Candidates are found by the needle's first byte (memchr runs at memory speed through bytes
  // that hold none, as payloads mostly do); where they come thick, memmem takes the rest, so the
  // cost stays linear in the bytes searched.
  const std::uint8_t* const begin = data.data();
  const std::uint8_t* const lastStart = begin + (data.size() - needle.size());
  const std::uint8_t* p = begin + from;
  std::size_t compared = 0;
  while (p <= lastStart) {
    p = static_cast<const std::uint8_t*>(std::memchr(p, needle[0], static_cast<std::size_t>(lastStart - p) + 1));
    if (p == nullptr) return qil_npos;
    if (std::memcmp(p + 1, needle.data() + 1, needle.size() - 1) == 0) return static_cast<std::size_t>(p - begin);
    ++p;
    compared += needle.size();
    if (compared > 4096 + static_cast<std::size_t>(p - begin) - from) {
      const std::size_t rest = static_cast<std::size_t>(begin + data.size() - p);
      const void* hit = ::memmem(p, rest, needle.data(), needle.size());
      return hit == nullptr ? qil_npos : static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - begin);
    }
  }
  return qil_npos;
}

bool qil_hasPrefix(QILByteView data, QILByteView needle) { return qil_find(data, needle) != qil_npos; }

bool qil_hasSuffix(QILByteView data, QILByteView needle) {
  // A containment test, like qil_hasPrefix. A received package ends with the marker asked for,
  // so looking at the end first spares a search through its whole payload.
  if (!needle.empty() && data.size() >= needle.size() &&
      std::memcmp(data.data() + data.size() - needle.size(), needle.data(), needle.size()) == 0) {
    return true;
  }
  return qil_find(data, needle) != qil_npos;
}

std::optional<QILByteView> qil_subDataFromLength(QILByteView data, std::size_t n) {
  if (n >= data.size()) return std::nullopt;
  return data.subspan(n);
}

std::optional<QILByteView> qil_subDataToData(QILByteView data, QILByteView needle) {
  const std::size_t at = qil_find(data, needle);
  if (at == qil_npos || at == 0) return std::nullopt;
  return data.first(at);
}

std::optional<QILByteView> qil_dataBetween(QILByteView data, QILByteView start, QILByteView end) {
  const std::size_t s = qil_find(data, start);
  const std::size_t e = qil_find(data, end);
  if (s == qil_npos || e == qil_npos) return std::nullopt;
  const std::size_t from = s + start.size();
  if (e < from) return std::nullopt;
  return data.subspan(from, e - from);
}
