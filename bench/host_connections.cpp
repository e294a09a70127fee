// What connections that are not (yet) agents at work cost a real `tallow-host serve` (a child
// process, on loopback), against the same host idle in the same run:
//  - BM_SilentConnections: N connections (--connections, 10,000) that never send a byte. The
//    host's resident memory (VmRSS) before, while they are open, and 16 s after they are closed;
//    its peak (VmHWM) over the run, and the descriptors it held beyond those it holds idle.
//  - BM_StalledMessages: four peers each begin a message announced as 1 GiB, send 64 MiB of it
//    and then only keep-alive pings, one a second. The host's memory while they stall and after
//    --wait seconds more (15 by default: past the protocol's package time-out of 10 s).
// Counters are in MiB; "*_over_idle_MiB" are the same less the host's memory before.
//
//   bench_host_connections [--connections=N] [--wait=S] [--host=PATH]
//     --host=PATH measures another tallow-host (an earlier build, for comparison).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "support/Process.h"

namespace {

using namespace std::chrono_literals;
using testsupport::BackgroundProcess;
using testsupport::ProcessOptions;

int gConnections = 10000;
int gWaitSeconds = 15;
std::string gHost;  // the tallow-host to run; default: the one beside this program

std::uint16_t portAfter(const std::string& text, const std::string& prefix) {
  const auto at = text.find(prefix);
  return at == std::string::npos ? 0 : static_cast<std::uint16_t>(std::atoi(text.c_str() + at + prefix.size()));
}

// `tallow-host serve` with free ports and data of its own.
struct Host {
  testsupport::TempDir data;
  std::unique_ptr<BackgroundProcess> process;
  std::uint16_t agentPort = 0;

  bool start() {
    const std::string binary = !gHost.empty() ? gHost : testsupport::binDir() + "/tallow-host";
    process = std::make_unique<BackgroundProcess>(
        binary, ProcessOptions{{"serve", "--port", "0", "--api", "0", "--data-dir", data.path()}, {}, 3600s});
    if (!process->waitForOutput("stop with Ctrl-C", 10s)) return false;
    agentPort = portAfter(process->output(), "listening for agents on 127.0.0.1:");
    return agentPort != 0;
  }

  // A field of /proc/<pid>/status in MiB ("VmRSS", "VmHWM").
  double statusMiB(const std::string& field) const {
    std::ifstream status("/proc/" + std::to_string(process->pid()) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind(field + ":", 0) == 0) return std::atof(line.c_str() + field.size() + 1) / 1024.0;
    }
    return 0;
  }
  double rssMiB() const { return statusMiB("VmRSS"); }
  double peakMiB() const { return statusMiB("VmHWM"); }

  std::size_t openDescriptors() const {
    std::error_code ec;
    std::size_t count = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(process->pid()) + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
      ++count;
    }
    return count;
  }

  // Waits until the host holds at most `count` descriptors (or the time passes).
  void waitForDescriptors(std::size_t count, std::chrono::seconds timeout) const {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (openDescriptors() > count && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(100ms);
  }
};

int connectTo(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool sendAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::string package(const std::string& metadata, const std::string& body, const std::string& chunk) {
  std::string out = "QIL_PACKAGE_STARTQIL_METADATA_START{" + metadata + "}QIL_METADATA_END";
  if (!body.empty()) out += "QIL_BODY_START" + body + "QIL_BODY_END";
  if (!chunk.empty()) out += "QIL_PAYLOAD_START" + chunk + "QIL_PAYLOAD_END";
  return out + "QIL_PACKAGE_END";
}

void BM_SilentConnections(benchmark::State& state) {
  for (auto _ : state) {
    Host host;
    if (!host.start()) return state.SkipWithError("the host did not start");
    std::this_thread::sleep_for(1s);
    const double idle = host.rssMiB();
    const std::size_t idleDescriptors = host.openDescriptors();

    std::vector<int> fds;
    fds.reserve(static_cast<std::size_t>(gConnections));
    for (int i = 0; i < gConnections; ++i) {
      const int fd = connectTo(host.agentPort);
      if (fd < 0) break;
      fds.push_back(fd);
    }
    if (fds.size() != static_cast<std::size_t>(gConnections)) {
      for (int fd : fds) ::close(fd);
      return state.SkipWithError("could not open every connection (ulimit -n?)");
    }
    // Every connection is accepted by now; the host's first package time-out (10 s) has not passed.
    std::this_thread::sleep_for(3s);
    const double open = host.rssMiB();
    const std::size_t openDescriptors = host.openDescriptors();

    for (int fd : fds) ::close(fd);
    host.waitForDescriptors(idleDescriptors + 8, 30s);
    // Long enough for whatever the host does once a flood is over.
    std::this_thread::sleep_for(16s);
    const double closed = host.rssMiB();

    state.counters["idle_MiB"] = idle;
    state.counters["open_MiB"] = open;
    state.counters["open_over_idle_MiB"] = open - idle;
    state.counters["closed_over_idle_MiB"] = closed - idle;
    state.counters["peak_over_idle_MiB"] = host.peakMiB() - idle;
    state.counters["host_descriptors_over_idle"] = static_cast<double>(openDescriptors - idleDescriptors);
  }
}

void BM_StalledMessages(benchmark::State& state) {
  constexpr int kPeers = 4;
  constexpr std::size_t kSent = 64u << 20;
  constexpr std::size_t kChunk = 32768;
  for (auto _ : state) {
    Host host;
    if (!host.start()) return state.SkipWithError("the host did not start");
    std::this_thread::sleep_for(1s);
    const double idle = host.rssMiB();

    std::vector<int> fds;
    const std::string chunk(kChunk, 'x');
    for (int p = 0; p < kPeers; ++p) {
      const int fd = connectTo(host.agentPort);
      if (fd < 0) return state.SkipWithError("cannot connect");
      fds.push_back(fd);
      std::string bytes = package("\"tag\":\"7\",\"isbody\":\"1\",\"size\":\"1073741824\",\"range\":\"0-32768\"",
                                  "{\"api\":{\"service\":\"bench\",\"action\":\"stall\"},\"userinfo\":{}}", chunk);
      for (std::size_t at = kChunk; at < kSent; at += kChunk) {
        bytes += package("\"tag\":\"7\",\"isbody\":\"0\",\"range\":\"" + std::to_string(at) + "-32768\"", "", chunk);
      }
      if (!sendAll(fd, bytes)) return state.SkipWithError("the host did not take the message");
    }
    // The host's answers and calls are read away, so that nothing backs up.
    std::atomic<bool> done{false};
    std::thread reader([&] {
      char sink[4096];
      while (!done) {
        for (int fd : fds) {
          while (::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
          }
        }
        std::this_thread::sleep_for(50ms);
      }
    });
    const auto ping = [&](int n) {
      for (int fd : fds) {
        sendAll(fd, package("\"tag\":\"" + std::to_string(100 + n) + "\",\"isbody\":\"1\",\"size\":\"0\"",
                            "{\"api\":{\"service\":\"qil.default\",\"action\":\"p\"},\"userinfo\":{}}", ""));
      }
    };
    ping(0);
    std::this_thread::sleep_for(1s);
    const double stalled = host.rssMiB();
    for (int s = 1; s <= gWaitSeconds; ++s) {
      ping(s);
      std::this_thread::sleep_for(1s);
    }
    const double after = host.rssMiB();
    done = true;
    reader.join();
    for (int fd : fds) ::close(fd);

    state.counters["idle_MiB"] = idle;
    state.counters["stalled_over_idle_MiB"] = stalled - idle;
    state.counters["after_wait_over_idle_MiB"] = after - idle;
  }
}

BENCHMARK(BM_SilentConnections)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_StalledMessages)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> rest = {argv[0]};
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto value = [&](const std::string& name) -> const char* {
      const std::string prefix = "--" + name + "=";
      return arg.rfind(prefix, 0) == 0 ? argv[i] + prefix.size() : nullptr;
    };
    if (const char* v = value("connections")) {
      gConnections = std::max(1, std::atoi(v));
    } else if (const char* v = value("wait")) {
      gWaitSeconds = std::max(0, std::atoi(v));
    } else if (const char* v = value("host")) {
      gHost = v;
    } else {
      rest.push_back(argv[i]);
    }
  }
  // Both ends of every connection are open at once, here and in the host (which inherits this).
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  int count = static_cast<int>(rest.size());
  benchmark::Initialize(&count, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
