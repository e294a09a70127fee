// Scanning a sandbox of 100,000 entries, against `find -printf` listing the same tree with the
// same facts (path, kind, size, time) in the same run.
//
//   FindPrintf          the baseline: find walks the tree and prints one line per entry
//   ScanTree            QILFileBrowserUtil::scanRootFolder: the tree in memory
//   ScanTreeToText      what "sandbox" answers: the tree's JSON text, written while it is walked
//   ScanTreeDictionaryText  the same text by way of the tree in memory and its dictionary
//
// Counters: x_find is the mean time per scan divided by find's time (the best of three runs,
// measured once per run); peak_MiB is the most heap memory one scan held at once (counted by
// this program's operator new, only during that scan), and for find the child's peak
// resident set.
#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <string>

#include <benchmark/benchmark.h>

#include "base/QILJsonUtil.h"
#include "filebrowser/QILFileBrowserUtil.h"

extern char** environ;

namespace {
std::atomic<bool>& tracking();
void track(long long delta);
}  // namespace

void* operator new(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  if (tracking().load(std::memory_order_relaxed)) track(static_cast<long long>(malloc_usable_size(p)));
  return p;
}
void operator delete(void* p) noexcept {
  if (p != nullptr && tracking().load(std::memory_order_relaxed)) track(-static_cast<long long>(malloc_usable_size(p)));
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace {

constexpr int kEntries = 100000;

// A generated tree: 10 folders, 10 in each, 10 in each of those (1,110 folders), and files in
// the 1,000 innermost folders up to 100,000 entries in all. Removed at exit.
class GeneratedTree {
 public:
  static const GeneratedTree& shared() {
    static const GeneratedTree& tree = *new GeneratedTree();
    return tree;
  }
  const std::string& root() const { return root_; }

 private:
  GeneratedTree() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/tallow-bench-tree-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    root_ = pattern;
    std::atexit([] { std::error_code e; std::filesystem::remove_all(shared().root_, e); });
    int entries = 0;
    std::vector<std::string> leaves;
    for (int a = 0; a < 10; ++a) {
      const std::string da = root_ + "/Folder" + std::to_string(a);
      mkdir(da.c_str(), 0755);
      ++entries;
      for (int b = 0; b < 10; ++b) {
        const std::string db = da + "/sub" + std::to_string(b);
        mkdir(db.c_str(), 0755);
        ++entries;
        for (int c = 0; c < 10; ++c) {
          const std::string dc = db + "/Leaf" + std::to_string(c);
          mkdir(dc.c_str(), 0755);
          ++entries;
          leaves.push_back(dc);
        }
      }
    }
    const int files = kEntries - entries;
    for (int i = 0; i < files; ++i) {
      const std::string path = leaves[static_cast<std::size_t>(i) % leaves.size()] + "/file-" + std::to_string(i) +
                               (i % 7 == 0 ? ".JSON" : ".dat");
      const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0) std::abort();
      if (i % 3 == 0 && write(fd, path.data(), path.size() % 64) < 0) std::abort();
      close(fd);
    }
  }
  std::string root_;
};

// Runs find over the tree, its output thrown away; returns the child's peak resident set in KiB.
long runFind(const std::string& root) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  const char* argv[] = {"find", root.c_str(), "-printf", "%P\t%y\t%s\t%T@\n", nullptr};
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, "find", &actions, nullptr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  struct rusage usage {};
  if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return usage.ru_maxrss;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double findSeconds() {
  static const double seconds = [] {
    const std::string& root = GeneratedTree::shared().root();
    runFind(root);  // warm the caches as the scans find them
    double best = 1e9;
    for (int i = 0; i < 3; ++i) {
      const auto start = std::chrono::steady_clock::now();
      runFind(root);
      best = std::min(best, secondsSince(start));
    }
    return best;
  }();
  return seconds;
}

// Heap use while tracking is on: bytes live (from the start of tracking) and their maximum.
std::atomic<bool> gTracking{false};
std::atomic<bool>& tracking() { return gTracking; }
std::atomic<long long> gLive{0};
std::atomic<long long> gPeak{0};

void track(long long delta) {
  const long long live = gLive.fetch_add(delta, std::memory_order_relaxed) + delta;
  long long peak = gPeak.load(std::memory_order_relaxed);
  while (live > peak && !gPeak.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
  }
}

// The most heap memory `work` holds at once, in MiB.
template <class Work>
double peakHeapMiB(Work work) {
  gLive = 0;
  gPeak = 0;
  gTracking = true;
  work();
  gTracking = false;
  return static_cast<double>(gPeak.load()) / (1024.0 * 1024.0);
}

void FindPrintf(benchmark::State& state) {
  const std::string& root = GeneratedTree::shared().root();
  long peak = 0;
  for (auto _ : state) {
    peak = runFind(root);
    if (peak < 0) state.SkipWithError("find failed");
  }
  state.counters["entries"] = kEntries;
  state.counters["peak_MiB"] = static_cast<double>(peak) / 1024.0;
}

void ScanTree(benchmark::State& state) {
  const std::string& root = GeneratedTree::shared().root();
  const double baseline = findSeconds();
  std::size_t children = 0;
  const double peak = peakHeapMiB([&] { children = QILFileBrowserUtil::scanRootFolder(root)->subItems->size(); });
  if (children != 10) state.SkipWithError("the tree is not what was generated");
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto tree = QILFileBrowserUtil::scanRootFolder(root);
    benchmark::DoNotOptimize(tree);
  }
  const double mean = secondsSince(start) / static_cast<double>(state.iterations());
  state.counters["entries"] = kEntries;
  state.counters["peak_MiB"] = peak;
  state.counters["x_find"] = mean / baseline;
}

// Scans the tree to its JSON text with `scan` (root -> text), reporting time against find,
// the text's size and the scan's peak heap.
template <class Scan>
void scanToText(benchmark::State& state, Scan scan) {
  const std::string& root = GeneratedTree::shared().root();
  const double baseline = findSeconds();
  std::size_t bytes = 0;
  const double peak = peakHeapMiB([&] { bytes = scan(root).size(); });
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto text = scan(root);
    benchmark::DoNotOptimize(text);
  }
  const double mean = secondsSince(start) / static_cast<double>(state.iterations());
  state.counters["entries"] = kEntries;
  state.counters["text_MiB"] = static_cast<double>(bytes) / (1024.0 * 1024.0);
  state.counters["peak_MiB"] = peak;
  state.counters["x_find"] = mean / baseline;
}

void ScanTreeToText(benchmark::State& state) {
  scanToText(state, [](const std::string& root) { return QILFileBrowserUtil::scanRootFolderText(root); });
}

void ScanTreeDictionaryText(benchmark::State& state) {
  scanToText(state, [](const std::string& root) {
    return qil_jsonPresentation(QILFileBrowserUtil::scanRootFolder(root)->dicPresentation()).value_or("");
  });
}

BENCHMARK(FindPrintf)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(ScanTree)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(ScanTreeToText)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(ScanTreeDictionaryText)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
