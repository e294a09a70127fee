// The host's store on its own: a database filled with console records of 200 apps (1,000,000
// by default, TALLOW_BENCH_RECORDS to change), then one app's page read plainly (the baseline)
// against the same page found by full-text search: a rare word, a common phrase, a miss, and a
// text too short for the index.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <benchmark/benchmark.h>

#include "host/store/EventStore.h"

namespace {

constexpr int kApps = 200;

struct Filled {
  std::string dir;
  std::shared_ptr<host::EventStore> store;

  Filled() {
    char pattern[] = "/tmp/tallow-store-bench-XXXXXX";
    dir = mkdtemp(pattern);
    host::StoreSettings settings;
    settings.dataDirectory = dir;
    settings.runName = "run-bench";
    settings.keepBytes = 0;
    store = std::get<std::shared_ptr<host::EventStore>>(host::EventStore::open(settings));
    const char* env = std::getenv("TALLOW_BENCH_RECORDS");
    const long records = env ? std::atol(env) : 1000000;
    for (int app = 1; app <= kApps; ++app) store->openApp(app);
    for (long n = 0; n < records; ++n) {
      const int app = static_cast<int>(n % kApps) + 1;
      const long step = n / kApps;
      std::string line = "[app " + std::to_string(app) + "] step " + std::to_string(step) +
                         ": the quick brown fox jumps over the lazy dog";
      if (step % 1000 == 999) line += " needle-" + std::to_string(app) + "-" + std::to_string(step);
      store->append(app, "qil.logger", "console", {{"list", {line + "\n"}}}, nullptr);
      if (n % 100000 == 99999) store->flush();
    }
    store->flush();
  }
  ~Filled() {
    store->stop();
    std::filesystem::remove_all(dir);
  }
};

Filled& filled() {
  static Filled f;  // removed at exit
  return f;
}

void read(benchmark::State& state, const std::string& text, std::size_t limit) {
  Filled& f = filled();
  const int app = kApps / 2;
  std::size_t found = 0;
  for (auto _ : state) {
    found = f.store->events(app, host::EventQuery{0, limit, text}).size();
    benchmark::DoNotOptimize(found);
  }
  state.counters["found"] = static_cast<double>(found);
}

void BM_PagePlain(benchmark::State& state) { read(state, "", 1000); }
void BM_SearchRare(benchmark::State& state) { read(state, "needle-100-", 100); }
void BM_SearchCommon(benchmark::State& state) { read(state, "brown fox", 1000); }
void BM_SearchMiss(benchmark::State& state) { read(state, "no such text", 100); }
void BM_SearchShort(benchmark::State& state) { read(state, "zz", 100); }

BENCHMARK(BM_PagePlain)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SearchRare)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SearchCommon)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SearchMiss)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SearchShort)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
