// What `tallow-host run` costs a short program: the stock curl fetching one page from a loopback
// server, run plainly (the baseline) and through `tallow-host run` against a real
// `tallow-host serve` child process, and what the delivery at exit adds once a host is
// connected. Each iteration is one whole program run, from spawn to exit, in wall time.
//
//   curlPlain                    curl -s URL
//   curlThroughRun               tallow-host run -- curl -s URL (no monitor on)
//   curlThroughRunCapturing      the same with --capture network,console
//   slowPageThroughRunNoExitWait curl fetching a page that takes 200 ms (the agent is
//                                connected by then), TALLOW_EXIT_FLUSH_MS=0: nothing at exit
//   slowPageThroughRun           the same with the delivery at exit (its default bound)
//
// TALLOW_BENCH_HOST=PATH measures another tallow-host (run finds the agent beside it).
//
// The start-up cost of run is curlThroughRun - curlPlain; the time the exit delivery adds with
// a host connected is slowPageThroughRun - slowPageThroughRunNoExitWait.
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

std::string binDir() { return std::filesystem::read_symlink("/proc/self/exe").parent_path().string(); }

// The tallow-host to measure: TALLOW_BENCH_HOST (another build, for comparison), else the one
// beside this program.
std::string hostBinary() {
  const char* configured = std::getenv("TALLOW_BENCH_HOST");
  return configured != nullptr && *configured != '\0' ? std::string(configured) : binDir() + "/tallow-host";
}

class Server {
 public:
  Server() {
    server_.Get("/page", [](const httplib::Request&, httplib::Response& response) {
      response.set_content("hello from the loopback server\n", "text/plain");
    });
    server_.Get("/slow", [](const httplib::Request&, httplib::Response& response) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      response.set_content("hello after a while\n", "text/plain");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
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

// Runs the command with the extra variables and /dev/null as its output; its exit status.
int runToEnd(std::vector<std::string> args, const std::vector<std::string>& extra = {}) {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
  for (const std::string& variable : extra) environment.push_back(variable);
  std::vector<char*> envp;
  for (std::string& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// `tallow-host serve` as a child process, on free ports, for the whole program.
struct Host {
  pid_t pid = -1;
  std::string apiPort;
  std::string dataDir = std::filesystem::temp_directory_path().string() + "/bench-run-" + std::to_string(getpid());

  Host() {
    // The host keeps its data, and the token its clients read, there; every program started
    // from here inherits it.
    ::setenv("XDG_STATE_HOME", dataDir.c_str(), 1);
    int out[2];
    if (pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<std::string> args = {hostBinary(), "serve", "--port", "0", "--api", "0"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    std::string text;
    char buffer[512];
    ssize_t n = 0;
    while (text.find("stop with Ctrl-C") == std::string::npos && (n = read(out[0], buffer, sizeof buffer)) > 0) {
      text.append(buffer, static_cast<std::size_t>(n));
    }
    std::thread([fd = out[0]] {
      char sink[512];
      while (read(fd, sink, sizeof sink) > 0) {
      }
      close(fd);
    }).detach();
    const std::string prefix = "API on http://127.0.0.1:";
    const auto at = text.find(prefix);
    if (at != std::string::npos) apiPort = std::to_string(std::atoi(text.c_str() + at + prefix.size()));
  }
  ~Host() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
    std::error_code error;
    std::filesystem::remove_all(dataDir, error);
  }
};

// Destroyed at exit, which ends the host.
Host& host() {
  static Host made;
  return made;
}

std::vector<std::string> throughRun(const std::string& name, const std::vector<std::string>& options,
                                    const std::string& url) {
  std::vector<std::string> args = {hostBinary(), "--api", host().apiPort, "run", "--name", name};
  args.insert(args.end(), options.begin(), options.end());
  args.insert(args.end(), {"--", "curl", "-s", url});
  return args;
}

void measure(benchmark::State& state, const std::vector<std::string>& args, const std::vector<std::string>& extra = {}) {
  const std::string xdg = "XDG_DATA_HOME=" + host().dataDir + "/xdg";
  std::vector<std::string> variables = extra;
  variables.push_back(xdg);
  if (runToEnd(args, variables) != 0) {  // once before, so that every file is in the page cache
    state.SkipWithError("the program failed");
    return;
  }
  for (auto _ : state) {
    if (runToEnd(args, variables) != 0) {
      state.SkipWithError("the program failed");
      return;
    }
  }
}

void BM_curlPlain(benchmark::State& state) { measure(state, {"curl", "-s", server().url("/page")}); }
void BM_curlThroughRun(benchmark::State& state) {
  if (host().apiPort.empty()) return state.SkipWithError("no host");
  measure(state, throughRun("bench-curl", {}, server().url("/page")));
}
void BM_curlThroughRunCapturing(benchmark::State& state) {
  if (host().apiPort.empty()) return state.SkipWithError("no host");
  measure(state, throughRun("bench-curl-capture", {"--capture", "network,console"}, server().url("/page")));
}
void BM_slowPageThroughRunNoExitWait(benchmark::State& state) {
  if (host().apiPort.empty()) return state.SkipWithError("no host");
  measure(state, throughRun("bench-slow-nowait", {"--capture", "network,console"}, server().url("/slow")),
          {"TALLOW_EXIT_FLUSH_MS=0"});
}
void BM_slowPageThroughRun(benchmark::State& state) {
  if (host().apiPort.empty()) return state.SkipWithError("no host");
  measure(state, throughRun("bench-slow", {"--capture", "network,console"}, server().url("/slow")));
}

BENCHMARK(BM_curlPlain)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_curlThroughRun)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_curlThroughRunCapturing)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_slowPageThroughRunNoExitWait)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_slowPageThroughRun)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
