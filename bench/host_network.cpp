// A burst of network records reaching the host: 10,000 records (500 pushes of 20, the agent's
// batch size) of 2,000 transactions written by the agent's own record classes, each push kept as
// a record of the event store (the baseline: what the host did with every push before it kept
// transactions) against the same pushes kept and decoded into the network store's rows as well.
#include <unistd.h>

#include <filesystem>

#include <benchmark/benchmark.h>

#include "host/store/EventStore.h"
#include "host/store/NetworkStore.h"
#include "network/QILNetworkTransaction.h"
#include "network/QILNetworkTransferRecord.h"

namespace {

constexpr int kTransactions = 2000;

// The pushes: each transaction's records of states 1, 3, 4, 4 and 5, 20 records a push.
const std::vector<QILJson>& pushes() {
  static const std::vector<QILJson> all = [] {
    std::vector<QILJson> out;
    QILJson list = QILJson::array();
    for (int n = 0; n < kTransactions; ++n) {
      QILNetworkTransaction t;
      t.requestID = std::to_string(n);
      t.request = platform::URLRequest::requestWithURL(
          *platform::URL::URLWithString("http://127.0.0.1:9/items/" + std::to_string(n) + "?page=2"));
      t.request->allHTTPHeaderFields.setValue("application/json", "Accept");
      platform::HTTPURLResponse response;
      response.url = t.request->url;
      response.allHeaderFields.setValue("application/octet-stream", "Content-Type");
      t.response = response;
      t.receivedDataLength = 4096;
      for (std::int64_t state : {1, 3, 4, 4, 5}) {
        t.transactionState = state;
        QILNetworkTransferRecord record;
        record.requestID = t.requestID;
        record.transactionState = state;
        record.transactionData = t.transferRecordData();
        list.push_back(record.dicPresentation());
        if (list.size() == 20) {
          out.push_back({{"list", std::move(list)}});
          list = QILJson::array();
        }
      }
    }
    return out;
  }();
  return all;
}

struct Stores {
  std::string dir;
  std::shared_ptr<host::EventStore> events;
  std::shared_ptr<host::NetworkStore> network;

  explicit Stores(bool withNetwork) {
    char pattern[] = "/tmp/tallow-network-bench-XXXXXX";
    dir = mkdtemp(pattern);
    host::StoreSettings settings;
    settings.dataDirectory = dir;
    settings.runName = "run-bench";
    settings.keepBytes = 0;
    events = std::get<std::shared_ptr<host::EventStore>>(host::EventStore::open(settings));
    events->openApp(1);
    if (withNetwork) {
      network = std::get<std::shared_ptr<host::NetworkStore>>(host::NetworkStore::open(dir + "/tallow.db", "run-bench"));
      network->appConnected(1);
    }
  }
  ~Stores() {
    events->stop();
    network.reset();
    std::filesystem::remove_all(dir);
  }
};

void burst(benchmark::State& state, bool withNetwork) {
  const auto& all = pushes();
  for (auto _ : state) {
    state.PauseTiming();
    {
      Stores stores(withNetwork);
      state.ResumeTiming();
      // As HostServer::received hands each push on.
      for (const QILJson& push : all) {
        if (stores.network) stores.network->apply(1, push);
        stores.events->append(1, "qil.network", "transactionUpdate", push, nullptr);
      }
      stores.events->flush();
      if (stores.network) stores.network->flush();
      state.PauseTiming();
    }
    state.ResumeTiming();
  }
  state.counters["records/s"] = benchmark::Counter(static_cast<double>(all.size() * 20 * state.iterations()),
                                                   benchmark::Counter::kIsRate);
}

void BM_PushesKeptAsEvents(benchmark::State& state) { burst(state, false); }
void BM_PushesKeptAsEventsAndTransactions(benchmark::State& state) { burst(state, true); }
BENCHMARK(BM_PushesKeptAsEvents)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PushesKeptAsEventsAndTransactions)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
