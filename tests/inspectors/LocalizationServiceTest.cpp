// The localization service over a bundle tree: language folders (Base included), nested
// resource bundles, tables in every form, and names from the host that must stay names.
#include <gtest/gtest.h>

#include "InspectorsFixture.h"
#include "inspectors/QILLocalizationActionService.h"
#include "platform/foundation/PropertyList.h"

namespace {

using insptest::call;
using Service = QILLocalizationActionService;
using testsupport::writeFile;

std::string utf16le(const std::u16string& text) {
  std::string out = "\xFF\xFE";
  for (char16_t c : text) {
    out += static_cast<char>(c & 0xFF);
    out += static_cast<char>(c >> 8);
  }
  return out;
}

class LocalizationServiceTest : public insptest::InProcessApp {
 protected:
  void SetUp() override {
    InProcessApp::SetUp();
    writeFile(bundle + "/en.lproj/Localizable.strings", "/* greeting */\n\"hello\" = \"Hello\";\n\"bye\" = \"Bye\";\n");
    writeFile(bundle + "/zh-Hans.lproj/Localizable.strings", utf16le(u"\"hello\" = \"你好\";\n"));
    insptest::fs::create_directories(bundle + "/Base.lproj/Main.storyboardc");
    writeFile(bundle + "/Base.lproj/Main.storyboardc/Info.plist", "x");
    writeFile(bundle + "/Resources/B.bundle/en.lproj/Other.strings",
              *platform::xmlPropertyList(platform::PlistValue(platform::PlistDictionary{{"k", platform::PlistValue("v")}})));
    writeFile(bundle + "/a.bundle/fr.lproj/Localizable.strings", "\"hello\" = \"Bonjour\";");
    writeFile(bundle + "/a.bundle/Nested.bundle/de.lproj/Inner.strings", "\"x\" = \"y\";");
    writeFile(bundle + "/NoStrings.bundle/en.lproj/image.png", "png");
    writeFile(bundle + "/NoStrings.bundle/en.lproj/Plural.stringsdict", "<plist/>");
    insptest::fs::create_directories(bundle + "/NoLocalizations.bundle/Stuff");
  }

  static QILJson content(const QILJson& userinfo) { return call<Service>("getContent", userinfo).body; }
};

TEST_F(LocalizationServiceTest, InfoListsTheBundlesWithStringTablesMainFirst) {
  const QILJson list = call<Service>("info").body["bundleList"];
  ASSERT_TRUE(list.is_array());
  std::vector<std::string> names;
  for (const QILJson& record : list) names.push_back(record["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"App.app", "a.bundle", "B.bundle", "Nested.bundle"}));
  EXPECT_EQ(list[0], QILJson::parse(R"({"name": "App.app", "isMainBundle": 1,
      "stringFiles": ["Localizable.strings"], "languages": ["en", "zh-Hans"],
      "fileLanguagesMapping": {"Localizable.strings": ["en", "zh-Hans"]},
      "localizationFiles": ["Main.storyboardc", "Localizable.strings"]})"));
  EXPECT_EQ(list[3], QILJson::parse(R"({"name": "Nested.bundle", "isMainBundle": 0,
      "stringFiles": ["Inner.strings"], "languages": ["de"],
      "fileLanguagesMapping": {"Inner.strings": ["de"]}, "localizationFiles": ["Inner.strings"]})"));
}

TEST_F(LocalizationServiceTest, StringFilesSortIgnoringCaseAndBaseCountsAsALanguageOfAFile) {
  writeFile(bundle + "/Base.lproj/b.strings", "\"k\" = \"base\";");
  writeFile(bundle + "/en.lproj/b.strings", "\"k\" = \"en\";");
  writeFile(bundle + "/en.lproj/C.strings", "");
  const QILJson main = call<Service>("info").body["bundleList"][0];
  EXPECT_EQ(main["stringFiles"], QILJson::parse(R"(["b.strings", "C.strings", "Localizable.strings"])"));
  EXPECT_EQ(main["fileLanguagesMapping"]["b.strings"], QILJson::parse(R"(["Base", "en"])"));
  EXPECT_EQ(main["languages"], QILJson::parse(R"(["en", "zh-Hans"])"));
}

TEST_F(LocalizationServiceTest, GetContentReadsTablesSideBySideInRequestOrder) {
  const QILJson answer = content({{"bundleName", "App.app"},
                                  {"fileNames", R"(["Missing.strings", "Localizable.strings"])"},
                                  {"languages", R"(["zh-Hans", "fr", "en"])"}});
  EXPECT_EQ(answer, QILJson::parse(R"({"contents": [
      {"fileName": "Missing.strings", "languages": {}},
      {"fileName": "Localizable.strings", "languages": {
          "zh-Hans": {"hello": "你好"}, "en": {"hello": "Hello", "bye": "Bye"}}}]})"));
  EXPECT_EQ(content({{"bundleName", "B.bundle"}, {"fileNames", R"(["Other.strings"])"}, {"languages", R"(["en"])"}}),
            QILJson::parse(R"({"contents": [{"fileName": "Other.strings", "languages": {"en": {"k": "v"}}}]})"));
}

TEST_F(LocalizationServiceTest, GetContentReadsNothingOutsideALanguageFolder) {
  writeFile(tmp.path() + "/secret.strings", "\"k\" = \"outside\";");
  writeFile(bundle + "/top.strings", "\"k\" = \"top\";");
  const struct {
    const char* bundleName;
    QILJson fileNames;
    QILJson languages;
    QILJson expected;
  } cases[] = {
      {"App.app", R"(["../../secret.strings"])", R"(["en"])",
       QILJson::parse(R"([{"fileName": "../../secret.strings", "languages": {}}])")},
      {"App.app", R"(["top.strings"])", R"(["..", "."])",
       QILJson::parse(R"([{"fileName": "top.strings", "languages": {}}])")},
      {"App.app", R"(["secret.strings"])", R"(["../.."])",
       QILJson::parse(R"([{"fileName": "secret.strings", "languages": {}}])")},
      {"Unknown.bundle", R"(["Localizable.strings"])", R"(["en"])",
       QILJson::parse(R"([{"fileName": "Localizable.strings", "languages": {}}])")},
      {"App.app", "not json", R"(["en"])", QILJson::array()},
      {"App.app", QILJson::parse(R"(["Localizable.strings"])"), R"(["en"])", QILJson::array()},
      {"App.app", R"(["Localizable.strings"])", 5,
       QILJson::parse(R"([{"fileName": "Localizable.strings", "languages": {}}])")},
      {"App.app", R"({"a": 1})", R"(["en"])", QILJson::array()},
  };
  for (const auto& c : cases) {
    const QILJson userinfo = {{"bundleName", c.bundleName}, {"fileNames", c.fileNames}, {"languages", c.languages}};
    EXPECT_EQ(content(userinfo), (QILJson{{"contents", c.expected}})) << userinfo.dump();
  }
}

TEST_F(LocalizationServiceTest, TheBundleDictionaryReadsBack) {
  const auto records = Service::localizationBundles();
  ASSERT_FALSE(records.empty());
  for (const auto& record : records) {
    const QILJson dictionary = record.dicRepresitation();
    EXPECT_EQ(QILLocalizationBundle::bundleWithData(dictionary).dicRepresitation(), dictionary);
  }
  QILLocalizationBundle empty;
  EXPECT_EQ(empty.dicRepresitation(), (QILJson{{"isMainBundle", 0}}));
  EXPECT_EQ(QILLocalizationBundle::bundleWithData({{"name", 5}, {"isMainBundle", "1"}}).dicRepresitation(),
            (QILJson{{"isMainBundle", 1}}));
}

}  // namespace
