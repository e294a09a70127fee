// 1,000 sequential loopback GETs through the URL-loading layer (a session data task with a
// completion, each waited for before the next) against the same requests made with plain
// libcurl easy calls reusing one handle. The ratio "x_curl" is the layer's time over plain
// libcurl's, both measured in this run against the same server.
//
// Then the same requests once the network monitor's hooks are installed (they stay for the
// rest of the process, so this runs last), with monitoring off and on within each iteration
// (taking turns at going first): "x_on" is on over off, "x_off" off over the layer without any
// hooks (measured above, before the hooks existed). The monitor records into a recorder of its
// own whose pushes always succeed, with its body cache in a temporary folder. "x_on" times the
// app's requests; the monitor hands its work over in batches (up to 10 ms behind the app per
// stage), and "x_on_flushed" times them until every record has been pushed as well. Each phase
// starts on a quiet machine, with nothing of the one before still running;
// "us_cpu_per_request_on" is the CPU time of the whole process that monitoring adds per
// request. The monitored runs go once against answers at once (/0) and once against a server
// that takes a millisecond over each answer (/1), as a server that does some work would.
// "x_on_median" is the middle of the iterations' own on-over-off ratios.
//
// The control, SessionDataTasksBesideIdleSpinner, runs the same iterations with monitoring off
// throughout, and in its other phase a thread that has nothing to do with monitoring, at the
// idle policy and busy a tenth of the time ("x_spinner", "x_spinner_median"). When the app keeps
// the machine's cores busy with instant answers, that is what any such thread costs its requests
// here: the floor for a monitor that does its work beside the app.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <httplib.h>

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "IdleSpinner.h"
#include "network/QILNetworkHooks.h"
#include "network/QILNetworkObserver.h"
#include "network/QILNetworkRecorder.h"
#include "platform/objc/ObjcRuntime.h"
#include "platform/urlloading/URLLoadingMessages.h"

using namespace platform;

namespace {

constexpr int kRequests = 1000;

class Server {
 public:
  static Server& shared() {
    static Server* const server = new Server();  // runs until the program ends
    return *server;
  }
  std::string url(const char* path = "/hello") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  Server() {
    // A type the server does not compress: the benchmark measures the client, not the encoder.
    http_.Get("/hello", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("hello world", "application/octet-stream");
    });
    // The same answer after a millisecond, as from a server that does some work for it.
    http_.Get("/after1ms", [](const httplib::Request&, httplib::Response& res) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      res.set_content("hello world", "application/octet-stream");
    });
    http_.set_tcp_nodelay(true);  // else each answer waits on a delayed acknowledgement
    port_ = http_.bind_to_any_port("127.0.0.1");
    std::thread([this] { http_.listen_after_bind(); }).detach();
    while (!http_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  httplib::Server http_;
  int port_ = 0;
};

std::size_t discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

double processCPUSeconds() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Context switches of every thread of the process so far (threads that ended are not counted).
double processContextSwitches() {
  double total = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream status(task.path() / "status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
        total += std::stod(line.substr(line.find(':') + 1));
      }
    }
  }
  return total;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Seconds for kRequests GETs with one reused easy handle; false in `ok` when one failed.
double plainCurlSeconds(bool& ok) {
  CURL* easy = curl_easy_init();
  curl_easy_setopt(easy, CURLOPT_URL, Server::shared().url().c_str());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &discard);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
  ok = true;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kRequests; ++i) ok = curl_easy_perform(easy) == CURLE_OK && ok;
  const double seconds = secondsSince(start);
  curl_easy_cleanup(easy);
  return seconds;
}

// Seconds for kRequests session data tasks, each awaited, to the server's path.
double sessionSeconds(bool& ok, const char* path = "/hello") {
  registerURLLoadingClasses();
  const Id session = objc_msgSend<Id>(objc_classObject(objc_getClass("NSURLSession")), NSSelectorFromString("sharedSession"));
  const Selector make = NSSelectorFromString("dataTaskWithRequest:completionHandler:");
  const Selector resume = NSSelectorFromString("resume");
  const URLRequest request = URLRequest::requestWithURL(*URL::URLWithString(Server::shared().url(path)));
  std::mutex mutex;
  std::condition_variable cv;
  ok = true;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kRequests; ++i) {
    bool done = false, success = false;
    Id task = objc_msgSend<Id>(session, make, request,
                               URLSessionDataCompletion([&](std::optional<QILBytes> data, std::optional<HTTPURLResponse>,
                                                            QILOptionalError error) {
                                 std::lock_guard lock(mutex);
                                 success = !error && data && data->size() == 11;
                                 done = true;
                                 cv.notify_one();
                               }));
    objc_msgSend(task, resume);
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return done; });
    ok = ok && success;
  }
  return secondsSince(start);
}

// The layer's mean time for kRequests before any hook was installed.
double gUnhookedSeconds = 0;

void PlainCurlEasy(benchmark::State& state) {
  bool ok = true;
  for (auto _ : state) {
    state.SetIterationTime(plainCurlSeconds(ok));
    if (!ok) state.SkipWithError("a request failed");
  }
  state.counters["requests"] = kRequests;
}

void SessionDataTasks(benchmark::State& state) {
  bool ok = true;
  const double baseline = plainCurlSeconds(ok);
  double total = 0;
  for (auto _ : state) {
    const double seconds = sessionSeconds(ok);
    total += seconds;
    state.SetIterationTime(seconds);
    if (!ok) state.SkipWithError("a request failed");
  }
  state.counters["requests"] = kRequests;
  state.counters["x_curl"] = total / static_cast<double>(state.iterations()) / baseline;
  gUnhookedSeconds = total / static_cast<double>(state.iterations());
}

std::shared_ptr<QILNetworkObserver> benchObserver() {
  static const std::shared_ptr<QILNetworkObserver> observer = [] {
    const std::string workPath =
        (std::filesystem::temp_directory_path() / ("tallow-bench-network-" + std::to_string(::getpid()))).string();
    QILNetworkRecorder::Uplink uplink{
        [] { return true; },
        [](const QILJson&, std::function<void()> onSuccess, std::function<void()>) { onSuccess(); }};
    auto made = QILNetworkObserver::make(QILNetworkRecorder::make(std::move(uplink), workPath));
    QILNetworkHooks::setObserver(made);
    made->start();  // installs the hooks
    made->stop();
    return made;
  }();
  return observer;
}

// What the "on" phase of each iteration adds to the "off" one: monitoring, or (the control) a
// thread unrelated to it at the idle policy, busy a tenth of the time.
enum class Beside { Monitoring, IdleSpinner };

// Each iteration: the requests, and the same requests with monitoring on (or the spinner).
void offAndOn(benchmark::State& state, Beside beside) {
  const std::shared_ptr<QILNetworkObserver> observer = benchObserver();
  // Every record of the requests so far made and pushed: the monitor's queues, each in turn.
  auto flush = [&] {
    (void)observer->requestStateCount();
    (void)observer->recorder()->orderedTransactionIDs();
    (void)observer->recorder()->queuedRecordCount();
  };
  auto settle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(50)); };
  // Argument 1: the server takes a millisecond over each answer.
  const char* path = state.range(0) == 0 ? "/hello" : "/after1ms";
  bool ok = true;
  double off = 0, on = 0, onFlushed = 0, cpuOff = 0, cpuOn = 0, switchesOff = 0, switchesOn = 0;
  std::vector<double> ratios;  // on over off, iteration by iteration
  auto offPhase = [&] {
    settle();
    const double cpu = processCPUSeconds();
    const double switches = processContextSwitches();
    const double seconds = sessionSeconds(ok, path);
    cpuOff += processCPUSeconds() - cpu;
    switchesOff += processContextSwitches() - switches;
    return seconds;
  };
  auto onPhase = [&] {
    settle();
    std::optional<benchsupport::IdleSpinner> spinner;
    if (beside == Beside::Monitoring) {
      observer->start();
    } else {
      spinner.emplace(0.1);
    }
    const double cpu = processCPUSeconds();
    const double switches = processContextSwitches();
    const auto started = std::chrono::steady_clock::now();
    const double seconds = sessionSeconds(ok, path);
    flush();
    onFlushed += secondsSince(started);
    cpuOn += processCPUSeconds() - cpu;
    switchesOn += processContextSwitches() - switches;
    observer->stop();
    return seconds;
  };
  bool onFirst = false;  // the phases take turns at going first: drift falls on both
  for (auto _ : state) {
    double offSeconds = 0, onSeconds = 0;
    if (onFirst) {
      onSeconds = onPhase();
      offSeconds = offPhase();
    } else {
      offSeconds = offPhase();
      onSeconds = onPhase();
    }
    onFirst = !onFirst;
    off += offSeconds;
    on += onSeconds;
    ratios.push_back(onSeconds / offSeconds);
    state.SetIterationTime(onSeconds);
    if (!ok) state.SkipWithError("a request failed");
  }
  state.counters["requests"] = kRequests;
  std::sort(ratios.begin(), ratios.end());
  const double median = ratios.empty() ? 0 : ratios[ratios.size() / 2];
  if (beside == Beside::IdleSpinner) {
    state.counters["x_spinner"] = on / off;
    state.counters["x_spinner_median"] = median;
    return;
  }
  state.counters["x_on"] = on / off;
  // The middle of the iterations' own ratios: a hiccup of the machine in one phase moves it less.
  state.counters["x_on_median"] = median;
  // The same until every record of the requests has been pushed (the monitor works in batches,
  // up to 10 ms behind the app per stage).
  state.counters["x_on_flushed"] = onFlushed / off;
  // The process's CPU time (every thread: app, URL loading, server, monitor) on over off, and
  // what monitoring added per request.
  state.counters["x_cpu_on"] = cpuOn / cpuOff;
  state.counters["us_cpu_per_request_on"] = (cpuOn - cpuOff) * 1e6 / static_cast<double>(state.iterations() * kRequests);
  const double requests = static_cast<double>(state.iterations() * kRequests);
  state.counters["switches_per_request_off"] = switchesOff / requests;
  state.counters["switches_per_request_on"] = switchesOn / requests;
  if (gUnhookedSeconds > 0 && state.range(0) == 0) state.counters["x_off"] = off / static_cast<double>(state.iterations()) / gUnhookedSeconds;
}

void SessionDataTasksMonitoredOffAndOn(benchmark::State& state) { offAndOn(state, Beside::Monitoring); }
void SessionDataTasksBesideIdleSpinner(benchmark::State& state) { offAndOn(state, Beside::IdleSpinner); }

BENCHMARK(PlainCurlEasy)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(SessionDataTasks)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(SessionDataTasksMonitoredOffAndOn)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20)->Arg(0);
BENCHMARK(SessionDataTasksMonitoredOffAndOn)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5)->Arg(1);
BENCHMARK(SessionDataTasksBesideIdleSpinner)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20)->Arg(0);

}  // namespace

BENCHMARK_MAIN();
