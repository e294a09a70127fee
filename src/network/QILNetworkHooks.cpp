#include "network/QILNetworkHooks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <mutex>
#include <span>
#include <tuple>
#include <type_traits>
#include <utility>

#include "runtime/QILNetworkUtility.h"
#include "platform/system/Log.h"

using namespace platform;

// Contents
//   1. the observer the wrappers report to
//   2. delegate wrappers (the 15 rows)
//   3. the six fixed-method groups
//   4. completion wrappers
//   5. upload bodies
//   6. the installation pass

namespace {

Selector sel(const char* name) { return NSSelectorFromString(name); }

// MARK: 1. the observer the wrappers report to

struct Target {
  // True exactly when `observer` is set. It lets the usual case, with no observer set here, skip
  // the mutex on every wrapped call.
  std::atomic<bool> overridden{false};
  std::mutex mutex;  // guards `observer` only; never held while calling out
  std::shared_ptr<QILNetworkObserver> observer;
};

// Allocated once and never freed, because replaced methods can still be called while the process
// tears down its static objects.
Target& target() {
  static Target* const made = new Target();
  return *made;
}

// The recorder calls of a request whose end came through a completion: the mechanism, the
// response, the body length and the end, in that order.
void recordEnd(QILNetworkRecorder& recorder, const std::string& requestID, const std::string* mechanism,
               const std::optional<HTTPURLResponse>& response, const QILPayload& body, const QILOptionalError& error) {
  // A null mechanism means the caller recorded it when the request began.
  if (mechanism != nullptr) recorder.recordMechanism(*mechanism, requestID);
  recorder.recordResponseReceivedWithRequestID(requestID, response);
  // The completion hands over the body in one piece, so one report covers its whole length: 512
  // bytes give 512, a missing body gives 0.
  recorder.recordDataReceivedWithRequestID(requestID, body ? static_cast<std::int64_t>(body->size()) : 0);
  if (error) {
    recorder.recordLoadingFailedWithRequestID(requestID, *error);
  } else {
    recorder.recordLoadingFinishedWithRequestID(requestID, body);
  }
}

// Copies the bytes, because the callers go on to hand the same data to the app's completion or
// return it.
QILPayload payloadOf(const std::optional<QILBytes>& data) { return data ? qilMakePayload(*data) : nullptr; }

}  // namespace

void QILNetworkHooks::setObserver(std::shared_ptr<QILNetworkObserver> observer) {
  Target& t = target();
  std::shared_ptr<QILNetworkObserver> old;  // released after the lock
  // Declared after `old` and therefore destroyed before it: if the last reference to the earlier
  // observer goes here, its destructor runs with the mutex free and may call back into these
  // functions.
  std::lock_guard lock(t.mutex);
  old = std::exchange(t.observer, std::move(observer));
  // Set while the mutex is held, so the flag and the pointer agree for whoever takes the lock
  // next.
  t.overridden.store(t.observer != nullptr, std::memory_order_release);
}

std::shared_ptr<QILNetworkObserver> QILNetworkHooks::observer() {
  Target& t = target();
  if (t.overridden.load(std::memory_order_acquire)) {
    std::lock_guard lock(t.mutex);
    // Checked again under the lock, since the observer may have been reset after the flag was
    // read. The shared observer is then used instead.
    if (t.observer) return t.observer;
  }
  return QILNetworkObserver::sharedObserver().shared_from_this();
}

bool QILNetworkHooks::isEnabled() {
  Target& t = target();
  // Without an observer of its own the answer comes from the shared static state; with one, from
  // that observer's own switch.
  if (!t.overridden.load(std::memory_order_acquire)) return QILNetworkObserver::isEnabled();
  return observer()->enabled();
}

void QILNetworkHooks::sniffWithoutDuplicationForObject(const Id& object, Selector selector,
                                                       const std::function<void()>& sniffing,
                                                       const std::function<void()>& original) {
  QILNetworkUtility::sniffWithoutDuplicationForObject(object, selector, sniffing, original);
}

std::string QILNetworkHooks::mechansimFromClassMethod(Selector selector, Class cls) {
  // Gives a label such as "+[NSURLConnection sendAsynchronousRequest:queue:completionHandler:]",
  // which the recorder keeps as the mechanism of a request.
  return "+[" + class_getName(cls) + " " + sel_getName(selector) + "]";
}

// MARK: 2. delegate wrappers

namespace {

// One row of the delegate table: the platform selector, the protocol describing it, the report
// to the observer's handler, the default answer of a method added to a class that lacks it, and
// the object the duplicate guard marks.
template <class Result, class... A>
struct DelegateRow {
  const char* selector;
  const char* protocol;
  const char* fallbackProtocol;  // when `protocol` does not describe the selector
  // The arguments come by reference to the sender's own values, so whatever a report changed in
  // them would reach the original method as well.
  std::function<void(QILNetworkObserver&, const Id& receiver, A&...)> report;
  std::function<Result(A&...)> answer;  // may be empty for rows without a result
  // Names the connection or session the call is about. Two nested calls count as one event when
  // this object and the selector are the same.
  std::function<Id(A&...)> guardObject;
};

// Looks among the optional instance methods of the protocol, then of the fallback if there is one.
// When neither describes the selector the name stays null, and installDelegateRow skips the row.
ObjcMethodDescription describe(Selector selector, const char* protocol, const char* fallback) {
  ObjcMethodDescription description = protocol_getMethodDescription(objc_getProtocol(protocol), selector, false, true);
  if (description.name == nullptr && fallback != nullptr) {
    description = protocol_getMethodDescription(objc_getProtocol(fallback), selector, false, true);
  }
  return description;
}

// The arguments of a send as typed pointers into the sender's values; none when their count or
// types differ from the contract's.
template <class... A>
std::optional<std::tuple<A*...>> typedArguments(std::span<std::any> args) {
  if (args.size() != sizeof...(A)) return std::nullopt;
  return [&]<std::size_t... I>(std::index_sequence<I...>) -> std::optional<std::tuple<A*...>> {
    // The pointer form of any_cast gives null on a type mismatch instead of throwing. Types must
    // match exactly: an int does not pass for a std::int64_t. The pointers lead into `args`, so
    // they are valid only during the send.
    std::tuple<A*...> values{std::any_cast<A>(&args[I])...};
    if ((!std::get<I>(values) || ...)) return std::nullopt;
    return values;
  }(std::index_sequence_for<A...>{});
}

template <class Result, class... A>
void installDelegateRow(Class cls, DelegateRow<Result, A...> made) {
  const Selector selector = sel(made.selector);
  // Must come before `made` is moved into the shared row below.
  const ObjcMethodDescription description = describe(selector, made.protocol, made.fallbackProtocol);
  if (description.name == nullptr) {
    NSLog("network hooks: no description of %s", made.selector);
    return;
  }
  // An inherited method is wrapped in the class that implements it: make nothing for it here.
  if (QILNetworkUtility::instanceRespondsButDoesNotImplementSelector(selector, cls)) return;
  const Selector swizzled = QILNetworkUtility::swizzledSelectorForSelector(selector);
  // Shared by both implementations, which live as long as the class does, well after this function
  // has returned.
  auto row = std::make_shared<const DelegateRow<Result, A...>>(std::move(made));

  // U: reports, then gives the default answer.
  IMP undefined = imp_implementationWithFunction([row](const Id& self, Selector, std::span<std::any> args) -> std::any {
    // Arguments that do not fit the contract get an empty result and no report. There is no
    // original to pass them to here.
    std::optional<std::tuple<A*...>> typed = typedArguments<A...>(args);
    if (!typed) return {};
    return std::apply(
        [&](A*... values) -> std::any {
          row->report(*QILNetworkHooks::observer(), self, *values...);
          if constexpr (std::is_void_v<Result>) {
            if (row->answer) row->answer(*values...);
            return {};
          } else {
            // Called without a check, so a row with a result must supply `answer`; only rows
            // without a result may leave it empty.
            return std::any(row->answer(*values...));
          }
        },
        *typed);
  });
  // I: reports unless an outer call for the same object already did, then runs the original
  // with the very arguments it was sent. Arguments of other types than the contract's are passed
  // on unreported.
  IMP implementation = imp_implementationWithFunction(
      [row, selector, swizzled](const Id& self, Selector, std::span<std::any> args) -> std::any {
        std::optional<std::tuple<A*...>> typed = typedArguments<A...>(args);
        if (!typed) return objc_msgSendv(self, swizzled, args);
        // Filled by the inner lambda and returned after it, since the guard takes functions that
        // return nothing. For a method without a result it simply carries what the send gave.
        std::any result;
        std::apply(
            [&](A*... values) {
              // An example is a wrapped method that calls a wrapped super method with the same
              // connection: the outer call reports, the inner one does not, yet both original
              // bodies run.
              QILNetworkHooks::sniffWithoutDuplicationForObject(
                  row->guardObject(*values...), selector,
                  [&] { row->report(*QILNetworkHooks::observer(), self, *values...); },
                  [&] { result = objc_msgSendv(self, swizzled, args); });
            },
            *typed);
        return result;
      });
  // Hands over both versions: `implementation` wraps a method the class has, `undefined` serves a
  // class that lacks it.
  QILNetworkUtility::replaceImplementationOfSelector(selector, swizzled, cls, description, implementation, undefined);
}

constexpr const char* kConnectionDataDelegate = "NSURLConnectionDataDelegate";
constexpr const char* kConnectionDelegate = "NSURLConnectionDelegate";
constexpr const char* kTaskDelegate = "NSURLSessionTaskDelegate";
constexpr const char* kDataDelegate = "NSURLSessionDataDelegate";
constexpr const char* kDownloadDelegate = "NSURLSessionDownloadDelegate";

Id first(const Id& object) { return object; }

}  // namespace

// The redirect response is empty for a request that no redirect caused. A method added here
// returns the request unchanged, so loading goes on as if the delegate had no such method.
void QILNetworkHooks::injectWillSendRequestIntoDelegateClass(Class cls) {
  installDelegateRow<std::optional<URLRequest>, Id, URLRequest, std::optional<HTTPURLResponse>>(
      cls, {"connection:willSendRequest:redirectResponse:", kConnectionDataDelegate, kConnectionDelegate,
            [](QILNetworkObserver& o, const Id& self, Id& connection, URLRequest& request,
               std::optional<HTTPURLResponse>& redirect) { o.connectionWillSendRequest(connection, request, redirect, self); },
            [](Id&, URLRequest& request, std::optional<HTTPURLResponse>&) { return std::optional<URLRequest>(request); },
            [](Id& connection, URLRequest&, std::optional<HTTPURLResponse>&) { return first(connection); }});
}

// A plain notification: the platform expects no answer, so the row has no default one. The same
// holds for the other rows that pass nullptr in that place.
void QILNetworkHooks::injectDidReceiveResponseIntoDelegateClass(Class cls) {
  installDelegateRow<void, Id, HTTPURLResponse>(
      cls, {"connection:didReceiveResponse:", kConnectionDataDelegate, kConnectionDelegate,
            [](QILNetworkObserver& o, const Id& self, Id& connection, HTTPURLResponse& response) {
              o.connectionDidReceiveResponse(connection, response, self);
            },
            nullptr, [](Id& connection, HTTPURLResponse&) { return first(connection); }});
}

// The counts arrive in the platform's order: bytes of this write, bytes so far, bytes expected.
// With 100 just sent, 300 sent in all and 1000 to send, the observer gets 100, 300, 1000.
void QILNetworkHooks::injectDidSendBodyDataIntoDelegateClass(Class cls) {
  installDelegateRow<void, Id, std::int64_t, std::int64_t, std::int64_t>(
      cls, {"connection:didSendBodyData:totalBytesWritten:totalBytesExpectedToWrite:", kConnectionDataDelegate,
            kConnectionDelegate,
            [](QILNetworkObserver& o, const Id& self, Id& connection, std::int64_t& written, std::int64_t& total,
               std::int64_t& expected) { o.connectionDidSendBodyData(connection, written, total, expected, self); },
            nullptr, [](Id& connection, std::int64_t&, std::int64_t&, std::int64_t&) { return first(connection); }});
}

// Called once per piece of the body, so the observer sees the pieces one after another and not the
// whole body.
void QILNetworkHooks::injectDidReceiveDataIntoDelegateClass(Class cls) {
  installDelegateRow<void, Id, QILBytes>(
      cls, {"connection:didReceiveData:", kConnectionDataDelegate, kConnectionDelegate,
            [](QILNetworkObserver& o, const Id& self, Id& connection, QILBytes& data) {
              o.connectionDidReceiveData(connection, data, self);
            },
            nullptr, [](Id& connection, QILBytes&) { return first(connection); }});
}

void QILNetworkHooks::injectDidFinishLoadingIntoDelegateClass(Class cls) {
  installDelegateRow<void, Id>(
      cls, {"connectionDidFinishLoading:", kConnectionDataDelegate, kConnectionDelegate,
            [](QILNetworkObserver& o, const Id& self, Id& connection) { o.connectionDidFinishLoading(connection, self); },
            nullptr, [](Id& connection) { return first(connection); }});
}

// The error is not optional here, because this method is the failure path alone; success comes
// through connectionDidFinishLoading:. The selector is looked up in the general connection
// protocol, with no fallback.
void QILNetworkHooks::injectDidFailWithErrorIntoDelegateClass(Class cls) {
  installDelegateRow<void, Id, QILError>(
      cls, {"connection:didFailWithError:", kConnectionDelegate, nullptr,
            [](QILNetworkObserver& o, const Id& self, Id& connection, QILError& error) {
              o.connectionDidFailWithError(connection, error, self);
            },
            nullptr, [](Id& connection, QILError&) { return first(connection); }});
}

void QILNetworkHooks::injectTaskWillPerformHTTPRedirectionIntoDelegateClass(Class cls) {
  // The report passes the app's completion handler on and never calls it; a method added here
  // follows the redirect.
  installDelegateRow<void, Id, Id, HTTPURLResponse, URLRequest, URLSessionRedirectCompletion>(
      cls, {"URLSession:task:willPerformHTTPRedirection:newRequest:completionHandler:", kTaskDelegate, nullptr,
            [](QILNetworkObserver& o, const Id& self, Id& session, Id& task, HTTPURLResponse& response,
               URLRequest& request, URLSessionRedirectCompletion& completion) {
              o.URLSessionTaskWillPerformHTTPRedirection(session, task, response, request, completion, self);
            },
            [](Id&, Id&, HTTPURLResponse&, URLRequest& request, URLSessionRedirectCompletion& completion) {
              // The task waits until this handler is called. Passing on the proposed request
              // follows the redirect; leaving the call out would stall the load.
              if (completion) completion(request);
            },
            [](Id& session, Id&, HTTPURLResponse&, URLRequest&, URLSessionRedirectCompletion&) {
              return first(session);
            }});
}

void QILNetworkHooks::injectTaskDidReceiveResponseIntoDelegateClass(Class cls) {
  // As the redirect: a method added here allows the response.
  installDelegateRow<void, Id, Id, HTTPURLResponse, URLSessionResponseCompletion>(
      cls, {"URLSession:dataTask:didReceiveResponse:completionHandler:", kDataDelegate, nullptr,
            [](QILNetworkObserver& o, const Id& self, Id& session, Id& task, HTTPURLResponse& response,
               URLSessionResponseCompletion& completion) {
              o.URLSessionDataTaskDidReceiveResponse(session, task, response, completion, self);
            },
            [](Id&, Id&, HTTPURLResponse&, URLSessionResponseCompletion& completion) {
              // The task stays suspended on its response until a disposition is given, so an added
              // method must answer, and it answers with what the platform does by default.
              if (completion) completion(NSURLSessionResponseAllow);
            },
            [](Id& session, Id&, HTTPURLResponse&, URLSessionResponseCompletion&) { return first(session); }});
}

// The platform declares this method in the task protocol, so the description comes from the
// fallback when the data protocol has none.
void QILNetworkHooks::injectTaskDidSendBodyDataIntoDelegateClass(Class cls) {
  installDelegateRow<void, Id, Id, std::int64_t, std::int64_t, std::int64_t>(
      cls, {"URLSession:task:didSendBodyData:totalBytesSent:totalBytesExpectedToSend:", kDataDelegate, kTaskDelegate,
            [](QILNetworkObserver& o, const Id& self, Id& session, Id& task, std::int64_t& sent, std::int64_t& total,
               std::int64_t& expected) { o.URLSessionTaskDidSendBodyData(session, task, sent, total, expected, self); },
            nullptr,
            [](Id& session, Id&, std::int64_t&, std::int64_t&, std::int64_t&) { return first(session); }});
}

void QILNetworkHooks::injectTaskDidReceiveDataIntoDelegateClass(Class cls) {
  installDelegateRow<void, Id, Id, QILBytes>(
      cls, {"URLSession:dataTask:didReceiveData:", kDataDelegate, nullptr,
            [](QILNetworkObserver& o, const Id& self, Id& session, Id& task, QILBytes& data) {
              o.URLSessionDataTaskDidReceiveData(session, task, data, self);
            },
            nullptr, [](Id& session, Id&, QILBytes&) { return first(session); }});
}

// Serves success and failure alike: an empty error means the task completed normally. That is why
// the argument type is the optional error, unlike the connection's failure method.
void QILNetworkHooks::injectTaskDidCompleteWithErrorIntoDelegateClass(Class cls) {
  installDelegateRow<void, Id, Id, QILOptionalError>(
      cls, {"URLSession:task:didCompleteWithError:", kTaskDelegate, nullptr,
            [](QILNetworkObserver& o, const Id& self, Id& session, Id& task, QILOptionalError& error) {
              o.URLSessionTaskDidCompleteWithError(session, task, error, self);
            },
            nullptr, [](Id& session, Id&, QILOptionalError&) { return first(session); }});
}

void QILNetworkHooks::injectRespondsToSelectorIntoDelegateClass(Class cls) {
  // Only a class that overrides respondsToSelector: itself gets this wrapper: a delegate that
  // hides the response method from the platform still has it reported (and allowed).
  static const Selector respondsToSelector = sel("respondsToSelector:");
  static const Selector didReceiveResponse = sel("URLSession:dataTask:didReceiveResponse:completionHandler:");
  if (QILNetworkUtility::instanceRespondsButDoesNotImplementSelector(respondsToSelector, cls)) return;
  const Selector swizzled = QILNetworkUtility::swizzledSelectorForSelector(respondsToSelector);
  // The type encoding is read from the class's own method, as no delegate protocol is consulted
  // for this selector.
  const ObjcMethodDescription description{
      respondsToSelector, method_getTypeEncoding(class_getInstanceMethod(cls, respondsToSelector))};
  IMP implementation = imp_implementationWithBlock([swizzled](const Id& self, Selector, Selector asked) -> bool {
    // Only this one selector is answered here. Every other question goes to the class's own
    // override, now reached through the swizzled selector.
    if (asked == didReceiveResponse) return true;
    return objc_msgSend<bool>(self, swizzled, asked);
  });
  IMP undefined = imp_implementationWithBlock([](const Id&, Selector, Selector) -> bool { return true; });
  QILNetworkUtility::replaceImplementationOfSelector(respondsToSelector, swizzled, cls, description, implementation,
                                                     undefined);
}

// From here on the same transfer goes by another task object, so the observer is given both the
// old and the new task.
void QILNetworkHooks::injectDataTaskDidBecomeDownloadTaskIntoDelegateClass(Class cls) {
  installDelegateRow<void, Id, Id, Id>(
      cls, {"URLSession:dataTask:didBecomeDownloadTask:", kDataDelegate, nullptr,
            [](QILNetworkObserver& o, const Id& self, Id& session, Id& dataTask, Id& downloadTask) {
              o.URLSessionDataTaskDidBecomeDownloadTask(session, dataTask, downloadTask, self);
            },
            nullptr, [](Id& session, Id&, Id&) { return first(session); }});
}

// Progress only: the counts are those of this write, the total so far and the expected total. The
// bytes themselves are read from the file once the download has finished.
void QILNetworkHooks::injectDownloadTaskDidWriteDataIntoDelegateClass(Class cls) {
  installDelegateRow<void, Id, Id, std::int64_t, std::int64_t, std::int64_t>(
      cls, {"URLSession:downloadTask:didWriteData:totalBytesWritten:totalBytesExpectedToWrite:", kDownloadDelegate,
            nullptr,
            [](QILNetworkObserver& o, const Id& self, Id& session, Id& task, std::int64_t& written,
               std::int64_t& total, std::int64_t& expected) {
              o.URLSessionDownloadTaskDidWriteData(session, task, written, total, expected, self);
            },
            nullptr,
            [](Id& session, Id&, std::int64_t&, std::int64_t&, std::int64_t&) { return first(session); }});
}

void QILNetworkHooks::injectDownloadTaskDidFinishDownloadingIntoDelegateClass(Class cls) {
  // The file is read before the app's method runs (the platform removes it afterwards); the
  // observer drops the report while monitoring is off, so the file is only read while it is on.
  installDelegateRow<void, Id, Id, URL>(
      cls, {"URLSession:downloadTask:didFinishDownloadingToURL:", kDownloadDelegate, nullptr,
            [](QILNetworkObserver& o, const Id& self, Id& session, Id& task, URL& location) {
              if (!o.enabled()) return;
              o.URLSessionTaskDidFinishDownloadingToURL(session, task, location, contentsOfFileURL(location), self);
            },
            nullptr, [](Id& session, Id&, URL&) { return first(session); }});
}

// Offers the class all rows, whichever method caused it to be chosen. A delegate that implements
// only the data method can thus still have its responses and completion reported. The rows do not
// depend on each other's order, but the installation pass calls this at most once for a class.
void QILNetworkHooks::injectIntoDelegateClass(Class cls) {
  injectWillSendRequestIntoDelegateClass(cls);
  injectDidReceiveResponseIntoDelegateClass(cls);
  injectDidSendBodyDataIntoDelegateClass(cls);
  injectDidReceiveDataIntoDelegateClass(cls);
  injectDidFinishLoadingIntoDelegateClass(cls);
  injectDidFailWithErrorIntoDelegateClass(cls);
  injectTaskWillPerformHTTPRedirectionIntoDelegateClass(cls);
  injectTaskDidReceiveResponseIntoDelegateClass(cls);
  injectTaskDidSendBodyDataIntoDelegateClass(cls);
  injectTaskDidReceiveDataIntoDelegateClass(cls);
  injectTaskDidCompleteWithErrorIntoDelegateClass(cls);
  injectRespondsToSelectorIntoDelegateClass(cls);
  injectDataTaskDidBecomeDownloadTaskIntoDelegateClass(cls);
  injectDownloadTaskDidWriteDataIntoDelegateClass(cls);
  injectDownloadTaskDidFinishDownloadingIntoDelegateClass(cls);
}

// MARK: 3. the six fixed-method groups

void QILNetworkHooks::injectIntoNSURLConnectionCancel() {
  // Guards the replacement for the whole process, so that a repeated call does not put a wrapper
  // around the wrapper. The other fixed-method groups do the same.
  static std::once_flag once;
  std::call_once(once, [] {
    const Selector cancel = sel("cancel");
    const Selector swizzled = QILNetworkUtility::swizzledSelectorForSelector(cancel);
    IMP block = imp_implementationWithBlock([swizzled](const Id& self, Selector) {
      // Reported first, while the connection has not yet been cancelled. There is no check of the
      // switch here; the observer gets the call either way.
      QILNetworkHooks::observer()->connectionWillCancel(self);
      objc_msgSend<void>(self, swizzled);
    });
    QILNetworkUtility::replaceImplementationOfKnownSelector(cancel, objc_getClass("NSURLConnection"), block, swizzled);
  });
}

// Picks the class whose resume method is to be replaced, since the implementing class differs
// between system versions. No operatingSystemVersion method selects the first private class; a
// major version below 9, or no process info object, selects the public class; 9 and above select
// the other private class. Version 8.4 therefore gives NSURLSessionTask.
Class QILNetworkHooks::sessionTaskClassForResume() {
  static const Selector operatingSystemVersion = sel("operatingSystemVersion");
  static const Selector processInfo = sel("processInfo");
  // Joins the pieces in order, with nothing between them, and looks the class up by the resulting
  // name.
  auto named = [](std::initializer_list<const char*> pieces) {
    std::string name;
    for (const char* piece : pieces) name += piece;
    return objc_getClass(name);
  };
  const Class processInfoClass = objc_getClass("NSProcessInfo");
  if (!class_respondsToSelector(processInfoClass, operatingSystemVersion)) {
    return named({"__", "NSC", "FLocalS", "ession", "Task"});
  }
  const Id info = objc_msgSend<Id>(objc_classObject(processInfoClass), processInfo);
  if (info == nullptr || objc_msgSend<OperatingSystemVersion>(info, operatingSystemVersion).majorVersion < 9) {
    return objc_getClass("NSURLSessionTask");
  }
  return named({"__", "NSC", "FURLS", "ession", "Task"});
}

void QILNetworkHooks::injectIntoNSURLSessionTaskResume() {
  static std::once_flag once;
  std::call_once(once, [] {
    const Selector resume = sel("resume");
    const Selector swizzled = QILNetworkUtility::swizzledSelectorForSelector(resume);
    IMP block = imp_implementationWithBlock([swizzled](const Id& self, Selector) {
      // Reported before the task runs, so that its transaction has begun on the observer's side
      // before data or a completion can arrive. recordCompletion relies on this order.
      QILNetworkHooks::observer()->URLSessionTaskWillResume(self);
      objc_msgSend<void>(self, swizzled);
    });
    QILNetworkUtility::replaceImplementationOfKnownSelector(resume, sessionTaskClassForResume(), block, swizzled);
  });
}

void QILNetworkHooks::injectIntoNSURLConnectionAsynchronousClassMethod() {
  static std::once_flag once;
  std::call_once(once, [] {
    const Class connectionClass = objc_getClass("NSURLConnection");
    if (connectionClass == nullptr) return;
    const Selector selector = sel("sendAsynchronousRequest:queue:completionHandler:");
    const Selector swizzled = QILNetworkUtility::swizzledSelectorForSelector(selector);
    // Worked out once at installation and captured by value, as neither the selector nor the class
    // changes between calls.
    const std::string mechanism = mechansimFromClassMethod(selector, connectionClass);
    IMP block = imp_implementationWithBlock([swizzled, mechanism](const Id& self, Selector, URLRequest request,
                                                                 std::shared_ptr<Queue> queue,
                                                                 URLConnectionCompletion completion) {
      // Holding the shared pointer keeps this observer alive for the whole call, even if another
      // one is set meanwhile.
      const std::shared_ptr<QILNetworkObserver> observer = QILNetworkHooks::observer();
      // While monitoring is off the app's own completion is passed on unwrapped, and no identifier
      // is used up.
      if (!observer->enabled()) {
        objc_msgSend<void>(self, swizzled, request, queue, completion);
        return;
      }
      const std::string requestID = QILNetworkObserver::nextRequestID();
      std::shared_ptr<QILNetworkRecorder> recorder = observer->recorder();
      // Recorded before the request is sent: the completion may run on another thread at once, and
      // the end must not reach the recorder before the beginning. The empty last argument says
      // that no redirect led here.
      recorder->recordRequestWillBeSentWithRequestID(requestID, request, std::nullopt);
      recorder->recordMechanism(mechanism, requestID);
      // Passed even when the app gave no completion: the request is recorded to its end.
      URLConnectionCompletion wrapped = [recorder, requestID, completion = std::move(completion)](
                                            std::optional<HTTPURLResponse> response, std::optional<QILBytes> data,
                                            QILOptionalError error) {
        // Comes before the app's completion, which takes the values by move. The captured recorder
        // is the one that got the beginning, so both halves of the request land in the same place.
        recordEnd(*recorder, requestID, nullptr, response, payloadOf(data), error);
        if (completion) completion(std::move(response), std::move(data), std::move(error));
      };
      objc_msgSend<void>(self, swizzled, request, queue, wrapped);
    });
    // Class methods are instance methods of the metaclass, so the replacement has to be made
    // there. On the class itself it would affect only instances.
    QILNetworkUtility::replaceImplementationOfKnownSelector(selector, objc_getMetaClass(connectionClass), block,
                                                            swizzled);
  });
}

void QILNetworkHooks::injectIntoNSURLConnectionSynchronousClassMethod() {
  static std::once_flag once;
  std::call_once(once, [] {
    const Class connectionClass = objc_getClass("NSURLConnection");
    if (connectionClass == nullptr) return;
    const Selector selector = sel("sendSynchronousRequest:returningResponse:error:");
    const Selector swizzled = QILNetworkUtility::swizzledSelectorForSelector(selector);
    const std::string mechanism = mechansimFromClassMethod(selector, connectionClass);
    using ResponseSlot = std::optional<HTTPURLResponse>*;
    using ErrorSlot = QILOptionalError*;
    // The call blocks until the response is there, so beginning and end are recorded in one pass
    // on the caller's thread, without a wrapped completion.
    IMP block = imp_implementationWithBlock([swizzled, mechanism](const Id& self, Selector, URLRequest request,
                                                                 ResponseSlot responseSlot, ErrorSlot errorSlot) {
      const std::shared_ptr<QILNetworkObserver> observer = QILNetworkHooks::observer();
      if (!observer->enabled()) {
        return objc_msgSend<std::optional<QILBytes>>(self, swizzled, request, responseSlot, errorSlot);
      }
      const std::string requestID = QILNetworkObserver::nextRequestID();
      std::shared_ptr<QILNetworkRecorder> recorder = observer->recorder();
      recorder->recordRequestWillBeSentWithRequestID(requestID, request, std::nullopt);
      recorder->recordMechanism(mechanism, requestID);
      // The original writes into these locals, not into the app's slots, because the app may pass
      // null for either and the recorder needs both values.
      std::optional<HTTPURLResponse> response;
      QILOptionalError error;
      std::optional<QILBytes> data = objc_msgSend<std::optional<QILBytes>>(self, swizzled, request, &response, &error);
      recordEnd(*recorder, requestID, nullptr, response, payloadOf(data), error);
      // Filled only after recordEnd, since the values are moved out here. A null slot means the
      // app did not ask for that value.
      if (errorSlot != nullptr) *errorSlot = std::move(error);
      if (responseSlot != nullptr) *responseSlot = std::move(response);
      return data;
    });
    QILNetworkUtility::replaceImplementationOfKnownSelector(selector, objc_getMetaClass(connectionClass), block,
                                                            swizzled);
  });
}

// Gives one class for each selector, in the same order, so that targets[i] belongs to
// selectors[i]. The result has an entry even where no better class was found.
std::vector<Class> QILNetworkHooks::sessionTargetClasses(Class sessionClass, const std::vector<Selector>& selectors) {
  static const Selector sharedSession = sel("sharedSession");
  std::vector<Class> targets;
  Class current = sessionClass;
  for (Selector selector : selectors) {
    // True when the method is only inherited by the class at hand; replacing it there would miss
    // the class that really runs it.
    if (current != nullptr && QILNetworkUtility::instanceRespondsButDoesNotImplementSelector(selector, current)) {
      // The methods live in the class of the shared session (a private subclass).
      const Class shared = object_getClass(objc_msgSend<Id>(objc_classObject(sessionClass), sharedSession));
      // Stays in force for the selectors that follow: once the private subclass is found, the next
      // selector is tested against that subclass and not against the public class again.
      if (shared != nullptr) current = shared;
    }
    targets.push_back(current);
  }
  return targets;
}

namespace {

// What an upload task sends, from the arguments it is made with (up to the bound given).
template <class... Leading>
using UploadBodyOf = std::shared_ptr<QILNetworkUploadBody> (*)(std::uint64_t limit, const Leading&... leading);

// A task-making method with a completion as its last argument: while monitoring is on and a
// completion is given, the task carries a new request identifier from the moment it is made and
// its completion is wrapped (and an upload task its body, from `uploadBody`); otherwise the call
// passes straight through.
template <class Completion, class... Leading>
void replaceTaskMethod(Class target, Selector selector,
                       std::type_identity_t<UploadBodyOf<Leading...>> uploadBody = nullptr) {
  if (target == nullptr) return;
  const Selector swizzled = QILNetworkUtility::swizzledSelectorForSelector(selector);
  const std::string mechanism = QILNetworkHooks::mechansimFromClassMethod(selector, target);
  IMP block = imp_implementationWithBlock(
      [swizzled, mechanism, uploadBody](const Id& self, Selector, Leading... leading, Completion completion) -> Id {
        if (!QILNetworkHooks::isEnabled() || !completion) {
          return objc_msgSend<Id>(self, swizzled, leading..., completion);
        }
        const std::string requestID = QILNetworkObserver::nextRequestID();
        Completion wrapped = QILNetworkHooks::asyncCompletionWrapperForRequestID(requestID, mechanism, std::move(completion));
        Id task = objc_msgSend<Id>(self, swizzled, leading..., wrapped);
        QILNetworkObserver::setRequestID(requestID, task);
        if (uploadBody != nullptr && task != nullptr) {
          QILNetworkHooks::setUploadBody(uploadBody(QILNetworkHooks::observer()->recorder()->requestBodyByteLimit(),
                                                    leading...),
                                         task);
        }
        return task;
      });
  QILNetworkUtility::replaceImplementationOfKnownSelector(selector, target, block, swizzled);
}

}  // namespace

void QILNetworkHooks::injectIntoNSURLSessionAsyncDataAndDownloadTaskMethods() {
  static std::once_flag once;
  std::call_once(once, [] {
    const std::vector<Selector> selectors{
        sel("dataTaskWithRequest:completionHandler:"), sel("dataTaskWithURL:completionHandler:"),
        sel("downloadTaskWithRequest:completionHandler:"), sel("downloadTaskWithResumeData:completionHandler:"),
        sel("downloadTaskWithURL:completionHandler:")};
    const Class sessionClass = objc_getClass("NSURLSession");
    if (sessionClass == nullptr) return;
    const std::vector<Class> targets = sessionTargetClasses(sessionClass, selectors);
    // The template arguments must follow the signature of the selector at the same index. Index 3,
    // for example, takes resume data and so needs QILBytes where its neighbours take a URLRequest
    // or a URL.
    replaceTaskMethod<URLSessionDataCompletion, URLRequest>(targets[0], selectors[0]);
    replaceTaskMethod<URLSessionDataCompletion, URL>(targets[1], selectors[1]);
    replaceTaskMethod<URLSessionDownloadCompletion, URLRequest>(targets[2], selectors[2]);
    replaceTaskMethod<URLSessionDownloadCompletion, QILBytes>(targets[3], selectors[3]);
    replaceTaskMethod<URLSessionDownloadCompletion, URL>(targets[4], selectors[4]);
  });
}

void QILNetworkHooks::injectIntoNSURLSessionAsyncUploadTaskMethods() {
  static std::once_flag once;
  std::call_once(once, [] {
    const std::vector<Selector> selectors{sel("uploadTaskWithRequest:fromData:completionHandler:"),
                                          sel("uploadTaskWithRequest:fromFile:completionHandler:")};
    const Class sessionClass = objc_getClass("NSURLSession");
    if (sessionClass == nullptr) return;
    const std::vector<Class> targets = sessionTargetClasses(sessionClass, selectors);
    replaceTaskMethod<URLSessionDataCompletion, URLRequest, QILBytes>(
        targets[0], selectors[0], [](std::uint64_t limit, const URLRequest&, const QILBytes& data) {
          return QILNetworkUploadBody::withData(data, limit);
        });
    replaceTaskMethod<URLSessionDataCompletion, URLRequest, URL>(
        targets[1], selectors[1], [](std::uint64_t limit, const URLRequest&, const URL& file) {
          return QILNetworkUploadBody::withFile(file, limit);
        });
  });
}

// MARK: 4. completion wrappers

namespace {

// Hands the end of a task made with a completion to the observer's queue, behind the resume
// event that began its transaction there, so that the recorder never sees the end first.
void recordCompletion(const std::shared_ptr<QILNetworkObserver>& observer, const std::string& requestID,
                      const std::string& mechanism, std::optional<HTTPURLResponse> response, QILPayload body,
                      QILOptionalError error) {
  // The block may run after the completion has returned, so it owns all it uses: the observer is
  // held by its shared pointer, and response, body and error are moved in.
  observer->performOrderedBlock([observer, requestID, mechanism, response = std::move(response),
                                 body = std::move(body), error = std::move(error)] {
    // The mechanism is given here because replaceTaskMethod, unlike the connection wrappers,
    // recorded nothing when the task was made.
    recordEnd(*observer->recorder(), requestID, &mechanism, response, body, error);
    // Last, because the request is over only once its end has been recorded.
    observer->removeRequestStateForRequestID(requestID);
  });
}

}  // namespace

URLSessionDataCompletion QILNetworkHooks::asyncCompletionWrapperForRequestID(const std::string& requestID,
                                                                            const std::string& mechanism,
                                                                            URLSessionDataCompletion completion) {
  // The observer is fixed when the task is made, not when it ends, so a task that outlives a
  // change of observer still reports to the one it started with. Whether monitoring is on is not
  // asked again here.
  return [observer = observer(), requestID, mechanism, completion = std::move(completion)](
             std::optional<QILBytes> data, std::optional<HTTPURLResponse> response, QILOptionalError error) {
    // Response and error are passed as copies, since the app's completion receives the originals
    // on the next line.
    recordCompletion(observer, requestID, mechanism, response, payloadOf(data), error);
    if (completion) completion(std::move(data), std::move(response), std::move(error));
  };
}

URLSessionDownloadCompletion QILNetworkHooks::asyncCompletionWrapperForRequestID(
    const std::string& requestID, const std::string& mechanism, URLSessionDownloadCompletion completion) {
  return [observer = observer(), requestID, mechanism, completion = std::move(completion)](
             std::optional<URL> location, std::optional<HTTPURLResponse> response, QILOptionalError error) {
    // Read now: the file goes once the app's completion returns.
    std::optional<QILBytes> body = location ? contentsOfFileURL(*location) : std::nullopt;
    // A download without a location, as after a failure, is recorded with no body and its length
    // counts as 0.
    recordCompletion(observer, requestID, mechanism, response, payloadOf(body), error);
    if (completion) completion(std::move(location), std::move(response), std::move(error));
  };
}

std::optional<std::string> QILNetworkHooks::pathOfFileURL(const URL& url) {
  // Only local files: a location is never fetched.
  if (url.scheme() != "file" || url.path().empty()) return std::nullopt;
  std::string path;
  const std::string& raw = url.path();
  for (std::size_t i = 0; i < raw.size(); ++i) {
    auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    if (raw[i] == '%' && i + 2 < raw.size() && hex(raw[i + 1]) >= 0 && hex(raw[i + 2]) >= 0) {
      path.push_back(static_cast<char>(hex(raw[i + 1]) * 16 + hex(raw[i + 2])));
      i += 2;
    } else {
      path.push_back(raw[i]);
    }
  }
  return path;
}

std::optional<QILBytes> QILNetworkHooks::contentsOfFileURL(const URL& url) {
  const std::optional<std::string> path = pathOfFileURL(url);
  if (!path) return std::nullopt;
  std::ifstream in(*path, std::ios::binary);
  if (!in) return std::nullopt;
  QILBytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

// MARK: 5. upload bodies

namespace {
const char kUploadBodyKey[] = "kQILUploadBodyKey";
}  // namespace

std::shared_ptr<QILNetworkUploadBody> QILNetworkUploadBody::withData(const QILBytes& data, std::uint64_t limit) {
  std::shared_ptr<QILNetworkUploadBody> body(new QILNetworkUploadBody(limit));
  if (data.size() <= limit) body->bytes_ = data;
  return body;
}

std::shared_ptr<QILNetworkUploadBody> QILNetworkUploadBody::withFile(const URL& file, std::uint64_t limit) {
  std::shared_ptr<QILNetworkUploadBody> body(new QILNetworkUploadBody(limit));
  const std::optional<std::string> path = QILNetworkHooks::pathOfFileURL(file);
  if (!path) return body;
  const int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return body;
  struct stat status{};
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || static_cast<std::uint64_t>(status.st_size) > limit) {
    ::close(fd);
    return body;
  }
  body->fd_ = fd;
  return body;
}

QILNetworkUploadBody::~QILNetworkUploadBody() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<QILBytes> QILNetworkUploadBody::takeBytes() {
  if (fd_ < 0) return std::move(bytes_);
  // From the start whatever the file offset: one byte more than the bound tells a file that
  // grew past it.
  const std::uint64_t cap = limit_ == UINT64_MAX ? limit_ : limit_ + 1;
  QILBytes read;
  struct stat status{};
  if (::fstat(fd_, &status) == 0 && status.st_size > 0) {
    read.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(status.st_size), cap)));
  }
  std::array<std::uint8_t, 64 * 1024> chunk;
  bool failed = false;
  while (read.size() < cap) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), cap - read.size()));
    const ssize_t n = ::pread(fd_, chunk.data(), want, static_cast<off_t>(read.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failed = true;
    if (n <= 0) break;
    read.insert(read.end(), chunk.data(), chunk.data() + n);
  }
  ::close(fd_);
  fd_ = -1;
  if (failed || read.size() > limit_) return std::nullopt;
  return read;
}

void QILNetworkHooks::setUploadBody(std::shared_ptr<QILNetworkUploadBody> body, const Id& task) {
  objc_setAssociatedObject(task, kUploadBodyKey, std::move(body));
}

std::shared_ptr<QILNetworkUploadBody> QILNetworkHooks::takeUploadBody(const Id& task) {
  if (task == nullptr) return nullptr;
  std::any attached = objc_getAssociatedObject(task, kUploadBodyKey);
  auto* body = std::any_cast<std::shared_ptr<QILNetworkUploadBody>>(&attached);
  if (body == nullptr) return nullptr;
  objc_setAssociatedObject(task, kUploadBodyKey, std::any());
  return std::move(*body);
}

// MARK: 6. the installation pass

void QILNetworkHooks::injectIntoAllNSURLConnectionDelegateClasses() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Comes before the class list is copied. That list is a snapshot, so a class registered after
    // it was taken is not walked.
    platform::registerURLLoadingClasses();
    // Implementing any one of these makes a class a delegate to wrap. They match the delegate rows
    // except respondsToSelector:, which says nothing about networking.
    static const std::array<Selector, 14> triggers{
        sel("connectionDidFinishLoading:"),
        sel("connection:willSendRequest:redirectResponse:"),
        sel("connection:didReceiveResponse:"),
        sel("connection:didSendBodyData:totalBytesWritten:totalBytesExpectedToWrite:"),
        sel("connection:didReceiveData:"),
        sel("connection:didFailWithError:"),
        sel("URLSession:task:willPerformHTTPRedirection:newRequest:completionHandler:"),
        sel("URLSession:task:didSendBodyData:totalBytesSent:totalBytesExpectedToSend:"),
        sel("URLSession:dataTask:didReceiveData:"),
        sel("URLSession:dataTask:didReceiveResponse:completionHandler:"),
        sel("URLSession:task:didCompleteWithError:"),
        sel("URLSession:dataTask:didBecomeDownloadTask:"),
        sel("URLSession:downloadTask:didWriteData:totalBytesWritten:totalBytesExpectedToWrite:"),
        sel("URLSession:downloadTask:didFinishDownloadingToURL:")};
    for (Class cls : objc_copyClassList()) {
      // Left out so that the observer's own methods are not wrapped to report to the observer.
      if (class_getName(cls) == "QILNetworkObserver") continue;
      // Lists only the methods the class itself implements. A subclass that merely inherits a
      // delegate method is passed over, and its calls are seen through the wrapped parent.
      for (Method method : class_copyMethodList(cls)) {
        const Selector name = method_getName(method);
        if (std::find(triggers.begin(), triggers.end(), name) != triggers.end()) {
          injectIntoDelegateClass(cls);
          // One match is enough, because the call above offers every row. Going on would install
          // them again for each further match.
          break;
        }
      }
    }
    // The fixed platform methods are replaced after the walk over the classes. Each group has its
    // own once flag, so it may also have been installed earlier by a direct call.
    injectIntoNSURLConnectionCancel();
    injectIntoNSURLSessionTaskResume();
    injectIntoNSURLConnectionAsynchronousClassMethod();
    injectIntoNSURLConnectionSynchronousClassMethod();
    injectIntoNSURLSessionAsyncDataAndDownloadTaskMethods();
    injectIntoNSURLSessionAsyncUploadTaskMethods();
  });
}
