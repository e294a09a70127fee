// Keeping pushes: the database and its files, search, retention, earlier captures, and waiting
// for new records.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "host/store/EventStore.h"
#include "host/store/Sqlite.h"
#include "host/support/TestStore.h"
#include "support/Eventually.h"
#include "support/Process.h"

namespace {

using namespace std::chrono_literals;
using host::EventQuery;
using host::EventStore;

using hosttest::openStore;

QILJson consoleText(const std::string& text) { return {{"list", QILJson::array({text})}}; }

std::vector<std::uint64_t> seqs(const std::vector<QILJson>& records) {
  std::vector<std::uint64_t> out;
  for (const QILJson& record : records) out.push_back(record["seq"].get<std::uint64_t>());
  return out;
}

class EventStoreTest : public ::testing::Test {
 protected:
  testsupport::TempDir tmp;
};

TEST_F(EventStoreTest, RecordsAreKeptByAppAndSequenceReadInPagesAndOutliveTheRun) {
  std::int64_t firstRun = 0;
  {
    auto store = openStore(tmp.path(), "run-1");
    ASSERT_TRUE(store);
    store->openApp(1);
    store->openApp(2);
    for (int i = 1; i <= 5; ++i) {
      EXPECT_EQ(store->append(1, "qil.logger", "log", {{"n", i}}, i == 4 ? qilMakePayload("four") : nullptr),
                static_cast<std::uint64_t>(i));
    }
    EXPECT_EQ(store->append(2, "qil.network", "transactionUpdate", QILJson::object(), nullptr), 1u);
    EXPECT_EQ(store->append(7, "qil.logger", "log", QILJson::object(), nullptr), 0u);  // not an open app
    store->flush();

    EXPECT_EQ(seqs(store->events(1, 0, 100)), (std::vector<std::uint64_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(seqs(store->events(1, 2, 2)), (std::vector<std::uint64_t>{3, 4}));
    EXPECT_EQ(seqs(store->events(2, 0, 100)), (std::vector<std::uint64_t>{1}));
    EXPECT_TRUE(store->events(7, 0, 100).empty());
    EXPECT_EQ(store->lastSeq(1), 5u);

    const QILJson fourth = store->events(1, 3, 1).front();
    EXPECT_EQ(fourth["userinfo"], QILJson({{"n", 4}}));
    EXPECT_EQ(fourth["service"], "qil.logger");
    EXPECT_EQ(fourth["payload"], QILJson({{"size", 4}, {"file", "payloads/4.bin"}}));
    EXPECT_TRUE(store->events(1, 0, 1).front()["payload"].is_null());
    ASSERT_TRUE(store->payloadPath(1, 4));
    EXPECT_EQ(testsupport::readFile(*store->payloadPath(1, 4)), "four");
    EXPECT_EQ(*store->payloadPath(1, 4), store->appDirectory(1) + "/payloads/4.bin");
    for (std::uint64_t seq : {0, 3, 6, 1000}) EXPECT_FALSE(store->payloadPath(1, seq)) << seq;
    EXPECT_FALSE(store->payloadPath(3, 4));

    // Appended and at once stopped: nothing accepted is lost.
    for (int i = 6; i <= 500; ++i) store->append(1, "qil.logger", "log", {{"n", i}}, nullptr);
    firstRun = store->runs().front()["run"].get<std::int64_t>();
    store->stop();
  }

  // The next run numbers its apps afresh and reads the earlier one's records.
  auto next = openStore(tmp.path(), "run-2");
  ASSERT_TRUE(next);
  next->openApp(1);
  next->flush();
  EXPECT_TRUE(next->events(1, 0, 100).empty());
  const QILJson runs = next->runs();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0]["name"], "run-2");
  EXPECT_TRUE(runs[0]["current"]);
  EXPECT_EQ(runs[1]["name"], "run-1");
  EXPECT_FALSE(runs[1]["imported"]);
  EXPECT_EQ(runs[1]["apps"][0]["records"], 500);
  auto earlier = next->runEvents(firstRun, 1, EventQuery{490, 100, {}});
  ASSERT_TRUE(earlier);
  EXPECT_EQ(earlier->size(), 10u);
  EXPECT_EQ(earlier->back()["userinfo"]["n"], 500);
  EXPECT_FALSE(next->runEvents(firstRun, 9, EventQuery{}));
  EXPECT_FALSE(next->runEvents(firstRun + 100, 1, EventQuery{}));
}

// A small bound on what waits for the writer: pushes wait for room now and then, and every
// record still arrives.
TEST_F(EventStoreTest, ABoundedQueueTakesEveryRecordInTurn) {
  host::StoreSettings settings;
  settings.dataDirectory = tmp.path();
  settings.runName = "run-1";
  settings.maxQueuedBytes = 8 * 1024;
  auto opened = EventStore::open(settings);
  ASSERT_TRUE(std::holds_alternative<std::shared_ptr<EventStore>>(opened));
  auto store = std::get<std::shared_ptr<EventStore>>(opened);
  auto pushes = std::async(std::launch::async, [&] {
    for (int app = 1; app <= 3; ++app) {
      store->openApp(app);
      store->writeAppInfo(app, {{"id", app}});
    }
    for (int i = 0; i < 300; ++i) {
      store->append(i % 3 + 1, "qil.logger", "log", {{"n", i}}, i % 10 ? nullptr : qilMakePayload(std::string(3000, 'p')));
    }
  });
  ASSERT_EQ(pushes.wait_for(60s), std::future_status::ready) << "a push waited for room that never came";
  store->flush();
  for (int app = 1; app <= 3; ++app) EXPECT_EQ(store->events(app, 0, 1000).size(), 100u) << app;
}

// What waits for the writer is counted to the byte, texts and JSON as well as payloads: with a
// bound of 1 MiB and the writer held up (another connection holds the database's write lock),
// console records of 300 KiB of text each, without payloads, wait for room after the first
// few; once the writer goes on, each is kept and told so.
TEST_F(EventStoreTest, TheQueueCountsEveryByteThatWaitsNotOnlyPayloads) {
  host::StoreSettings settings;
  settings.dataDirectory = tmp.path();
  settings.runName = "run-1";
  settings.keepBytes = 0;
  settings.maxQueuedBytes = 1 << 20;
  auto opened = EventStore::open(settings);
  ASSERT_TRUE(std::holds_alternative<std::shared_ptr<EventStore>>(opened));
  auto store = std::get<std::shared_ptr<EventStore>>(opened);
  store->openApp(1);
  store->flush();
  struct Holder {  // lets the writer go on in the end, whatever happens
    host::sql::Database db;
    ~Holder() { db.exec("COMMIT"); }
  } holder;
  ASSERT_FALSE(holder.db.open(tmp.path() + "/tallow.db"));
  ASSERT_FALSE(holder.db.exec("BEGIN IMMEDIATE"));

  constexpr int kRecords = 8;
  std::atomic<int> appended{0}, kept{0};
  auto pushes = std::async(std::launch::async, [&] {
    for (int i = 0; i < kRecords; ++i) {
      store->append(1, "qil.logger", "console", consoleText(std::string(300 * 1024, 'a' + i)), nullptr,
                    [&](bool ok) { kept += ok; });
      ++appended;
    }
  });
  ASSERT_TRUE(testsupport::eventually([&] { return appended >= 1; }, 5s));
  std::this_thread::sleep_for(200ms);  // (the rest would take microseconds)
  EXPECT_LE(appended, 2) << "records waited for room only by their payloads";
  EXPECT_EQ(kept, 0);

  ASSERT_FALSE(holder.db.exec("COMMIT"));
  ASSERT_EQ(pushes.wait_for(30s), std::future_status::ready);
  store->flush();
  EXPECT_EQ(kept, kRecords);
  EXPECT_EQ(store->events(1, 0, 100).size(), static_cast<std::size_t>(kRecords));
}

TEST_F(EventStoreTest, WaitsEndForCommittedRecordsForTheAppsEndAndForTheStop) {
  auto store = openStore(tmp.path(), "run-1");
  ASSERT_TRUE(store);
  store->openApp(1);
  EXPECT_EQ(store->waitForEvents(1, 0, 20ms), EventStore::WaitResult::timedOut);
  EXPECT_EQ(store->waitForEvents(2, 0, 20ms), EventStore::WaitResult::unknownApp);

  std::thread pusher([&] {
    std::this_thread::sleep_for(50ms);
    store->append(1, "qil.network", "transactionUpdate", QILJson::object(), qilMakePayload("x"));
  });
  EXPECT_EQ(store->waitForEvents(1, 0, 10s), EventStore::WaitResult::events);
  pusher.join();
  // Woken by the commit: the record is there to read.
  EXPECT_EQ(store->events(1, 0, 10).size(), 1u);

  // Records not yet read are given before the end of the app.
  store->append(1, "qil.network", "transactionUpdate", QILJson::object(), nullptr);
  store->closeApp(1);
  EXPECT_EQ(store->waitForEvents(1, 1, 10s), EventStore::WaitResult::events);
  EXPECT_EQ(store->waitForEvents(1, 2, 10s), EventStore::WaitResult::closed);

  store->openApp(2);
  std::thread stopper([&] {
    std::this_thread::sleep_for(50ms);
    store->stopWaits();
  });
  EXPECT_EQ(store->waitForEvents(2, 0, 10s), EventStore::WaitResult::stopped);
  stopper.join();
}

TEST_F(EventStoreTest, FileLogEntriesAreAlsoSavedUnderASafeName) {
  auto store = openStore(tmp.path(), "run-1");
  ASSERT_TRUE(store);
  store->openApp(1);
  const auto fileEntry = [](const QILJson& name) {
    return QILJson{{"type", "file"}, {"filename", name}, {"text", "caption"}};
  };
  store->append(1, "qil.logger", "log", fileEntry("report.txt"), qilMakePayload("report bytes"));
  store->append(1, "qil.logger", "log", fileEntry("../../outside.txt"), qilMakePayload("sneaky"));
  store->append(1, "qil.logger", "log", fileEntry(42), qilMakePayload("no name"));
  store->append(1, "qil.logger", "log", fileEntry("none.txt"), nullptr);               // no bytes: nothing to save
  store->append(1, "qil.logger", "log", {{"type", "text"}, {"filename", "t.txt"}}, qilMakePayload("t"));
  store->append(1, "qil.network", "log", fileEntry("n.txt"), qilMakePayload("n"));
  store->flush();

  const auto records = store->events(1, 0, 100);
  ASSERT_EQ(records.size(), 6u);
  const std::string dir = store->appDirectory(1);
  EXPECT_EQ(records[0]["payload"]["savedAs"], "files/1-report.txt");
  EXPECT_EQ(testsupport::readFile(dir + "/files/1-report.txt"), "report bytes");
  EXPECT_EQ(records[1]["payload"]["savedAs"], "files/2-outside.txt");
  EXPECT_EQ(testsupport::readFile(dir + "/files/2-outside.txt"), "sneaky");
  EXPECT_FALSE(std::filesystem::exists(tmp.path() + "/outside.txt"));
  EXPECT_FALSE(std::filesystem::exists(tmp.path() + "/run-1/outside.txt"));
  EXPECT_EQ(records[2]["payload"]["savedAs"], "files/3-file");
  EXPECT_TRUE(records[3]["payload"].is_null());
  for (std::size_t i : {4u, 5u}) EXPECT_FALSE(records[i]["payload"].contains("savedAs")) << i;
  // Exactly the three named copies, and nothing else.
  std::size_t named = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir + "/files")) named += entry.is_regular_file();
  EXPECT_EQ(named, 3u);
}

TEST_F(EventStoreTest, SearchFindsConsoleAndLogTextOfOneAppAndTakesAnyTextAsText) {
  auto store = openStore(tmp.path(), "run-1");
  ASSERT_TRUE(store);
  store->openApp(1);
  store->openApp(2);
  store->append(1, "qil.logger", "console", consoleText("Connecting to db.example.org\n"), nullptr);       // 1
  store->append(1, "qil.logger", "log", {{"type", "text"}, {"text", "cart has 3 items"}}, nullptr);      // 2
  store->append(1, "qil.logger", "console", {{"list", {"half a li", "ne and the rest"}}}, nullptr);       // 3
  store->append(1, "qil.network", "transactionUpdate", {{"url", "http://db.example.org"}}, nullptr);     // 4
  store->append(1, "qil.logger", "log", {{"type", "file"}, {"filename", "crash-report.txt"}}, nullptr);  // 5
  store->append(1, "qil.logger", "console", consoleText("say \"hi\" AND * NEAR( '; DROP TABLE records; --"),
                nullptr);                                                                                // 6
  store->append(1, "qil.logger", "console", consoleText("caf\xc3\xa9 au lait 100%_done"), nullptr);      // 7
  store->append(2, "qil.logger", "console", consoleText("connecting elsewhere"), nullptr);
  store->flush();

  const struct {
    std::string text;
    std::vector<std::uint64_t> found;
  } cases[] = {
      {"connecting", {1}},          // any case; app 2's line is not app 1's
      {"EXAMPLE.ORG", {1}},         // network records carry no searchable text
      {"3 items", {2}},
      {"a line", {3}},              // the chunks of one push read as one text
      {"crash-report", {5}},        // a file entry by its name
      {"\"hi\"", {6}},              // quotes, operators and SQL are text like any other
      {"AND *", {6}},
      {"NEAR(", {6}},
      {"'; DROP TABLE records; --", {6}},
      {"CAF\xc3\x89", {7}},         // beyond ASCII, any case
      {"%_", {7}},                  // short: scanned, with % and _ taken literally
      {"é", {7}},
      {"nowhere to be found", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(seqs(store->events(1, EventQuery{0, 100, c.text})), c.found);
  }
  // Paging goes on from where the previous page stopped.
  EXPECT_EQ(seqs(store->events(1, EventQuery{0, 1, "o"})), (std::vector<std::uint64_t>{1}));
  EXPECT_EQ(seqs(store->events(1, EventQuery{1, 1, "o"})), (std::vector<std::uint64_t>{5}));
  EXPECT_EQ(seqs(store->events(2, EventQuery{0, 10, "connecting"})), (std::vector<std::uint64_t>{1}));
  // The records are still all there.
  EXPECT_EQ(store->events(1, 0, 100).size(), 7u);
}

TEST_F(EventStoreTest, RetentionDeletesTheOldestRecordsTheirFilesAndTheirIndexEntries) {
  // Each record takes its payload's 10000 bytes and a little more; of a bound of 800 KiB, what
  // the WAL and the text index's merges are kept room for and the database's own pages leave
  // room for 10 to 20.
  auto store = openStore(tmp.path(), "run-1", 800 * 1024);
  ASSERT_TRUE(store);
  store->openApp(1);
  const std::string bytes(10000, 'x');
  for (int i = 1; i <= 100; ++i) {
    store->append(1, "qil.logger", "log", {{"type", "file"}, {"filename", "f.bin"}, {"text", "entry " + std::to_string(i)}},
                  qilMakePayload(bytes));
    if (i % 10 == 0) store->flush();
  }
  store->flush();
  // Retention follows the commits, and removes the files after the rows: wait for both.
  const std::string dir = store->appDirectory(1);
  EXPECT_TRUE(testsupport::eventually(
      [&] {
        const auto kept = store->events(1, 0, 1000);
        if (kept.empty() || kept.size() > 20) return false;
        const std::string lastGone = std::to_string(kept.front()["seq"].get<std::uint64_t>() - 1);
        return !std::filesystem::exists(dir + "/files/" + lastGone + "-f.bin");
      },
      10s));
  const auto kept = store->events(1, 0, 1000);
  ASSERT_FALSE(kept.empty());
  EXPECT_EQ(kept.back()["seq"], 100) << "the newest records stay";
  const std::uint64_t oldest = kept.front()["seq"].get<std::uint64_t>();
  EXPECT_GT(oldest, 80u);
  for (std::uint64_t seq = 1; seq <= 100; ++seq) {
    const bool keep = seq >= oldest;
    EXPECT_EQ(std::filesystem::exists(dir + "/payloads/" + std::to_string(seq) + ".bin"), keep) << seq;
    EXPECT_EQ(std::filesystem::exists(dir + "/files/" + std::to_string(seq) + "-f.bin"), keep) << seq;
  }
  EXPECT_TRUE(store->events(1, EventQuery{0, 10, "entry 5"}).empty());
  EXPECT_EQ(seqs(store->events(1, EventQuery{0, 10, "entry 100"})), (std::vector<std::uint64_t>{100}));
  // The index is in step with the table (FTS5's own check of an external-content index).
  host::sql::Database db;
  ASSERT_FALSE(db.open(tmp.path() + "/tallow.db"));
  EXPECT_FALSE(db.exec("INSERT INTO records_text(records_text, rank) VALUES ('integrity-check', 1)"));
}

// An earlier host's capture: run-<time>-<pid>/app-<id>/events.jsonl with its payloads.
void writeOldCapture(const std::string& dir, const std::string& time) {
  const std::string app = dir + "/run-20260101-000000-42/app-1";
  std::filesystem::create_directories(app + "/payloads");
  std::ofstream(app + "/app.json") << R"({"id": 1, "name": "Old", "bundleId": "com.example.old"})";
  std::ofstream(app + "/payloads/2.bin") << "two";
  std::ofstream(dir + "/secret.txt") << "not to be touched";
  std::ofstream lines(app + "/events.jsonl");
  lines << R"({"seq":1,"time":")" << time
        << R"(","service":"qil.logger","action":"console","userinfo":{"list":["old console line\n"]},"payload":null})"
        << "\n"
        << R"({"seq":2,"time":")" << time
        << R"(","service":"qil.logger","action":"log","userinfo":{"text":"old entry"},"payload":{"size":3,"file":"payloads/2.bin"}})"
        << "\n"
        << "not json at all\n"
        << R"({"seq":3,"time":")" << time
        << R"(","service":"qil.logger","action":"log","userinfo":{},"payload":{"size":1,"file":"../../secret.txt","savedAs":"../../secret.txt"}})"
        << "\n"
        << R"({"seq":4,"time":")" << time << R"(","service":"qil.logger","action":"cons)";  // cut short
}

TEST_F(EventStoreTest, EarlierCapturesAreImportedOnceWithTheirPayloadsAndNoPathsOfTheirOwn) {
  writeOldCapture(tmp.path(), "2026-01-01T00:00:00.000Z");
  for (const char* run : {"run-a", "run-b"}) {  // a second start imports nothing again
    auto store = openStore(tmp.path(), run);
    ASSERT_TRUE(store);
    const QILJson runs = store->runs();
    ASSERT_EQ(runs.size(), std::string(run) == "run-a" ? 2u : 3u);
    const QILJson& old = runs.back();
    EXPECT_EQ(old["name"], "run-20260101-000000-42");
    EXPECT_TRUE(old["imported"]);
    ASSERT_EQ(old["apps"].size(), 1u);
    EXPECT_EQ(old["apps"][0]["info"]["bundleId"], "com.example.old");
    EXPECT_EQ(old["apps"][0]["records"], 3);

    const auto records = store->runEvents(old["run"].get<std::int64_t>(), 1, EventQuery{});
    ASSERT_TRUE(records);
    EXPECT_EQ(seqs(*records), (std::vector<std::uint64_t>{1, 2, 3}));
    EXPECT_EQ((*records)[1]["payload"], QILJson({{"size", 3}, {"file", "payloads/2.bin"}}));
    EXPECT_EQ((*records)[2]["payload"], QILJson({{"size", 1}})) << "a path out of the app's folder is not kept";
    const auto found = store->runEvents(old["run"].get<std::int64_t>(), 1, EventQuery{0, 10, "OLD CONSOLE"});
    ASSERT_TRUE(found);
    EXPECT_EQ(seqs(*found), (std::vector<std::uint64_t>{1}));
  }
  EXPECT_EQ(testsupport::readFile(tmp.path() + "/secret.txt"), "not to be touched");
}

// What the host-store fuzz target relies on: an emptied store holds what a store opened on the
// same folder would, the captures there each imported once.
TEST_F(EventStoreTest, AResetImportsTheEarlierCapturesAgainOnce) {
  writeOldCapture(tmp.path(), "2026-01-01T00:00:00.000Z");
  auto store = openStore(tmp.path(), "run-1");
  ASSERT_TRUE(store);
  for (int round = 0; round < 2; ++round) {
    store->reset();
    const QILJson runs = store->runs();
    ASSERT_EQ(runs.size(), 2u) << round;
    EXPECT_TRUE(runs[0]["current"]);
    ASSERT_EQ(runs[1]["apps"].size(), 1u);
    EXPECT_EQ(runs[1]["apps"][0]["records"], 3);
    const auto found = store->runEvents(runs[1]["run"].get<std::int64_t>(), 1, EventQuery{0, 10, "old entry"});
    ASSERT_TRUE(found);
    EXPECT_EQ(seqs(*found), (std::vector<std::uint64_t>{2}));
    EXPECT_EQ((*found)[0]["payload"], QILJson({{"size", 3}, {"file", "payloads/2.bin"}}));
  }
  EXPECT_EQ(testsupport::readFile(tmp.path() + "/run-20260101-000000-42/app-1/payloads/2.bin"), "two");
}

TEST_F(EventStoreTest, RecordsOlderThanTheAgeBoundGoWithTheirFilesButNothingElse) {
  writeOldCapture(tmp.path(), "2020-01-01T00:00:00.000Z");
  auto store = openStore(tmp.path(), "run-1", 0, std::chrono::hours(24));
  ASSERT_TRUE(store);
  store->openApp(1);
  store->append(1, "qil.logger", "log", {{"text", "fresh"}}, qilMakePayload("new"));
  store->flush();
  const QILJson old = store->runs().back();
  EXPECT_EQ(old["apps"][0]["records"], 0);
  EXPECT_FALSE(std::filesystem::exists(tmp.path() + "/run-20260101-000000-42/app-1/payloads/2.bin"));
  EXPECT_EQ(testsupport::readFile(tmp.path() + "/secret.txt"), "not to be touched");
  EXPECT_EQ(store->events(1, 0, 10).size(), 1u);
}

TEST_F(EventStoreTest, AStoreMadeByANewerHostIsRefusedWithAClearMessage) {
  {
    host::sql::Database db;
    ASSERT_FALSE(db.open(tmp.path() + "/tallow.db"));
    ASSERT_FALSE(db.exec("PRAGMA user_version = 99"));
  }
  host::StoreSettings settings;
  settings.dataDirectory = tmp.path();
  settings.runName = "run-1";
  auto opened = EventStore::open(settings);
  ASSERT_TRUE(std::holds_alternative<std::string>(opened));
  EXPECT_NE(std::get<std::string>(opened).find("made by a newer tallow-host"), std::string::npos);
}

// A store of the earlier layout indexed each row by a trigger; this host indexes a transaction's
// rows together, so opening such a store drops the trigger: every text is in the index once,
// the earlier ones and the new ones, and both are found.
TEST_F(EventStoreTest, AStoreOfTheEarlierLayoutKeepsItsIndexWholeAndSingle) {
  const std::string path = tmp.path() + "/tallow.db";
  {
    auto store = openStore(tmp.path(), "run-1");
    ASSERT_TRUE(store);
    store->openApp(1);
    store->append(1, "qil.logger", "console", consoleText("earlier line about kiwis\n"), nullptr);
    store->stop();
  }
  {
    host::sql::Database db;
    ASSERT_FALSE(db.open(path));
    ASSERT_FALSE(db.exec(
        "CREATE TRIGGER records_text_insert AFTER INSERT ON records WHEN new.text <> '' BEGIN "
        "INSERT INTO records_text(rowid, text) VALUES (new.id, char(31) || new.app || char(31) || new.text); END; "
        "PRAGMA user_version = 1;"));
  }
  auto store = openStore(tmp.path(), "run-2");
  ASSERT_TRUE(store);
  store->openApp(1);
  store->append(1, "qil.logger", "console", consoleText("later line about kiwis\n"), nullptr);
  store->flush();
  EventQuery query;
  query.text = "kiwis";
  query.limit = 10;
  EXPECT_EQ(store->events(1, query).size(), 1u);
  EXPECT_EQ(store->runEvents(1, 1, query)->size(), 1u);

  host::sql::Database db;
  ASSERT_FALSE(db.open(path));
  EXPECT_FALSE(db.exec("INSERT INTO records_text(records_text) VALUES ('integrity-check')"))
      << "the index holds each text exactly once";
  auto triggers = db.prepare("SELECT count(*) FROM sqlite_schema WHERE type = 'trigger' AND name = 'records_text_insert'");
  ASSERT_TRUE(triggers.step());
  EXPECT_EQ(triggers.integer(0), 0);
}

// A store of schema 2 (made by an earlier host, without the sums of the apps' records) opens:
// the sums are made once from its records, so that its runs say what they take and retention
// counts them.
TEST_F(EventStoreTest, AStoreOfSchemaTwoOpensWithItsRecordsCounted) {
  {
    host::sql::Database db;
    ASSERT_FALSE(db.open(tmp.path() + "/tallow.db"));
    ASSERT_FALSE(db.exec(R"sql(
      PRAGMA journal_mode=WAL;
      CREATE TABLE runs(id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE, started_at TEXT NOT NULL,
        imported INTEGER NOT NULL DEFAULT 0);
      CREATE TABLE apps(id INTEGER PRIMARY KEY, run INTEGER NOT NULL REFERENCES runs(id), number INTEGER NOT NULL,
        info TEXT NOT NULL DEFAULT '{}', UNIQUE(run, number));
      CREATE TABLE records(id INTEGER PRIMARY KEY, app INTEGER NOT NULL REFERENCES apps(id), seq INTEGER NOT NULL,
        time TEXT NOT NULL, service TEXT NOT NULL, action TEXT NOT NULL, userinfo TEXT NOT NULL, payload_size INTEGER,
        payload_file TEXT, saved_as TEXT, text TEXT NOT NULL DEFAULT '', bytes INTEGER NOT NULL);
      CREATE UNIQUE INDEX records_by_app ON records(app, seq);
      CREATE VIEW records_indexed AS SELECT id, char(31) || app || char(31) || text AS text FROM records;
      CREATE VIRTUAL TABLE records_text USING fts5(text, content='records_indexed', content_rowid='id', tokenize='trigram');
      CREATE TRIGGER records_text_delete AFTER DELETE ON records WHEN old.text <> '' BEGIN
        INSERT INTO records_text(records_text, rowid, text) VALUES ('delete', old.id, char(31) || old.app || char(31) || old.text);
      END;
      INSERT INTO runs(id, name, started_at) VALUES (1, 'run-old', '2026-01-01T00:00:00.000Z');
      INSERT INTO apps(id, run, number, info) VALUES (1, 1, 1, '{"name": "Old"}');
      INSERT INTO records(app, seq, time, service, action, userinfo, text, bytes)
        VALUES (1, 1, '2026-01-01T00:00:00.000Z', 'qil.logger', 'console', '{"list":["old kiwis\n"]}', 'old kiwis', 100);
      INSERT INTO records(app, seq, time, service, action, userinfo, payload_size, payload_file, text, bytes)
        VALUES (1, 2, '2026-01-01T00:00:01.000Z', 'qil.logger', 'log', '{}', 5000, 'payloads/2.bin', '', 5100);
      INSERT INTO records_text(rowid, text) SELECT id, char(31) || app || char(31) || text FROM records WHERE text <> '';
      PRAGMA user_version = 2;
    )sql"));
  }
  auto store = openStore(tmp.path(), "run-new");
  ASSERT_TRUE(store);
  const QILJson runs = store->runs();
  ASSERT_EQ(runs.size(), 2u);
  const QILJson& old = runs[1];
  EXPECT_EQ(old["name"], "run-old");
  EXPECT_EQ(old["apps"][0]["records"], 2);
  // Its payload file and its share of the database, which is more than its rows' text alone.
  EXPECT_GT(old["bytes"].get<std::uint64_t>(), 5000u);
  EXPECT_EQ(runs[0]["bytes"], 0u);
  EXPECT_EQ(store->runEvents(1, 1, EventQuery{0, 10, "kiwis"})->size(), 1u);

  host::sql::Database db;
  ASSERT_FALSE(db.open(tmp.path() + "/tallow.db"));
  auto sums = db.prepare("SELECT bytes, payload_bytes FROM apps WHERE id = 1");
  ASSERT_TRUE(sums.step());
  EXPECT_EQ(sums.integer(0), 5200);
  EXPECT_EQ(sums.integer(1), 5000);
  auto version = db.prepare("PRAGMA user_version");
  ASSERT_TRUE(version.step());
  EXPECT_EQ(version.integer(0), 3);
}

TEST(SafeFileNameTest, SafeFileNames) {
  const std::string longStem(150, 'a');
  const std::string longAccents = [] {
    std::string s;
    for (int i = 0; i < 80; ++i) s += "\xc3\xa9";  // é, two bytes each
    return s;
  }();
  const struct {
    std::string given;
    std::string safe;
  } cases[] = {
      {"report.txt", "report.txt"},
      {"Documents/logs/today.log", "today.log"},
      {"../../etc/passwd", "passwd"},
      {"..\\..\\boot.ini", "boot.ini"},
      {"/", "file"},
      {"", "file"},
      {".", "file"},
      {"..", "file"},
      {"...", "file"},
      {"dir/..", "file"},
      {"a..b...c", "a.b.c"},
      {".hidden", ".hidden"},
      {std::string("nul\0byte.bin", 12), "nulbyte.bin"},
      {"tab\tand\nnewline\x1b[31m.txt", "tabandnewline[31m.txt"},
      {"del\x7f.txt", "del.txt"},
      {"c1\xc2\x85.txt", "c1.txt"},                        // U+0085, a control character
      {"caf\xc3\xa9 \xf0\x9f\x8c\xbf.txt", "caf\xc3\xa9 \xf0\x9f\x8c\xbf.txt"},  // kept as it is
      {"bad\xff\xfe.bin", "bad__.bin"},                   // not UTF-8
      {"over\xc0\xaflong", "over__long"},                 // an overlong "/"
      {".\x01.", "file"},
      {longStem + ".txt", std::string(96, 'a') + ".txt"},
      {longStem, std::string(100, 'a')},
      {std::string(95, 'a') + "." + std::string(50, 'b') + ".txt", std::string(95, 'a') + ".txt"},
      {longStem + ".averyveryverylongextension", std::string(100, 'a')},
      {longAccents, longAccents.substr(0, 100)},
      {"x" + longAccents, "x" + longAccents.substr(0, 98)},  // never cut inside a character
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    const std::string safe = host::safeFileName(c.given);
    EXPECT_EQ(safe, c.safe);
    EXPECT_LE(safe.size(), host::kMaxSafeNameBytes);
    EXPECT_EQ(safe.find('/'), std::string::npos);
    EXPECT_EQ(safe.find(".."), std::string::npos);
  }
}

}  // namespace
