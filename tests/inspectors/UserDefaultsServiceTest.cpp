// The user defaults service through the dispatcher: the suite rule, whole domains as keyed
// archives, and the refusals of "add", "remove" and "updateValue".
#include <gtest/gtest.h>

#include "InspectorsFixture.h"
#include "inspectors/QILUserDefaultsActionService.h"
#include "platform/foundation/KeyedArchive.h"

namespace {

using insptest::call;
using platform::PlistDictionary;
using platform::PlistValue;
using Service = QILUserDefaultsActionService;

constexpr const char* kSuite = "group.dev.tallowmere.test";

class UserDefaultsServiceTest : public insptest::InProcessApp {
 protected:
  // The domain as "requestData" sends it.
  static PlistDictionary domain(const QILJson& userinfo) {
    const auto answer = call<Service>("requestData", userinfo);
    EXPECT_NE(answer.payload, nullptr);
    if (!answer.payload) return {};
    const auto value = platform::unarchiveObjectWithData(*answer.payload);
    EXPECT_TRUE(value && value->isDictionary());
    return value && value->isDictionary() ? *value->asDictionary() : PlistDictionary{};
  }
  static QILPayload archive(const PlistValue& value) { return qilMakePayload(platform::archivedDataWithRootObject(value)); }

  // What a restart of the app reads back from disk.
  static std::optional<PlistValue> storedAfterRestart(const char* suite, const char* key) {
    platform::UserDefaults::resetForTesting();
    return Service::userDefaultsWithSuiteName(suite).objectForKey(key);
  }
};

TEST_F(UserDefaultsServiceTest, TheSuiteRuleChoosesTheDomain) {
  platform::UserDefaults::standardUserDefaults().setObject("where", PlistValue("standard"));
  platform::UserDefaults(kSuite).setObject("where", PlistValue("suite"));
  const struct {
    QILJson userinfo;
    const char* where;
  } cases[] = {
      {QILJson::object(), "standard"},
      {{{"suitename", ""}}, "standard"},
      {{{"suitename", 12}}, "standard"},
      {{{"suitename", nullptr}}, "standard"},
      {{{"suitename", {kSuite}}}, "standard"},
      {{{"suitename", kSuite}}, "suite"},
  };
  for (const auto& c : cases) {
    const PlistDictionary values = domain(c.userinfo);
    ASSERT_NE(values.find("where"), nullptr) << c.userinfo.dump();
    EXPECT_EQ(*values.find("where"), PlistValue(c.where)) << c.userinfo.dump();
  }
}

TEST_F(UserDefaultsServiceTest, RequestDataArchivesEveryKindOfValue) {
  PlistDictionary nested{{"inner", PlistValue(PlistValue::Array{PlistValue(1), PlistValue("two")})}};
  const PlistDictionary values{
      {"text", PlistValue("héllo")},         {"int", PlistValue(42)},
      {"real", PlistValue(2.5)},             {"flag", PlistValue(true)},
      {"date", PlistValue::date(1700000000.25)}, {"data", PlistValue(QILBytes{0, 1, 255})},
      {"array", PlistValue(PlistValue::Array{PlistValue("a"), PlistValue(nested)})},
      {"dict", PlistValue(nested)},
  };
  platform::UserDefaults suite(kSuite);
  for (const auto& [key, value] : values) suite.setObject(key, value);
  EXPECT_EQ(domain({{"suitename", kSuite}}), values);
}

TEST_F(UserDefaultsServiceTest, AddStoresTextsAndRefusesAnEmptyKey) {
  const struct {
    QILJson userinfo;
    int success;
    const char* key;
    std::optional<PlistValue> stored;
  } cases[] = {
      {{{"key", "name"}, {"value", "Ada"}}, 1, "name", PlistValue("Ada")},
      {{{"key", "count"}, {"value", 5}}, 1, "count", PlistValue("")},  // a number is no text
      {{{"key", "blank"}}, 1, "blank", PlistValue("")},
      {{{"key", ""}, {"value", "x"}}, 0, "", std::nullopt},
      {{{"key", 3}, {"value", "x"}}, 0, "3", std::nullopt},
      {{{"value", "x"}}, 0, "", std::nullopt},
  };
  for (const auto& c : cases) {
    QILJson userinfo = c.userinfo;
    userinfo["suitename"] = kSuite;
    const auto answer = call<Service>("add", userinfo);
    EXPECT_EQ(answer.body, (QILJson{{"success", c.success}})) << userinfo.dump();
    EXPECT_EQ(storedAfterRestart(kSuite, c.key), c.stored) << userinfo.dump();
  }
  // The standard domain was never touched.
  EXPECT_TRUE(domain(QILJson::object()).empty());
}

TEST_F(UserDefaultsServiceTest, RemoveAnswersWhetherThereWasAValue) {
  platform::UserDefaults suite(kSuite);
  suite.setObject("gone", PlistValue(1));
  suite.synchronize();
  const QILJson request = {{"key", "gone"}, {"suitename", kSuite}};
  EXPECT_EQ(call<Service>("remove", request).body, (QILJson{{"success", 1}}));
  EXPECT_EQ(storedAfterRestart(kSuite, "gone"), std::nullopt);
  EXPECT_EQ(call<Service>("remove", request).body, (QILJson{{"success", 0}}));
  EXPECT_EQ(call<Service>("remove", {{"key", "never"}}).body, (QILJson{{"success", 0}}));
  EXPECT_EQ(call<Service>("remove", {{"key", ""}}).body, (QILJson{{"success", 0}}));
}

TEST_F(UserDefaultsServiceTest, UpdateValueReplacesTheValueKeepingItsType) {
  platform::UserDefaults(kSuite).setObject("list", PlistValue("was a text"));
  const PlistValue array(PlistValue::Array{PlistValue(1), PlistValue("b"), PlistValue::date(0.5),
                                           PlistValue(PlistDictionary{{"k", PlistValue(false)}})});
  const auto answer = call<Service>("updateValue", {{"key", "list"}, {"suitename", kSuite}}, archive(array));
  EXPECT_TRUE(answer.body.is_null()) << answer.body.dump();
  EXPECT_EQ(answer.payload, nullptr);
  EXPECT_EQ(storedAfterRestart(kSuite, "list"), array);
}

TEST_F(UserDefaultsServiceTest, UpdateValueThatCannotBeDoneChangesNothingAndSaysSo) {
  platform::UserDefaults suite(kSuite);
  suite.setObject("keep", PlistValue("old"));
  suite.synchronize();
  const std::string notArchive = "bplist00 but not really";
  const QILBytes plainPlist = *platform::binaryPropertyList(PlistValue(PlistDictionary{{"a", PlistValue(1)}}));
  const struct {
    QILJson userinfo;
    QILPayload payload;
  } cases[] = {
      {{{"key", "keep"}}, nullptr},
      {{{"key", "keep"}}, qilMakePayload(notArchive)},
      {{{"key", "keep"}}, qilMakePayload(plainPlist)},
      {{{"key", "keep"}}, qilMakePayload(platform::archivedDataWithRootObject(PlistValue()))},
      {{{"key", ""}}, archive(PlistValue("new"))},
      {{{"key", 5}}, archive(PlistValue("new"))},
      {QILJson::object(), archive(PlistValue("new"))},
  };
  for (const auto& c : cases) {
    QILJson userinfo = c.userinfo;
    userinfo["suitename"] = kSuite;
    const auto answer = call<Service>("updateValue", userinfo, c.payload);
    EXPECT_EQ(answer.body.value("success", -1), 0) << userinfo.dump();
    EXPECT_TRUE(answer.body.contains("reason")) << userinfo.dump();
    EXPECT_EQ(storedAfterRestart(kSuite, "keep"), PlistValue("old")) << userinfo.dump();
    const PlistDictionary all = domain({{"suitename", kSuite}});
    EXPECT_EQ(all.size(), 1u) << userinfo.dump();
  }
}

}  // namespace
