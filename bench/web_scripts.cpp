// What the bounds of a page's scripts cost: the same scripts in a plain Duktape heap (the
// baseline: no step checks, the default allocator) and in a JSContext (step checks in every loop
// and function body, an allocator that counts against the memory bound, text conversion both
// ways). Ratios within one run: a loop-bound script should stay within a small multiple of the
// baseline.
#include <benchmark/benchmark.h>
#include <duktape.h>

#include <string>

#include "platform/webkit/JSContext.h"

namespace {

const char* const kScripts[] = {
    // a tight loop: one check per turn
    "var s = 0; for (var i = 0; i < 20000; i++) { s += i; } s",
    // calls: one check per call
    "function fib(n) { return n < 2 ? n : fib(n - 1) + fib(n - 2); } fib(15)",
    // allocation: strings and objects
    "var a = []; for (var i = 0; i < 2000; i++) { a.push({k: 'v' + i}); } JSON.stringify(a).length",
    // the wrapper of the web console service around 1+1
    "var result ='';var value = eval(decodeURIComponent(escape(window.atob('MSsx'))));"
    "if(typeof(value)=='object'){result = JSON.stringify(value,null,4);}else{result = value.toString();}result;",
};

void BM_PlainDuktape(benchmark::State& state) {
  duk_context* ctx = duk_create_heap_default();
  duk_push_global_object(ctx);
  duk_put_global_string(ctx, "window");
  duk_peval_string(ctx,
                   "window.atob = function (t) { return t === 'MSsx' ? '1+1' : ''; };");  // the baseline's stand-in
  duk_pop(ctx);
  const char* script = kScripts[state.range(0)];
  for (auto _ : state) {
    if (duk_peval_string(ctx, script) != 0) state.SkipWithError(duk_safe_to_string(ctx, -1));
    duk_pop(ctx);
  }
  duk_destroy_heap(ctx);
}

void BM_BoundedContext(benchmark::State& state) {
  auto context = platform::JSContext::make();
  const std::string script = kScripts[state.range(0)];
  for (auto _ : state) {
    const platform::JSResult result = context->evaluateScript(script);
    if (!result.ok()) state.SkipWithError(result.error->failureReason.c_str());
    benchmark::DoNotOptimize(result.text.data());
  }
}

BENCHMARK(BM_PlainDuktape)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BoundedContext)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
