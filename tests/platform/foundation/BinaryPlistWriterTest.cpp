#include "platform/foundation/BinaryPlistWriter.h"

#include <gtest/gtest.h>
#include <plist/plist.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "platform/foundation/KeyedArchive.h"
#include "platform/foundation/PlistCodec.h"
#include "platform/foundation/PropertyList.h"

namespace platform {
namespace {

// The value as text, exact to the bit and in key order, with every type named: two values
// describe alike only when a reader could not tell them apart.
void describe(const PlistValue& value, std::string& out) {
  char buffer[64];
  switch (value.type()) {
    case PlistValue::Type::None: out += "none"; return;
    case PlistValue::Type::Boolean: out += *value.asBool() ? "true" : "false"; return;
    case PlistValue::Type::Integer:
      if (value.isUnsignedInteger()) {
        std::snprintf(buffer, sizeof buffer, "uint:%" PRIu64, *value.asUnsigned());
      } else {
        std::snprintf(buffer, sizeof buffer, "int:%" PRId64, *value.asInteger());
      }
      out += buffer;
      return;
    case PlistValue::Type::Real: std::snprintf(buffer, sizeof buffer, "real:%a", *value.asReal()); out += buffer; return;
    case PlistValue::Type::Date: std::snprintf(buffer, sizeof buffer, "date:%a", *value.asDate()); out += buffer; return;
    case PlistValue::Type::String: out += "\"" + *value.asString() + "\""; return;
    case PlistValue::Type::Data: {
      std::uint64_t hash = 1469598103934665603ULL;
      for (std::uint8_t byte : *value.asData()) hash = (hash ^ byte) * 1099511628211ULL;
      std::snprintf(buffer, sizeof buffer, "data:%zu:%016" PRIx64, value.asData()->size(), hash);
      out += buffer;
      return;
    }
    case PlistValue::Type::Array:
      out += "[";
      for (const PlistValue& item : *value.asArray()) describe(item, out), out += ",";
      out += "]";
      return;
    case PlistValue::Type::Dictionary:
      out += "{";
      for (const auto& [key, item] : *value.asDictionary()) out += "\"" + key + "\":", describe(item, out), out += ",";
      out += "}";
      return;
  }
}

std::string describe(const PlistValue& value) {
  std::string out;
  describe(value, out);
  return out;
}

std::string repeated(char c, std::size_t count) { return std::string(count, c); }

QILBytes pattern(std::size_t size) {
  QILBytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 31 + i / 256);
  return bytes;
}

PlistValue arrayOf(std::size_t count) {
  PlistValue::Array items;
  for (std::size_t i = 0; i < count; ++i) items.emplace_back(static_cast<long long>(i * 1000));
  return PlistValue(std::move(items));
}

PlistValue dictionaryOf(std::size_t count) {
  PlistDictionary dictionary;
  // Keys in an order no sorting would give, and values that repeat texts used as keys.
  for (std::size_t i = count; i-- > 0;) {
    dictionary.set("k" + std::to_string(i * 7 % (count + 1)), i % 3 == 0 ? PlistValue("k1") : PlistValue(static_cast<int>(i)));
  }
  return PlistValue(std::move(dictionary));
}

PlistValue nested(std::size_t levels, bool dictionaries) {
  PlistValue value = dictionaries ? PlistValue(PlistDictionary{}) : PlistValue(PlistValue::Array{});
  for (std::size_t i = 1; i < levels; ++i) {
    value = dictionaries ? PlistValue(PlistDictionary{{"in", value}}) : PlistValue(PlistValue::Array{value});
  }
  return value;
}

struct WriterCase {
  std::string name;
  PlistValue value;
  PlistValue expected;  // what reads back; none: the value itself
  friend std::ostream& operator<<(std::ostream& out, const WriterCase& c) { return out << c.name; }
};

WriterCase same(std::string name, PlistValue value) { return {std::move(name), std::move(value), PlistValue()}; }
WriterCase becomes(std::string name, PlistValue value, PlistValue expected) {
  return {std::move(name), std::move(value), std::move(expected)};
}

std::vector<WriterCase> writerCases() {
  using Limits64 = std::numeric_limits<long long>;
  std::vector<WriterCase> cases = {
      same("Int0", PlistValue(0)),
      same("Int255", PlistValue(255)),
      same("Int256", PlistValue(256)),
      same("Int65535", PlistValue(65535)),
      same("Int65536", PlistValue(65536)),
      same("Int2p32Minus1", PlistValue(4294967295LL)),
      same("Int2p32", PlistValue(4294967296LL)),
      same("Int64Max", PlistValue(Limits64::max())),
      same("MinusOne", PlistValue(-1)),
      same("Minus256", PlistValue(-256)),
      same("Int64Min", PlistValue(Limits64::min())),
      same("Uint2p63", PlistValue(9223372036854775808ULL)),
      same("Uint64Max", PlistValue(std::numeric_limits<unsigned long long>::max())),
      same("RealZero", PlistValue(0.0)),
      same("RealNegative", PlistValue(-2.5)),
      same("RealTiny", PlistValue(5e-324)),
      same("RealHuge", PlistValue(1.7976931348623157e308)),
      same("RealPi", PlistValue(3.141592653589793)),
      same("Date1970", PlistValue::date(0)),
      same("DateReference", PlistValue::date(kPlistReferenceDate1970)),
      same("DateJustBefore2001", PlistValue::date(kPlistReferenceDate1970 - 0.001)),
      same("DateLongBefore", PlistValue::date(-5e9 + 0.5)),
      same("DateAfter2001", PlistValue::date(1700000000.125)),
      same("True", PlistValue(true)),
      same("False", PlistValue(false)),
      same("Text0", PlistValue("")),
      // Texts end at a NUL character; a key with one inside would make the whole file unreadable.
      becomes("NulEndsText", PlistValue(std::string("a\0b", 3)), PlistValue("a")),
      becomes("NulEndsWideText", PlistValue(std::string("\xC3\xA9\0b\xFF", 5)), PlistValue("\xC3\xA9")),
      becomes("NulEndsKey",
              PlistValue(PlistDictionary{{std::string("k\0x", 3), PlistValue(1)}, {std::string("\0", 1), PlistValue(2)}}),
              PlistValue(PlistDictionary{{"k", PlistValue(1)}, {"", PlistValue(2)}})),
      becomes("KeysAlikeUpToNul",
              PlistValue(PlistDictionary{{std::string("k\0x", 3), PlistValue(1)}, {std::string("k\0y", 3), PlistValue(2)}}),
              PlistValue(PlistDictionary{{"k", PlistValue(2)}})),
      same("Text14", PlistValue(repeated('a', 14))),
      same("Text15", PlistValue(repeated('b', 15))),
      same("Text16", PlistValue(repeated('c', 16))),
      same("Text300", PlistValue(repeated('d', 300))),
      same("TextAccent", PlistValue("\xC3\xA9")),
      same("TextChinese", PlistValue("\xE4\xB8\xAD\xE6\x96\x87")),
      same("TextSurrogatePair", PlistValue("\xF0\x9D\x84\x9E")),
      same("TextMixed", PlistValue("a\xF0\x9D\x84\x9E\xC3\xA9z\xE4\xB8\xAD")),
      same("Text15Accents", PlistValue([] {
             std::string text;
             for (int i = 0; i < 15; ++i) text += "\xC3\xA9";
             return text;
           }())),
      same("Text300Wide", PlistValue([] {
             std::string text;
             for (int i = 0; i < 100; ++i) text += "\xE4\xB8\xAD\xF0\x9D\x84\x9E";
             return text;
           }())),
      becomes("InvalidByte", PlistValue("a\xFF" "b\xC3\xA9"), PlistValue("a\xEF\xBF\xBD" "b\xC3\xA9")),
      becomes("TruncatedSequence", PlistValue("\xE4\xB8"), PlistValue("\xEF\xBF\xBD\xEF\xBF\xBD")),
      becomes("EncodedSurrogate", PlistValue("x\xED\xA0\x80"), PlistValue("x\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD")),
      becomes("Overlong", PlistValue("\xC0\xAF\xC3\xA9"), PlistValue("\xEF\xBF\xBD\xEF\xBF\xBD\xC3\xA9")),
      becomes("InvalidKey", PlistValue(PlistDictionary{{"k\xFF", PlistValue(1)}}),
              PlistValue(PlistDictionary{{"k\xEF\xBF\xBD", PlistValue(1)}})),
      same("NonAsciiKeys", PlistValue(PlistDictionary{{"\xC3\xA9", PlistValue("\xC3\xA9")},
                                                      {"\xE4\xB8\xAD\xE6\x96\x87", PlistValue(2)},
                                                      {"\xF0\x9D\x84\x9E", PlistValue("plain")}})),
      becomes("NoneInsideContainers",
              PlistValue(PlistValue::Array{PlistValue(1), PlistValue(), PlistValue(PlistDictionary{
                                                                            {"a", PlistValue()},
                                                                            {"b", PlistValue("b")},
                                                                            {"c", PlistValue()}}),
                                           PlistValue()}),
              PlistValue(PlistValue::Array{PlistValue(1), PlistValue(PlistDictionary{{"b", PlistValue("b")}})})),
      same("SharedTexts", PlistValue(PlistValue::Array{PlistValue("x"), PlistValue(PlistDictionary{{"x", PlistValue("x")}}),
                                                       PlistValue("x"), PlistValue("\xC3\xA9"), PlistValue("\xC3\xA9")})),
      same("DeepestArrays", nested(kPlistMaxDepth, false)),
      same("DeepestDictionaries", nested(kPlistMaxDepth, true)),
  };
  for (std::size_t size : {0u, 14u, 15u, 300u, 70000u}) cases.push_back(same("Data" + std::to_string(size), PlistValue(pattern(size))));
  for (std::size_t size : {0u, 14u, 15u, 300u}) {
    cases.push_back(same("Array" + std::to_string(size), arrayOf(size)));
    cases.push_back(same("Dictionary" + std::to_string(size), dictionaryOf(size)));
  }
  // More than 65535 objects: references four bytes wide.
  cases.push_back(same("Array70000", arrayOf(70000)));
  // Offsets past 65535 and then some, with objects after the large one.
  cases.push_back(same("ObjectsAfterLargeData",
                       PlistValue(PlistValue::Array{PlistValue(pattern(70000)), PlistValue("after"), arrayOf(300)})));
  return cases;
}

class BinaryPlistWriterRoundTrip : public ::testing::TestWithParam<WriterCase> {};

TEST_P(BinaryPlistWriterRoundTrip, ReadsBackAsTheSameValue) {
  const WriterCase& c = GetParam();
  const std::optional<QILBytes> binary = binaryPropertyList(c.value);
  ASSERT_TRUE(binary);
  ASSERT_GE(binary->size(), 8u + 32u);
  EXPECT_EQ(std::string(binary->begin(), binary->begin() + 8), "bplist00");
  const std::optional<PlistValue> back = propertyListFromData(*binary);
  ASSERT_TRUE(back) << "the format library could not read what was written";
  const PlistValue& expected = c.expected.isNone() ? c.value : c.expected;
  EXPECT_EQ(describe(*back), describe(expected));
  EXPECT_EQ(*back, expected);
}

INSTANTIATE_TEST_SUITE_P(Values, BinaryPlistWriterRoundTrip, ::testing::ValuesIn(writerCases()),
                         [](const ::testing::TestParamInfo<WriterCase>& info) { return info.param.name; });

TEST(BinaryPlistWriter, NoneAtTheTopOrTooDeepGivesNone) {
  EXPECT_FALSE(binaryPropertyList(PlistValue()));
  EXPECT_FALSE(binaryPropertyList(nested(kPlistMaxDepth + 1, false)));
  EXPECT_FALSE(binaryPropertyList(nested(kPlistMaxDepth + 1, true)));
  // Too deep anywhere, even after members that were fine.
  PlistValue late(PlistValue::Array{PlistValue(1), nested(kPlistMaxDepth, false)});
  EXPECT_FALSE(binaryPropertyList(late));
  EXPECT_FALSE(detail::writeBinaryPropertyList(late, true));
}

// With uids, {"CF$UID": n} dictionaries (n from 0 to 2^32 - 1) are written as UIDs, which read back
// as the same dictionaries; without, or for anything else, they stay dictionaries.
TEST(BinaryPlistWriter, UidDictionariesAreWrittenAsUidsOnlyWhenAsked) {
  struct Case {
    PlistValue uid;
    bool isUid;
  };
  const auto uidOf = [](PlistValue n) { return PlistValue(PlistDictionary{{"CF$UID", std::move(n)}}); };
  const std::vector<Case> cases = {
      {uidOf(PlistValue(0)), true},
      {uidOf(PlistValue(255)), true},
      {uidOf(PlistValue(256)), true},
      {uidOf(PlistValue(65536)), true},
      {uidOf(PlistValue(4294967295LL)), true},
      // Wider than any reader takes (the whole file would be refused): a dictionary.
      {uidOf(PlistValue(4294967296LL)), false},
      {uidOf(PlistValue(std::numeric_limits<unsigned long long>::max())), false},
      {uidOf(PlistValue(-1)), false},
      {uidOf(PlistValue("1")), false},
      {uidOf(PlistValue(1.0)), false},
      {PlistValue(PlistDictionary{{"CF$UID", PlistValue(1)}, {"other", PlistValue(2)}}), false},
      {PlistValue(PlistDictionary{{"cf$uid", PlistValue(1)}}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(describe(c.uid));
    const PlistValue value(PlistValue::Array{PlistValue("before"), c.uid, PlistValue(PlistDictionary{{"in", c.uid}})});
    for (bool uids : {false, true}) {
      SCOPED_TRACE(uids);
      const std::optional<QILBytes> binary = detail::writeBinaryPropertyList(value, uids);
      ASSERT_TRUE(binary);
      plist_t root = nullptr;
      plist_from_bin(reinterpret_cast<const char*>(binary->data()), static_cast<std::uint32_t>(binary->size()), &root);
      ASSERT_NE(root, nullptr);
      std::unique_ptr<void, void (*)(void*)> holder(root, [](void* node) { plist_free(node); });
      const plist_type member = plist_get_node_type(plist_array_get_item(root, 1));
      EXPECT_EQ(member, uids && c.isUid ? PLIST_UID : PLIST_DICT);
      const std::optional<PlistValue> back = propertyListFromData(*binary);
      ASSERT_TRUE(back);
      EXPECT_EQ(*back, value);
    }
  }
}

TEST(BinaryPlistWriter, KeyedArchivesRoundTrip) {
  const std::vector<PlistValue> values = {
      PlistValue(PlistDictionary{{"\xC3\xA9t\xC3\xA9", PlistValue("\xF0\x9D\x84\x9E")},
                                 {"big", PlistValue(std::numeric_limits<unsigned long long>::max())},
                                 {"before2001", PlistValue::date(12.5)},
                                 {"blob", PlistValue(pattern(70000))},
                                 {"list", arrayOf(300)}}),
      dictionaryOf(300),
      PlistValue(PlistValue::Array{PlistValue(-1), PlistValue("$null"), PlistValue(PlistDictionary{{"CF$UID", PlistValue(3)}})}),
  };
  for (const PlistValue& value : values) {
    const std::optional<PlistValue> back = unarchiveObjectWithData(archivedDataWithRootObject(value));
    ASSERT_TRUE(back);
    EXPECT_EQ(describe(*back), describe(value));
  }
}

// ---- PlistDictionary around the size where it starts keeping an index ---------------------------

// Each step sets ("+key=value") or removes ("-key"); after every step the dictionary must agree with
// a plain list of entries kept alongside.
struct DictionaryScript {
  const char* name;
  std::vector<std::string> steps;
  friend std::ostream& operator<<(std::ostream& out, const DictionaryScript& s) { return out << s.name; }
};

std::vector<std::string> growTo(std::size_t count, std::vector<std::string> then = {}) {
  std::vector<std::string> steps;
  for (std::size_t i = 0; i < count; ++i) steps.push_back("+k" + std::to_string(i) + "=" + std::to_string(i));
  steps.insert(steps.end(), then.begin(), then.end());
  return steps;
}

class PlistDictionaryIndex : public ::testing::TestWithParam<DictionaryScript> {};

TEST_P(PlistDictionaryIndex, AgreesWithAPlainListAfterEveryStep) {
  PlistDictionary dictionary;
  std::vector<std::pair<std::string, int>> model;
  std::vector<std::string> everKeys;
  for (const std::string& step : GetParam().steps) {
    SCOPED_TRACE(step);
    const std::size_t equals = step.find('=');
    const std::string key = step.substr(1, equals == std::string::npos ? std::string::npos : equals - 1);
    auto known = std::find_if(model.begin(), model.end(), [&](const auto& entry) { return entry.first == key; });
    if (step[0] == '+') {
      const int value = std::stoi(step.substr(equals + 1));
      dictionary.set(key, PlistValue(value));
      if (known != model.end()) {
        known->second = value;
      } else {
        model.emplace_back(key, value);
      }
      everKeys.push_back(key);
    } else {
      EXPECT_EQ(dictionary.remove(key), known != model.end());
      if (known != model.end()) model.erase(known);
    }

    ASSERT_EQ(dictionary.size(), model.size());
    for (std::size_t i = 0; i < model.size(); ++i) {
      EXPECT_EQ(dictionary.entries()[i].first, model[i].first) << "position " << i;
      const PlistValue* found = dictionary.find(model[i].first);
      ASSERT_NE(found, nullptr) << model[i].first;
      EXPECT_EQ(*found, PlistValue(model[i].second));
      // The entry found is the one at its position (a stale index would point elsewhere).
      EXPECT_EQ(found, &dictionary.entries()[i].second) << model[i].first;
    }
    for (const std::string& gone : everKeys) {
      const bool present = std::any_of(model.begin(), model.end(), [&](const auto& e) { return e.first == gone; });
      EXPECT_EQ(dictionary.contains(gone), present) << gone;
      EXPECT_EQ(dictionary.find(gone) != nullptr, present) << gone;
    }
    EXPECT_FALSE(dictionary.contains("never"));

    // Copies and moves answer alike and stay independent; equality ignores order.
    PlistDictionary copy = dictionary;
    EXPECT_EQ(copy, dictionary);
    PlistDictionary reversed;
    for (auto it = model.rbegin(); it != model.rend(); ++it) reversed.set(it->first, PlistValue(it->second));
    EXPECT_EQ(reversed, dictionary);
    EXPECT_EQ(dictionary, reversed);
    if (!model.empty()) {
      copy.set(model.front().first, PlistValue("changed"));
      EXPECT_FALSE(copy == dictionary);
      EXPECT_EQ(*dictionary.find(model.front().first), PlistValue(model.front().second));
      copy.remove(model.back().first);
      EXPECT_FALSE(copy == dictionary);
      EXPECT_TRUE(dictionary.contains(model.back().first));
      PlistDictionary moved = std::move(copy);
      EXPECT_FALSE(moved.contains(model.back().first));
      EXPECT_EQ(moved.size(), model.size() - 1);
    }
    PlistDictionary bigger = dictionary;
    bigger.set("extra", PlistValue(0));
    EXPECT_FALSE(bigger == dictionary);
    EXPECT_FALSE(dictionary == bigger);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Scripts, PlistDictionaryIndex,
    ::testing::Values(
        DictionaryScript{"GrowPastEightThenShrinkFromTheMiddle",
                         growTo(12, {"-k5", "-k0", "-k11", "-k6", "-k7", "-k2", "-k1", "-k9", "-k3", "-k4", "-k10", "-k8"})},
        DictionaryScript{"NineToEightAndBackAgain",
                         growTo(9, {"-k4", "+k4=40", "-k0", "+k9=9", "-k9", "-k8", "+k0=0", "+k1=10", "-k7", "-k7"})},
        DictionaryScript{"ReplaceKeepsPositionOnBothSides",
                         growTo(8, {"+k3=30", "+k8=8", "+k3=31", "+k0=1", "-k1", "+k8=80", "-k8", "+k2=20"})},
        DictionaryScript{"RemoveTheLastAndFirstWhileIndexed",
                         growTo(11, {"-k10", "-k0", "+k0=100", "-k1", "-k9", "-k2", "+k2=2", "-k0"})},
        DictionaryScript{"MissingKeysAndEmptyKey", growTo(9, {"-nothing", "+=7", "-k8", "-", "-", "+=8"})}),
    [](const ::testing::TestParamInfo<DictionaryScript>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace platform
