#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "PackageTestUtil.h"
#include "base/QILJsonUtil.h"
#include "protocol/QILPackage.h"

namespace {

using namespace packagetest;

// Returns null when the text is rejected, which the parse table relies on to tell the two outcomes
// apart.
std::shared_ptr<QILPackage> parse(const std::string& text) { return QILPackage::packageWithData(qil_bytes(text)); }

std::size_t count(const std::string& haystack, std::string_view needle) {
  std::size_t n = 0;
  // The search moves on by one character, not by the needle's length, so overlapping matches count
  // too: "aa" is found twice in "aaa".
  for (std::size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
  return n;
}

TEST(Package, MarkersAreTheirUtf8Bytes) {
  const std::pair<QILByteView, const char*> markers[] = {
      {QILPackage::kPackageStartData(), "QIL_PACKAGE_START"}, {QILPackage::kMetaDataStartData(), "QIL_METADATA_START"},
      {QILPackage::kMetaDataEndData(), "QIL_METADATA_END"},   {QILPackage::kBodyStartData(), "QIL_BODY_START"},
      {QILPackage::kBodyEndData(), "QIL_BODY_END"},           {QILPackage::kPayloadStartData(), "QIL_PAYLOAD_START"},
      {QILPackage::kPayloadEndData(), "QIL_PAYLOAD_END"},     {QILPackage::kPackageEndData(), "QIL_PACKAGE_END"},
  };
  for (const auto& [view, text] : markers) {
    EXPECT_EQ(std::string(view.begin(), view.end()), text);
    EXPECT_EQ(QILPackage::dataWithCode(text), QILBytes(view.begin(), view.end()));
  }
  const auto fresh = QILPackage::package();
  // A new package starts with the range {0, 0}, whereas a parsed one without a usable range
  // reports NSNotFound as its location. Code that tests for a missing range has to know which kind
  // it holds.
  EXPECT_EQ(fresh->payloadRange, (QILRange{0, 0}));
  EXPECT_FALSE(fresh->isBody);
  EXPECT_FALSE(fresh->sended);
}

TEST(Package, MessageWithoutPayloadIsOneExactPackage) {
  const auto out = cut(123456, {{"api", {{"service", "s"}, {"action", "a"}}}}, nullptr);
  ASSERT_EQ(out.packages.size(), 1u);
  // Pins the exact bytes: numbers and flags in the metadata are written as texts, and keys keep
  // the order in which they were inserted ("service" before "action"). Without a payload the size
  // is "0", and both the range key and the payload section are left out.
  EXPECT_EQ(textOf(out.packages[0]),
            "QIL_PACKAGE_STARTQIL_METADATA_START{\"tag\":\"123456\",\"isbody\":\"1\",\"size\":\"0\"}QIL_METADATA_END"
            "QIL_BODY_START{\"api\":{\"service\":\"s\",\"action\":\"a\"}}QIL_BODY_END"
            "QIL_PACKAGE_END");
}

TEST(Package, WorkedLayoutOf40000Bytes) {
  const QILBytes payload = markerPayload(40000);
  const auto out = cut(123456, {{"k", "v"}}, qilMakePayload(payload));
  // A chunk holds at most 32768 bytes, so 40000 bytes need two packages, the second carrying 40000
  // - 32768 = 7232.
  ASSERT_EQ(out.packages.size(), 2u);
  const auto& request = *out.session->request;
  const std::string meta1 = textOf(request.packages[0]->metaData());
  const std::string meta2 = textOf(request.packages[1]->metaData());
  // A range is written as offset and length, not as start and end: "32768-7232" begins at byte
  // 32768 and covers 7232 bytes. The total size appears just in the package that carries the body.
  EXPECT_EQ(meta1, R"({"tag":"123456","isbody":"1","size":"40000","range":"0-32768"})");
  EXPECT_EQ(meta2, R"({"tag":"123456","isbody":"0","range":"32768-7232"})");
  const std::size_t body = request.packages[0]->bodyData().size();
  // The terms follow the layout: start marker 17, metadata between 18 and 16, body between 14 and
  // 12, chunk between 17 and 15, end marker 15. The second package has no body section, so 14, the
  // body and 12 drop out of its sum.
  EXPECT_EQ(out.packages[0].size(), 17 + 18 + meta1.size() + 16 + 14 + body + 12 + 17 + 32768 + 15 + 15);
  EXPECT_EQ(out.packages[1].size(), 17 + 18 + meta2.size() + 16 + 17 + 7232 + 15 + 15);
  EXPECT_EQ(request.packages[1]->payloadData(), QILBytes(payload.begin() + 32768, payload.end()));
}

TEST(Package, WriteThenParseRoundTrips) {
  const QILBytes payload = markerPayload(40000);
  const auto out = cut(987654, {{"api", {{"service", "qil.sandbox"}}}, {"userinfo", {{"n", 1}}}},
                       qilMakePayload(payload));
  const auto first = QILPackage::packageWithData(out.packages[0]);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->isBody);
  EXPECT_EQ(first->responseTag, 987654);
  EXPECT_EQ(first->body, out.session->request->body);
  // This is the size of the whole payload as announced with the body, not the 32768 bytes of this
  // chunk. A receiver learns from it how much is still to come.
  EXPECT_EQ(first->responsePayloadSize, 40000u);
  EXPECT_EQ(first->payloadRange, (QILRange{0, 32768}));
  EXPECT_EQ(first->responsePayloadData, QILBytes(payload.begin(), payload.begin() + 32768));

  const auto second = QILPackage::packageWithData(out.packages[1]);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->isBody);
  // The location places the chunk within the whole payload, so the second package can be put in
  // position without looking at the first.
  EXPECT_EQ(second->payloadRange, (QILRange{32768, 7232}));
  EXPECT_EQ(second->responsePayloadData, QILBytes(payload.begin() + 32768, payload.end()));
}

TEST(Package, NullBodyIsWrittenAsEmptyDictionary) {
  // A body package needs a dictionary in its body section, as the rejected rows of the parse table
  // show. Writing null as {} keeps such a message readable.
  const auto out = cut(1, nullptr, nullptr);
  const auto package = QILPackage::packageWithData(out.packages[0]);
  ASSERT_TRUE(package);
  EXPECT_EQ(package->body, QILJson::object());
}

// The writer escapes marker texts inside JSON texts: the bytes hold each marker exactly where
// the layout puts it, and the body decodes to the same value.
TEST(Package, BodyWithMarkerTextsArrivesEqual) {
  // Marker texts stand as keys, as values, inside longer texts and at a deeper level.
  // "QIL_QIL_PAYLOAD_END" has a false beginning just before the real marker, and the doubled start
  // marker has two matches back to back, so escaping must handle both.
  QILJson body = QILJson::object();
  body["QIL_PACKAGE_END"] = allMarkers();
  body["list"] = QILJson::array({"xQIL_BODY_ENDx", "QIL_QIL_PAYLOAD_END", "QIL_not_a_marker"});
  body["nested"] = {{"QIL_METADATA_END", {{"v", "QIL_PACKAGE_STARTQIL_PACKAGE_START"}}}};
  const auto out = cut(42, body, nullptr);
  const std::string wire = textOf(out.packages[0]);
  for (std::string_view marker : {"QIL_PACKAGE_START", "QIL_METADATA_START", "QIL_METADATA_END", "QIL_BODY_START",
                                  "QIL_BODY_END", "QIL_PACKAGE_END"}) {
    // One occurrence each means that the structural marker is the sole match; a second one would
    // be unescaped content. The payload markers must be absent altogether because this message has
    // no payload.
    EXPECT_EQ(count(wire, marker), 1u) << marker;
  }
  EXPECT_EQ(count(wire, "QIL_PAYLOAD_START") + count(wire, "QIL_PAYLOAD_END"), 0u);
  // The underscore after QIL is written as a JSON escape. That breaks the byte sequence of the
  // marker, but a JSON parser turns it back into the same character, so the value doesn't change.
  EXPECT_NE(wire.find("QIL\\u005fPACKAGE_END"), std::string::npos);
  EXPECT_NE(wire.find("QIL_not_a_marker"), std::string::npos) << "other texts stay as they are";

  const auto package = QILPackage::packageWithData(out.packages[0]);
  ASSERT_TRUE(package);
  EXPECT_EQ(package->body, body);
  // Any JSON reader decodes the escaped bytes to the same value.
  const auto section = qil_dataBetween(qil_bytes(wire), QILPackage::kBodyStartData(), QILPackage::kBodyEndData());
  ASSERT_TRUE(section);
  EXPECT_EQ(QILJson::parse(section->begin(), section->end()), body);
}

TEST(Package, PayloadOfMarkerTextsParsesByteExact) {
  // A single byte, the length of an end marker (15) and exactly one full chunk. Payload bytes
  // aren't escaped, so the parser has to go by the length in the range rather than search for the
  // payload end marker.
  for (std::size_t size : {std::size_t{1}, std::size_t{15}, std::size_t{32768}}) {
    SCOPED_TRACE(size);
    const QILBytes payload = markerPayload(size);
    const auto out = cut(7, QILJson::object(), qilMakePayload(payload));
    QILBytes received;
    for (const auto& data : out.packages) {
      const auto package = QILPackage::packageWithData(data);
      ASSERT_TRUE(package);
      received.insert(received.end(), package->responsePayloadData.begin(), package->responsePayloadData.end());
    }
    EXPECT_EQ(received, payload);
  }
}

// Packages as any writer following the plain format makes them (no escaping, any key order,
// digit texts) are read.
struct ParseCase {
  const char* name;
  std::string data;
  bool accepted = false;
  bool isBody = false;
  std::int64_t tag = 0;
  // The defaults describe what a package with no tag, size or range reads as, so rows list just
  // what differs. NSNotFound marks a range that is absent or can't be used. Rows expected to be
  // rejected stop at the accepted flag, as there is no package to compare.
  QILRange range{NSNotFound, 0};
  std::string chunk = "";
  std::uint64_t size = 0;
};

const std::string S = "QIL_PACKAGE_START", MS = "QIL_METADATA_START", ME = "QIL_METADATA_END",
                  BS = "QIL_BODY_START", BE = "QIL_BODY_END", PS = "QIL_PAYLOAD_START", PE = "QIL_PAYLOAD_END",
                  E = "QIL_PACKAGE_END";

TEST(Package, BodyNestedTooDeepIsKeptWithTheReason) {
  for (std::size_t depth : {kQILJsonMaxDepth, std::size_t{100000}}) {
    SCOPED_TRACE(depth);
    const std::string body = "{\"userinfo\":" + std::string(depth, '[') + std::string(depth, ']') + "}";
    const auto package = parse(S + MS + R"({"isbody":"1","tag":"5"})" + ME + BS + body + BE + E);
    ASSERT_TRUE(package);
    EXPECT_EQ(package->responseTag, 5);
    EXPECT_TRUE(package->body.is_null());
    EXPECT_EQ(package->bodyError, "JSON nests deeper than 512 levels");
  }
}

TEST(Package, ParseTable) {
  // The accepted rows show where reading is lenient: a missing tag or size reads 0, " 12ab" reads
  // 12, and a range that isn't two parts is ignored along with its chunk. Only the text "1" marks
  // a body package; the number 1 and "true" do not. The rejected rows show what is strict: both
  // outer markers, metadata and body that are dictionaries, and a chunk of exactly the announced
  // length. The longest range exceeds 64 bits and must fail, not wrap round to a small number.
  const ParseCase cases[] = {
      {"plain body package", S + MS + R"({"isbody":"1","tag":"5","size":"0"})" + ME + BS + "{}" + BE + E, true, true, 5},
      {"keys in another order, chunk", S + MS + R"({"range":"10-3","tag":"-9","isbody":"0"})" + ME + PS + "abc" + PE + E,
       true, false, -9, {10, 3}, "abc"},
      {"stray bytes before the package",
       "xyz" + S + MS + R"({"isbody":"1","tag":"8","size":"3","range":"0-3"})" + ME + BS + "{}" + BE + PS + "abc" + PE + E,
       true, true, 8, {0, 3}, "abc", 3},
      {"body holding payload marker texts (plain writer)",
       S + MS + R"({"isbody":"1","tag":"1","size":"2","range":"0-2"})" + ME + BS + R"({"a":"QIL_PAYLOAD_END"})" + BE + PS +
           "hi" + PE + E,
       true, true, 1, {0, 2}, "hi", 2},
      {"chunk containing every marker", S + MS + R"({"isbody":"0","tag":"3","range":"0-)" +
                                           std::to_string(allMarkers().size()) + "\"}" + ME + PS + allMarkers() + PE + E,
       true, false, 3, {0, allMarkers().size()}, allMarkers()},
      {"missing tag reads 0", S + MS + R"({"isbody":"0"})" + ME + E, true},
      {"tag with white space and junk", S + MS + R"({"isbody":"0","tag":" 12ab"})" + ME + E, true, false, 12},
      {"isbody number 1 is not a body package", S + MS + R"({"isbody":1,"tag":"2"})" + ME + BS + "nonsense" + BE + E,
       true, false, 2},
      {"isbody text true is not a body package", S + MS + R"({"isbody":"true"})" + ME + E, true},
      {"range with three parts: no chunk", S + MS + R"({"isbody":"0","range":"0-3-1"})" + ME + PS + "abc" + PE + E,
       true, false, 0, {NSNotFound, 0}},
      {"range without hyphen: no chunk", S + MS + R"({"isbody":"0","range":"3"})" + ME + PS + "abc" + PE + E, true},
      {"range of length 0: no chunk", S + MS + R"({"isbody":"0","range":"4-0"})" + ME + E, true, false, 0, {4, 0}},
      {"missing size reads 0", S + MS + R"({"isbody":"1"})" + ME + BS + "{}" + BE + E, true, true},

      {"no start marker", MS + R"({"isbody":"0"})" + ME + E, false},
      {"no end marker", S + MS + R"({"isbody":"0"})" + ME, false},
      {"garbage ending in the end marker", "garbage" + E, false},
      {"no metadata", S + E, false},
      {"metadata not JSON", S + MS + "{tag}" + ME + E, false},
      {"metadata a list", S + MS + "[]" + ME + E, false},
      {"body section empty", S + MS + R"({"isbody":"1"})" + ME + BS + BE + E, false},
      {"body not JSON", S + MS + R"({"isbody":"1"})" + ME + BS + "{x}" + BE + E, false},
      {"body a list", S + MS + R"({"isbody":"1"})" + ME + BS + "[1]" + BE + E, false},
      {"body section missing", S + MS + R"({"isbody":"1"})" + ME + E, false},
      {"chunk shorter than range", S + MS + R"({"isbody":"0","range":"0-4"})" + ME + PS + "abc" + PE + E, false},
      {"chunk longer than range", S + MS + R"({"isbody":"0","range":"0-2"})" + ME + PS + "abc" + PE + E, false},
      {"range beyond the input", S + MS + R"({"isbody":"0","range":"0-99999999999999999999"})" + ME + PS + "abc" + PE + E,
       false},
      {"payload section missing", S + MS + R"({"isbody":"0","range":"0-3"})" + ME + E, false},
      {"cut inside the chunk", S + MS + R"({"isbody":"0","range":"0-20"})" + ME + PS + "ab" + E, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto package = parse(c.data);
    // A wrong verdict ends the whole test at this row, since the field checks below would
    // otherwise read through a null package. The field checks use EXPECT, so one row can report
    // several differences.
    ASSERT_EQ(package != nullptr, c.accepted);
    if (!package) continue;
    EXPECT_EQ(package->isBody, c.isBody);
    EXPECT_EQ(package->responseTag, c.tag);
    EXPECT_EQ(package->payloadRange, c.range);
    EXPECT_EQ(textOf(package->responsePayloadData), c.chunk);
    EXPECT_EQ(package->responsePayloadSize, c.size);
  }
}

// A body whose texts are not UTF-8 is refused by default; read with TextRule::replaceInvalid,
// each maximal ill-formed sequence reads as one U+FFFD, and the payload chunk stays as it came.
TEST(Package, TextThatIsNotUtf8IsRefusedOrReplaced) {
  const std::string fffd = "\xEF\xBF\xBD";
  const struct {
    const char* name;
    std::string sent;
    std::string read;
  } cases[] = {
      {"valid text", "caf\xC3\xA9 \xF0\x9F\x8C\xBF", "caf\xC3\xA9 \xF0\x9F\x8C\xBF"},
      {"a Latin-1 byte", "caf\xE9!", "caf" + fffd + "!"},
      {"stray continuation bytes", "\x80\xBFx", fffd + fffd + "x"},
      {"a character cut short", "a\xE2\x82", "a" + fffd},
      {"an overlong form", "\xC0\xAF", fffd + fffd},
      {"a surrogate", "\xED\xA0\x80", fffd + fffd + fffd},
      {"past U+10FFFF", "\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
      {"bytes no character begins with", "\xF8\xFF", fffd + fffd},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = "QIL_PACKAGE_STARTQIL_METADATA_START{\"tag\":\"3\",\"isbody\":\"1\",\"size\":\"3\","
                              "\"range\":\"0-3\"}QIL_METADATA_ENDQIL_BODY_START{\"t\":\"" +
                              c.sent + "\"}QIL_BODY_ENDQIL_PAYLOAD_START\xFF\xE9\x80QIL_PAYLOAD_ENDQIL_PACKAGE_END";
    const bool valid = c.sent == c.read;
    EXPECT_EQ(parse(bytes) != nullptr, valid);
    QILByteView chunk;
    const auto package = QILPackage::packageWithData(qil_bytes(bytes), chunk, QILPackage::TextRule::replaceInvalid);
    ASSERT_TRUE(package);
    EXPECT_EQ(package->body, QILJson({{"t", c.read}}));
    EXPECT_EQ(std::string(chunk.begin(), chunk.end()), "\xFF\xE9\x80");
  }
}

}  // namespace
