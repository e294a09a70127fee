#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/QILJsonUtil.h"

namespace {

// The view does not own its bytes. A temporary text passed here lives only to the end of the full
// expression, so the result must be used or copied within it.
QILByteView bytes(const std::string& text) { return qil_bytes(text); }

// Copies the view into an owned string and keeps none apart from an empty view, a difference the
// marker tests depend on.
std::optional<std::string> text(std::optional<QILByteView> view) {
  if (!view) return std::nullopt;
  return std::string(view->begin(), view->end());
}

// ---- byte searches ----

struct ContainsCase {
  const char* name;
  std::string data;
  std::string needle;
  bool expected;
};

// One expected column serves both functions: "B" in "AB" must be true for qil_hasPrefix too, since
// each looks for the needle anywhere. An empty needle is never found.
TEST(ByteSearch, ContainmentIsNotAnchoredAndBothDirectionsAgree) {
  const ContainsCase cases[] = {
      {"last byte", "AB", "B", true},
      {"first byte", "AB", "A", true},
      {"middle", "xxQIL_PACKAGE_ENDyy", "QIL_PACKAGE_END", true},
      {"absent", "AB", "C", false},
      {"needle longer than data", "AB", "ABC", false},
      {"empty needle", "AB", "", false},
      {"empty data", "", "A", false},
      {"split occurrence only", "QIL_PACK", "QIL_PACKAGE_END", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(qil_hasPrefix(bytes(c.data), bytes(c.needle)), c.expected);
    EXPECT_EQ(qil_hasSuffix(bytes(c.data), bytes(c.needle)), c.expected);
  }
}

// qil_find against the plain definition (the first start at or after `from` where the needle
// lies whole), on inputs that take each of its ways: no candidate, candidates thick enough to
// hand over to memmem before and after the hit, hits at both ends and across that hand-over.
TEST(ByteSearch, FindAgreesWithThePlainDefinition) {
  const auto plain = [](const std::string& data, const std::string& needle, std::size_t from) {
    const std::size_t at = data.find(needle, from);
    return at == std::string::npos ? qil_npos : at;
  };
  const std::string marker = "QIL_PAYLOAD_ENDQIL_PACKAGE_END";
  const std::string thick(20000, 'Q');
  const std::string nearMiss = [] {
    std::string s;
    while (s.size() < 20000) s += "QIL_PAYLOAD_ENDQIL_PACKAGE_EN";
    return s;
  }();
  struct Case {
    const char* name;
    std::string data;
    std::string needle;
    std::size_t from;
  };
  const Case cases[] = {
      {"absent", std::string(50000, 'Z'), marker, 0},
      {"atTheStart", marker + std::string(100, 'Z'), marker, 0},
      {"atTheEnd", std::string(40000, 'Z') + marker, marker, 0},
      {"onlyTheNeedle", marker, marker, 0},
      {"dataShorterThanTheNeedle", "QIL_PAY", marker, 0},
      {"fromPastTheOnlyHit", marker + std::string(10, 'Z'), marker, 1},
      {"fromAtTheHit", std::string(7, 'Z') + marker, marker, 7},
      {"thickCandidatesThenTheHit", thick + marker + thick, marker, 0},
      {"thickCandidatesNoHit", thick, marker, 0},
      {"nearMissesThenTheHit", nearMiss + marker, marker, 0},
      {"nearMissesNoHit", nearMiss, marker, 3},
      {"oneByteNeedle", std::string(3000, 'a') + "b", "b", 0},
      {"selfOverlappingNeedle", std::string(9000, 'a') + "aab", "aab", 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(qil_find(qil_bytes(c.data), qil_bytes(c.needle), c.from), plain(c.data, c.needle, c.from));
  }
}

// The number counts bytes to skip: 3 of the 4 bytes in "ABCD" leaves "D". Empty data with 0 gives
// none because 0 already equals its length.
TEST(ByteSearch, SubDataFromLength) {
  const std::string data = "ABCD";
  EXPECT_EQ(text(qil_subDataFromLength(bytes(data), 0)), "ABCD");
  EXPECT_EQ(text(qil_subDataFromLength(bytes(data), 3)), "D");
  EXPECT_EQ(text(qil_subDataFromLength(bytes(data), 4)), std::nullopt) << "n equal to the length gives none";
  EXPECT_EQ(text(qil_subDataFromLength(bytes(data), 99)), std::nullopt);
  EXPECT_EQ(text(qil_subDataFromLength(bytes(""), 0)), std::nullopt);
}

TEST(ByteSearch, SubDataToData) {
  EXPECT_EQ(text(qil_subDataToData(bytes("abcEND"), bytes("END"))), "abc");
  EXPECT_EQ(text(qil_subDataToData(bytes("abENDcEND"), bytes("END"))), "ab") << "first occurrence";
  EXPECT_EQ(text(qil_subDataToData(bytes("ENDabc"), bytes("END"))), std::nullopt) << "at offset 0";
  EXPECT_EQ(text(qil_subDataToData(bytes("abc"), bytes("END"))), std::nullopt);
}

struct BetweenCase {
  const char* name;
  std::string data;
  std::optional<std::string> expected;
};

// Unlike the search above, touching markers give an empty view, not none. In "ENDSTARTyEND" the
// first END, at offset 0, lies before START, and the later END is not tried instead.
TEST(ByteSearch, DataBetween) {
  const BetweenCase cases[] = {
      {"stray byte, start, one byte, end", "xSTARTyEND", "y"},
      {"markers touch", "STARTEND", ""},
      {"end missing", "xSTARTy", std::nullopt},
      {"start missing", "xyEND", std::nullopt},
      {"end before start", "ENDSTARTyEND", std::nullopt},
      {"stray byte, markers touch", "xSTARTEND", ""},
      {"first end taken", "STARTaENDbEND", "a"},
      {"first start taken", "STARTaSTARTbEND", "aSTARTb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text(qil_dataBetween(bytes(c.data), bytes("START"), bytes("END"))), c.expected);
  }
  // An end marker that begins inside the start marker's occurrence.
  EXPECT_EQ(text(qil_dataBetween(bytes("ABC"), bytes("AB"), bytes("BC"))), std::nullopt);
}

TEST(ByteSearch, ResultsAreViewsIntoTheReceiver) {
  const std::string data = "--STARTpayloadEND";
  const auto between = qil_dataBetween(bytes(data), bytes("START"), bytes("END"));
  ASSERT_TRUE(between);
  // The payload starts at offset 7: two dashes plus the five letters of START. Equal pointers
  // prove that nothing was copied.
  EXPECT_EQ(reinterpret_cast<const char*>(between->data()), data.data() + 7);
}

// ---- JSON ----

std::optional<std::string> encoded(const QILJson& value) {
  const auto data = qil_jsonData(value);
  if (!data) return std::nullopt;
  return std::string(data->begin(), data->end());
}

TEST(JsonData, CompactInInsertionOrder) {
  QILJson value = QILJson::object();
  value["z"] = 1;
  value["a"] = QILJson::array({true, nullptr, "t"});
  EXPECT_EQ(encoded(value), R"({"z":1,"a":[true,null,"t"]})");
}

// Binary values, NaN and infinity have no JSON form, and one of them nested inside a container
// makes the whole encoding fail.
TEST(JsonData, NotEncodableGivesNone) {
  EXPECT_EQ(encoded({{"date", QILJson::binary({1, 2, 3})}}), std::nullopt);
  EXPECT_EQ(encoded({{"n", std::nan("")}}), std::nullopt);
  EXPECT_EQ(encoded(QILJson::array({std::numeric_limits<double>::infinity()})), std::nullopt);
}

TEST(JsonData, InvalidUtf8IsReplacedNotThrown) {
  // The literal is split because "b" is a hex digit and would otherwise be read as part of the
  // \xff escape. The lone byte becomes U+FFFD, encoded as EF BF BD.
  const QILJson value = {{"t", std::string("a\xff" "b")}};
  EXPECT_EQ(encoded(value), "{\"t\":\"a\xEF\xBF\xBD" "b\"}");
}

TEST(JsonObject, DecodesDictionariesAndLists) {
  EXPECT_EQ(qil_jsonObject(std::string_view(R"({"a":[1,"x"]})")), QILJson({{"a", {1, "x"}}}));
  EXPECT_EQ(qil_jsonObject(bytes(" [1] ")), QILJson::array({1}));
}

// Valid scalars such as "12" are refused as well as broken text, and so are numbers too large for
// a double. Invalid UTF-8 is rejected here, although encoding replaces it.
TEST(JsonObject, BadInputGivesNull) {
  const char* cases[] = {"", "{", "{\"a\":}", "\"text\"", "12", "true", "null", "{} trailing",
                         "{\"a\":\"\xff\"}", "[1e400]", "{\"a\":-1e999}"};
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    EXPECT_TRUE(qil_jsonObject(std::string_view(c)).is_null());
  }
}

TEST(JsonObject, NestingLimit) {
  // Builds depth opening brackets followed by as many closing ones, so 512 is the deepest accepted
  // input and 513 the first refused.
  const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(qil_jsonObject(std::string_view(nested(512))).is_array());
  EXPECT_TRUE(qil_jsonObject(std::string_view(nested(513))).is_null());
  // Brackets inside texts do not count.
  EXPECT_TRUE(qil_jsonObject(std::string_view("[\"" + std::string(2000, '[') + "\"]")).is_array());
}

// ---- reading JSON from outside ----

std::string nestedArrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

std::string nestedObjects(std::size_t depth) {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += "{\"k\":";
  text += "0";
  text += std::string(depth, '}');
  return text;
}

// Arrays and objects in turn, the innermost an array: `depth` levels in all.
std::string nestedMixed(std::size_t depth) {
  std::string open, close;
  for (std::size_t i = 0; i < depth; ++i) {
    const bool object = i % 2 == 0 && i + 1 < depth;
    open += object ? "{\"k\":" : "[";
    close.insert(0, object ? "}" : "]");
  }
  return open + close;
}

TEST(JsonParse, ReadsAsTheLibraryDoes) {
  // Whatever the library's own reader takes, read to the same value in the same key order.
  const char* cases[] = {
      "{}", "[]", "null", "true", "-0", "12", "-9223372036854775808", "18446744073709551615", "1.5e-3", "\"t\"",
      R"({"z":1,"a":{"y":[1,{"b":null,"a":false}],"x":"\u00e9\ud83d\ude00"},"m":[[],{}]})",
      " \t\r\n[1, 2.0, \"3\", [4], {\"5\": 5}]  ",
      R"({"a":1,"b":2,"a":3})",
      R"({"a":{"x":1},"b":0,"a":[2]})",
      R"({"k0":0,"k1":1,"k2":2,"k3":3,"k4":4,"k5":5,"k6":6,"k7":7,"k8":8,"k9":9,"k3":"again","k10":10,"k0":null})",
      R"([{"d":1,"d":{"d":2,"d":3}}])",
  };
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    const QILJsonParseResult parsed = qil_parseJson(std::string_view(c));
    ASSERT_TRUE(parsed.ok()) << parsed.error;
    const QILJson expected = QILJson::parse(c);
    EXPECT_EQ(parsed.value, expected);
    EXPECT_EQ(parsed.value.dump(), expected.dump()) << "key order";
  }
}

struct RepeatedKeyCase {
  const char* name;
  std::string text;
  std::string expected;  // compact, in stored order
};

TEST(JsonParse, RepeatedKeyKeepsItsFirstPlaceAndTakesTheLastValue) {
  // Objects larger than a few keys are read with an index of their keys; both ways must agree.
  std::string many = "{", manyExpected = "{";
  for (int i = 0; i < 40; ++i) {
    many += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    manyExpected += "\"k" + std::to_string(i) + "\":" + (i == 0 ? "[0]" : i == 3 ? "\"3\"" : i == 39 ? "{}" : std::to_string(i)) + ",";
  }
  many += R"("k3":"3","k0":[0],"k39":{}})";
  manyExpected.back() = '}';
  const RepeatedKeyCase cases[] = {
      {"small object", R"({"a":1,"b":2,"a":3})", R"({"a":3,"b":2})"},
      {"container replaced by a scalar", R"({"a":[1,[2]],"b":0,"a":7})", R"({"a":7,"b":0})"},
      {"scalar replaced by a container", R"({"a":1,"a":{"x":[1]}})", R"({"a":{"x":[1]}})"},
      {"nested objects keep their own keys", R"({"a":{"a":1,"a":2},"a":{"b":3,"b":4}})", R"({"a":{"b":4}})"},
      {"indexed object", many, manyExpected},
      {"same key in sibling objects", R"([{"a":1},{"a":2}])", R"([{"a":1},{"a":2}])"},
      {"empty key", R"({"":1,"x":2,"":3})", R"({"":3,"x":2})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const QILJsonParseResult parsed = qil_parseJson(c.text);
    ASSERT_TRUE(parsed.ok()) << parsed.error;
    EXPECT_EQ(parsed.value.dump(), c.expected);
    EXPECT_EQ(parsed.value.dump(), QILJson::parse(c.text).dump()) << "as the library's own reader";
  }
}

TEST(JsonParse, NestingIsBoundedAt512Levels) {
  const std::string tooDeep = "JSON nests deeper than 512 levels";
  struct Shape {
    const char* name;
    std::string (*make)(std::size_t);
  };
  const Shape shapes[] = {{"arrays", nestedArrays}, {"objects", nestedObjects}, {"mixed", nestedMixed}};
  for (const auto& shape : shapes) {
    SCOPED_TRACE(shape.name);
    const QILJsonParseResult deepest = qil_parseJson(shape.make(kQILJsonMaxDepth));
    EXPECT_TRUE(deepest.ok()) << deepest.error;
    EXPECT_TRUE(deepest.value.is_structured());
    for (std::size_t depth : {kQILJsonMaxDepth + 1, std::size_t{100000}}) {
      SCOPED_TRACE(depth);
      const QILJsonParseResult refused = qil_parseJson(shape.make(depth));
      EXPECT_EQ(refused.error, tooDeep);
      EXPECT_TRUE(refused.tooDeep);
      EXPECT_TRUE(refused.value.is_null());
      EXPECT_TRUE(qil_jsonObject(shape.make(depth)).is_null());
    }
  }
  // Only containers count: texts holding brackets, and scalars, do not.
  EXPECT_TRUE(qil_parseJson("[\"" + std::string(100000, '[') + "\"]").ok());
  EXPECT_TRUE(qil_parseJson(std::string(511, '[') + "{\"a\":1,\"b\":\"{[\"}" + std::string(511, ']')).ok());
  // An unterminated run of brackets deeper than the limit is refused for its depth before its end.
  EXPECT_EQ(qil_parseJson(std::string(100000, '[')).error, tooDeep);
}

TEST(JsonParse, MillionsOfKeysKeepTheirOrder) {
  // An object of 2,000,000 keys: the library's reader searches every key read so far for each
  // new one, which takes hours here; this one must finish within the test's time-out.
  // Under ThreadSanitizer (every access checked, ten times slower) a tenth of them: still far out
  // of reach of a reader that is quadratic in the keys.
#if defined(__SANITIZE_THREAD__)
  constexpr std::size_t kKeys = 200'000;
#else
  constexpr std::size_t kKeys = 2'000'000;
#endif
  // Keys in an order that is neither sorted nor the order of their values.
  const auto keyAt = [](std::size_t i) { return "k" + std::to_string((i * 7919) % kKeys); };
  std::string text = "{";
  text.reserve(kKeys * 20);
  for (std::size_t i = 0; i < kKeys; ++i) text += "\"" + keyAt(i) + "\":" + std::to_string(i) + ",";
  text += "\"" + keyAt(5) + "\":\"again\"}";  // one repeated key, at the end

  const QILJsonParseResult parsed = qil_parseJson(text);
  ASSERT_TRUE(parsed.ok()) << parsed.error;
  ASSERT_TRUE(parsed.value.is_object());
  ASSERT_EQ(parsed.value.size(), kKeys);
  std::size_t i = 0, misplaced = 0;
  for (const auto& [key, value] : parsed.value.items()) {
    const QILJson expected = i == 5 ? QILJson("again") : QILJson(i);
    if (key != keyAt(i) || value != expected) ++misplaced;
    ++i;
  }
  EXPECT_EQ(misplaced, 0u);
  EXPECT_EQ(qil_jsonObject(text).size(), kKeys);
}

struct RefusalCase {
  const char* name;
  std::string text;
  const char* reasonHas;
};

TEST(JsonParse, RefusalsSayWhy) {
  const RefusalCase cases[] = {
      {"empty", "", "unexpected end of input"},
      {"unterminated object", "{\"a\":1", "unexpected end of input"},
      {"missing value", "{\"a\":}", "syntax error"},
      {"trailing text", "{} x", "expected end of input"},
      {"comment", "[1] // no", "syntax error"},
      {"invalid UTF-8", "[\"\xff\"]", "invalid string"},
      {"number too large", "[1e400]", "number overflow"},
      {"single quotes", "{'a':1}", "syntax error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const QILJsonParseResult parsed = qil_parseJson(c.text);
    EXPECT_FALSE(parsed.ok());
    EXPECT_FALSE(parsed.tooDeep);
    EXPECT_TRUE(parsed.value.is_null());
    EXPECT_NE(parsed.error.find(c.reasonHas), std::string::npos) << parsed.error;
    EXPECT_FALSE(parsed.error.starts_with("[json.exception")) << parsed.error;
  }
}

TEST(JsonPresentation, AppendedTextsAreWrittenAsInsideAValue) {
  // Every byte value alone and in a few sequences: plain, escaped, multi-byte, invalid, cut short.
  std::vector<std::string> texts = {"", "plain text", "quote\" back\\ slash /", "\xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80",
                                    "bad\xff here", "cut\xe2\x82", "\xc3", "\xed\xa0\x80 surrogate", "\xf4\x90\x80\x80",
                                    "\xc0\xaf overlong", "\xe2\x82\xac\xe2\x82"};
  for (int byte = 0; byte < 256; ++byte) texts.push_back("a" + std::string(1, static_cast<char>(byte)) + "z");
  for (const std::string& text : texts) {
    SCOPED_TRACE(testing::PrintToString(text));
    std::string appended = "[";
    qil_appendJsonString(appended, text);
    appended += "]";
    EXPECT_EQ(appended, qil_jsonPresentation(QILJson::array({text})));
  }
}

TEST(JsonPresentation, OnlyValidJsonObjects) {
  EXPECT_EQ(qil_jsonPresentation({{"a", "b"}}), R"({"a":"b"})");
  EXPECT_EQ(qil_jsonPresentation(QILJson::array()), "[]");
  EXPECT_EQ(qil_jsonPresentation({{"when", QILJson::binary({0})}}), std::nullopt) << "a date inside";
  EXPECT_EQ(qil_jsonPresentation(QILJson("text")), std::nullopt) << "top level must be a container";
  EXPECT_EQ(qil_jsonPresentation(QILJson(3)), std::nullopt);
  EXPECT_EQ(qil_jsonPresentation(QILJson()), std::nullopt);
  EXPECT_EQ(qil_jsonPresentation({{"x", std::nan("")}}), std::nullopt);
}

}  // namespace
