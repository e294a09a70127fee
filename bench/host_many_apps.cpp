// Many apps against one host: a real `tallow-host serve` child process on loopback, and 200
// agents in this process (the real protocol engine and sockets) pushing console chunks, file
// log entries and file-browser events at a steady rate. Reported: every push answered (p50/p99
// answer latency), records stored against pushes sent, the host's peak memory (VmHWM), and how
// long a full-text search over everything stored takes.
//
//   bench_host_many_apps                       a quick run (10 s)
//   bench_host_many_apps --seconds=60          the full run
//   options: --apps=N (200), --rate=N pushes a second per app (80), --seconds=S (10),
//            --host=PATH another tallow-host to measure (an earlier build, for comparison)
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <benchmark/benchmark.h>

#include "../tests/support/EngineLink.h"
#include "platform/dispatch/Queue.h"
#include "protocol/QILProtocol.h"
#include "protocol/QILSession.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

int gApps = 200;
int gRate = 80;
int gSeconds = 10;
std::string gHost;  // the tallow-host to run; default: the one beside this program

// Answers the host's calls (who the app is, and anything else with an empty body).
class AgentDelegate : public QILProtocolDelegate {
 public:
  AgentDelegate(std::shared_ptr<QILProtocol> engine, int index) : engine(std::move(engine)), index(index) {}
  void protocolDidReceiveRequest(const std::shared_ptr<QILSession>& session) override {
    const QILJson body = {{"bundleId", "com.example.bench" + std::to_string(index)},
                          {"appName", "Bench " + std::to_string(index)},
                          {"deviceName", "bench"}};
    engine->responseSession(session, body, nullptr, nullptr, nullptr, nullptr);
  }
  std::shared_ptr<QILProtocol> engine;
  int index;
};

struct Agent {
  int index = 0;
  std::shared_ptr<QILProtocol> engine = QILProtocol::protocol();
  std::shared_ptr<testsupport::EngineLink> link = testsupport::EngineLink::make(engine);
  std::shared_ptr<AgentDelegate> delegate;
  std::shared_ptr<platform::Queue> queue = platform::Queue::serial(".bench.agent", platform::Queue::Lane::io);
  std::uint64_t sent = 0;                     // on the driver thread
  std::atomic<std::uint64_t> answered{0};
  std::atomic<std::uint64_t> failed{0};
  std::mutex latencyMutex;
  std::vector<double> latencies;              // microseconds
};

// `tallow-host serve` as a child process.
struct HostProcess {
  pid_t pid = -1;
  std::uint16_t agentPort = 0;
  std::uint16_t apiPort = 0;
  std::string error;

  explicit HostProcess(const std::string& dataDir) {
    const std::string binary =
        !gHost.empty() ? gHost : std::filesystem::read_symlink("/proc/self/exe").parent_path().string() + "/tallow-host";
    int out[2];
    if (pipe(out) != 0) {
      error = "pipe";
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<std::string> args = {binary, "serve", "--port", "0", "--api", "0", "--data-dir", dataDir};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
      error = "cannot start " + binary;
      pid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    std::string text;
    char buffer[512];
    ssize_t n = 0;
    while (text.find("stop with Ctrl-C") == std::string::npos && (n = read(out[0], buffer, sizeof buffer)) > 0) {
      text.append(buffer, static_cast<std::size_t>(n));
    }
    // The host writes little more; its output is left to a thread that reads it away.
    std::thread([fd = out[0]] {
      char sink[512];
      while (read(fd, sink, sizeof sink) > 0) {
      }
      close(fd);
    }).detach();
    agentPort = portAfter(text, "listening for agents on 127.0.0.1:");
    apiPort = portAfter(text, "API on http://127.0.0.1:");
    if (!agentPort || !apiPort) error = "the host did not start: " + text;
  }

  static std::uint16_t portAfter(const std::string& text, const std::string& prefix) {
    const auto at = text.find(prefix);
    return at == std::string::npos ? 0 : static_cast<std::uint16_t>(std::atoi(text.c_str() + at + prefix.size()));
  }

  // Peak resident memory (VmHWM) in KiB.
  long peakKiB() const {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
    }
    return 0;
  }

  // CPU time the process used so far, in seconds.
  double cpuSeconds() const {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; fields >> field && i <= 15; ++i) {
      if (i == 14 || i == 15) ticks += std::atof(field.c_str());  // utime, stime
    }
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
  }

  int stop() {
    if (pid <= 0) return -1;
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  ~HostProcess() { stop(); }
};

double percentile(std::vector<double>& values, double p) {
  if (values.empty()) return 0;
  const std::size_t at = std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size())));
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(at), values.end());
  return values[at];
}

void push(Agent& agent, const QILJson& envelope, QILPayload payload) {
  const auto start = Clock::now();
  Agent* a = &agent;
  agent.engine->requestWithBody(
      envelope, std::move(payload), nullptr, nullptr,
      [a, start](std::shared_ptr<QILSession>) {
        const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
        {
          std::lock_guard lock(a->latencyMutex);
          a->latencies.push_back(us);
        }
        a->answered.fetch_add(1);
      },
      [a](std::shared_ptr<QILSession>) { a->failed.fetch_add(1); });
}

// What agent `a` pushes as its n-th push (n from 0).
void pushOne(Agent& agent, std::uint64_t n) {
  const std::string who = std::to_string(agent.index);
  if (n % 100 == 37) {
    const QILJson entry = {{"type", "file"}, {"filename", "state-" + std::to_string(n) + ".bin"}, {"text", "state dump"}};
    push(agent, {{"api", {{"service", "qil.logger"}, {"action", "log"}}}, {"userinfo", entry}},
         qilMakePayload(QILBytes(2048, static_cast<std::uint8_t>(n))));
  } else if (n % 100 == 87) {
    const QILJson change = {{"path", "Documents/notes-" + std::to_string(n) + ".txt"}, {"type", 1}, {"isDir", false},
                            {"date", 1.7e9 + static_cast<double>(n)}};
    push(agent, {{"api", {{"service", "qil.filebrowser"}, {"action", "fileUpdate"}}}, {"userinfo", change}}, nullptr);
  } else {
    std::string line = "[app " + who + "] step " + std::to_string(n) + ": the quick brown fox jumps over the lazy dog";
    if (n % 1000 == 999) line += " needle-" + who + "-" + std::to_string(n);
    line += "\n";
    push(agent, {{"api", {{"service", "qil.logger"}, {"action", "console"}}}, {"userinfo", {{"list", {line}}}}},
         nullptr);
  }
}

// GET of the API; the time it took in milliseconds and the JSON answer.
std::pair<double, QILJson> timedGet(std::uint16_t port, const std::string& path) {
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(120s);
  const auto start = Clock::now();
  auto res = client.Get(path);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (!res || res->status != 200) return {ms, QILJson()};
  return {ms, QILJson::parse(res->body, nullptr, false)};
}

void BM_ManyApps(benchmark::State& state) {
  char pattern[] = "/tmp/tallow-bench-XXXXXX";
  const std::string dir = mkdtemp(pattern);
  for (auto _ : state) {
    HostProcess host(dir + "/data");
    if (!host.error.empty()) {
      state.SkipWithError(host.error.c_str());
      break;
    }
    std::vector<std::unique_ptr<Agent>> agents;
    for (int i = 0; i < gApps; ++i) {
      auto agent = std::make_unique<Agent>();
      agent->index = i + 1;
      agent->delegate = std::make_shared<AgentDelegate>(agent->engine, agent->index);
      agent->engine->setDelegate(agent->delegate);
      if (!agent->link->connect(host.agentPort, agent->queue, 10s)) {
        state.SkipWithError("an agent could not connect");
        return;
      }
      agents.push_back(std::move(agent));
    }

    // A steady rate: every agent pushes once each tick.
    const auto tick = std::chrono::microseconds(1000000 / std::max(1, gRate));
    const auto start = Clock::now();
    auto next = start;
    std::uint64_t sent = 0;
    while (Clock::now() - start < std::chrono::seconds(gSeconds)) {
      for (auto& agent : agents) {
        pushOne(*agent, agent->sent++);
        ++sent;
      }
      next += tick;
      std::this_thread::sleep_until(next);
    }
    const double pushSeconds = std::chrono::duration<double>(Clock::now() - start).count();

    // Every push answered (or failed), then everything stored.
    const auto settledBy = Clock::now() + 120s;
    auto outstanding = [&] {
      std::uint64_t done = 0;
      for (auto& agent : agents) done += agent->answered.load() + agent->failed.load();
      return sent - done;
    };
    while (outstanding() > 0 && Clock::now() < settledBy) std::this_thread::sleep_for(10ms);
    std::uint64_t answered = 0, failed = 0;
    std::vector<double> latencies;
    for (auto& agent : agents) {
      answered += agent->answered.load();
      failed += agent->failed.load();
      std::lock_guard lock(agent->latencyMutex);
      latencies.insert(latencies.end(), agent->latencies.begin(), agent->latencies.end());
    }
    const auto drainStart = Clock::now();
    std::uint64_t stored = 0;
    while (Clock::now() < settledBy) {
      stored = 0;
      for (int i = 1; i <= gApps; ++i) {
        auto [ms, reply] = timedGet(host.apiPort, "/api/v1/apps/" + std::to_string(i) + "/events?since=999999999999&limit=1");
        if (reply.is_object() && reply["lastSeq"].is_number_unsigned()) stored += reply["lastSeq"].get<std::uint64_t>();
      }
      if (stored >= sent) break;
      std::this_thread::sleep_for(100ms);
    }
    const double drainMs = std::chrono::duration<double, std::milli>(Clock::now() - drainStart).count();
    // Rows actually in the database, per app.
    auto [runsMs, runs] = timedGet(host.apiPort, "/api/v1/runs");
    std::uint64_t rows = 0;
    if (runs.is_object() && runs["runs"].is_array() && !runs["runs"].empty()) {
      for (const QILJson& app : runs["runs"][0]["apps"]) rows += app.value("records", std::uint64_t{0});
    }

    // Full-text search over everything stored: a rare word, a common phrase (first page), nothing.
    // The agent is named by its bundle id: the host numbers the apps in the order their first
    // packages arrive, which need not be the order in which they connected.
    const int index = std::max(1, gApps / 2);
    const std::string who = std::to_string(index);
    const std::string app = "com.example.bench" + who;
    auto [rareMs, rare] = timedGet(host.apiPort, "/api/v1/apps/" + app + "/events?q=needle-" + who + "-&limit=100");
    auto [commonMs, common] = timedGet(host.apiPort, "/api/v1/apps/" + app + "/events?q=brown%20fox&limit=1000");
    auto [missMs, miss] = timedGet(host.apiPort, "/api/v1/apps/" + app + "/events?q=no%20such%20text&limit=100");
    // Its pushes n = 999, 1999, ... carry the rare word.
    const std::uint64_t rareExpected = agents[static_cast<std::size_t>(index - 1)]->sent / 1000;

    const long peak = host.peakKiB();
    const double hostCpu = host.cpuSeconds();
    rusage self{};
    getrusage(RUSAGE_SELF, &self);
    const double agentsCpu = static_cast<double>(self.ru_utime.tv_sec + self.ru_stime.tv_sec) +
                             static_cast<double>(self.ru_utime.tv_usec + self.ru_stime.tv_usec) / 1e6;
    const int exitCode = host.stop();
    std::error_code ec;
    std::uintmax_t dbBytes = 0;
    for (const char* file : {"tallow.db", "tallow.db-wal"}) {
      const auto size = std::filesystem::file_size(dir + "/data/" + file, ec);
      if (!ec) dbBytes += size;
    }

    state.counters["apps"] = gApps;
    state.counters["seconds"] = pushSeconds;
    state.counters["sent"] = static_cast<double>(sent);
    state.counters["answered"] = static_cast<double>(answered);
    state.counters["failed"] = static_cast<double>(failed);
    state.counters["stored"] = static_cast<double>(stored);
    state.counters["stored_rows"] = static_cast<double>(rows);
    state.counters["missing"] = static_cast<double>(sent > stored ? sent - stored : 0);
    state.counters["host_cpu_s"] = hostCpu;
    state.counters["agents_cpu_s"] = agentsCpu;
    state.counters["pushes_per_s"] = static_cast<double>(sent) / pushSeconds;
    state.counters["p50_us"] = percentile(latencies, 0.50);
    state.counters["p99_us"] = percentile(latencies, 0.99);
    state.counters["drain_ms"] = drainMs;
    state.counters["host_peak_MiB"] = static_cast<double>(peak) / 1024.0;
    state.counters["db_MiB"] = static_cast<double>(dbBytes) / (1024.0 * 1024.0);
    state.counters["search_rare_ms"] = rareMs;
    state.counters["search_rare_hits"] = rare.is_object() ? static_cast<double>(rare["events"].size()) : -1;
    state.counters["search_rare_expected"] = static_cast<double>(rareExpected);
    state.counters["search_common_ms"] = commonMs;
    state.counters["search_common_hits"] = common.is_object() ? static_cast<double>(common["events"].size()) : -1;
    state.counters["search_miss_ms"] = missMs;
    state.counters["search_miss_hits"] = miss.is_object() ? static_cast<double>(miss["events"].size()) : -1;
    state.counters["host_exit"] = exitCode;
    (void)runsMs;

    for (auto& agent : agents) {
      agent->link->close();
      agent->engine->setSocket(nullptr);
      agent->engine->queue().sync([] {});
      agent->queue->sync([] {});
    }
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ManyApps)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](const char* name) -> const char* {
      const std::string prefix = std::string("--") + name + "=";
      return arg.rfind(prefix, 0) == 0 ? argv[i] + prefix.size() : nullptr;
    };
    if (const char* v = value("apps")) {
      gApps = std::max(1, std::atoi(v));
    } else if (const char* v = value("rate")) {
      gRate = std::max(1, std::atoi(v));
    } else if (const char* v = value("host")) {
      gHost = v;
    } else if (const char* v = value("seconds")) {
      gSeconds = std::max(1, std::atoi(v));
    } else {
      rest.push_back(argv[i]);
    }
  }
  int count = static_cast<int>(rest.size());
  benchmark::Initialize(&count, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
