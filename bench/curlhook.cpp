// What the libcurl hooks cost an app: 1,000 sequential loopback GETs with curl_easy_perform on
// one reused handle (a keep-alive connection to an in-process server), with the hooks
// installed and monitoring off, and with monitoring on (records pushed to an uplink that
// answers at once), each against the same GETs without the hooks in the same iteration
// (taking turns at going first, so that drift in the machine's load falls on both).
// "vs_no_agent" is the app's wall time for its GETs with the hooks over the time without them
// ("vs_no_agent_median" the middle of the iterations' own ratios);
// "vs_no_agent_flushed" counts, with monitoring on, the time until every record of the GETs has
// been pushed as well (the recorder works in batches, up to 10 ms behind the app per stage);
// "cpu_vs_no_agent" the same for the CPU time of the app's thread alone (the recorder's work
// runs on its own thread, which on a busy machine competes with the app and the server for the
// same cores and shows in the wall time). Nothing of one run's monitoring is left running when
// the next starts.
//
// The control, noAgentBesideIdleSpinner, has no hooks in either block; the second block runs
// beside a thread that has nothing to do with monitoring, at the idle policy and busy a tenth of
// the time. When the app keeps the machine's cores busy with instant answers, its
// "vs_no_agent_median" is what any such thread costs the GETs here: the floor for a monitor that
// does its work beside the app.
#include <curl/curl.h>
#include <httplib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "IdleSpinner.h"
#include "network/QILCurlHook.h"
#include "network/QILNetworkObserver.h"
#include "network/QILNetworkRecorder.h"

namespace {

constexpr int kRequests = 1000;

class Server {
 public:
  Server() {
    server_.Get("/text", [](const httplib::Request&, httplib::Response& response) {
      response.set_content("hello from the loopback server\n", "text/plain");
    });
    // The same answer after a millisecond, as from a server that does some work for it.
    server_.Get("/after1ms", [](const httplib::Request&, httplib::Response& response) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      response.set_content("hello from the loopback server\n", "text/plain");
    });
    server_.set_tcp_nodelay(true);  // small answers without waiting for an acknowledgement
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~Server() {
    server_.stop();
    thread_.join();
  }
  std::string url(const char* path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

Server& server() {
  static Server* const made = new Server();
  return *made;
}

std::size_t discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

double threadCPUSeconds() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

struct Spent {
  double wall = 0;
  double cpu = 0;
};

// One block of GETs as an app makes them: options set, then perform.
Spent getSeconds(CURL* handle, int count, const char* path = "/text") {
  const std::string url = server().url(path);
  const auto started = std::chrono::steady_clock::now();
  const double cpu = threadCPUSeconds();
  for (int i = 0; i < count; ++i) {
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, discard);
    if (curl_easy_perform(handle) != CURLE_OK) std::abort();
  }
  return {std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(), threadCPUSeconds() - cpu};
}

std::shared_ptr<QILNetworkRecorder> recorder() {
  static const std::shared_ptr<QILNetworkRecorder> made = [] {
    QILNetworkRecorder::Uplink uplink{[] { return true; },
                                      [](const QILJson&, std::function<void()> onSuccess, std::function<void()>) {
                                        onSuccess();
                                      }};
    const std::string cache =
        (std::filesystem::temp_directory_path() / ("tallow-bench-curlhook-" + std::to_string(::getpid()))).string();
    return QILNetworkRecorder::make(uplink, cache);
  }();
  return made;
}

// `spinner`: the control, with no hooks at all but a thread unrelated to monitoring (at the idle
// policy, busy a tenth of the time) alive while the second block runs.
void BM_LoopbackGets(benchmark::State& state, bool monitoring, const char* path, bool spinner = false) {
  CURL* handle = curl_easy_init();
  getSeconds(handle, 50);  // the connection is open and warm
  Spent without, with;
  double withFlushed = 0;
  double lastWithout = 0;
  std::vector<double> ratios;  // with over without, iteration by iteration
  auto noAgent = [&] {
    QILCurlHook::uninstall();
    QILNetworkObserver::sharedObserver().stop();
    const Spent spent = getSeconds(handle, kRequests, path);
    lastWithout = spent.wall;
    without.wall += spent.wall;
    without.cpu += spent.cpu;
  };
  auto agent = [&]() -> double {
    std::optional<benchsupport::IdleSpinner> beside;
    if (spinner) {
      beside.emplace(0.1);
    } else {
      QILCurlHook::install(recorder());
      QILNetworkObserver::sharedObserver().setEnabled(monitoring);
    }
    const auto started = std::chrono::steady_clock::now();
    const Spent spent = getSeconds(handle, kRequests, path);
    beside.reset();
    // Every record of the GETs made and pushed before the next run starts.
    QILCurlHook::flush();
    (void)recorder()->orderedTransactionIDs();
    (void)recorder()->queuedRecordCount();
    withFlushed += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    with.wall += spent.wall;
    with.cpu += spent.cpu;
    return spent.wall;
  };
  bool agentFirst = false;
  for (auto _ : state) {
    double seconds = 0;
    if (agentFirst) {
      seconds = agent();
      noAgent();
    } else {
      noAgent();
      seconds = agent();
    }
    agentFirst = !agentFirst;
    ratios.push_back(seconds / lastWithout);
    state.SetIterationTime(seconds);
  }
  QILNetworkObserver::sharedObserver().stop();
  QILCurlHook::uninstall();
  curl_easy_cleanup(handle);
  const auto requests = static_cast<double>(state.iterations() * kRequests);
  state.SetItemsProcessed(state.iterations() * kRequests);
  state.counters["vs_no_agent"] = without.wall > 0 ? with.wall / without.wall : 0;
  // The middle of the iterations' own ratios: a hiccup of the machine in one run moves it less.
  std::sort(ratios.begin(), ratios.end());
  if (!ratios.empty()) state.counters["vs_no_agent_median"] = ratios[ratios.size() / 2];
  if (monitoring) state.counters["vs_no_agent_flushed"] = without.wall > 0 ? withFlushed / without.wall : 0;
  state.counters["cpu_vs_no_agent"] = without.cpu > 0 ? with.cpu / without.cpu : 0;
  state.counters["us_per_get_no_agent"] = without.wall * 1e6 / requests;
  state.counters["us_per_get"] = with.wall * 1e6 / requests;
}

}  // namespace

BENCHMARK_CAPTURE(BM_LoopbackGets, monitoringOff, false, "/text")->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LoopbackGets, monitoringOn, true, "/text")->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LoopbackGets, noAgentBesideIdleSpinner, false, "/text", true)
    ->UseManualTime()
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LoopbackGets, monitoringOnServerTakes1ms, true, "/after1ms")
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
