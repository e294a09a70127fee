// The values the inspector verbs take and show: user-defaults values typed on the command line
// (and refused when they do not fit their type), their one-line texts, and string tables side
// by side with the missing translations marked.
#include <gtest/gtest.h>

#include "host/common/InspectorValues.h"
#include "platform/foundation/KeyedArchive.h"

namespace {

using host::plistTypeName;
using host::plistValueFromText;
using host::plistValueText;
using platform::PlistValue;

struct TypedCase {
  const char* type;
  const char* text;
  const char* shown;  // plistValueText of the value, with its type name
};

TEST(InspectorValuesTest, TypedTextsBecomeValuesOfThatTypeAndReadBackTheSame) {
  const TypedCase cases[] = {
      {"string", "12", "string 12"},
      {"string", "", "string "},
      {"int", "-42", "int -42"},
      {"int", "9223372036854775807", "int 9223372036854775807"},
      {"real", "0.5", "real 0.5"},
      {"real", "1e3", "real 1000.0"},
      {"bool", "true", "bool true"},
      {"bool", "no", "bool false"},
      {"date", "2024-05-01T12:00:00Z", "date 2024-05-01T12:00:00Z"},
      {"date", "2024-05-01T12:00:00.250Z", "date 2024-05-01T12:00:00.250Z"},
      {"date", "0", "date 1970-01-01T00:00:00Z"},
      {"data", "iVBORw0KGgo=", "data iVBORw0KGgo="},
      {"array", R"(["tomato", 3, [true]])", R"(array ["tomato",3,[true]])"},
      {"dict", R"({"units": "metric", "volume": 0.4})", R"(dict {"units":"metric","volume":0.4})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.text);
    std::string problem;
    auto value = plistValueFromText(c.type, c.text, problem);
    ASSERT_TRUE(value) << problem;
    EXPECT_EQ(std::string(plistTypeName(*value)) + " " + plistValueText(*value), c.shown);
    // What the app gets is the same value once archived and read back.
    auto again = platform::unarchiveObjectWithData(platform::archivedDataWithRootObject(*value));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *value);
  }
}

TEST(InspectorValuesTest, TextsThatDoNotFitTheTypeAreRefusedWithTheReason) {
  const std::pair<const char*, const char*> cases[] = {
      {"int", "abc"},   {"int", "1.5"},   {"int", ""},          {"int", "99999999999999999999"},
      {"real", "nan"},  {"real", "1e999"}, {"real", "0.5x"},    {"bool", "maybe"},
      {"date", "yesterday"}, {"date", "2024-13-01T00:00:00Z"}, {"date", "2024-05-01T12:00:00"},
      {"data", "not base64!"}, {"array", "{\"a\": 1}"}, {"dict", "[1]"}, {"dict", "{broken"},
      {"float", "1"},
  };
  for (const auto& [type, text] : cases) {
    SCOPED_TRACE(std::string(type) + " " + text);
    std::string problem;
    EXPECT_FALSE(plistValueFromText(type, text, problem));
    EXPECT_FALSE(problem.empty());
  }
}

TEST(InspectorValuesTest, StringTablesStandSideBySideWithMissingTranslationsMarked) {
  const QILJson byLanguage = {
      {"en", {{"garden.title", "My garden"}, {"garden.water", "Water the plants"}, {"only.en", "x"}}},
      {"zh-Hans", {{"garden.title", "我的花园"}, {"garden.water", "给植物浇水"}}},
  };
  // "fr" is a language of the bundle without this table: every key is missing there.
  EXPECT_EQ(host::stringTableText("Demo.app", "Localizable.strings", {"en", "zh-Hans", "fr"}, byLanguage),
            "Demo.app / Localizable.strings\n"
            "  KEY           en                zh-Hans    fr\n"
            "  garden.title  My garden         我的花园       (missing)\n"
            "  garden.water  Water the plants  给植物浇水      (missing)\n"
            "  only.en       x                 (missing)  (missing)\n"
            "\n");
  // Long texts are cut, control characters escaped.
  std::string longText(50, 'a');
  longText += "\n";
  std::string cut = "B / T.strings\n  KEY  en\n  k    ";
  cut.append(37, 'a');
  cut += "...\n\n";
  EXPECT_EQ(host::stringTableText("B", "T.strings", {"en"}, QILJson{{"en", {{"k", longText}}}}), cut);
  EXPECT_EQ(host::stringTableText("B", "T.strings", {"en"}, QILJson::object()), "B / T.strings\n  (no strings)\n\n");
}

}  // namespace
