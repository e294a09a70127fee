// Reading one JSON object of 10k, 100k and 1M keys ({"k<n>": <i>, ...}, keys in a scrambled order):
//  - Ordered            qil_parseJson, the agent's reader (ordered keys, bounded depth);
//  - Unordered          the library's own nlohmann::json::parse into an unordered (std::map)
//                       object: the baseline, n log n;
//  - LibraryOrdered     the library's nlohmann::ordered_json::parse, which looks every key up
//                       among those read before it (10k and 100k only: 1M takes many minutes).
// Each iteration reads the same text with the baseline too, the two taking turns at going first;
// "vs_unordered" is the middle of the iterations' own ratios (time over the baseline's time).
#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "base/QILJsonUtil.h"

namespace {

std::string objectText(std::size_t keys) {
  std::string text = "{";
  text.reserve(keys * 20);
  for (std::size_t i = 0; i < keys; ++i) {
    text += "\"k" + std::to_string((i * 7919) % keys) + "\":" + std::to_string(i);
    text += i + 1 < keys ? "," : "}";
  }
  return text;
}

template <class Read>
double secondsOf(Read&& read) {
  const auto started = std::chrono::steady_clock::now();
  read();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

double unorderedSeconds(const std::string& text) {
  return secondsOf([&] {
    nlohmann::json value = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(value);
  });
}

template <class Read>
void against_unordered(benchmark::State& state, Read&& read) {
  const auto keys = static_cast<std::size_t>(state.range(0));
  const std::string text = objectText(keys);
  std::vector<double> ratios;
  bool readFirst = false;
  for (auto _ : state) {
    readFirst = !readFirst;
    double baseline = readFirst ? 0 : unorderedSeconds(text);
    const double seconds = secondsOf([&] { read(text); });
    if (readFirst) baseline = unorderedSeconds(text);
    ratios.push_back(seconds / baseline);
    state.SetIterationTime(seconds);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(keys));
  std::sort(ratios.begin(), ratios.end());
  if (!ratios.empty()) state.counters["vs_unordered"] = ratios[ratios.size() / 2];
}

void BM_Ordered(benchmark::State& state) {
  against_unordered(state, [](const std::string& text) {
    QILJsonParseResult parsed = qil_parseJson(text);
    if (!parsed.ok()) std::abort();
    benchmark::DoNotOptimize(parsed.value);
  });
}
BENCHMARK(BM_Ordered)->Arg(10'000)->Arg(100'000)->Arg(1'000'000)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_Unordered(benchmark::State& state) {
  const std::string text = objectText(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) state.SetIterationTime(unorderedSeconds(text));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Unordered)->Arg(10'000)->Arg(100'000)->Arg(1'000'000)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_LibraryOrdered(benchmark::State& state) {
  against_unordered(state, [](const std::string& text) {
    nlohmann::ordered_json value = nlohmann::ordered_json::parse(text);
    benchmark::DoNotOptimize(value);
  });
}
BENCHMARK(BM_LibraryOrdered)->Arg(10'000)->Arg(100'000)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
