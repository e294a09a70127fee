// A JavaScript context: one Duktape heap, the global object of one page or frame, with the small
// `window` a page's scripts expect (console, JSON, setTimeout and its siblings, atob and btoa,
// escape, decodeURIComponent, document.title, location.href, window.onerror and error and load
// listeners, webkit.messageHandlers) and native functions the app sets on it. It is an object of
// the runtime (class "JSContext"), so hooks reach it by key-value access like any other.
//
// Bounds. Every script run (a script, a timer's callback, an event listener, an evaluation) has
// its own time and the context one memory budget:
//  - time: scripts are compiled with step checks in every loop and function body
//    (platform/webkit/ScriptGuard.h), eval and the Function constructor included; once the run's
//    time is up, each check throws, so the run ends at its next loop turn or call. A run that
//    went over its time fails with "script ran longer than N ms and was stopped", even where
//    the page caught the error the check threw.
//  - memory: the heap's allocator refuses what would take the heap past its budget; the
//    allocation fails inside the script (after a garbage collection), which ends the run with
//    "script exceeded the memory limit of N MiB" unless the script recovers.
//
// Strings cross as UTF-8; characters beyond the Basic Multilingual Plane become surrogate pairs
// inside the context, as in any browser, and pairs come back as one character.
//
// Threads. A context belongs to one thread at a time; its timers run on the main queue
// (platform::Queue::main()), so pages live there.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/QILTypes.h"
#include "platform/objc/ObjcRuntime.h"

struct duk_hthread;

namespace platform {

struct JSLimits {
  std::chrono::milliseconds time{2000};
  std::size_t memoryBytes = std::size_t{32} << 20;
};

// Errors of scripts: domain "JSContext"; code 1 an exception, 2 the time bound, 3 the memory bound.
inline constexpr const char* kJSErrorDomain = "JSContext";
inline constexpr std::int64_t kJSErrorException = 1;
inline constexpr std::int64_t kJSErrorTimeLimit = 2;
inline constexpr std::int64_t kJSErrorMemoryLimit = 3;

struct JSResult {
  // The completion value as JSON; none for undefined, functions and values JSON cannot hold
  // (cycles).
  std::optional<QILJson> value;
  // The completion value converted to text (String(value)); "" on failure.
  std::string text;
  // Why the run failed: the exception's text ("ReferenceError: identifier 'x' undefined") or
  // the bound it reached.
  QILOptionalError error;
  bool ok() const { return !error.has_value(); }
};

class JSContext : public ObjcObject {
 public:
  static Class staticClass();  // "JSContext"
  static std::shared_ptr<JSContext> make(JSLimits limits = {});

  JSContext(Class isa, JSLimits limits);
  ~JSContext() override;

  const JSLimits& limits() const { return limits_; }

  // Runs the script as global code; `sourceName` names it in errors and stacks. Uncaught errors
  // are the result's error and are not reported to the page's error listeners.
  JSResult evaluateScript(std::string_view source, std::string_view sourceName = "eval");
  // The same, for a page's own script: an uncaught error goes to the page's onerror and error
  // listeners (and is also the result's error).
  JSResult runPageScript(std::string_view source, std::string_view sourceName);

  // A global function of the page that hands its first argument (as JSON; none for undefined or
  // a value JSON cannot hold) to `function`. Setting a name again replaces the function.
  using NativeFunction = std::function<void(const std::optional<QILJson>& argument)>;
  void setFunction(const std::string& name, NativeFunction function);
  // window.webkit.messageHandlers[name].postMessage(value): the same kind of function, under
  // that name. False when the name is taken.
  bool addMessageHandler(const std::string& name, NativeFunction function);
  void removeMessageHandler(const std::string& name);

  // document.title and location.href as the page sees them (the page may change the title).
  void setDocumentTitle(const std::string& title);
  std::string documentTitle();
  void setLocation(const std::string& href);
  // Dispatches "load" to the page's onload and load listeners (each run bounded).
  void dispatchLoad();

  // Bytes the heap holds now.
  std::size_t heapBytes() const { return heapBytes_; }
  // Timers waiting to fire.
  std::size_t pendingTimers() const { return timers_.size(); }
  // At most this many timers wait at once; setTimeout past it throws.
  static constexpr std::size_t kMaxPendingTimers = 1024;

 // One script run under way (internal to the context's source file).
  struct Run;

 private:
  friend struct JSContextAccess;

  JSResult run(std::string_view source, std::string_view sourceName, bool guarded, bool reportUncaught,
                const char* function = nullptr, int argument = 0);
  QILError failure(const std::string& exceptionText) const;
  template <class F>
  bool protectedCall(F step, void* udata);
  void callNative(const char* key, std::optional<std::string_view> json);
  int addTimer(bool repeating, std::chrono::milliseconds delay);
  void armTimer(int id, std::chrono::milliseconds delay);
  void cancelTimer(int id);
  void fireTimer(int id);
  // Into scratch_: the bytes of Base64 text as characters 0-255, and the reverse.
  bool decodeBase64(std::string_view text);
  bool encodeBase64(std::string_view text);

  JSLimits limits_;
  duk_hthread* ctx_ = nullptr;
  std::size_t heapBytes_ = 0;
  bool memoryRefused_ = false;  // an allocation was refused during the current run
  std::map<std::string, NativeFunction> functions_;
  struct TimerEntry {
    bool repeating = false;
    std::chrono::milliseconds interval{0};
  };
  std::map<int, TimerEntry> timers_;
  int nextTimerId_ = 1;
  // Texts handed to the heap from native functions: kept here, not on the native function's
  // stack, since a failing Duktape call leaves that frame without unwinding it.
  std::string scratch_;
};

}  // namespace platform
