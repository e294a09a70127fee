// The cost of a message send against a direct call of the same callable, and of a send through
// a replaced (exchanged) method that calls the original, as the hooks do. Ratios within one
// run: a send should stay a small multiple of the direct call, whatever the number of methods.
#include <benchmark/benchmark.h>

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "platform/objc/ObjcRuntime.h"

using namespace platform;

namespace {

struct Fixture {
  Class cls;
  Id object;
  Selector selector;
  Selector wrapped;
  Fixture(const std::string& name, int methods) {
    Class base = objc_registerClass(name + "Base");
    cls = objc_registerClass(name, base);
    // Methods enough that a scan would show.
    for (int i = 0; i < methods; ++i) {
      class_addMethod(i % 2 == 0 ? base : cls, NSSelectorFromString(name + "filler" + std::to_string(i)),
                      imp_implementationWithBlock([](const Id&, Selector, std::int64_t v) { return v; }), "q@:q");
    }
    selector = NSSelectorFromString("value:");
    class_addMethod(base, selector, imp_implementationWithBlock([](const Id&, Selector, std::int64_t v) { return v + 1; }),
                    "q@:q");
    wrapped = NSSelectorFromString("wrapped:");
    class_addMethod(base, wrapped, imp_implementationWithBlock([](const Id&, Selector, std::int64_t v) { return v + 1; }),
                    "q@:q");
    Selector alias = NSSelectorFromString(name + "_alias_wrapped:");
    class_addMethod(cls, alias, imp_implementationWithBlock([alias](const Id& self, Selector, std::int64_t v) {
                      return objc_msgSend<std::int64_t>(self, alias, v);
                    }),
                    "q@:q");
    method_exchangeImplementations(class_getInstanceMethod(cls, wrapped), class_getInstanceMethod(cls, alias));
    object = class_createInstance(cls);
  }
};

void BM_DirectCall(benchmark::State& state) {
  std::function<std::int64_t(std::int64_t)> call = [](std::int64_t v) { return v + 1; };
  std::int64_t v = 0;
  for (auto _ : state) {
    v = call(v);
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_DirectCall);

void BM_MessageSend(benchmark::State& state) {
  static std::map<std::int64_t, std::unique_ptr<Fixture>> fixtures;
  std::unique_ptr<Fixture>& fixture = fixtures[state.range(0)];
  if (!fixture) {
    fixture = std::make_unique<Fixture>("BenchSend" + std::to_string(state.range(0)), static_cast<int>(state.range(0)));
  }
  std::int64_t v = 0;
  for (auto _ : state) {
    v = objc_msgSend<std::int64_t>(fixture->object, fixture->selector, v);
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_MessageSend)->Arg(10)->Arg(1000);

void BM_WrappedSend(benchmark::State& state) {
  static Fixture fixture("BenchWrapped", 10);
  std::int64_t v = 0;
  for (auto _ : state) {
    v = objc_msgSend<std::int64_t>(fixture.object, fixture.wrapped, v);
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_WrappedSend);

}  // namespace

BENCHMARK_MAIN();
