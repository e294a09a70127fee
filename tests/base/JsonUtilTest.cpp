/*
 * Feeds small literal inputs to the byte searches and JSON helpers and compares what comes back as
 * text, JSON values or an empty optional. The byte searches return views into their input, so the
 * helpers below turn texts into views and copy results back out while the input still exists. The
 * JSON tests cover encoding, decoding and presentation separately, because each refuses different
 * values. No state is shared between the tests.
 */
#include <cmath>
#include <limits>
#include <optional>
#include <string>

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
