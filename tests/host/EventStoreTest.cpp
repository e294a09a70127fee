// Keeping pushes: the bound in memory, the files, and waiting for new records.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <thread>

#include "host/EventStore.h"
#include "support/Process.h"

namespace {

using namespace std::chrono_literals;
using host::EventStore;

TEST(EventStoreTest, MemoryKeepsTheNewestRecordsWhileTheFileKeepsThemAll) {
  testsupport::TempDir tmp;
  EventStore store(tmp.path(), 3);
  store.openApp(1);
  for (int i = 1; i <= 5; ++i) {
    EXPECT_EQ(store.append(1, "qil.logger", "log", {{"n", i}}, i == 4 ? qilMakePayload("four") : nullptr),
              static_cast<std::uint64_t>(i));
  }
  EXPECT_EQ(store.append(7, "qil.logger", "log", QILJson::object(), nullptr), 0u);  // not an open app

  auto kept = store.events(1, 0, 100);
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept.front()["seq"], 3);
  EXPECT_EQ(kept.back()["userinfo"]["n"], 5);
  EXPECT_EQ(store.events(1, 3, 1).front()["seq"], 4);
  EXPECT_EQ(store.lastSeq(1), 5u);

  std::istringstream lines(testsupport::readFile(store.appDirectory(1) + "/events.jsonl"));
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    const QILJson record = QILJson::parse(line);
    EXPECT_EQ(record["seq"], ++count);
    EXPECT_EQ(record["service"], "qil.logger");
  }
  EXPECT_EQ(count, 5);

  ASSERT_TRUE(store.payloadPath(1, 4));
  EXPECT_EQ(testsupport::readFile(*store.payloadPath(1, 4)), "four");
  EXPECT_EQ(kept[1]["payload"], QILJson({{"size", 4}, {"file", "payloads/4.bin"}}));
  for (std::uint64_t seq : {0, 3, 6, 1000}) EXPECT_FALSE(store.payloadPath(1, seq)) << seq;
  EXPECT_FALSE(store.payloadPath(2, 4));
}

TEST(EventStoreTest, WaitsEndForNewRecordsForTheAppsEndAndForTheStop) {
  EventStore store("", 10);  // memory only
  store.openApp(1);
  EXPECT_EQ(store.waitForEvents(1, 0, 20ms), EventStore::WaitResult::timedOut);
  EXPECT_EQ(store.waitForEvents(2, 0, 20ms), EventStore::WaitResult::unknownApp);

  std::thread pusher([&] {
    std::this_thread::sleep_for(50ms);
    store.append(1, "qil.network", "transactionUpdate", QILJson::object(), qilMakePayload("x"));
  });
  EXPECT_EQ(store.waitForEvents(1, 0, 10s), EventStore::WaitResult::events);
  pusher.join();
  EXPECT_FALSE(store.events(1, 0, 10).front()["payload"].contains("file"));

  // Records not yet read are given before the end of the app.
  store.closeApp(1);
  EXPECT_EQ(store.waitForEvents(1, 0, 10s), EventStore::WaitResult::events);
  EXPECT_EQ(store.waitForEvents(1, 1, 10s), EventStore::WaitResult::closed);

  store.openApp(2);
  std::thread stopper([&] {
    std::this_thread::sleep_for(50ms);
    store.stop();
  });
  EXPECT_EQ(store.waitForEvents(2, 0, 10s), EventStore::WaitResult::stopped);
  stopper.join();
}

}  // namespace
