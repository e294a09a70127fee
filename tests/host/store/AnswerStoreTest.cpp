// The last answers of reading calls, kept per app and request for when the app is gone: found by
// the request whatever the order of its keys, bounded, cleared per app, kept over a reopening,
// and keychain answers never with a secret in the database.
#include <gtest/gtest.h>

#include <filesystem>

#include "host/store/AnswerStore.h"
#include "host/store/Sqlite.h"
#include "support/Process.h"

namespace {

std::shared_ptr<host::AnswerStore> openStore(const std::string& path, const std::string& run,
                                             host::AnswerLimits limits = {}) {
  auto opened = host::AnswerStore::open(path, run, limits);
  if (auto* error = std::get_if<std::string>(&opened)) {
    ADD_FAILURE() << *error;
    return nullptr;
  }
  return std::get<std::shared_ptr<host::AnswerStore>>(opened);
}

TEST(AnswerStoreTest, FindsTheLastAnswerOfTheSameRequestOnly) {
  auto store = openStore(":memory:", "run-a");
  ASSERT_TRUE(store);
  const QILJson request = QILJson::parse(R"({"container": "group.x", "deep": {"b": 1, "a": [2, {"d": 3, "c": 4}]}})");
  ASSERT_TRUE(store->keep(1, "qil.sandbox", "sandbox", request, {{"content", "first"}}));
  ASSERT_TRUE(store->keep(1, "qil.sandbox", "sandbox", request, {{"content", "second"}}));

  // The same request with its keys in another order finds it.
  const QILJson reordered = QILJson::parse(R"({"deep": {"a": [2, {"c": 4, "d": 3}], "b": 1}, "container": "group.x"})");
  auto found = store->last(1, "qil.sandbox", "sandbox", reordered);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->body, QILJson({{"content", "second"}}));
  EXPECT_EQ(found->service, "qil.sandbox");
  EXPECT_EQ(found->action, "sandbox");
  EXPECT_EQ(found->time.size(), std::string("2026-01-02T03:04:05.678Z").size()) << found->time;

  struct Miss {
    const char* what;
    int app;
    const char* action;
    QILJson userinfo;
  };
  const Miss misses[] = {
      {"another app", 2, "sandbox", request},
      {"another action", 1, "readfile", request},
      {"another request", 1, "sandbox", QILJson::object()},
      {"an array in another order", 1, "sandbox",
       QILJson::parse(R"({"container": "group.x", "deep": {"b": 1, "a": [{"d": 3, "c": 4}, 2]}})")},
  };
  for (const auto& miss : misses) EXPECT_FALSE(store->last(miss.app, "qil.sandbox", miss.action, miss.userinfo)) << miss.what;
}

TEST(AnswerStoreTest, CanonicalJsonSortsTheKeysOfEveryObject) {
  EXPECT_EQ(host::canonicalJson(QILJson::parse(R"({"z": {"y": 1, "x": null}, "a": ["b", {"d": true, "c": 1.5}]})")),
            R"({"a":["b",{"c":1.5,"d":true}],"z":{"x":null,"y":1}})");
  EXPECT_EQ(host::canonicalJson(QILJson::object()), "{}");
}

TEST(AnswerStoreTest, KeepsAnAppsNewestAnswersAndTheNewestOfAllWithinTheirBounds) {
  auto store = openStore(":memory:", "run-a", {.answerBytes = 1000, .perApp = 3, .totalBytes = 4000});
  ASSERT_TRUE(store);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(store->keep(1, "defaults", "values", {{"suite", std::to_string(i)}}, {{"n", i}}));
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(bool(store->last(1, "defaults", "values", {{"suite", std::to_string(i)}})), i >= 2) << "suite " << i;
  }

  // Too large: not kept, and the answer kept before for the request is no longer the last.
  EXPECT_FALSE(store->keep(1, "defaults", "values", {{"suite", "4"}}, {{"big", std::string(2000, 'x')}}));
  EXPECT_FALSE(store->last(1, "defaults", "values", {{"suite", "4"}}));
  EXPECT_TRUE(store->last(1, "defaults", "values", {{"suite", "3"}}));

  // Over all apps: the oldest go once the bytes pass the bound.
  const std::string filler(900, 'f');
  for (int app = 2; app <= 6; ++app) ASSERT_TRUE(store->keep(app, "qil.sandbox", "sandbox", {}, {{"content", filler}}));
  EXPECT_FALSE(store->last(1, "defaults", "values", {{"suite", "3"}}));
  EXPECT_FALSE(store->last(2, "qil.sandbox", "sandbox", {}));
  for (int app = 3; app <= 6; ++app) EXPECT_TRUE(store->last(app, "qil.sandbox", "sandbox", {})) << "app " << app;
}

TEST(AnswerStoreTest, ClearRemovesOnlyThatAppsAnswersOfThisRunAndTheRestOutlivesAReopening) {
  testsupport::TempDir dir;
  const std::string path = dir.path() + "/tallow.db";
  {
    auto thisRun = openStore(path, "run-b");
    auto earlierRun = openStore(path, "run-a");
    ASSERT_TRUE(thisRun && earlierRun);
    ASSERT_TRUE(earlierRun->keep(1, "qil.sandbox", "sandbox", {}, {{"content", "earlier"}}));
    ASSERT_TRUE(thisRun->keep(1, "qil.sandbox", "sandbox", {}, {{"content", "one"}}));
    ASSERT_TRUE(thisRun->keep(1, "qil.localization", "info", {}, {{"bundleList", QILJson::array()}}));
    ASSERT_TRUE(thisRun->keep(2, "qil.sandbox", "sandbox", {}, {{"content", "two"}}));
    EXPECT_EQ(thisRun->clear(1), 2u);
    EXPECT_EQ(thisRun->clear(1), 0u);
  }
  auto reopened = openStore(path, "run-b");
  ASSERT_TRUE(reopened);
  EXPECT_FALSE(reopened->last(1, "qil.sandbox", "sandbox", {}));
  auto two = reopened->last(2, "qil.sandbox", "sandbox", {});
  ASSERT_TRUE(two);
  EXPECT_EQ(two->body, QILJson({{"content", "two"}}));
  auto earlier = openStore(path, "run-a")->last(1, "qil.sandbox", "sandbox", {});
  ASSERT_TRUE(earlier);
  EXPECT_EQ(earlier->body, QILJson({{"content", "earlier"}}));
}

TEST(AnswerStoreTest, KeychainAnswersAreKeptWithoutSecrets) {
  testsupport::TempDir dir;
  const std::string path = dir.path() + "/tallow.db";
  const std::string secret = "hunter2-SECRET-bytes";
  const QILJson items = QILJson::array({
      {{"acct", "me"}, {"svce", "mail"}, {"v_PersistentRef", "cmVm"}, {"v_Data", secret}, {"mdat", 1767322800}},
      {{"acct", "you"}, {"Password", secret}, {"clientSecret", secret}, {"extraData", secret}},
  });
  {
    auto store = openStore(path, "run-a");
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->keep(1, "qil.keychain", "list", {{"type", 0}}, {{"list", items.dump()}}));
    // A secret's answer, and a list the app could not write, are never kept.
    EXPECT_FALSE(store->keep(1, "qil.keychain", "getPassword", {{"type", 0}}, {{"v_Data", secret}}));
    EXPECT_FALSE(store->keep(1, "qil.keychain", "list", {{"type", 1}}, {{"list", ""}}));

    auto found = store->last(1, "qil.keychain", "list", {{"type", 0}});
    ASSERT_TRUE(found);
    const QILJson kept = QILJson::parse(found->body.at("list").get<std::string>());
    EXPECT_EQ(kept, QILJson::array({
                        {{"acct", "me"}, {"svce", "mail"}, {"v_PersistentRef", "cmVm"}, {"mdat", 1767322800}},
                        {{"acct", "you"}},
                    }));
    EXPECT_FALSE(store->last(1, "qil.keychain", "getPassword", {{"type", 0}}));
  }
  // Nowhere in the database's files.
  for (const char* suffix : {"", "-wal"}) {
    if (!std::filesystem::exists(path + suffix)) continue;
    EXPECT_EQ(testsupport::readFile(path + suffix).find("hunter2"), std::string::npos) << path << suffix;
  }
}

}  // namespace
