// 1,000 sequential loopback GETs through the URL-loading layer (a session data task with a
// completion, each waited for before the next) against the same requests made with plain
// libcurl easy calls reusing one handle. The ratio "x_curl" is the layer's time over plain
// libcurl's, both measured in this run against the same server.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "platform/ObjcRuntime.h"
#include "platform/URLLoadingMessages.h"

using namespace platform;

namespace {

constexpr int kRequests = 1000;

class Server {
 public:
  static Server& shared() {
    static Server* const server = new Server();  // runs until the program ends
    return *server;
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/hello"; }

 private:
  Server() {
    http_.Get("/hello", [](const httplib::Request&, httplib::Response& res) { res.set_content("hello world", "text/plain"); });
    http_.set_tcp_nodelay(true);  // else each answer waits on a delayed acknowledgement
    port_ = http_.bind_to_any_port("127.0.0.1");
    std::thread([this] { http_.listen_after_bind(); }).detach();
    while (!http_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  httplib::Server http_;
  int port_ = 0;
};

std::size_t discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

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

// Seconds for kRequests session data tasks, each awaited.
double sessionSeconds(bool& ok) {
  registerURLLoadingClasses();
  const Id session = objc_msgSend<Id>(objc_classObject(objc_getClass("NSURLSession")), NSSelectorFromString("sharedSession"));
  const Selector make = NSSelectorFromString("dataTaskWithRequest:completionHandler:");
  const Selector resume = NSSelectorFromString("resume");
  const URLRequest request = URLRequest::requestWithURL(*URL::URLWithString(Server::shared().url()));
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
}

BENCHMARK(PlainCurlEasy)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(SessionDataTasks)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
