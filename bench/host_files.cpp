// A 256 MiB file through the whole way, against the protocol's own transfer of the same size in
// the same run:
//  - BM_ProtocolTransfer256MiB: the agent's engine pushes 256 MiB to a host engine in this
//    process over loopback (the baseline);
//  - BM_HostPut256MiB / BM_HostGet256MiB: `tallow-host put` / `get` of a 256 MiB file, run as a
//    process against a real `tallow-host serve` and a real `tallow-demo`, over loopback.
// Counters: "vs_protocol" is the time of one put or get divided by that of one baseline
// transfer; "serve_peak_MiB" is the serve process's peak resident memory during the iterations
// (VmHWM, reset before them), "serve_peak_over_file_MiB" the same less the file's size.
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <memory>
#include <sstream>

#include <benchmark/benchmark.h>
#include <httplib.h>

#include "EnginePair.h"

#include "runtime/QILBuiltinServices.h"
#include "runtime/QILDispatcher.h"
#include "platform/network/AsyncSocket.h"
#include "runtime/QILApiClient.h"
#include "protocol/QILProtocol.h"
#include "support/Process.h"

namespace {

using namespace std::chrono_literals;
using testsupport::BackgroundProcess;
using testsupport::ProcessOptions;

constexpr std::size_t kFileBytes = 256u << 20;

// ---- the baseline: two engines over loopback in this process -------------------------------------

using benchsupport::EnginePair;

// Seconds of one baseline transfer, for the ratios of the later benchmarks.
double gProtocolSeconds = 0;

void BM_ProtocolTransfer256MiB(benchmark::State& state) {
  static EnginePair& pair = *new EnginePair();
  QILPayload payload = qilMakePayload(QILBytes(kFileBytes, 0x5a));
  double total = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    std::promise<void> done;
    QILApiClient::sharedApi().requestWithService(
        "bench", "transfer", QILJson::object(), payload, nullptr,
        [&](const QILJson&, QILPayload) { done.set_value(); }, [&](const QILOptionalError&) { done.set_value(); });
    done.get_future().wait();
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  (void)pair;
  gProtocolSeconds = total / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}
BENCHMARK(BM_ProtocolTransfer256MiB)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// ---- the whole way: command line, serve process, demo app ----------------------------------------

std::uint16_t portAfter(const std::string& text, const std::string& prefix) {
  const auto at = text.find(prefix);
  if (at == std::string::npos) return 0;
  return static_cast<std::uint16_t>(std::stoul(text.substr(at + prefix.size(), 5)));
}

struct Rig {
  testsupport::TempDir tmp;
  std::unique_ptr<BackgroundProcess> host;
  std::unique_ptr<BackgroundProcess> demo;
  std::uint16_t apiPort = 0;
  std::string error;

  Rig() {
    host = std::make_unique<BackgroundProcess>(
        testsupport::binDir() + "/tallow-host",
        ProcessOptions{{"serve", "--port", "0", "--api", "0", "--data-dir", tmp.path() + "/data"}, {}});
    if (!host->waitForOutput("stop with Ctrl-C", 10s)) {
      error = "tallow-host serve did not start: " + host->errors();
      return;
    }
    const std::string out = host->output();
    const std::uint16_t agentPort = portAfter(out, "listening for agents on 127.0.0.1:");
    apiPort = portAfter(out, "API on http://127.0.0.1:");
    demo = std::make_unique<BackgroundProcess>(
        testsupport::binDir() + "/tallow-demo",
        ProcessOptions{{"-QILHostAddress", "127.0.0.1:" + std::to_string(agentPort)}, {{"TALLOW_HOME", tmp.path() + "/demo"}}});
    httplib::Client client("127.0.0.1", apiPort);
    for (int i = 0; i < 200; ++i) {
      auto res = client.Get("/api/v1/apps/1");
      if (res && res->status == 200 && res->body.find("\"connected\":true") != std::string::npos) break;
      std::this_thread::sleep_for(50ms);
    }
    // The local file: not all one byte, so that nothing on the way can cheat by its content.
    std::ofstream file(local(), std::ios::binary);
    std::string block(1u << 20, '\0');
    for (std::size_t i = 0; i < kFileBytes / block.size(); ++i) {
      for (std::size_t j = 0; j < block.size(); j += 4096) block[j] = static_cast<char>(i + j / 4096);
      file.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  std::string local() const { return tmp.path() + "/local.bin"; }

  // Runs the command line; "" or what went wrong.
  std::string cli(std::vector<std::string> args) {
    args.push_back("--api");
    args.push_back(std::to_string(apiPort));
    auto result = testsupport::runProcess(testsupport::binDir() + "/tallow-host", ProcessOptions{args, {}, 300s});
    return result.exitCode == 0 ? "" : "exit " + std::to_string(result.exitCode) + ": " + result.err;
  }

  // The serve process's peak resident memory since the last reset, in MiB.
  double servePeakMiB() const {
    std::ifstream status("/proc/" + std::to_string(host->pid()) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    }
    return -1;
  }
  void resetServePeak() const {
    std::ofstream("/proc/" + std::to_string(host->pid()) + "/clear_refs") << "5";
  }
};

// Made on first use; stopped (serve and demo with it) when the benchmarks are done.
std::unique_ptr<Rig> gRig;

Rig& rig() {
  if (!gRig) gRig = std::make_unique<Rig>();
  return *gRig;
}

void runWholeWay(benchmark::State& state, bool put) {
  Rig& r = rig();
  if (!r.error.empty()) return state.SkipWithError(r.error.c_str());
  if (!put) {
    // The file must be in the app for a get.
    if (auto e = r.cli({"put", "1", r.local(), "Documents/big.bin"}); !e.empty()) return state.SkipWithError(e.c_str());
  }
  r.resetServePeak();
  double total = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const std::string e = put ? r.cli({"put", "1", r.local(), "Documents/big.bin"})
                              : r.cli({"get", "1", "Documents/big.bin", "--out", r.tmp.path() + "/got.bin", "--force"});
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!e.empty()) return state.SkipWithError(e.c_str());
  }
  const double seconds = total / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
  if (gProtocolSeconds > 0) state.counters["vs_protocol"] = seconds / gProtocolSeconds;
  const double peak = r.servePeakMiB();
  state.counters["serve_peak_MiB"] = peak;
  state.counters["serve_peak_over_file_MiB"] = peak - static_cast<double>(kFileBytes >> 20);
}

void BM_HostPut256MiB(benchmark::State& state) { runWholeWay(state, true); }
BENCHMARK(BM_HostPut256MiB)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_HostGet256MiB(benchmark::State& state) { runWholeWay(state, false); }
BENCHMARK(BM_HostGet256MiB)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  gRig.reset();
  return 0;
}
