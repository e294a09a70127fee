// Console capture's cost to the app: 200 MB written to standard output while it is captured,
// against the same writes to an uncaptured pipe in the same run. The captured runs go through
// the real capture and the real console service; the host behind the service is absent (no
// connection), silent (the first push is never answered) or slow (each push answered after
// 20 ms). In every case the previous destination is a pipe that a thread drains, as is the
// uncaptured baseline. "vs_uncaptured" is the captured throughput over the baseline's.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "console/QILConsoleActionService.h"
#include "console/QILConsoleObserver.h"
#include "platform/dispatch/Queue.h"

namespace {

constexpr std::size_t kTotalBytes = 200u << 20;

// A pipe whose read end a thread drains and discards.
class DrainedPipe {
 public:
  DrainedPipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
    readFd_ = fds[0];
    writeFd = fds[1];
    ::fcntl(writeFd, F_SETPIPE_SZ, 1 << 20);
    thread_ = std::thread([this] {
      std::vector<char> buffer(1 << 20);
      while (::read(readFd_, buffer.data(), buffer.size()) > 0) {
      }
    });
  }
  ~DrainedPipe() {
    if (writeFd >= 0) ::close(writeFd);
    thread_.join();
    ::close(readFd_);
  }
  int writeFd = -1;

 private:
  int readFd_ = -1;
  std::thread thread_;
};

// Descriptor 1 points at a drained pipe for the lifetime of the object.
class RedirectedStdout {
 public:
  RedirectedStdout() : saved_(::dup(1)) {
    std::fflush(stdout);
    ::dup2(sink_.writeFd, 1);
  }
  ~RedirectedStdout() {
    std::fflush(stdout);
    ::dup2(saved_, 1);
    ::close(saved_);
  }

 private:
  DrainedPipe sink_;
  int saved_;
};

void writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n <= 0) std::abort();
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

// Lines of text, `writeSize` bytes to each write call.
std::string block(std::size_t writeSize) {
  std::string text;
  for (int i = 0; text.size() < writeSize; ++i) text += "console line " + std::to_string(i) + " of the benchmark\n";
  text.resize(writeSize - 1);
  text.push_back('\n');
  return text;
}

void writeTotal(int fd, const std::string& chunk) {
  for (std::size_t done = 0; done < kTotalBytes; done += chunk.size()) writeAll(fd, chunk.data(), chunk.size());
}

double secondsSince(std::chrono::steady_clock::time_point started) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

// The same writes to a pipe that nothing captures.
double uncapturedSeconds(const std::string& chunk) {
  DrainedPipe pipe;
  const auto started = std::chrono::steady_clock::now();
  writeTotal(pipe.writeFd, chunk);
  return secondsSince(started);
}

void BM_UncapturedPipe(benchmark::State& state) {
  const std::string chunk = block(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) state.SetIterationTime(uncapturedSeconds(chunk));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotalBytes));
}

enum class Host { absent, silent, slow };

QILConsoleActionService::Uplink uplink(Host host) {
  using Push = std::function<void(const QILJson&, std::function<void()>, std::function<void()>)>;
  const Push never = [](const QILJson&, std::function<void()>, std::function<void()>) {};
  switch (host) {
    case Host::absent:
      return {[] { return false; }, never};
    case Host::silent:
      return {[] { return true; }, never};
    case Host::slow:
      return {[] { return true; }, [](const QILJson&, std::function<void()> onSuccess, std::function<void()>) {
                platform::Queue::global().after(std::chrono::milliseconds(20), std::move(onSuccess));
              }};
  }
  return {};
}

void BM_CapturedStdout(benchmark::State& state, Host host) {
  const std::string chunk = block(static_cast<std::size_t>(state.range(0)));
  double captured = 0, uncaptured = 0;
  for (auto _ : state) {
    uncaptured += uncapturedSeconds(chunk);
    RedirectedStdout redirect;  // the previous destination: a drained pipe
    auto service = std::make_shared<QILConsoleActionService>(uplink(host));
    service->onServiceInit();
    QILConsoleObserver& observer = QILConsoleObserver::sharedObserver();
    const auto started = std::chrono::steady_clock::now();
    observer.start();
    writeTotal(1, chunk);
    observer.stop();  // returns once every byte has been handed over and echoed
    const double seconds = secondsSince(started);
    captured += seconds;
    state.SetIterationTime(seconds);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotalBytes));
  state.counters["vs_uncaptured"] = captured > 0 ? uncaptured / captured : 0;
}

void sizes(benchmark::internal::Benchmark* b) {
  b->Arg(512)->Arg(4096)->Arg(65536)->UseManualTime()->Unit(benchmark::kMillisecond);
}

}  // namespace

BENCHMARK(BM_UncapturedPipe)->Apply(sizes);
BENCHMARK_CAPTURE(BM_CapturedStdout, absentHost, Host::absent)->Apply(sizes);
BENCHMARK_CAPTURE(BM_CapturedStdout, silentHost, Host::silent)->Apply(sizes);
BENCHMARK_CAPTURE(BM_CapturedStdout, slowHost, Host::slow)->Apply(sizes);

BENCHMARK_MAIN();
