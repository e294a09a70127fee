// Search as records are committed, in a store on disk and in one in memory: a record the store
// says it holds is found by its text at once.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "host/store/EventStore.h"
#include "host/store/Sqlite.h"
#include "support/Eventually.h"
#include "support/Process.h"

namespace {

using namespace std::chrono_literals;
using host::EventQuery;
using host::EventStore;

std::shared_ptr<EventStore> openStore(const std::string& dir, bool inMemory) {
  host::StoreSettings settings;
  settings.dataDirectory = dir;
  settings.runName = "run-1";
  settings.inMemory = inMemory;
  auto opened = EventStore::open(settings);
  if (auto* error = std::get_if<std::string>(&opened)) {
    ADD_FAILURE() << *error;
    return nullptr;
  }
  return std::get<std::shared_ptr<EventStore>>(opened);
}

// The word only the n-th record of an app carries ("[2:7]" is in no other record's text).
std::string wordOf(int app, std::uint64_t n) { return "[" + std::to_string(app) + ":" + std::to_string(n) + "]"; }

std::vector<std::uint64_t> seqs(const std::vector<QILJson>& records) {
  std::vector<std::uint64_t> out;
  for (const QILJson& record : records) out.push_back(record["seq"].get<std::uint64_t>());
  return out;
}

class EventStoreSearchTest : public ::testing::TestWithParam<bool> {
 protected:
  testsupport::TempDir tmp;
};

// Apps push from threads of their own while the test, after every commit it is woken for,
// searches each newly committed record by its word: the index never lags behind what
// lastSeq reports, whatever batches the writer made. Records of each kind that has text: a
// console push (its word split across two chunks) and a log entry.
TEST_P(EventStoreSearchTest, EveryCommittedRecordIsFoundByItsTextAtOnce) {
  auto store = openStore(tmp.path(), GetParam());
  ASSERT_TRUE(store);
  constexpr int kApps = 4;
  constexpr std::uint64_t kRecords = 300;
  for (int app = 1; app <= kApps; ++app) store->openApp(app);
  std::vector<std::thread> pushers;
  for (int app = 1; app <= kApps; ++app) {
    pushers.emplace_back([&store, app] {
      for (std::uint64_t n = 1; n <= kRecords; ++n) {
        const std::string word = wordOf(app, n);
        if (n % 3 == 0) {
          store->append(app, "qil.logger", "log", {{"type", "text"}, {"text", "entry " + word + " done"}}, nullptr);
        } else {
          const std::string half = word.substr(0, word.size() / 2);
          store->append(app, "qil.logger", "console",
                        {{"list", {"step " + half, word.substr(half.size()) + " of the run\n"}}}, nullptr);
        }
        if (n % 16 == 0) std::this_thread::sleep_for(1ms);  // batches of many sizes
      }
    });
  }

  std::vector<std::uint64_t> checked(kApps + 1, 0);
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  bool done = false;
  while (!done && std::chrono::steady_clock::now() < deadline) {
    done = true;
    for (int app = 1; app <= kApps; ++app) {
      if (checked[app] == kRecords) continue;
      done = false;
      if (store->waitForEvents(app, checked[app], 20ms) != EventStore::WaitResult::events) continue;
      const std::uint64_t last = store->lastSeq(app);
      for (std::uint64_t n = checked[app] + 1; n <= last; ++n) {
        const auto found = store->events(app, EventQuery{0, 10, wordOf(app, n)});
        ASSERT_EQ(seqs(found), std::vector<std::uint64_t>{n}) << "app " << app << " reports " << last << " committed";
      }
      checked[app] = last;
    }
  }
  for (auto& pusher : pushers) pusher.join();
  EXPECT_TRUE(done) << "not every record was committed in time";
  // And a word of one app is none of another's.
  EXPECT_TRUE(store->events(2, EventQuery{0, 10, wordOf(1, 7)}).empty());
  if (!GetParam()) {
    // The index, merged between the batches, is in step with the table.
    host::sql::Database db;
    ASSERT_FALSE(db.open(tmp.path() + "/tallow.db"));
    EXPECT_FALSE(db.exec("INSERT INTO records_text(records_text, rank) VALUES ('integrity-check', 1)"));
  }
}

// A reset empties the store, records still queued included; rows are numbered afresh after
// it, so an index entry left behind would find a new record by an old one's text.
TEST_P(EventStoreSearchTest, AResetStoreHoldsNothingAndTakesAndFindsNewRecords) {
  auto store = openStore(tmp.path(), GetParam());
  ASSERT_TRUE(store);
  for (int app = 1; app <= 2; ++app) {
    store->openApp(app);
    store->writeAppInfo(app, {{"bundleId", "com.example." + std::to_string(app)}});
    for (int n = 1; n <= 50; ++n) {
      store->append(app, "qil.logger", "console", {{"list", {"old line " + wordOf(app, n) + "\n"}}}, nullptr);
    }
    store->append(app, "qil.logger", "log", {{"type", "file"}, {"filename", "old.txt"}, {"text", "old file"}},
                  qilMakePayload("old bytes"));
  }
  store->flush();
  ASSERT_EQ(store->events(1, EventQuery{0, 100, "old line"}).size(), 50u);
  // More records still waiting for the writer when the reset comes.
  std::atomic<int> kept{0};
  for (int n = 51; n <= 100; ++n) {
    store->append(1, "qil.logger", "console", {{"list", {"old line " + wordOf(1, n)}}}, nullptr,
                  [&kept](bool ok) { kept += ok; });
  }
  store->reset();
  EXPECT_EQ(kept.load(), 50) << "what was queued is committed before it goes";

  const QILJson runs = store->runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_TRUE(runs[0]["current"]);
  EXPECT_TRUE(runs[0]["apps"].empty());
  EXPECT_EQ(runs[0]["bytes"], 0);
  EXPECT_TRUE(std::filesystem::is_empty(store->runDirectory())) << "the apps' folders and payloads go";
  for (int app = 1; app <= 2; ++app) {
    EXPECT_TRUE(store->events(app, 0, 100).empty());
    EXPECT_EQ(store->lastSeq(app), 0u);
    EXPECT_FALSE(store->payloadPath(app, 51));
  }
  EXPECT_EQ(store->append(1, "qil.logger", "console", {{"list", {"x"}}}, nullptr), 0u) << "no app is open";

  // Anew: numbered from 1, saved, found by their own text only.
  store->openApp(2);
  for (int n = 1; n <= 60; ++n) {
    EXPECT_EQ(store->append(2, "qil.logger", "console", {{"list", {"new line " + wordOf(9, n)}}}, nullptr),
              static_cast<std::uint64_t>(n));
  }
  EXPECT_EQ(store->append(2, "qil.logger", "log", {{"type", "file"}, {"filename", "new.txt"}, {"text", "new file"}},
                          qilMakePayload("new bytes")),
            61u);
  store->flush();
  EXPECT_EQ(store->lastSeq(2), 61u);
  EXPECT_EQ(store->events(2, 0, 100).size(), 61u);
  EXPECT_EQ(seqs(store->events(2, EventQuery{0, 10, wordOf(9, 7)})), std::vector<std::uint64_t>{7});
  EXPECT_EQ(seqs(store->events(2, EventQuery{0, 10, "new file"})), std::vector<std::uint64_t>{61});
  for (const std::string& old : {std::string("old line"), wordOf(2, 7), std::string("old file")}) {
    EXPECT_TRUE(store->events(2, EventQuery{0, 10, old}).empty()) << old;
  }
  ASSERT_TRUE(store->payloadPath(2, 61));
  EXPECT_EQ(testsupport::readFile(*store->payloadPath(2, 61)), "new bytes");
  EXPECT_EQ(store->runs()[0]["apps"].size(), 1u);
  if (!GetParam()) {
    // The index is in step with the table (FTS5's own check of an external-content index).
    host::sql::Database db;
    ASSERT_FALSE(db.open(tmp.path() + "/tallow.db"));
    EXPECT_FALSE(db.exec("INSERT INTO records_text(records_text, rank) VALUES ('integrity-check', 1)"));
  }
}

INSTANTIATE_TEST_SUITE_P(OnDiskAndInMemory, EventStoreSearchTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "InMemory" : "OnDisk"; });

// Every batch adds a segment to the text index; the writer merges them while it is idle (in
// commits of their own), so that a search reads few segments however many batches came.
TEST(EventStoreIndexTest, TheIndexsSegmentsAreMergedWhileTheWriterIsIdle) {
  testsupport::TempDir tmp;
  auto store = openStore(tmp.path(), false);
  ASSERT_TRUE(store);
  store->openApp(1);
  constexpr int kBatches = 40;
  for (int n = 1; n <= kBatches; ++n) {
    store->append(1, "qil.logger", "console", {{"list", {"batch " + wordOf(1, n) + " of its own\n"}}}, nullptr);
    store->flush();  // (one batch, one commit)
  }
  host::sql::Database db;
  ASSERT_FALSE(db.open(tmp.path() + "/tallow.db"));
  const auto segments = [&] {
    auto count = db.prepare("SELECT count(DISTINCT segid) FROM records_text_idx");
    return count.step() ? count.integer(0) : -1;
  };
  // Unmerged, 40 segments; merged four at a time, one for each digit of 40 in base 4 (2, 2, 0).
  EXPECT_TRUE(testsupport::eventually([&] { return segments() <= 6; }, 10s)) << segments() << " segments";
  for (int n = 1; n <= kBatches; ++n) {
    ASSERT_EQ(seqs(store->events(1, EventQuery{0, 10, wordOf(1, n)})), std::vector<std::uint64_t>{std::uint64_t(n)});
  }
  EXPECT_FALSE(db.exec("INSERT INTO records_text(records_text, rank) VALUES ('integrity-check', 1)"));
}

// A store in memory keeps no database file, and each one is a store of its own; its runs and
// payloads are still folders and files.
TEST(EventStoreInMemoryTest, EachStoreInMemoryIsItsOwnAndLeavesNoDatabase) {
  testsupport::TempDir tmp;
  auto first = openStore(tmp.path() + "/a", true);
  auto second = openStore(tmp.path() + "/b", true);
  ASSERT_TRUE(first && second);
  first->openApp(1);
  second->openApp(1);
  first->append(1, "qil.logger", "console", {{"list", {"only in the first store"}}}, qilMakePayload("bytes"));
  first->flush();
  second->flush();
  EXPECT_EQ(seqs(first->events(1, EventQuery{0, 10, "first store"})), std::vector<std::uint64_t>{1});
  EXPECT_TRUE(second->events(1, 0, 10).empty());
  ASSERT_TRUE(first->payloadPath(1, 1));
  EXPECT_EQ(testsupport::readFile(*first->payloadPath(1, 1)), "bytes");
  for (const char* dir : {"/a", "/b"}) {
    EXPECT_FALSE(std::filesystem::exists(tmp.path() + dir + "/tallow.db")) << dir;
  }
  // Gone with the store: the next one on the same folder starts empty.
  first->stop();
  first.reset();
  auto again = openStore(tmp.path() + "/a", true);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->runs().size(), 1u);
}

}  // namespace
