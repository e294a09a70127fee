#include "platform/webkit/JSContext.h"

#include <duktape.h>

#include <cstdlib>
#include <cstring>
#include <utility>

#include "base/QILJsonUtil.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/Base64.h"
#include "platform/system/Log.h"
#include "platform/webkit/JSText.h"
#include "platform/webkit/ScriptGuard.h"

namespace platform {

// One script run: its deadline, and the run it interrupted (a native function of one page may
// run a script of another).
struct JSContext::Run {
  std::chrono::steady_clock::time_point deadline;
  long long limitMs = 0;
  bool expired = false;
  Run* outer = nullptr;
};

namespace {

// The innermost run on this thread. Step checks and native functions belong to it.
thread_local JSContext::Run* tlRun = nullptr;
thread_local JSContext* tlContext = nullptr;

// The page's window, set up once per context before any of its scripts. Its own functions are
// short and have no loops of their own over the page's data, so they are not guarded.
constexpr const char* kPrelude = R"JS((function (global) {
  var hide = function (name, value) {
    Object.defineProperty(global, name, { value: value, writable: false, enumerable: false, configurable: false });
  };
  var guard = global.__tallow_guard, timerNative = global.__tallow_timer, cancelNative = global.__tallow_cancel;
  var slice = Array.prototype.slice;
  delete global.Duktape;
  global.window = global;
  global.self = global;
  var noop = function () {};
  global.console = { log: noop, info: noop, warn: noop, error: noop, debug: noop };
  var location = { href: 'about:blank', toString: function () { return String(this.href); } };
  global.location = location;
  global.document = { title: '', readyState: 'loading', location: location, defaultView: global };

  var listeners = {};
  global.addEventListener = function (type, listener) {
    var list = listeners[String(type)] || (listeners[String(type)] = []);
    if (list.indexOf(listener) < 0) list.push(listener);
  };
  global.removeEventListener = function (type, listener) {
    var list = listeners[String(type)];
    var at = list ? list.indexOf(listener) : -1;
    if (at >= 0) list.splice(at, 1);
  };
  var dispatch = function (type, event, handlerArguments) {
    var handler = global['on' + type];
    if (typeof handler === 'function') handler.apply(global, handlerArguments || [event]);
    var list = (listeners[type] || []).slice();
    for (var i = 0; i < list.length; i++) {
      if (typeof list[i] === 'function') list[i].call(global, event);
      else if (list[i] && typeof list[i].handleEvent === 'function') list[i].handleEvent(event);
    }
  };
  hide('__tallow_uncaught', function (error, source) {
    var described = (error instanceof Error) ? String(error.name) + ': ' + String(error.message) : String(error);
    var event = { type: 'error', message: 'Uncaught ' + described,
                  filename: String((error && error.fileName) || source || ''),
                  lineno: Number((error && error.lineNumber) || 0), colno: 0, error: error };
    dispatch('error', event, [event.message, event.filename, event.lineno, event.colno, error]);
  });
  hide('__tallow_load', function () {
    global.document.readyState = 'complete';
    dispatch('load', { type: 'load' });
  });

  var originalEval = global.eval;
  var indirectEval = function (source) { return originalEval(guard(source)); };
  global.eval = function eval(source) { return typeof source === 'string' ? originalEval(guard(source)) : source; };
  var OriginalFunction = Function;
  var GuardedFunction = function Function() {
    var args = slice.call(arguments);
    var body = args.length ? String(args.pop()) : '';
    return OriginalFunction.apply(null, args.concat([guard(body)]));
  };
  GuardedFunction.prototype = OriginalFunction.prototype;
  Object.defineProperty(OriginalFunction.prototype, 'constructor', { value: GuardedFunction, writable: true, configurable: true });
  global.Function = GuardedFunction;

  var timers = {};
  var addTimer = function (repeating, args) {
    var id = timerNative(repeating ? 1 : 0, Number(args[1]) || 0);
    timers[id] = { callback: args[0], args: slice.call(args, 2), repeating: repeating };
    return id;
  };
  global.setTimeout = function (callback, delay) { return addTimer(false, arguments); };
  global.setInterval = function (callback, delay) { return addTimer(true, arguments); };
  global.clearTimeout = global.clearInterval = function (id) {
    id = Number(id);
    if (timers[id]) { delete timers[id]; cancelNative(id); }
  };
  hide('__tallow_fire', function (id) {
    var timer = timers[id];
    if (!timer) return;
    if (!timer.repeating) delete timers[id];
    if (typeof timer.callback === 'function') timer.callback.apply(global, timer.args);
    else indirectEval(String(timer.callback));
  });

  global.webkit = { messageHandlers: {} };
})(this);
)JS";

constexpr duk_uint_t kHiddenFlags = DUK_DEFPROP_HAVE_VALUE | DUK_DEFPROP_CLEAR_WRITABLE |
                                    DUK_DEFPROP_CLEAR_ENUMERABLE | DUK_DEFPROP_CLEAR_CONFIGURABLE;

// Each block carries its size in front, so the heap's total is known to the byte.
constexpr std::size_t kHeader = alignof(std::max_align_t);

}  // namespace

// What the C callbacks of the heap reach of the context.
struct JSContextAccess {
  static void* alloc(void* udata, duk_size_t size) {
    auto* self = static_cast<JSContext*>(udata);
    if (size == 0) return nullptr;
    if (size > self->limits_.memoryBytes || self->heapBytes_ + size > self->limits_.memoryBytes) {
      self->memoryRefused_ = true;
      return nullptr;
    }
    auto* block = static_cast<unsigned char*>(std::malloc(size + kHeader));
    if (!block) return nullptr;
    std::memcpy(block, &size, sizeof size);
    self->heapBytes_ += size;
    return block + kHeader;
  }

  static void* realloc(void* udata, void* ptr, duk_size_t size) {
    auto* self = static_cast<JSContext*>(udata);
    if (!ptr) return alloc(udata, size);
    auto* block = static_cast<unsigned char*>(ptr) - kHeader;
    std::size_t old = 0;
    std::memcpy(&old, block, sizeof old);
    if (size == 0) {
      free(udata, ptr);
      return nullptr;
    }
    if (size > old && (size > self->limits_.memoryBytes || self->heapBytes_ - old + size > self->limits_.memoryBytes)) {
      self->memoryRefused_ = true;
      return nullptr;
    }
    auto* grown = static_cast<unsigned char*>(std::realloc(block, size + kHeader));
    if (!grown) return nullptr;
    std::memcpy(grown, &size, sizeof size);
    self->heapBytes_ = self->heapBytes_ - old + size;
    return grown + kHeader;
  }

  static void free(void* udata, void* ptr) {
    if (!ptr) return;
    auto* self = static_cast<JSContext*>(udata);
    auto* block = static_cast<unsigned char*>(ptr) - kHeader;
    std::size_t old = 0;
    std::memcpy(&old, block, sizeof old);
    self->heapBytes_ -= old;
    std::free(block);
  }

  [[noreturn]] static void fatal(void*, const char* message) {
    // Only an error outside every protected call gets here, which this file never makes.
    NSLog("JavaScript engine fatal error: %s", message ? message : "");
    std::abort();
  }

  // __tallow_step(): the check in every guarded loop and function body.
  static duk_ret_t step(duk_context* ctx) {
    JSContext::Run* run = tlRun;
    if (!run) return duk_error(ctx, DUK_ERR_RANGE_ERROR, "script ran outside a bounded run and was stopped");
    if (!run->expired && std::chrono::steady_clock::now() < run->deadline) {
      duk_push_true(ctx);
      return 1;
    }
    run->expired = true;
    return duk_error(ctx, DUK_ERR_RANGE_ERROR, "script ran longer than %lld ms and was stopped", run->limitMs);
  }

  // __tallow_guard(source): the source with step checks.
  static duk_ret_t guard(duk_context* ctx) {
    JSContext* self = tlContext;
    duk_size_t length = 0;
    const char* source = duk_safe_to_lstring(ctx, 0, &length);
    if (!self) return duk_error(ctx, DUK_ERR_ERROR, "no context");
    self->scratch_ = guardScript(std::string_view(source, length));
    duk_push_lstring(ctx, self->scratch_.data(), self->scratch_.size());
    return 1;
  }

  // __tallow_timer(repeating, delay): a new timer's id.
  static duk_ret_t timer(duk_context* ctx) {
    JSContext* self = tlContext;
    const bool repeating = duk_to_int(ctx, 0) != 0;
    double delay = duk_to_number(ctx, 1);
    if (!self) return duk_error(ctx, DUK_ERR_ERROR, "no context");
    if (self->timers_.size() >= JSContext::kMaxPendingTimers) {
      return duk_error(ctx, DUK_ERR_RANGE_ERROR, "too many pending timers (at most %d)",
                       static_cast<int>(JSContext::kMaxPendingTimers));
    }
    if (!(delay >= 0)) delay = 0;
    if (delay > 2147483647.0) delay = 2147483647.0;
    if (repeating && delay < 4) delay = 4;
    const int id = self->addTimer(repeating, std::chrono::milliseconds(static_cast<long long>(delay)));
    duk_push_int(ctx, id);
    return 1;
  }

  static duk_ret_t cancel(duk_context* ctx) {
    const int id = duk_to_int(ctx, 0);
    if (JSContext* self = tlContext) self->cancelTimer(id);
    return 0;
  }

  // atob(text): the bytes of the Base64 text as a string of characters 0-255.
  static duk_ret_t atob(duk_context* ctx) {
    JSContext* self = tlContext;
    duk_size_t length = 0;
    const char* text = duk_safe_to_lstring(ctx, 0, &length);
    if (!self) return duk_error(ctx, DUK_ERR_ERROR, "no context");
    if (!self->decodeBase64(std::string_view(text, length))) {
      return duk_error(ctx, DUK_ERR_ERROR, "InvalidCharacterError: the string to be decoded is not correctly encoded");
    }
    duk_push_lstring(ctx, self->scratch_.data(), self->scratch_.size());
    return 1;
  }

  // btoa(text): the Base64 of a string of characters 0-255.
  static duk_ret_t btoa(duk_context* ctx) {
    JSContext* self = tlContext;
    duk_size_t length = 0;
    const char* text = duk_safe_to_lstring(ctx, 0, &length);
    if (!self) return duk_error(ctx, DUK_ERR_ERROR, "no context");
    if (!self->encodeBase64(std::string_view(text, length))) {
      return duk_error(ctx, DUK_ERR_ERROR, "InvalidCharacterError: the string contains characters outside of the Latin1 range");
    }
    duk_push_lstring(ctx, self->scratch_.data(), self->scratch_.size());
    return 1;
  }

  static duk_ret_t encodeJson(duk_context* ctx, void*) {
    duk_json_encode(ctx, -1);
    return 1;
  }

  // A function the app set (setFunction, addMessageHandler): its key is a hidden property.
  static duk_ret_t native(duk_context* ctx) {
    JSContext* self = tlContext;
    duk_push_current_function(ctx);
    duk_get_prop_string(ctx, -1, DUK_HIDDEN_SYMBOL("tallowKey"));
    const char* key = duk_get_string(ctx, -1);
    duk_dup(ctx, 0);
    const char* json = nullptr;
    duk_size_t jsonLength = 0;
    if (duk_safe_call(ctx, encodeJson, nullptr, 1, 1) == DUK_EXEC_SUCCESS && duk_is_string(ctx, -1)) {
      json = duk_get_lstring(ctx, -1, &jsonLength);
    }
    if (self && key) self->callNative(key, json ? std::optional<std::string_view>(std::string_view(json, jsonLength)) : std::nullopt);
    return 0;
  }

  static duk_ret_t nativeOf(duk_context* ctx, void* udata) {
    // [holder] -> holder[name] = native function with key; udata: {key, name}
    auto* args = static_cast<std::pair<const std::string*, const std::string*>*>(udata);
    duk_push_string(ctx, args->second->c_str());
    duk_push_c_function(ctx, native, 1);
    duk_push_string(ctx, DUK_HIDDEN_SYMBOL("tallowKey"));
    duk_push_string(ctx, args->first->c_str());
    duk_def_prop(ctx, -3, DUK_DEFPROP_HAVE_VALUE);
    duk_put_prop(ctx, -3);
    return 0;
  }
};

Class JSContext::staticClass() {
  static const Class cls = [] {
    Class c = objc_registerClass("JSContext");
    return c ? c : objc_getClass("JSContext");
  }();
  return cls;
}

std::shared_ptr<JSContext> JSContext::make(JSLimits limits) {
  return class_createInstance<JSContext>(staticClass(), limits);
}

JSContext::JSContext(Class isa, JSLimits limits) : ObjcObject(isa), limits_(limits) {
  ctx_ = duk_create_heap(JSContextAccess::alloc, JSContextAccess::realloc, JSContextAccess::free, this,
                         JSContextAccess::fatal);
  if (!ctx_) {
    NSLog("JavaScript context: no heap within %zu bytes", limits_.memoryBytes);
    return;
  }
  struct Native {
    const char* name;
    duk_c_function function;
    duk_idx_t args;
  };
  static constexpr Native natives[] = {
      {"__tallow_step", JSContextAccess::step, 0},    {"__tallow_guard", JSContextAccess::guard, 1},
      {"__tallow_timer", JSContextAccess::timer, 2},  {"__tallow_cancel", JSContextAccess::cancel, 1},
  };
  duk_push_global_object(ctx_);
  for (const Native& n : natives) {
    duk_push_string(ctx_, n.name);
    duk_push_c_function(ctx_, n.function, n.args);
    duk_def_prop(ctx_, -3, kHiddenFlags);
  }
  duk_push_c_function(ctx_, JSContextAccess::atob, 1);
  duk_put_prop_string(ctx_, -2, "atob");
  duk_push_c_function(ctx_, JSContextAccess::btoa, 1);
  duk_put_prop_string(ctx_, -2, "btoa");
  duk_pop(ctx_);
  // The prelude is ours: it runs unguarded, with the context's own bound.
  const JSResult prelude = run(kPrelude, "prelude", false, false);
  if (!prelude.ok()) NSLog("JavaScript context: prelude failed: %s", prelude.error->failureReason.c_str());
}

JSContext::~JSContext() {
  if (!ctx_) return;
  // What the heap's destruction runs of the page (none of its own code should) meets a run whose
  // time is up.
  Run run;
  run.expired = true;
  run.outer = tlRun;
  JSContext* const outerContext = tlContext;
  tlRun = &run;
  tlContext = this;
  duk_destroy_heap(ctx_);
  tlRun = run.outer;
  tlContext = outerContext;
}

namespace {

struct RunArgs {
  const std::string* source;
  const std::string* name;
  const char* function;  // a global function to call instead of compiling `source`
  int argument;
};

duk_ret_t runStep(duk_context* ctx, void* udata) {
  auto* args = static_cast<RunArgs*>(udata);
  if (args->function) {
    duk_get_global_string(ctx, args->function);
    duk_push_int(ctx, args->argument);
    duk_call(ctx, 1);
    return 1;
  }
  duk_push_lstring(ctx, args->source->data(), args->source->size());
  duk_push_lstring(ctx, args->name->data(), args->name->size());
  duk_compile(ctx, DUK_COMPILE_EVAL);
  duk_call(ctx, 0);
  return 1;
}

// [error] -> __tallow_uncaught(error, source name)
duk_ret_t reportStep(duk_context* ctx, void* udata) {
  const auto* name = static_cast<const std::string*>(udata);
  duk_get_global_string(ctx, "__tallow_uncaught");
  duk_dup(ctx, -2);
  duk_push_lstring(ctx, name->data(), name->size());
  duk_call(ctx, 2);
  return 1;
}

duk_ret_t toStringStep(duk_context* ctx, void*) {
  duk_to_string(ctx, -1);
  return 1;
}

}  // namespace

JSResult JSContext::evaluateScript(std::string_view source, std::string_view sourceName) {
  return run(source, sourceName, true, false);
}

JSResult JSContext::runPageScript(std::string_view source, std::string_view sourceName) {
  return run(source, sourceName, true, true);
}

JSResult JSContext::run(std::string_view source, std::string_view sourceName, bool guarded, bool reportUncaught,
                        const char* function, int argument) {
  JSResult result;
  if (!ctx_) {
    result.error = QILError{kJSErrorDomain, kJSErrorMemoryLimit, "the context has no heap"};
    return result;
  }
  const std::string text = guarded ? utf8ToJSText(guardScript(source)) : utf8ToJSText(source);
  const std::string name = utf8ToJSText(sourceName);
  Run run;
  run.limitMs = static_cast<long long>(limits_.time.count());
  run.deadline = std::chrono::steady_clock::now() + limits_.time;
  run.outer = tlRun;
  JSContext* const outerContext = tlContext;
  tlRun = &run;
  tlContext = this;
  memoryRefused_ = false;

  RunArgs args{&text, &name, function, argument};
  const bool ok = duk_safe_call(ctx_, runStep, &args, 0, 1) == DUK_EXEC_SUCCESS;
  if (ok) {
    duk_dup(ctx_, -1);
    if (duk_safe_call(ctx_, JSContextAccess::encodeJson, nullptr, 1, 1) == DUK_EXEC_SUCCESS && duk_is_string(ctx_, -1)) {
      duk_size_t length = 0;
      const char* json = duk_get_lstring(ctx_, -1, &length);
      QILJsonParseResult parsed = qil_parseJson(jsTextToUtf8(std::string_view(json, length)));
      if (parsed.ok()) result.value = std::move(parsed.value);
    }
    duk_pop(ctx_);
    if (duk_safe_call(ctx_, toStringStep, nullptr, 1, 1) == DUK_EXEC_SUCCESS && duk_is_string(ctx_, -1)) {
      duk_size_t length = 0;
      const char* str = duk_get_lstring(ctx_, -1, &length);
      result.text = jsTextToUtf8(std::string_view(str, length));
    }
    duk_pop(ctx_);
  } else {
    // [error]
    duk_size_t length = 0;
    duk_dup(ctx_, -1);
    const char* described = duk_safe_to_lstring(ctx_, -1, &length);
    const std::string exceptionText = jsTextToUtf8(std::string_view(described, length));
    duk_pop(ctx_);
    if (reportUncaught && !run.expired) {
      // The page's error listeners see it, within what is left of the run's time; a protected
      // call, as what it pushes needs memory the heap may not have left.
      duk_safe_call(ctx_, reportStep, const_cast<std::string*>(&name), 1, 1);
    }
    duk_pop(ctx_);
    result.error = failure(exceptionText);
  }
  if (ok && run.expired) {
    // The page caught the time's error and went on: the run still went over its time.
    result.value.reset();
    result.text.clear();
    result.error = failure("");
  }
  tlRun = run.outer;
  tlContext = outerContext;
  // A refused allocation that the script did not get over is the memory bound, whatever error
  // it turned into on its way out.
  if (!ok && memoryRefused_ && !run.expired) result.error->code = kJSErrorMemoryLimit;
  if (result.error && result.error->code == kJSErrorMemoryLimit) {
    result.error->failureReason = "script exceeded the memory limit of " +
                                  std::to_string(limits_.memoryBytes >> 20) + " MiB";
  }
  return result;
}

QILError JSContext::failure(const std::string& exceptionText) const {
  if (tlRun && tlRun->expired) {
    return {kJSErrorDomain, kJSErrorTimeLimit,
            "script ran longer than " + std::to_string(limits_.time.count()) + " ms and was stopped"};
  }
  if (exceptionText.find("alloc failed") != std::string::npos) {
    return {kJSErrorDomain, kJSErrorMemoryLimit, ""};
  }
  return {kJSErrorDomain, kJSErrorException, exceptionText};
}

void JSContext::callNative(const char* key, std::optional<std::string_view> json) {
  const auto found = functions_.find(key);
  if (found == functions_.end()) return;
  std::optional<QILJson> argument;
  if (json) {
    QILJsonParseResult parsed = qil_parseJson(jsTextToUtf8(*json));
    if (parsed.ok()) argument = std::move(parsed.value);
  }
  // A copy: the function may replace itself.
  const NativeFunction function = found->second;
  try {
    function(argument);
  } catch (...) {
    NSLog("JavaScript context: a native function threw");
  }
}

namespace {

duk_ret_t installFunction(duk_context* ctx, void* udata) {
  duk_push_global_object(ctx);
  return JSContextAccess::nativeOf(ctx, udata);
}

duk_ret_t installHandler(duk_context* ctx, void* udata) {
  auto* args = static_cast<std::pair<const std::string*, const std::string*>*>(udata);
  duk_get_global_string(ctx, "webkit");
  duk_get_prop_string(ctx, -1, "messageHandlers");
  duk_push_object(ctx);
  const std::string postMessage = "postMessage";
  std::pair<const std::string*, const std::string*> inner{args->first, &postMessage};
  JSContextAccess::nativeOf(ctx, &inner);
  duk_put_prop_string(ctx, -2, args->second->c_str());
  return 0;
}

duk_ret_t removeHandler(duk_context* ctx, void* udata) {
  duk_get_global_string(ctx, "webkit");
  duk_get_prop_string(ctx, -1, "messageHandlers");
  duk_del_prop_string(ctx, -1, static_cast<const std::string*>(udata)->c_str());
  return 0;
}

duk_ret_t setDocumentProperty(duk_context* ctx, void* udata) {
  auto* args = static_cast<std::pair<const char*, const std::string*>*>(udata);
  duk_get_global_string(ctx, args->first[0] == 't' ? "document" : "location");
  duk_push_lstring(ctx, args->second->data(), args->second->size());
  duk_put_prop_string(ctx, -2, args->first[0] == 't' ? "title" : "href");
  return 0;
}

duk_ret_t readTitle(duk_context* ctx, void*) {
  duk_get_global_string(ctx, "document");
  duk_get_prop_string(ctx, -1, "title");
  duk_to_string(ctx, -1);
  return 1;
}

}  // namespace

// Runs a small piece of the context's own work within a bound of its own.
template <class F>
bool JSContext::protectedCall(F step, void* udata) {
  if (!ctx_) return false;
  Run run;
  run.limitMs = static_cast<long long>(limits_.time.count());
  run.deadline = std::chrono::steady_clock::now() + limits_.time;
  run.outer = tlRun;
  JSContext* const outerContext = tlContext;
  tlRun = &run;
  tlContext = this;
  const bool ok = duk_safe_call(ctx_, step, udata, 0, 1) == DUK_EXEC_SUCCESS;
  tlRun = run.outer;
  tlContext = outerContext;
  return ok;
}

void JSContext::setFunction(const std::string& name, NativeFunction function) {
  const std::string key = "function:" + name;
  functions_[key] = std::move(function);
  std::pair<const std::string*, const std::string*> args{&key, &name};
  if (protectedCall(installFunction, &args)) {
    duk_pop(ctx_);
  } else if (ctx_) {
    duk_pop(ctx_);
    functions_.erase(key);
  }
}

bool JSContext::addMessageHandler(const std::string& name, NativeFunction function) {
  const std::string key = "handler:" + name;
  if (functions_.count(key)) return false;
  functions_[key] = std::move(function);
  std::pair<const std::string*, const std::string*> args{&key, &name};
  const bool ok = protectedCall(installHandler, &args);
  if (ctx_) duk_pop(ctx_);
  if (!ok) functions_.erase(key);
  return ok;
}

void JSContext::removeMessageHandler(const std::string& name) {
  functions_.erase("handler:" + name);
  if (protectedCall(removeHandler, const_cast<std::string*>(&name)) || ctx_) duk_pop(ctx_);
}

void JSContext::setDocumentTitle(const std::string& title) {
  const std::string text = utf8ToJSText(title);
  std::pair<const char*, const std::string*> args{"title", &text};
  if (protectedCall(setDocumentProperty, &args) || ctx_) duk_pop(ctx_);
}

void JSContext::setLocation(const std::string& href) {
  const std::string text = utf8ToJSText(href);
  std::pair<const char*, const std::string*> args{"href", &text};
  if (protectedCall(setDocumentProperty, &args) || ctx_) duk_pop(ctx_);
}

std::string JSContext::documentTitle() {
  std::string title;
  const bool ok = protectedCall(readTitle, nullptr);
  if (!ctx_) return title;
  if (ok && duk_is_string(ctx_, -1)) {
    duk_size_t length = 0;
    const char* text = duk_get_lstring(ctx_, -1, &length);
    title = jsTextToUtf8(std::string_view(text, length));
  }
  duk_pop(ctx_);
  return title;
}

void JSContext::dispatchLoad() { run({}, "load", false, true, "__tallow_load", 0); }

int JSContext::addTimer(bool repeating, std::chrono::milliseconds delay) {
  const int id = nextTimerId_++;
  if (nextTimerId_ <= 0) nextTimerId_ = 1;
  timers_[id] = TimerEntry{repeating, delay};
  armTimer(id, delay);
  return id;
}

void JSContext::armTimer(int id, std::chrono::milliseconds delay) {
  std::weak_ptr<ObjcObject> weak = weak_from_this();
  Queue::main().after(delay, [weak, id] {
    if (auto self = std::static_pointer_cast<JSContext>(weak.lock())) self->fireTimer(id);
  });
}

void JSContext::cancelTimer(int id) { timers_.erase(id); }

void JSContext::fireTimer(int id) {
  const auto found = timers_.find(id);
  if (found == timers_.end()) return;
  if (found->second.repeating) {
    armTimer(id, found->second.interval);
  } else {
    timers_.erase(found);
  }
  run({}, "timer", false, true, "__tallow_fire", id);
}

bool JSContext::decodeBase64(std::string_view text) {
  // Blanks are ignored and the padding may be left out, as in a browser.
  std::string compact;
  for (const char c : text) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\f' && c != '\r') compact += c;
  }
  if (compact.size() % 4 == 1) return false;
  while (compact.size() % 4 != 0) compact += '=';
  const std::optional<QILBytes> bytes = base64Decode(compact);
  if (!bytes) return false;
  scratch_.clear();
  for (const std::uint8_t b : *bytes) {
    if (b < 0x80) {
      scratch_ += static_cast<char>(b);
    } else {
      scratch_ += static_cast<char>(0xC0 | (b >> 6));
      scratch_ += static_cast<char>(0x80 | (b & 0x3F));
    }
  }
  return true;
}

bool JSContext::encodeBase64(std::string_view text) {
  QILBytes bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    if (b0 < 0x80) {
      bytes.push_back(b0);
      i += 1;
    } else if ((b0 & 0xE0) == 0xC0 && i + 1 < text.size()) {
      const std::uint32_t cp = ((b0 & 0x1Fu) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3Fu);
      if (cp > 0xFF) return false;
      bytes.push_back(static_cast<std::uint8_t>(cp));
      i += 2;
    } else {
      return false;
    }
  }
  scratch_ = base64Encode(bytes);
  return true;
}

}  // namespace platform
