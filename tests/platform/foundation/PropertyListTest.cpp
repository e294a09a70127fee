#include "platform/foundation/PropertyList.h"

#include <gtest/gtest.h>
#include <plist/plist.h>

#include <cstring>
#include <functional>
#include <limits>
#include <string>

namespace platform {
namespace {

QILBytes bytesOf(std::string_view text) { return QILBytes(text.begin(), text.end()); }

PlistValue nestedArrays(std::size_t levels) {
  PlistValue value = PlistValue::Array{};
  for (std::size_t i = 1; i < levels; ++i) value = PlistValue::Array{value};
  return value;
}

// A binary property list whose objects are arrays holding the given references (fewer
// than 15 each; reference and offset size 4; top object 0).
QILBytes binaryOfArrays(const std::vector<std::vector<std::uint32_t>>& arrays) {
  QILBytes bytes = bytesOf("bplist00");
  std::vector<std::uint32_t> offsets;
  auto put32 = [&](std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<std::uint8_t>(v >> shift));
  };
  for (const auto& refs : arrays) {
    offsets.push_back(static_cast<std::uint32_t>(bytes.size()));
    bytes.push_back(static_cast<std::uint8_t>(0xA0 | refs.size()));
    for (std::uint32_t ref : refs) put32(ref);
  }
  const std::uint64_t table = bytes.size();
  for (std::uint32_t offset : offsets) put32(offset);
  bytes.insert(bytes.end(), 6, 0);
  bytes.push_back(4);  // offset size
  bytes.push_back(4);  // reference size
  for (std::uint64_t v : {std::uint64_t{arrays.size()}, std::uint64_t{0}, table}) {
    for (int shift = 56; shift >= 0; shift -= 8) bytes.push_back(static_cast<std::uint8_t>(v >> shift));
  }
  return bytes;
}

// `count` arrays; array i refers `fanOut` times to array i+1 (the last one is empty), or to
// itself when `cycle` is set.
QILBytes binaryArrayChain(std::uint32_t count, int fanOut, bool cycle = false) {
  std::vector<std::vector<std::uint32_t>> arrays(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    if (i + 1 < count || cycle) arrays[i].assign(static_cast<std::size_t>(fanOut), cycle ? i : i + 1);
  }
  return binaryOfArrays(arrays);
}

// The root refers to chain A and to chain B, whose last array refers to chain A again: A is
// measured once at a shallow place and then used `length` levels deeper.
QILBytes binarySharedChainUsedDeeper(std::uint32_t length) {
  std::vector<std::vector<std::uint32_t>> arrays(1 + 2 * length);
  const std::uint32_t a = 1;
  const std::uint32_t b = 1 + length;
  arrays[0] = {a, b};
  for (std::uint32_t i = 0; i + 1 < length; ++i) {
    arrays[a + i] = {a + i + 1};
    arrays[b + i] = {b + i + 1};
  }
  arrays[b + length - 1] = {a};
  return binaryOfArrays(arrays);
}

// A binary property list of small objects (reference and offset size 1; top object 0).
QILBytes binaryOfObjects(const std::vector<QILBytes>& objects) {
  QILBytes bytes = bytesOf("bplist00");
  std::vector<std::uint8_t> offsets;
  for (const QILBytes& object : objects) {
    offsets.push_back(static_cast<std::uint8_t>(bytes.size()));
    bytes.insert(bytes.end(), object.begin(), object.end());
  }
  const std::uint8_t table = static_cast<std::uint8_t>(bytes.size());
  bytes.insert(bytes.end(), offsets.begin(), offsets.end());
  bytes.insert(bytes.end(), 6, 0);
  bytes.push_back(1);
  bytes.push_back(1);
  for (std::uint64_t v : {std::uint64_t{objects.size()}, std::uint64_t{0}, std::uint64_t{table}}) {
    for (int shift = 56; shift >= 0; shift -= 8) bytes.push_back(static_cast<std::uint8_t>(v >> shift));
  }
  return bytes;
}

std::string deepXml(std::size_t levels) {
  std::string xml = "<?xml version=\"1.0\"?><plist version=\"1.0\">";
  for (std::size_t i = 0; i < levels; ++i) xml += "<array>";
  for (std::size_t i = 0; i < levels; ++i) xml += "</array>";
  return xml + "</plist>";
}

PlistValue sampleDictionary() {
  PlistDictionary inner{{"z", PlistValue(1)}, {"a", PlistValue(2)}, {"m", PlistValue(3)}};
  return PlistValue(PlistDictionary{
      {"name", PlistValue("Tallow")},
      {"flags", PlistValue(PlistValue::Array{PlistValue(true), PlistValue(false)})},
      {"inner", PlistValue(inner)},
      {"blob", PlistValue(QILBytes{0, 1, 2, 255})},
      {"when", PlistValue::date(1700000000)},
      {"", PlistValue("empty key")},
  });
}

// ---- round trips --------------------------------------------------------------------------------

struct RoundTripCase {
  const char* name;
  PlistValue value;
  bool xmlExact;  // XML keeps whole seconds only
};

class PropertyListRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(PropertyListRoundTrip, BinaryKeepsTypeAndValue) {
  const PlistValue& value = GetParam().value;
  std::optional<QILBytes> binary = binaryPropertyList(value);
  ASSERT_TRUE(binary);
  ASSERT_EQ(std::string(binary->begin(), binary->begin() + 8), "bplist00");
  std::optional<PlistValue> back = propertyListFromData(*binary);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, value);
  EXPECT_EQ(back->isUnsignedInteger(), value.isUnsignedInteger());
}

TEST_P(PropertyListRoundTrip, XmlKeepsTypeAndValue) {
  const PlistValue& value = GetParam().value;
  std::optional<std::string> xml = xmlPropertyList(value);
  ASSERT_TRUE(xml);
  EXPECT_NE(xml->find("<plist"), std::string::npos);
  std::optional<PlistValue> back = propertyListFromData(bytesOf(*xml));
  ASSERT_TRUE(back);
  if (GetParam().xmlExact) {
    EXPECT_EQ(*back, value);
  } else {
    // XML dates keep whole seconds only.
    ASSERT_TRUE(back->isDate());
    EXPECT_NEAR(*back->asDate(), *value.asDate(), 1.0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Values, PropertyListRoundTrip,
    ::testing::Values(
        RoundTripCase{"True", PlistValue(true), true}, RoundTripCase{"False", PlistValue(false), true},
        RoundTripCase{"Zero", PlistValue(0), true}, RoundTripCase{"MinusOne", PlistValue(-1), true},
        RoundTripCase{"Int64Min", PlistValue(std::numeric_limits<long long>::min()), true},
        RoundTripCase{"Int64Max", PlistValue(std::numeric_limits<long long>::max()), true},
        RoundTripCase{"Uint64Max", PlistValue(std::numeric_limits<unsigned long long>::max()), true},
        RoundTripCase{"Real", PlistValue(0.1), true}, RoundTripCase{"NegativeReal", PlistValue(-1e-300), true},
        RoundTripCase{"Text", PlistValue("h\xC3\xA9llo \xF0\x9F\x8C\xBF <&> \"q\""), true},
        RoundTripCase{"EmptyText", PlistValue(""), true}, RoundTripCase{"Data", PlistValue(QILBytes{0, 10, 255}), true},
        RoundTripCase{"EmptyData", PlistValue(QILBytes{}), true},
        RoundTripCase{"Date1970", PlistValue::date(0), true},
        RoundTripCase{"DateAfter2069", PlistValue::date(4102444800.0), true},
        RoundTripCase{"FractionJustBefore2001", PlistValue::date(kPlistReferenceDate1970 - 0.25), false},
        RoundTripCase{"FractionBefore1970", PlistValue::date(-12.5), false},
        RoundTripCase{"EmptyArray", PlistValue(PlistValue::Array{}), true},
        RoundTripCase{"EmptyDictionary", PlistValue(PlistDictionary{}), true},
        RoundTripCase{"Nested", sampleDictionary(), true},
        RoundTripCase{"DeepestAllowed", nestedArrays(kPlistMaxDepth), true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PropertyList, DictionaryKeepsKeyOrderThroughBothForms) {
  const PlistValue value = sampleDictionary();
  std::vector<std::string> expected;
  for (const auto& [key, item] : *value.find("inner")->asDictionary()) expected.push_back(key);
  ASSERT_EQ(expected, (std::vector<std::string>{"z", "a", "m"}));
  for (const QILBytes& bytes : {*binaryPropertyList(value), bytesOf(*xmlPropertyList(value))}) {
    std::optional<PlistValue> back = propertyListFromData(bytes);
    ASSERT_TRUE(back);
    std::vector<std::string> keys;
    for (const auto& [key, item] : *back->find("inner")->asDictionary()) keys.push_back(key);
    EXPECT_EQ(keys, expected);
  }
}

TEST(PropertyList, WriterLeavesOutNoneAndRefusesWhatItCannotWrite) {
  EXPECT_FALSE(binaryPropertyList(PlistValue()));
  EXPECT_FALSE(xmlPropertyList(PlistValue()));
  EXPECT_FALSE(binaryPropertyList(nestedArrays(kPlistMaxDepth + 1)));

  PlistValue withNone(PlistDictionary{{"keep", PlistValue(1)}, {"drop", PlistValue()}});
  withNone.asDictionary()->set("list", PlistValue::Array{PlistValue(), PlistValue("x")});
  std::optional<PlistValue> back = propertyListFromData(*binaryPropertyList(withNone));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, PlistValue(PlistDictionary{{"keep", PlistValue(1)},
                                              {"list", PlistValue(PlistValue::Array{PlistValue("x")})}}));
}

TEST(PropertyList, ReadsForeignXmlWithCommentsAndUids) {
  const std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\"><dict><!-- </dict> in a comment -->"
      "<key>n</key><integer>-42</integer><key>t</key><string><![CDATA[<array>]]></string>"
      "<key>d</key><date>2001-01-01T00:00:10Z</date></dict></plist>";
  std::optional<PlistValue> value = propertyListFromData(bytesOf(xml));
  ASSERT_TRUE(value);
  EXPECT_EQ(*value->find("n"), PlistValue(-42));
  EXPECT_EQ(*value->find("t"), PlistValue("<array>"));
  EXPECT_EQ(*value->find("d"), PlistValue::date(kPlistReferenceDate1970 + 10));

  plist_t uid = plist_new_uid(7);
  char* buffer = nullptr;
  std::uint32_t length = 0;
  plist_to_bin(uid, &buffer, &length);
  std::optional<PlistValue> read = propertyListFromData(QILBytes(buffer, buffer + length));
  plist_to_bin_free(buffer);
  plist_free(uid);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, PlistValue(PlistDictionary{{"CF$UID", PlistValue(7)}}));
}

// ---- bad input ------------------------------------------------------------------------------

// The bytes are made when the case runs: some are megabytes, and every test process would
// otherwise build them all at start-up.
struct BadInputCase {
  const char* name;
  std::function<QILBytes()> bytes;
};

class PropertyListBadInput : public ::testing::TestWithParam<BadInputCase> {};

// Deep and self-multiplying inputs are refused before the format library expands them (it
// would otherwise overflow the stack or run out of memory and time).
TEST_P(PropertyListBadInput, ReadsAsNone) { EXPECT_FALSE(propertyListFromData(GetParam().bytes())); }

INSTANTIATE_TEST_SUITE_P(
    Inputs, PropertyListBadInput,
    ::testing::Values(
        BadInputCase{"Empty", [] { return QILBytes(); }},
        BadInputCase{"Garbage", [] { return bytesOf("not a plist at all"); }},
        BadInputCase{"BinaryHeaderOnly", [] { return bytesOf("bplist00"); }},
        BadInputCase{"BinaryJunk", [] { return bytesOf("bplist00" + std::string(64, '\xff')); }},
        BadInputCase{"UnclosedXml", [] { return bytesOf("<plist><dict><key>a</key><string>b</string>"); }},
        BadInputCase{"XmlTooDeep", [] { return bytesOf(deepXml(kPlistMaxDepth + 1)); }},
        BadInputCase{"XmlMillionLevels", [] { return bytesOf(deepXml(1000000)); }},
        BadInputCase{"BinaryTooDeep", [] { return binaryArrayChain(kPlistMaxDepth + 1, 1); }},
        BadInputCase{"BinaryTwoHundredThousandLevels", [] { return binaryArrayChain(200000, 1); }},
        BadInputCase{"BinaryExpandsExponentially", [] { return binaryArrayChain(60, 2); }},
        BadInputCase{"BinaryCycle", [] { return binaryArrayChain(1, 1, true); }},
        BadInputCase{"BinarySharedChainUsedDeeper", [] { return binarySharedChainUsedDeeper(kPlistMaxDepth - 50); }},
        // The format library aborts on dictionary keys with a NUL inside.
        BadInputCase{"BinaryKeyWithNul", [] { return binaryOfObjects({{0xD1, 1, 2}, {0x52, 'a', 0}, {0x09}}); }},
        BadInputCase{"BinaryUtf16KeyWithNul", [] { return binaryOfObjects({{0xD1, 1, 2}, {0x61, 0, 0}, {0x09}}); }},
        BadInputCase{"XmlWithNul",
                     [] { return bytesOf(std::string("<plist><dict><key>a\0b</key><true/></dict></plist>", 49)); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PropertyList, EightBitTextsReadAsUtf8AndWriteAgain) {
  // An 8-bit string object with a byte that is no UTF-8, as a key and as a value.
  const QILBytes bytes = binaryOfObjects({{0xD1, 1, 2}, {0x52, 'k', 0xFF}, {0x52, 0xE9, 'v'}});
  std::optional<PlistValue> value = propertyListFromData(bytes);
  ASSERT_TRUE(value);
  const PlistValue expected(PlistDictionary{{"k\xEF\xBF\xBD", PlistValue("\xEF\xBF\xBDv")}});
  EXPECT_EQ(*value, expected);
  std::optional<QILBytes> written = binaryPropertyList(*value);
  ASSERT_TRUE(written);
  EXPECT_EQ(propertyListFromData(*written), expected);
  // Invalid UTF-8 set by code is written as U+FFFD too, never as something unreadable.
  written = binaryPropertyList(PlistValue(PlistDictionary{{"\xA6", PlistValue(std::string("\xFF"))}}));
  ASSERT_TRUE(written);
  EXPECT_EQ(propertyListFromData(*written),
            PlistValue(PlistDictionary{{"\xEF\xBF\xBD", PlistValue("\xEF\xBF\xBD")}}));
}

TEST(PropertyList, DeepestAllowedBinaryAndXmlStillRead) {
  EXPECT_TRUE(propertyListFromData(binaryArrayChain(kPlistMaxDepth, 1)));
  EXPECT_TRUE(propertyListFromData(bytesOf(deepXml(kPlistMaxDepth))));
  // Sharing within the node budget is fine: 2^10 leaves.
  EXPECT_TRUE(propertyListFromData(binaryArrayChain(11, 2)));
  EXPECT_TRUE(propertyListFromData(binarySharedChainUsedDeeper(kPlistMaxDepth / 2 - 1)));
}

TEST(PropertyList, EveryTruncationOfABinaryListIsHandled) {
  const QILBytes full = *binaryPropertyList(sampleDictionary());
  for (std::size_t length = 0; length < full.size(); ++length) {
    const QILByteView prefix(full.data(), length);
    EXPECT_FALSE(propertyListFromData(prefix)) << "length " << length;
  }
}

// ---- JSON -----------------------------------------------------------------------------------

struct JsonCase {
  const char* name;
  PlistValue value;
  QILJson json;
};

class PropertyListJson : public ::testing::TestWithParam<JsonCase> {};

TEST_P(PropertyListJson, ConvertsToJson) { EXPECT_EQ(jsonFromPlist(GetParam().value), GetParam().json); }

INSTANTIATE_TEST_SUITE_P(
    Values, PropertyListJson,
    ::testing::Values(
        JsonCase{"None", PlistValue(), nullptr}, JsonCase{"Bool", PlistValue(true), true},
        JsonCase{"Integer", PlistValue(-5), -5},
        JsonCase{"Unsigned", PlistValue(18446744073709551615ull), QILJson(18446744073709551615ull)},
        JsonCase{"Real", PlistValue(2.5), 2.5}, JsonCase{"Text", PlistValue("a\"b"), "a\"b"},
        JsonCase{"InvalidUtf8", PlistValue(std::string("a\xff" "b")), "a\xEF\xBF\xBD" "b"},
        JsonCase{"Data", PlistValue(QILBytes{'M', 'a', 'n', 'y'}), "TWFueQ=="},
        JsonCase{"DataOneByte", PlistValue(QILBytes{0xFF}), "/w=="},
        JsonCase{"Date", PlistValue::date(kPlistReferenceDate1970), "2001-01-01T00:00:00Z"},
        JsonCase{"DateMillis", PlistValue::date(-0.25), "1969-12-31T23:59:59.750Z"},
        JsonCase{"DateOutOfRange", PlistValue::date(1e15), 1e15},
        JsonCase{"Containers",
                 PlistValue(PlistDictionary{{"b", PlistValue(PlistValue::Array{PlistValue(1), PlistValue("x")})},
                                            {"a", PlistValue(PlistDictionary{})}}),
                 QILJson::parse(R"({"b":[1,"x"],"a":{}})")}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PropertyList, JsonToPlistKeepsStructureAndTypes) {
  const QILJson json = QILJson::parse(R"({"s":"t","i":-3,"u":18446744073709551615,"r":1.5,"b":false,
                                          "n":null,"a":[1,[2]],"o":{"k":"v"}})");
  std::optional<PlistValue> value = plistFromJson(json);
  ASSERT_TRUE(value);
  EXPECT_EQ(*value->find("s"), PlistValue("t"));
  EXPECT_EQ(*value->find("i"), PlistValue(-3));
  EXPECT_TRUE(value->find("u")->isUnsignedInteger());
  EXPECT_EQ(*value->find("r"), PlistValue(1.5));
  EXPECT_EQ(*value->find("b"), PlistValue(false));
  EXPECT_TRUE(value->find("n")->isNone());
  EXPECT_EQ(*value->find("a"), PlistValue(PlistValue::Array{PlistValue(1), PlistValue(PlistValue::Array{PlistValue(2)})}));
  EXPECT_EQ(*value->find("o"), PlistValue(PlistDictionary{{"k", PlistValue("v")}}));
  EXPECT_EQ(jsonFromPlist(*value).dump(), json.dump());

  QILJson deep = QILJson::array();
  for (std::size_t i = 1; i <= kPlistMaxDepth; ++i) deep = QILJson::array({deep});
  EXPECT_FALSE(plistFromJson(deep));
}

// ---- the dictionary type --------------------------------------------------------------------

TEST(PlistDictionary, ReplacesInPlaceRemovesAndComparesWithoutOrder) {
  PlistDictionary dictionary{{"a", PlistValue(1)}, {"b", PlistValue(2)}, {"c", PlistValue(3)}};
  dictionary.set("a", PlistValue("one"));
  EXPECT_EQ(dictionary.entries().front().first, "a");
  EXPECT_TRUE(dictionary.remove("b"));
  EXPECT_FALSE(dictionary.remove("b"));
  dictionary.set("d", PlistValue(4));
  ASSERT_EQ(dictionary.size(), 3u);
  EXPECT_EQ(*dictionary.find("c"), PlistValue(3));
  EXPECT_EQ(*dictionary.find("d"), PlistValue(4));
  EXPECT_EQ(dictionary.entries()[1].first, "c");

  const PlistDictionary reordered{{"d", PlistValue(4)}, {"c", PlistValue(3)}, {"a", PlistValue("one")}};
  EXPECT_EQ(dictionary, reordered);
  EXPECT_FALSE(dictionary == (PlistDictionary{{"d", PlistValue(4)}, {"c", PlistValue(3)}, {"a", PlistValue(1)}}));
}

TEST(PlistValue, TypesAreDistinct) {
  EXPECT_FALSE(PlistValue(1) == PlistValue(1.0));
  EXPECT_FALSE(PlistValue(1) == PlistValue(true));
  EXPECT_FALSE(PlistValue::date(0) == PlistValue(0.0));
  EXPECT_FALSE(PlistValue(-1) == PlistValue(18446744073709551615ull));
  EXPECT_EQ(PlistValue(5u), PlistValue(5));
  EXPECT_FALSE(PlistValue(5).asReal());
  EXPECT_EQ(PlistValue(5).asString(), nullptr);
}

}  // namespace
}  // namespace platform
