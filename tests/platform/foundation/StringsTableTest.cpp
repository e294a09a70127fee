// String tables in every form the platform reads: the old-style text form (comments, escapes,
// UTF-8 and UTF-16 with a byte-order mark), XML and binary property lists.
#include <string>

#include <gtest/gtest.h>

#include "platform/foundation/StringsTable.h"
#include "support/Process.h"

namespace {

using namespace platform;

QILByteView view(const std::string& text) {
  return QILByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

std::string utf16(const std::u16string& text, bool bigEndian) {
  std::string out = bigEndian ? "\xFE\xFF" : "\xFF\xFE";
  for (char16_t c : text) {
    const char hi = static_cast<char>(c >> 8), lo = static_cast<char>(c & 0xFF);
    out += bigEndian ? hi : lo;
    out += bigEndian ? lo : hi;
  }
  return out;
}

PlistDictionary texts(std::initializer_list<std::pair<const char*, const char*>> entries) {
  PlistDictionary out;
  for (const auto& [k, v] : entries) out.set(k, PlistValue(v));
  return out;
}

TEST(StringsTableTest, ReadsTheTextFormAsThePlatformDoes) {
  const struct {
    const char* what;
    std::string input;
    PlistDictionary expected;
  } cases[] = {
      {"pairs", "\"a\" = \"A\";\n\"b\"=\"B\";", texts({{"a", "A"}, {"b", "B"}})},
      {"comments", "/* multi\nline */ \"a\" /* between */ = // to the end\n \"A\"; // last", texts({{"a", "A"}})},
      {"unquoted", "key_1 = value.with-dots/and:more+$;", texts({{"key_1", "value.with-dots/and:more+$"}})},
      {"single quotes", "'a' = 'it\"s';", texts({{"a", "it\"s"}})},
      {"key alone", "\"same\";", texts({{"same", "same"}})},
      {"last semicolon missing", "\"a\" = \"A\"", texts({{"a", "A"}})},
      {"later wins", "\"a\" = \"1\"; \"b\" = \"2\"; \"a\" = \"3\";", texts({{"a", "3"}, {"b", "2"}})},
      {"escapes", R"("e" = "\n\t\r\"\'\\\a\b\f\v\q";)", texts({{"e", "\n\t\r\"'\\\a\b\f\vq"}})},
      {"unicode escapes", R"("u" = "\U00e9\u4e2d\UD83D\UDE00\U41";)", texts({{"u", "é中😀A"}})},
      {"lone surrogate", R"("u" = "\UD83Dx";)", texts({{"u", "\xEF\xBF\xBDx"}})},
      {"octal", R"("o" = "\101\0610\351";)", texts({{"o", "A10é"}})},
      {"utf-8 text and mark", "\xEF\xBB\xBF\"k\" = \"数值 ✓\";", texts({{"k", "数值 ✓"}})},
      {"empty", "", PlistDictionary{}},
      {"only comments", "// nothing\n/* here */", PlistDictionary{}},
      {"braces", "{ \"a\" = \"A\"; }", texts({{"a", "A"}})},
      {"nested values", "{ list = ( x, \"y\" ); dict = { k = v; }; data = <0f AB>; }",
       PlistDictionary{{"list", PlistValue(PlistValue::Array{PlistValue("x"), PlistValue("y")})},
                       {"dict", PlistValue(texts({{"k", "v"}}))},
                       {"data", PlistValue(QILBytes{0x0f, 0xab})}}},
  };
  for (const auto& c : cases) {
    const auto table = stringsTableFromData(view(c.input));
    ASSERT_TRUE(table.has_value()) << c.what;
    EXPECT_EQ(*table, c.expected) << c.what;
    EXPECT_EQ(dictionaryFromTableData(view(c.input)), c.expected) << c.what;
  }
}

TEST(StringsTableTest, ReadsUtf16WithAByteOrderMark) {
  const std::u16string text = u"/* 注释 */\n\"greeting\" = \"你好\";\n\"emoji\" = \"\xD83D\xDE00\";\n";
  for (bool bigEndian : {false, true}) {
    const auto table = dictionaryFromTableData(view(utf16(text, bigEndian)));
    ASSERT_TRUE(table.has_value()) << bigEndian;
    EXPECT_EQ(*table, texts({{"greeting", "你好"}, {"emoji", "😀"}})) << bigEndian;
  }
}

TEST(StringsTableTest, RefusesWhatIsNoTableAsAWhole) {
  // Nested dictionaries, closed properly: 300 levels are too deep, 200 are not.
  const auto nested = [](int levels) {
    std::string text;
    for (int i = 0; i < levels; ++i) text += "{ a = ";
    text += "x";
    for (int i = 0; i < levels; ++i) text += "; }";
    return text;
  };
  EXPECT_TRUE(dictionaryFromTableData(view(nested(200))).has_value());
  const std::string deep = nested(300);
  const struct {
    const char* what;
    std::string input;
  } cases[] = {
      {"unterminated string", "\"a\" = \"A;"},
      {"unterminated comment", "\"a\" = \"A\"; /* open"},
      {"missing value", "\"a\" = ;"},
      {"missing separator", "\"a\" = \"A\" \"b\" = \"B\";"},
      {"stray character", "\"a\" = \"A\"; }"},
      {"invalid utf-8", "\"a\" = \"\xC3\x28\";"},
      {"odd utf-16", std::string("\xFF\xFE\x22\x00\x61", 5)},
      {"lone utf-16 surrogate", utf16(u"\"a\" = \"\xDC00\";", false)},
      {"odd data", "{ d = <abc>; }"},
      {"bad data", "{ d = <zz>; }"},
      {"array at the top", "( a, b )"},
      {"text after braces", "{ a = b; } c"},
      {"too deep", deep},
      {"unclosed array", "{ a = ( x, y ; }"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dictionaryFromTableData(view(c.input)), std::nullopt) << c.what;
  }
}

TEST(StringsTableTest, ReadsPropertyListTablesAndFiles) {
  testsupport::TempDir tmp;
  const PlistDictionary table = texts({{"title", "Titel"}, {"ok", "OK"}});
  const std::string xml = *xmlPropertyList(PlistValue(table));
  const QILBytes binary = *binaryPropertyList(PlistValue(table));
  EXPECT_EQ(dictionaryFromTableData(view(xml)), table);
  EXPECT_EQ(dictionaryFromTableData(binary), table);
  // A property list whose root is no dictionary is no table.
  EXPECT_EQ(dictionaryFromTableData(*binaryPropertyList(PlistValue(PlistValue::Array{PlistValue("x")}))), std::nullopt);
  EXPECT_EQ(dictionaryFromTableData(view("<plist><broken")), std::nullopt);

  testsupport::writeFile(tmp.path() + "/Localizable.strings", "\"title\" = \"Titel\"; \"ok\" = \"OK\";");
  testsupport::writeFile(tmp.path() + "/Table.strings", std::string(binary.begin(), binary.end()));
  EXPECT_EQ(dictionaryWithContentsOfFile(tmp.path() + "/Localizable.strings"), table);
  EXPECT_EQ(dictionaryWithContentsOfFile(tmp.path() + "/Table.strings"), table);
  EXPECT_EQ(dictionaryWithContentsOfFile(tmp.path() + "/missing.strings"), std::nullopt);
  EXPECT_EQ(dictionaryWithContentsOfFile(tmp.path()), std::nullopt);  // a folder
}

}  // namespace
