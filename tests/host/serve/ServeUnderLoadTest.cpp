// `tallow-host serve` as a process under large pushes, in bounded stress runs: an answered push
// outlives a kill of the host, the host's memory follows what waits to be written and goes back
// once it is written, and --keep-bytes bounds the store's files as a whole. Each run prints its
// figures (the host's peak and resident memory, the store's bytes on disk).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "host/store/EventStore.h"
#include "host/support/HostProcessFixture.h"
#include "host/support/TestAgent.h"

namespace {

using namespace std::chrono_literals;
using hosttest::TestAgent;

constexpr std::uint64_t kMiB = 1024 * 1024;

// Console text of about `bytes` bytes that begins with `mark` (its first line), in lines of
// varied words and numbers as a busy app writes them.
std::string consoleText(const std::string& mark, std::size_t bytes) {
  std::string text = mark + "\n";
  for (std::uint64_t n = 0; text.size() < bytes; ++n) {
    text += "[worker " + std::to_string(n % 7) + "] request " + std::to_string(n * 7919 % 100003) +
            " took " + std::to_string(n % 997) + " ms, cache " + (n % 3 ? "hit" : "miss") + ", queue depth " +
            std::to_string(n % 31) + "\n";
  }
  return text;
}

// A field of /proc/<pid>/status in bytes ("VmHWM", "VmRSS"); 0 when it cannot be read.
std::uint64_t procStatus(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1)) * 1024;
  }
  return 0;
}

// The bytes of every file under the data directory (the database, its WAL and the payload
// files; a file with several names counts once).
std::uint64_t storeBytes(const std::string& dataDir) {
  std::uint64_t total = 0;
  std::set<std::pair<dev_t, ino_t>> seen;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dataDir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    struct stat info {};
    if (::lstat(it->path().c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    if (seen.insert({info.st_dev, info.st_ino}).second) total += static_cast<std::uint64_t>(info.st_size);
  }
  return total;
}

std::uint64_t fileSize(const std::string& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  return ec ? 0 : static_cast<std::uint64_t>(size);
}

double mib(std::uint64_t bytes) { return static_cast<double>(bytes) / static_cast<double>(kMiB); }

class ServeUnderLoadTest : public hosttest::HostProcessFixture {
 protected:
  std::string dataDir() const { return tmp.path() + "/data"; }

  std::vector<std::shared_ptr<TestAgent>> connectAgents(std::size_t count) {
    std::vector<std::shared_ptr<TestAgent>> agents;
    for (std::size_t i = 0; i < count; ++i) {
      auto agent = TestAgent::make();
      EXPECT_TRUE(agent->connect(agentPort));
      agents.push_back(std::move(agent));
      // The host numbers apps in the order their first packages arrive: one at a time, agent i
      // is app i + 1.
      EXPECT_TRUE(waitForConnectedApps(i + 1));
    }
    return agents;
  }

  // `threads` threads push at once, each its share of `pushes` in turn (push(i) makes the i-th),
  // and `between` runs after each answer. The numbers of the pushes that were answered.
  std::set<int> pushAll(const std::vector<std::shared_ptr<TestAgent>>& agents, int pushes, int threads,
                        const std::function<QILJson(int)>& userinfo, const std::function<void()>& between = nullptr,
                        const std::function<QILPayload(int)>& payload = nullptr) {
    std::mutex mutex;
    std::set<int> answered;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&, t] {
        for (int i = t; i < pushes; i += threads) {
          QILPayload bytes = payload ? payload(i) : nullptr;
          const char* action = bytes ? "log" : "console";
          auto result = agents[static_cast<std::size_t>(t) % agents.size()]->push("qil.logger", action, userinfo(i),
                                                                                 std::move(bytes), 60s);
          std::lock_guard lock(mutex);
          if (result.ok) answered.insert(i);
          if (between) between();
        }
      });
    }
    for (auto& worker : workers) worker.join();
    return answered;
  }

  // Every record of every app of the run, by the API of the running host.
  std::vector<QILJson> recordsOfRun(std::int64_t run) {
    httplib::Client client = apiClient();
    client.set_read_timeout(60s);
    std::vector<QILJson> out;
    auto runs = client.Get("/api/v1/runs");
    if (!runs || runs->status != 200) return out;
    const QILJson list = QILJson::parse(runs->body)["runs"];
    for (const QILJson& each : list) {
      if (each["run"] != run) continue;
      for (const QILJson& app : each["apps"]) {
        const std::string base = "/api/v1/runs/" + std::to_string(run) + "/apps/" + std::to_string(app["id"].get<int>()) +
                                 "/events?limit=20&since=";
        for (std::uint64_t since = 0;;) {
          auto page = client.Get(base + std::to_string(since));
          if (!page || page->status != 200) break;
          const QILJson events = QILJson::parse(page->body)["events"];
          if (events.empty()) break;
          for (const QILJson& record : events) {
            since = record["seq"].get<std::uint64_t>();
            out.push_back(record);
          }
        }
      }
    }
    return out;
  }

  // The number of the run whose name is not this host's.
  std::int64_t earlierRun() {
    httplib::Client client = apiClient();
    auto runs = client.Get("/api/v1/runs");
    if (!runs || runs->status != 200) return 0;
    const QILJson list = QILJson::parse(runs->body)["runs"];
    for (const QILJson& run : list) {
      if (!run["current"].get<bool>()) return run["run"].get<std::int64_t>();
    }
    return 0;
  }

  // The first line of a console record's text.
  static std::string markOf(const QILJson& record) {
    const QILJson& list = record["userinfo"]["list"];
    if (!list.is_array() || list.empty() || !list[0].is_string()) return "";
    const std::string& text = list[0].get_ref<const std::string&>();
    return text.substr(0, text.find('\n'));
  }
};

// The host is killed (SIGKILL) as soon as the last push is answered: every push it answered is
// in the store when it starts again on the same data.
TEST_F(ServeUnderLoadTest, EveryAnsweredPushOutlivesAKillOfTheHost) {
  constexpr int kPushes = 120;
  constexpr std::size_t kBytes = 500 * 1024;
  ASSERT_NO_FATAL_FAILURE(startHost());
  auto agents = connectAgents(4);
  const std::set<int> answered = pushAll(agents, kPushes, 4, [&](int i) {
    return QILJson{{"list", {consoleText("push " + std::to_string(i), kBytes)}}};
  });
  host->stop(SIGKILL);
  EXPECT_EQ(answered.size(), static_cast<std::size_t>(kPushes)) << "pushes went unanswered";
  agents.clear();

  ASSERT_NO_FATAL_FAILURE(startHost());
  const std::int64_t killed = earlierRun();
  ASSERT_NE(killed, 0);
  std::set<int> kept;
  for (const QILJson& record : recordsOfRun(killed)) {
    const std::string mark = markOf(record);
    if (mark.rfind("push ", 0) == 0) kept.insert(std::stoi(mark.substr(5)));
  }
  std::vector<int> lost;
  for (int i : answered) {
    if (!kept.count(i)) lost.push_back(i);
  }
  std::printf("answered %zu pushes of %zu KiB, %zu in the store after the kill\n", answered.size(), kBytes / 1024,
              answered.size() - lost.size());
  EXPECT_TRUE(lost.empty()) << lost.size() << " answered pushes were lost, the first " << lost.front();
}

// Thirty console pushes of 10 MiB from three apps: the host's peak memory stays near what
// waits to be written, and what it took goes back once everything is written.
TEST_F(ServeUnderLoadTest, TheHostsMemoryFollowsWhatWaitsAndGoesBackOnceWritten) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's own memory (its quarantine of freed blocks, its shadow) hides the host's";
#endif
  constexpr int kPushes = 30;
  constexpr std::size_t kBytes = 10 * kMiB;
  ASSERT_NO_FATAL_FAILURE(startHost());
  auto agents = connectAgents(3);
  const std::uint64_t idle = procStatus(host->pid(), "VmRSS");
  const QILJson userinfo = {{"list", {consoleText("ten MiB", kBytes)}}};
  const std::set<int> answered = pushAll(agents, kPushes, 6, [&](int) { return userinfo; });
  EXPECT_EQ(answered.size(), static_cast<std::size_t>(kPushes));
  // Everything is written...
  EXPECT_TRUE(testsupport::eventually(
      [&] {
        httplib::Client client = apiClient();
        std::uint64_t last = 0;
        for (int app = 1; app <= 3; ++app) {
          auto res = client.Get("/api/v1/apps/" + std::to_string(app) + "/events?since=999999999&limit=1");
          if (res && res->status == 200) last += QILJson::parse(res->body).value("lastSeq", std::uint64_t{0});
        }
        return last >= static_cast<std::uint64_t>(kPushes);
      },
      120s, 100ms));
  const std::uint64_t peak = procStatus(host->pid(), "VmHWM");
  // ... and the memory it took is given back (the host may take a moment).
  std::uint64_t after = 0;
  testsupport::eventually(
      [&] {
        after = procStatus(host->pid(), "VmRSS");
        return after <= idle + 64 * kMiB;
      },
      10s, 100ms);
  std::printf("host memory for %d pushes of %zu MiB: idle %.0f MiB, peak %.0f MiB, after %.0f MiB\n", kPushes,
              kBytes / kMiB, mib(idle), mib(peak), mib(after));
  // What may wait: the queue's bound (256 MiB) and the pushes being read and written besides.
  EXPECT_LE(peak, idle + 512 * kMiB) << "peak " << mib(peak) << " MiB";
  EXPECT_LE(after, idle + 64 * kMiB) << "after " << mib(after) << " MiB";
}

// With a small --keep-bytes and eight times as much pushed (console text, and file log entries
// whose payloads are files), the database, its WAL and the payload files together stay within
// the bound all along, give or take the WAL's checkpoints (they run beside the writer and may end
// several batches late on a loaded machine or in the slower sanitizer trees, so the peak is only
// held to twice the bound; unbounded, it went past 90 MiB here), they are within the bound once
// settled, the newest records are kept, and `runs` tells what the run takes on disk.
TEST_F(ServeUnderLoadTest, KeepBytesBoundsTheStoresFilesAsAWhole) {
  constexpr std::uint64_t kKeep = 16 * kMiB;
  constexpr std::uint64_t kMargin = kKeep;
  constexpr std::size_t kBytes = 256 * 1024;
  constexpr int kPushes = static_cast<int>(8 * kKeep / kBytes);
  ASSERT_NO_FATAL_FAILURE(startHost(0, {"--keep-bytes", "16M"}));
  auto agents = connectAgents(2);
  std::atomic<bool> pushing{true};
  std::uint64_t most = 0;
  std::thread sampler([&] {
    while (pushing) {
      most = std::max(most, storeBytes(dataDir()));
      std::this_thread::sleep_for(2ms);
    }
  });
  const std::set<int> answered = pushAll(
      agents, kPushes, 2,
      [&](int i) -> QILJson {
        if (i % 4 == 3) return {{"type", "file"}, {"filename", "dump-" + std::to_string(i) + ".bin"}, {"text", "dump"}};
        return {{"list", {consoleText("push " + std::to_string(i), kBytes)}}};
      },
      nullptr, [&](int i) -> QILPayload { return i % 4 == 3 ? qilMakePayload(std::string(kBytes, 'p')) : nullptr; });
  pushing = false;
  sampler.join();
  EXPECT_EQ(answered.size(), static_cast<std::size_t>(kPushes));
  // Retention and the checkpoint follow the commits: give them a moment after the last one.
  std::uint64_t settled = 0;
  testsupport::eventually(
      [&] {
        settled = storeBytes(dataDir());
        return settled <= kKeep;
      },
      10s, 100ms);
  std::printf("pushed %.0f MiB with --keep-bytes %.0f MiB: the store's files took at most %.1f MiB, %.1f MiB at the end\n",
              mib(kPushes * kBytes), mib(kKeep), mib(most), mib(settled));
  EXPECT_LE(most, kKeep + kMargin);
  EXPECT_LE(settled, kKeep);

  // The newest records are those kept: one more push, and it is there.
  ASSERT_TRUE(agents[1]->push("qil.logger", "console", {{"list", {consoleText("last", kBytes)}}}).ok);
  httplib::Client client = apiClient();
  auto res = client.Get("/api/v1/apps/2/events?since=0&limit=10000");
  ASSERT_TRUE(res && res->status == 200);
  const QILJson events = QILJson::parse(res->body)["events"];
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["seq"], kPushes / 2 + 1);
  EXPECT_EQ(markOf(events.back()), "last");
  // The run takes the database's pages in use (those still in the WAL too; not the free ones,
  // up to the WAL's checkpoint size, nor those the file keeps until the next checkpoint) and
  // the payload files.
  const std::uint64_t files = storeBytes(dataDir()) - fileSize(dataDir() + "/tallow.db-wal") -
                              fileSize(dataDir() + "/tallow.db-shm");
  auto runs = cli({"runs", "--json"});
  ASSERT_EQ(runs.exitCode, 0) << runs.err;
  const std::uint64_t run = QILJson::parse(runs.out)[0].value("bytes", std::uint64_t{0});
  EXPECT_GE(run, files - 3 * host::walCheckpointBytes(kKeep));
  EXPECT_LE(run, storeBytes(dataDir()));
  auto text = cli({"runs"});
  EXPECT_NE(text.out.find(" MiB on disk\n"), std::string::npos) << text.out;
}

}  // namespace
