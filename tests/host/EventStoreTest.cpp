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

TEST(EventStoreTest, FileLogEntriesAreAlsoSavedUnderASafeName) {
  testsupport::TempDir tmp;
  EventStore store(tmp.path(), 100);
  store.openApp(1);
  const auto fileEntry = [](const QILJson& name) {
    return QILJson{{"type", "file"}, {"filename", name}, {"text", "caption"}};
  };
  store.append(1, "qil.logger", "log", fileEntry("report.txt"), qilMakePayload("report bytes"));
  store.append(1, "qil.logger", "log", fileEntry("../../outside.txt"), qilMakePayload("sneaky"));
  store.append(1, "qil.logger", "log", fileEntry(42), qilMakePayload("no name"));
  store.append(1, "qil.logger", "log", fileEntry("none.txt"), nullptr);               // no bytes: nothing to save
  store.append(1, "qil.logger", "log", {{"type", "text"}, {"filename", "t.txt"}}, qilMakePayload("t"));
  store.append(1, "qil.network", "log", fileEntry("n.txt"), qilMakePayload("n"));

  const auto records = store.events(1, 0, 100);
  ASSERT_EQ(records.size(), 6u);
  const std::string dir = store.appDirectory(1);
  EXPECT_EQ(records[0]["payload"]["savedAs"], "files/1-report.txt");
  EXPECT_EQ(testsupport::readFile(dir + "/files/1-report.txt"), "report bytes");
  EXPECT_EQ(records[1]["payload"]["savedAs"], "files/2-outside.txt");
  EXPECT_EQ(testsupport::readFile(dir + "/files/2-outside.txt"), "sneaky");
  EXPECT_FALSE(std::filesystem::exists(tmp.path() + "/outside.txt"));
  EXPECT_EQ(records[2]["payload"]["savedAs"], "files/3-file");
  EXPECT_TRUE(records[3]["payload"].is_null());
  for (std::size_t i : {4u, 5u}) EXPECT_FALSE(records[i]["payload"].contains("savedAs")) << i;
  // Exactly the three named copies, and nothing else.
  std::size_t named = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir + "/files")) named += entry.is_regular_file();
  EXPECT_EQ(named, 3u);
  // The record in the file says the same.
  EXPECT_NE(testsupport::readFile(dir + "/events.jsonl").find(R"("savedAs":"files/1-report.txt")"), std::string::npos);
}

TEST(EventStoreTest, SafeFileNames) {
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
