// Search as records are committed, in a store on disk and in one in memory: a record the store
// says it holds is found by its text at once.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "host/store/EventStore.h"
#include "host/store/Sqlite.h"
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
}

INSTANTIATE_TEST_SUITE_P(OnDiskAndInMemory, EventStoreSearchTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "InMemory" : "OnDisk"; });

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
