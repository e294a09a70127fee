// What one HTTP request costs the network recorder, on every thread it uses: the events of a GET
// (will be sent, response received, data received, finished with a small body) for 1,000 requests,
// then a wait until every record has been pushed to an uplink that answers at once. The counters
// give the process's CPU time per request, and the same for the archives of its request and
// response alone (the largest part of its records), so that a change of either shows.
#include <benchmark/benchmark.h>

#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "network/QILNetworkRecorder.h"
#include "platform/urlloading/URLTypes.h"

using namespace platform;

namespace {

constexpr int kRequests = 1000;

double processCPUSeconds() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

URLRequest typicalRequest() {
  URLRequest request = URLRequest::requestWithURL(*URL::URLWithString("http://127.0.0.1:8080/api/items?page=2"));
  request.allHTTPHeaderFields = {{"Accept", "application/json"},
                                 {"Accept-Language", "en-GB,en;q=0.9"},
                                 {"User-Agent", "Demo/1.0 (Linux)"},
                                 {"Authorization", "Bearer abcdefghijklmnopqrstuvwxyz0123456789"}};
  return request;
}

HTTPURLResponse typicalResponse() {
  HTTPURLResponse response;
  response.url = URL::URLWithString("http://127.0.0.1:8080/api/items?page=2");
  response.allHeaderFields = {{"Content-Type", "application/json; charset=utf-8"},
                              {"Content-Length", "11"},
                              {"Date", "Sat, 19 Dec 2026 12:00:00 GMT"},
                              {"Cache-Control", "no-store"},
                              {"Server", "demo"},
                              {"Keep-Alive", "timeout=5, max=100"}};
  response.MIMEType = "application/json";
  response.expectedContentLength = 11;
  response.textEncodingName = "utf-8";
  return response;
}

void RecordedRequests(benchmark::State& state) {
  const std::string workPath =
      (std::filesystem::temp_directory_path() / ("tallow-bench-recorder-" + std::to_string(::getpid()))).string();
  auto recorder = QILNetworkRecorder::make(
      {[] { return true; }, [](const QILJson&, std::function<void()> ok, std::function<void()>) { ok(); }}, workPath);
  const URLRequest request = typicalRequest();
  const HTTPURLResponse response = typicalResponse();
  const auto body = std::make_shared<const QILBytes>(11, 'x');
  std::uint64_t serial = 0;
  double cpu = 0;
  for (auto _ : state) {
    const double started = processCPUSeconds();
    for (int i = 0; i < kRequests; ++i) {
      const std::string id = "R" + std::to_string(++serial);
      recorder->recordRequestWillBeSentWithRequestID(id, request, std::nullopt);
      recorder->recordMechanism("bench", id);
      recorder->recordResponseReceivedWithRequestID(id, response);
      recorder->recordDataReceivedWithRequestID(id, 11);
      recorder->recordLoadingFinishedWithRequestID(id, body);
    }
    // Each queue in turn: the records made, then pushed, then the transactions they end removed.
    (void)recorder->orderedTransactionIDs();
    (void)recorder->queuedRecordCount();
    (void)recorder->orderedTransactionIDs();
    cpu += processCPUSeconds() - started;
  }
  state.counters["us_cpu_per_request"] = cpu * 1e6 / static_cast<double>(state.iterations() * kRequests);
  std::error_code error;
  std::filesystem::remove_all(workPath, error);
}

void ArchivedRequestAndResponse(benchmark::State& state) {
  const URLRequest request = typicalRequest();
  const HTTPURLResponse response = typicalResponse();
  for (auto _ : state) {
    benchmark::DoNotOptimize(request.archivedData());
    benchmark::DoNotOptimize(response.archivedData());
  }
}

BENCHMARK(RecordedRequests)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(ArchivedRequestAndResponse)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
