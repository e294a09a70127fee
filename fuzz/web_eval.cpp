// Scripts the host sends to run in a web view: the step checks are only ever added (the script's
// own text stays, in order), a script that compiles still compiles with them, and running it in
// a context with small bounds never crashes and always ends.
#include <duktape.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/webkit/JSContext.h"
#include "platform/webkit/JSText.h"
#include "platform/webkit/ScriptGuard.h"

namespace {

bool isSubsequence(std::string_view small, std::string_view big) {
  std::size_t at = 0;
  for (const char c : big) {
    if (at < small.size() && small[at] == c) ++at;
  }
  return at == small.size();
}

duk_ret_t compileStep(duk_context* ctx, void* udata) {
  const auto* source = static_cast<const std::string*>(udata);
  duk_push_lstring(ctx, source->data(), source->size());
  duk_push_string(ctx, "input");
  duk_compile(ctx, DUK_COMPILE_EVAL);
  return 1;
}

bool compiles(duk_context* ctx, const std::string& source) {
  const bool ok = duk_safe_call(ctx, compileStep, const_cast<std::string*>(&source), 0, 1) == DUK_EXEC_SUCCESS;
  duk_pop(ctx);
  return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 4096) return 0;
  const std::string_view source(reinterpret_cast<const char*>(data), size);
  const std::string guarded = platform::guardScript(source);
  if (!isSubsequence(source, guarded)) std::abort();

  static duk_context* compiler = duk_create_heap_default();
  const std::string raw = platform::utf8ToJSText(source);
  if (compiles(compiler, raw) && !compiles(compiler, platform::utf8ToJSText(guarded))) std::abort();

  platform::JSLimits limits;
  limits.time = std::chrono::milliseconds(20);
  limits.memoryBytes = std::size_t{4} << 20;
  auto context = platform::JSContext::make(limits);
  const platform::JSResult result = context->evaluateScript(source, "input");
  if (context->heapBytes() > limits.memoryBytes) std::abort();
  if (!result.ok() && result.error->failureReason.empty()) std::abort();
  return 0;
}
