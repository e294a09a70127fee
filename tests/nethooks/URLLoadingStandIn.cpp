#include "nethooks/URLLoadingStandIn.h"

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>

#include "platform/dispatch/Queue.h"

using namespace platform;

namespace standin {

namespace {

Selector sel(const char* name) { return NSSelectorFromString(name); }

// Only the routes need the lock. The atomics stand on their own, and the class pointers and the
// two objects are set in registerOnce before the methods that read them are added.
struct State {
  std::mutex mutex;  // guards routes
  std::map<std::string, Route> routes;
  std::atomic<std::int64_t> major{13};
  // Counting from 1 leaves 0 free for taskIdentifier to return when the receiver is not one of
  // these tasks.
  std::atomic<std::uint64_t> nextTaskIdentifier{1};
  std::atomic<std::uint64_t> nextFile{1};
  Class connection = nullptr, session = nullptr, task = nullptr, modernTask = nullptr, legacyTask = nullptr,
        processInfo = nullptr;
  Id processInfoObject;
  Id sharedSession;
  std::shared_ptr<Queue> classMethodQueue = Queue::serial(".test.standin.classmethods");
};

State& state() {
  // Not deleted, so a delivery still running at process exit can go on using it.
  static State* const made = new State();
  return *made;
}

// Matches the whole URL text exactly, query included. The route is copied out under the lock, so
// delivery runs without it and a later setRoute leaves an answer in progress alone. Callers turn
// an empty result into cannotConnectError.
std::optional<Route> routeFor(const URLRequest& request) {
  if (!request.url) return std::nullopt;
  State& s = state();
  std::lock_guard lock(s.mutex);
  auto it = s.routes.find(request.url->absoluteString());
  if (it == s.routes.end()) return std::nullopt;
  return it->second;
}

HTTPURLResponse responseFor(const URLRequest& request, const Route& route) {
  HTTPURLResponse response;
  response.url = request.url;
  // A redirect target wins over the route's status and chunks: the response is a 302 with a
  // Location and a length of 0.
  if (route.redirectTo) {
    response.statusCode = 302;
    response.allHeaderFields.setValue(*route.redirectTo, "Location");
    response.expectedContentLength = 0;
    return response;
  }
  response.statusCode = route.status;
  // The length is the sum over the chunks, so "hello " and "host" announce 6 + 4 = 10 bytes.
  std::int64_t length = 0;
  for (const std::string& chunk : route.chunks) length += static_cast<std::int64_t>(chunk.size());
  response.expectedContentLength = length;
  response.MIMEType = "text/plain";
  return response;
}

// Changes the URL alone; headers, method and body go along to the new target. If the target gives
// no URL, routeFor finds no route for the next round.
URLRequest redirected(const URLRequest& from, const std::string& to) {
  URLRequest next = from;
  next.url = URL::URLWithString(to);
  return next;
}

QILBytes bytesOf(const std::string& text) { return QILBytes(text.begin(), text.end()); }

// The whole answer of a request, redirects followed: what the class methods and completions get.
struct Outcome {
  // Three combinations occur: response with data, response with an error that came after the body,
  // and an error alone.
  std::optional<HTTPURLResponse> response;
  std::optional<QILBytes> data;
  QILOptionalError error;
};

// Makes at most eight lookups. Seven redirects and a final answer still succeed; eight redirects
// in a row use up the loop and give the error below it.
Outcome fetch(URLRequest request) {
  for (int hops = 0; hops < 8; ++hops) {
    std::optional<Route> route = routeFor(request);
    if (!route) return {std::nullopt, std::nullopt, cannotConnectError()};
    if (route->redirectTo) {
      request = redirected(request, *route->redirectTo);
      continue;
    }
    if (route->errorBeforeResponse) return {std::nullopt, std::nullopt, route->errorBeforeResponse};
    QILBytes body;
    for (const std::string& chunk : route->chunks) body.insert(body.end(), chunk.begin(), chunk.end());
    // The response is kept but the collected bytes are dropped, so a caller never gets data
    // together with an error.
    if (route->errorAfterBody) return {responseFor(request, *route), std::nullopt, route->errorAfterBody};
    return {responseFor(request, *route), std::move(body), std::nullopt};
  }
  return {std::nullopt, std::nullopt, QILError{NSURLErrorDomain, -1007, "too many redirects"}};
}

// MARK: objects

struct ConnectionObject : ObjcObject {
  // The delegate is held strongly for as long as the connection lives.
  ConnectionObject(Class cls, URLRequest r, Id d) : ObjcObject(cls), request(std::move(r)), delegate(std::move(d)) {}
  URLRequest request;  // delegate queue only after start
  const Id delegate;
  std::atomic<bool> cancelled{false};
  // Set nowhere but in the cancel method registered below. A test can thus tell whether a cancel
  // that was replaced still reached this one.
  std::atomic<bool> ownCancelRan{false};
  // One serial queue for each connection: its callbacks keep their order, while those of different
  // connections may overlap.
  const std::shared_ptr<Queue> queue = Queue::serial(".test.standin.connection");
};

struct SessionObject : ObjcObject {
  // Without a queue from the caller the session makes a serial one, on which its tasks are
  // delivered one after another.
  SessionObject(Class cls, Id d, std::shared_ptr<Queue> q)
      : ObjcObject(cls), delegate(std::move(d)), delegateQueue(q ? std::move(q) : Queue::serial(".test.standin.session")) {}
  const Id delegate;
  const std::shared_ptr<Queue> delegateQueue;
};

enum class Kind { data, download, upload };

// Keeps its session alive, and through it the delegate. The upload body and the completions are
// filled in before the task is handed out and only read afterwards, which is why they sit outside
// the lock.
struct TaskObject : ObjcObject {
  TaskObject(Class cls, std::shared_ptr<SessionObject> s, Kind k, URLRequest r)
      : ObjcObject(cls), session(std::move(s)), kind(k), originalRequest(r), currentRequest(std::move(r)) {}
  const std::shared_ptr<SessionObject> session;
  const Kind kind;
  const URLRequest originalRequest;
  const std::uint64_t identifier = state().nextTaskIdentifier++;
  std::optional<QILBytes> uploadBody;
  URLSessionDataCompletion dataCompletion;
  URLSessionDownloadCompletion downloadCompletion;
  std::mutex mutex;  // guards the fields below
  URLRequest currentRequest;
  std::optional<HTTPURLResponse> response;
  URLSessionTaskState taskState = URLSessionTaskState::Suspended;
  // Kept apart from taskState because a suspended task can be resumed again, and that must not
  // queue a second delivery.
  bool started = false;
  std::atomic<bool> cancelled{false};
};

// Asked before each delegate callback. A null delegate answers no, which lets callers send without
// a check of their own.
bool answers(const Id& delegate, const char* selector) {
  return delegate != nullptr && objectRespondsToSelector(delegate, sel(selector));
}

// MARK: connections

void deliverConnection(const std::shared_ptr<ConnectionObject>& connection) {
  const Id self = connection;
  const Id& delegate = connection->delegate;
  auto stopped = [&] { return connection->cancelled.load(); };
  URLRequest request = connection->request;
  std::optional<HTTPURLResponse> redirectResponse;
  for (int hops = 0; hops < 8; ++hops) {
    if (stopped()) return;
    if (answers(delegate, "connection:willSendRequest:redirectResponse:")) {
      // Sent for the first request too, with an empty redirect response; later rounds pass the 302
      // that led to them.
      std::optional<URLRequest> chosen = objc_msgSend<std::optional<URLRequest>>(
          delegate, sel("connection:willSendRequest:redirectResponse:"), self, request, redirectResponse);
      if (!chosen) return;  // the delegate did not follow
      request = *chosen;
    }
    // Stored after the delegate had its say, so currentRequest shows the changed request. The
    // route lookup uses it as well: a delegate that swaps the URL gets the other route's answer.
    connection->request = request;
    std::optional<Route> route = routeFor(request);
    // Both cases fail before any response: a URL without a route, and a route that is set to fail
    // early.
    if (!route || route->errorBeforeResponse) {
      if (answers(delegate, "connection:didFailWithError:")) {
        objc_msgSend(delegate, sel("connection:didFailWithError:"), self,
                     route ? *route->errorBeforeResponse : cannotConnectError());
      }
      return;
    }
    if (route->redirectTo) {
      redirectResponse = responseFor(request, *route);
      request = redirected(request, *route->redirectTo);
      continue;
    }
    if (stopped()) return;
    if (request.HTTPBody && answers(delegate, "connection:didSendBodyData:totalBytesWritten:totalBytesExpectedToWrite:")) {
      // The body is reported as sent in a single step, so 5 bytes give 5, 5, 5.
      const auto size = static_cast<std::int64_t>(request.HTTPBody->size());
      objc_msgSend(delegate, sel("connection:didSendBodyData:totalBytesWritten:totalBytesExpectedToWrite:"), self,
                   size, size, size);
    }
    if (answers(delegate, "connection:didReceiveResponse:")) {
      objc_msgSend(delegate, sel("connection:didReceiveResponse:"), self, responseFor(request, *route));
    }
    for (const std::string& chunk : route->chunks) {
      // Checked before every chunk, so a delegate that cancels while it receives one gets no more
      // of them.
      if (stopped()) return;
      if (answers(delegate, "connection:didReceiveData:")) {
        objc_msgSend(delegate, sel("connection:didReceiveData:"), self, bytesOf(chunk));
      }
    }
    // Also catches a cancel made during the last chunk, which would otherwise still be followed by
    // a finish or a failure.
    if (stopped()) return;
    if (route->errorAfterBody) {
      if (answers(delegate, "connection:didFailWithError:")) {
        objc_msgSend(delegate, sel("connection:didFailWithError:"), self, *route->errorAfterBody);
      }
      return;
    }
    if (answers(delegate, "connectionDidFinishLoading:")) objc_msgSend(delegate, sel("connectionDidFinishLoading:"), self);
    return;
  }
}

// MARK: tasks

std::string temporaryFile() {
  // The process id separates test processes that run side by side, the counter separates downloads
  // within one.
  return (std::filesystem::temp_directory_path() /
          ("standin-download-" + std::to_string(::getpid()) + "-" + std::to_string(state().nextFile++)))
      .string();
}

URL fileURL(const std::string& path) { return *URL::URLWithString("file://" + path); }

// The single way out for a task: deliverTask ends here on each of its paths. It marks the task
// completed, reports to the completion or else to the delegate, and deletes the download's file.
void finishTask(const std::shared_ptr<TaskObject>& task, const std::optional<QILBytes>& data,
                const std::optional<std::string>& file, const QILOptionalError& error) {
  const Id self = task;
  const Id session = task->session;
  const Id& delegate = task->session->delegate;
  std::optional<HTTPURLResponse> response;
  {
    // The lock covers only the state change and the copy. Callbacks have to run outside it, since
    // they may ask the task for its state or response, and those methods take the same mutex.
    std::lock_guard lock(task->mutex);
    task->taskState = URLSessionTaskState::Completed;
    response = task->response;
  }
  if (task->dataCompletion) {
    // An error replaces the data, but the response is still passed if one had been stored by then.
    task->dataCompletion(error ? std::nullopt : data, response, error);
  } else if (task->downloadCompletion) {
    task->downloadCompletion(file && !error ? std::optional<URL>(fileURL(*file)) : std::nullopt, response, error);
  }
  // Deleted as soon as the completion has returned, so a receiver has to read or move the file
  // during its callback.
  if (file) {
    std::error_code ignored;
    std::filesystem::remove(*file, ignored);
  }
  if (!task->dataCompletion && !task->downloadCompletion && answers(delegate, "URLSession:task:didCompleteWithError:")) {
    objc_msgSend(delegate, sel("URLSession:task:didCompleteWithError:"), session, self, error);
  }
}

// Runs one task on the session's delegate queue: redirects first, then upload progress, response,
// body and the end. The handlers given to the delegate point at locals of this function, so an
// answer counts only if it is given before the delegate's method returns.
void deliverTask(const std::shared_ptr<TaskObject>& task) {
  const Id self = task;
  const Id session = task->session;
  // Completion tasks report to their completion only, as the platform does.
  const bool toDelegate = !task->dataCompletion && !task->downloadCompletion;
  // With a null delegate each answers() check below fails, so a completion task passes through the
  // same steps without reaching the session's delegate.
  const Id delegate = toDelegate ? task->session->delegate : nullptr;
  auto cancelled = [&] { return task->cancelled.load(); };
  URLRequest request;
  {
    std::lock_guard lock(task->mutex);
    request = task->currentRequest;
  }
  std::optional<Route> route;
  for (int hops = 0;; ++hops) {
    route = routeFor(request);
    // Up to eight redirects are followed. A ninth leaves the loop with its route still in hand and
    // is then delivered as an ordinary 302 response.
    if (!route || !route->redirectTo || hops >= 8) break;
    const HTTPURLResponse redirect = responseFor(request, *route);
    URLRequest next = redirected(request, *route->redirectTo);
    // Stands when the delegate has no redirect method: the redirect is simply followed.
    std::optional<URLRequest> chosen = next;
    if (answers(delegate, "URLSession:task:willPerformHTTPRedirection:newRequest:completionHandler:")) {
      bool answered = false;
      std::optional<URLRequest> picked;
      URLSessionRedirectCompletion handler = [&](std::optional<URLRequest> r) {
        answered = true;
        picked = std::move(r);
      };
      objc_msgSend(delegate, sel("URLSession:task:willPerformHTTPRedirection:newRequest:completionHandler:"), session,
                   self, redirect, next, handler);
      // A handler that was not called counts the same as one called with no request.
      chosen = answered ? picked : std::nullopt;
    }
    if (!chosen) {
      // Not followed: the redirect itself is the answer.
      {
        std::lock_guard lock(task->mutex);
        task->response = redirect;
      }
      // Ends without an error and with an empty body; the 302 stored above is what the receiver
      // sees as the response.
      finishTask(task, QILBytes{}, std::nullopt, std::nullopt);
      return;
    }
    request = *chosen;
    std::lock_guard lock(task->mutex);
    // Keeps currentRequest in step with the redirects, while originalRequest stays as it was
    // given.
    task->currentRequest = request;
  }
  // Comes after the redirects and before any part of the final answer, so a task cancelled early
  // ends here with no response stored.
  if (cancelled()) return finishTask(task, std::nullopt, std::nullopt, cancelledError());
  if (!route || route->errorBeforeResponse) {
    return finishTask(task, std::nullopt, std::nullopt, route ? route->errorBeforeResponse : cannotConnectError());
  }
  if (task->uploadBody && answers(delegate, "URLSession:task:didSendBodyData:totalBytesSent:totalBytesExpectedToSend:")) {
    const auto size = static_cast<std::int64_t>(task->uploadBody->size());
    objc_msgSend(delegate, sel("URLSession:task:didSendBodyData:totalBytesSent:totalBytesExpectedToSend:"), session,
                 self, size, size, size);
  }
  const HTTPURLResponse response = responseFor(request, *route);
  {
    // Stored before the delegate hears of it, so a delegate that asks the task for its response in
    // the callback gets this one, and finishTask can pass it on.
    std::lock_guard lock(task->mutex);
    task->response = response;
  }
  if (task->kind != Kind::download && answers(delegate, "URLSession:dataTask:didReceiveResponse:completionHandler:")) {
    // Starts as a refusal: a delegate that does not call the handler ends the task as cancelled,
    // just like one that answers anything but allow. Downloads skip this question.
    std::int64_t disposition = NSURLSessionResponseCancel;
    URLSessionResponseCompletion handler = [&](std::int64_t d) { disposition = d; };
    objc_msgSend(delegate, sel("URLSession:dataTask:didReceiveResponse:completionHandler:"), session, self, response,
                 handler);
    if (disposition != NSURLSessionResponseAllow) return finishTask(task, std::nullopt, std::nullopt, cancelledError());
  }
  QILBytes body;
  std::optional<std::string> file;
  if (task->kind == Kind::download) file = temporaryFile();
  std::int64_t written = 0;
  for (const std::string& chunk : route->chunks) {
    // Hands over the file as well, so that finishTask removes a partly written download.
    if (cancelled()) return finishTask(task, std::nullopt, file, cancelledError());
    body.insert(body.end(), chunk.begin(), chunk.end());
    if (task->kind == Kind::download) {
      std::ofstream out(*file, std::ios::binary | std::ios::app);
      out << chunk;
      written += static_cast<std::int64_t>(chunk.size());
      if (answers(delegate, "URLSession:downloadTask:didWriteData:totalBytesWritten:totalBytesExpectedToWrite:")) {
        // Passes the chunk's size, the running total and the announced length. Chunks of 6 and 4
        // bytes give 6, 6, 10 and then 4, 10, 10.
        objc_msgSend(delegate, sel("URLSession:downloadTask:didWriteData:totalBytesWritten:totalBytesExpectedToWrite:"),
                     session, self, static_cast<std::int64_t>(chunk.size()), written, response.expectedContentLength);
      }
    } else if (answers(delegate, "URLSession:dataTask:didReceiveData:")) {
      objc_msgSend(delegate, sel("URLSession:dataTask:didReceiveData:"), session, self, bytesOf(chunk));
    }
  }
  // Without chunks the loop opened no file, so an empty one is made here for the URL to point to.
  if (task->kind == Kind::download && route->chunks.empty()) std::ofstream(*file, std::ios::binary).flush();
  // Comes after the loop, so the delegate has received all chunks before it learns of the failure.
  if (route->errorAfterBody) return finishTask(task, std::nullopt, file, route->errorAfterBody);
  if (task->kind == Kind::download && !route->errorAfterBody &&
      answers(delegate, "URLSession:downloadTask:didFinishDownloadingToURL:")) {
    // Must come before finishTask, which deletes the file the URL names.
    objc_msgSend(delegate, sel("URLSession:downloadTask:didFinishDownloadingToURL:"), session, self, fileURL(*file));
  }
  finishTask(task, body, file, std::nullopt);
}

// Makes a suspended task; nothing is delivered until its first resume. A receiver that is not a
// SessionObject gives null.
Id makeTask(const Id& sessionId, Kind kind, URLRequest request) {
  auto session = std::dynamic_pointer_cast<SessionObject>(sessionId);
  if (!session) return nullptr;
  State& s = state();
  // Chosen for each new task: major version 9 and up gives the modern class, 8 the legacy one.
  // Changing the version later leaves existing tasks as they are.
  const Class cls = s.major.load() >= 9 ? s.modernTask : s.legacyTask;
  return std::make_shared<TaskObject>(cls, std::move(session), kind, std::move(request));
}

// The type string has to agree with the block's parameters: return type, self, selector, then the
// arguments. "v@:@@" stands for no result and two objects, and "@?" marks a block argument.
template <class Block>
void addMethod(Class cls, const char* name, const char* types, Block block) {
  class_addMethod(cls, sel(name), imp_implementationWithBlock(std::move(block)), types);
}

void registerOnce() {
  State& s = state();
  s.processInfo = objc_registerClass("NSProcessInfo");
  s.connection = objc_registerClass("NSURLConnection");
  s.session = objc_registerClass("NSURLSession");
  // Registered before the two concrete classes, which take it as their superclass and inherit its
  // methods.
  s.task = objc_registerClass("NSURLSessionTask");
  s.modernTask = objc_registerClass("__NSCFURLSessionTask", s.task);
  s.legacyTask = objc_registerClass("__NSCFLocalSessionTask", s.task);
  if (!s.processInfo || !s.connection || !s.session || !s.task || !s.modernTask || !s.legacyTask) {
    // Another URL-loading layer is already there: the tests then talk to it.
    return;
  }

  // Process information.
  s.processInfoObject = class_createInstance(s.processInfo);
  // Class methods are added to the metaclass, here and below, because that is where a message to
  // the class itself is looked up.
  addMethod(objc_getMetaClass(s.processInfo), "processInfo", "@@:",
            [](const Id&, Selector) { return state().processInfoObject; });
  // Reads the version at each call, so setOperatingSystemMajorVersion takes effect at once.
  addMethod(s.processInfo, "operatingSystemVersion", "{}@:", [](const Id&, Selector) {
    return OperatingSystemVersion{state().major.load(), 0, 0};
  });

  // Connections.
  const Class connectionMeta = objc_getMetaClass(s.connection);
  addMethod(connectionMeta, "connectionWithRequest:delegate:", "@@:@@",
            [](const Id&, Selector, URLRequest request, Id delegate) -> Id {
              auto connection = std::make_shared<ConnectionObject>(state().connection, std::move(request), std::move(delegate));
              // Loading is queued right away, so the first callback may come before the caller has
              // the returned connection. The block holds the connection, which therefore survives
              // until its delivery ends even if the app drops it.
              connection->queue->async([connection] { deliverConnection(connection); });
              return connection;
            });
  addMethod(connectionMeta, "sendAsynchronousRequest:queue:completionHandler:", "v@:@@@?",
            [](const Id&, Selector, URLRequest request, std::shared_ptr<Queue> queue, URLConnectionCompletion completion) {
              // Without a queue from the caller, the work goes to one serial queue shared by such
              // calls. The completion runs on the same queue as the fetch.
              const std::shared_ptr<Queue> on = queue ? queue : state().classMethodQueue;
              on->async([request = std::move(request), completion = std::move(completion)] {
                Outcome outcome = fetch(request);
                if (completion) completion(outcome.response, outcome.data, outcome.error);
              });
            });
  addMethod(connectionMeta, "sendSynchronousRequest:returningResponse:error:", "@@:@^@^@",
            [](const Id&, Selector, URLRequest request, std::optional<HTTPURLResponse>* response,
               QILOptionalError* error) -> std::optional<QILBytes> {
              // Runs on the caller's thread and returns when the answer is complete. Either out
              // pointer may be null; a given error pointer is overwritten on success too, with no
              // error.
              Outcome outcome = fetch(std::move(request));
              if (response != nullptr) *response = outcome.response;
              if (error != nullptr) *error = outcome.error;
              return outcome.data;
            });
  addMethod(s.connection, "cancel", "v@:", [](const Id& self, Selector) {
    // An object of another kind fails the cast and is left alone.
    if (auto* connection = dynamic_cast<ConnectionObject*>(self.get())) {
      connection->cancelled = true;
      connection->ownCancelRan = true;
    }
  });
  // Has nothing to do, as the load was queued when the connection was made.
  addMethod(s.connection, "start", "v@:", [](const Id&, Selector) {});
  for (const char* name : {"currentRequest", "originalRequest"}) {
    addMethod(s.connection, name, "@@:", [](const Id& self, Selector) -> std::optional<URLRequest> {
      auto* connection = dynamic_cast<ConnectionObject*>(self.get());
      if (connection == nullptr) return std::nullopt;
      return connection->request;
    });
  }

  // Sessions.
  const Class sessionMeta = objc_getMetaClass(s.session);
  // One session for the whole process, without a delegate: its tasks report only through a
  // completion.
  s.sharedSession = std::make_shared<SessionObject>(s.session, nullptr, nullptr);
  addMethod(sessionMeta, "sharedSession", "@@:", [](const Id&, Selector) { return state().sharedSession; });
  addMethod(sessionMeta, "sessionWithConfiguration:delegate:delegateQueue:", "@@:@@@",
            [](const Id&, Selector, URLSessionConfiguration, Id delegate, std::shared_ptr<Queue> queue) -> Id {
              return std::make_shared<SessionObject>(state().session, std::move(delegate), std::move(queue));
            });
  addMethod(s.session, "dataTaskWithRequest:", "@@:@",
            [](const Id& self, Selector, URLRequest r) { return makeTask(self, Kind::data, std::move(r)); });
  addMethod(s.session, "dataTaskWithURL:", "@@:@",
            [](const Id& self, Selector, URL u) { return makeTask(self, Kind::data, URLRequest::requestWithURL(u)); });
  // Attaches the completion before the caller sees the task, hence before any resume. A null task
  // passes through unchanged, and an empty completion leaves the task reporting to the delegate.
  auto withData = [](Id task, URLSessionDataCompletion completion) {
    if (auto* t = dynamic_cast<TaskObject*>(task.get())) t->dataCompletion = std::move(completion);
    return task;
  };
  auto withDownload = [](Id task, URLSessionDownloadCompletion completion) {
    if (auto* t = dynamic_cast<TaskObject*>(task.get())) t->downloadCompletion = std::move(completion);
    return task;
  };
  addMethod(s.session, "dataTaskWithRequest:completionHandler:", "@@:@@?",
            [withData](const Id& self, Selector, URLRequest r, URLSessionDataCompletion c) {
              return withData(makeTask(self, Kind::data, std::move(r)), std::move(c));
            });
  addMethod(s.session, "dataTaskWithURL:completionHandler:", "@@:@@?",
            [withData](const Id& self, Selector, URL u, URLSessionDataCompletion c) {
              return withData(makeTask(self, Kind::data, URLRequest::requestWithURL(u)), std::move(c));
            });
  addMethod(s.session, "downloadTaskWithRequest:", "@@:@",
            [](const Id& self, Selector, URLRequest r) { return makeTask(self, Kind::download, std::move(r)); });
  addMethod(s.session, "downloadTaskWithRequest:completionHandler:", "@@:@@?",
            [withDownload](const Id& self, Selector, URLRequest r, URLSessionDownloadCompletion c) {
              return withDownload(makeTask(self, Kind::download, std::move(r)), std::move(c));
            });
  addMethod(s.session, "downloadTaskWithResumeData:completionHandler:", "@@:@@?",
            [withDownload](const Id& self, Selector, QILBytes resumeData, URLSessionDownloadCompletion c) {
              // The resume data here is the URL to load again.
              const std::optional<URL> url = URL::URLWithString(std::string(resumeData.begin(), resumeData.end()));
              URLRequest r;
              r.url = url;
              return withDownload(makeTask(self, Kind::download, std::move(r)), std::move(c));
            });
  addMethod(s.session, "downloadTaskWithURL:completionHandler:", "@@:@@?",
            [withDownload](const Id& self, Selector, URL u, URLSessionDownloadCompletion c) {
              return withDownload(makeTask(self, Kind::download, URLRequest::requestWithURL(u)), std::move(c));
            });
  // The body is kept on the task and not put into the request; deliverTask takes the size for its
  // progress callback from there.
  auto upload = [](const Id& self, URLRequest r, std::optional<QILBytes> body) {
    Id task = makeTask(self, Kind::upload, std::move(r));
    if (auto* t = dynamic_cast<TaskObject*>(task.get())) t->uploadBody = std::move(body);
    return task;
  };
  addMethod(s.session, "uploadTaskWithRequest:fromData:", "@@:@@",
            [upload](const Id& self, Selector, URLRequest r, QILBytes body) { return upload(self, std::move(r), std::move(body)); });
  addMethod(s.session, "uploadTaskWithRequest:fromData:completionHandler:", "@@:@@@?",
            [upload, withData](const Id& self, Selector, URLRequest r, QILBytes body, URLSessionDataCompletion c) {
              return withData(upload(self, std::move(r), std::move(body)), std::move(c));
            });
  addMethod(s.session, "uploadTaskWithRequest:fromFile:completionHandler:", "@@:@@@?",
            [upload, withData](const Id& self, Selector, URLRequest r, URL file, URLSessionDataCompletion c) {
              // Read in full when the task is made, so later changes to the file do not matter. A
              // file that cannot be opened gives an empty body.
              std::ifstream in(file.path(), std::ios::binary);
              QILBytes body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
              return withData(upload(self, std::move(r), std::move(body)), std::move(c));
            });
  for (const char* name : {"invalidateAndCancel", "finishTasksAndInvalidate"}) {
    addMethod(s.session, name, "v@:", [](const Id&, Selector) {});
  }

  // Tasks: the abstract class implements everything; the concrete ones inherit it.
  addMethod(s.task, "resume", "v@:", [](const Id& self, Selector) {
    // Needs a shared pointer, not a plain one: the queued block has to keep the task alive until
    // it is delivered.
    auto task = std::dynamic_pointer_cast<TaskObject>(self);
    if (!task) return;
    bool first = false;
    {
      std::lock_guard lock(task->mutex);
      if (task->taskState == URLSessionTaskState::Completed) return;
      task->taskState = URLSessionTaskState::Running;
      // True for the first resume only. Resume, suspend, resume changes the state three times but
      // queues one delivery.
      first = !std::exchange(task->started, true);
    }
    if (first) task->session->delegateQueue->async([task] { deliverTask(task); });
  });
  addMethod(s.task, "suspend", "v@:", [](const Id& self, Selector) {
    if (auto* task = dynamic_cast<TaskObject*>(self.get())) {
      std::lock_guard lock(task->mutex);
      // Changes the reported state alone; a delivery that is already queued goes on.
      if (task->taskState == URLSessionTaskState::Running) task->taskState = URLSessionTaskState::Suspended;
    }
  });
  addMethod(s.task, "cancel", "v@:", [](const Id& self, Selector) {
    // Only raises the flag. deliverTask looks at it after the redirects and before each chunk, and
    // then ends the task with cancelledError.
    if (auto* task = dynamic_cast<TaskObject*>(self.get())) task->cancelled = true;
  });
  for (const char* name : {"currentRequest", "originalRequest"}) {
    // Decided once at registration, so the method captures a flag and compares no names when it is
    // called.
    const bool current = std::string(name) == "currentRequest";
    addMethod(s.task, name, "@@:", [current](const Id& self, Selector) -> std::optional<URLRequest> {
      auto* task = dynamic_cast<TaskObject*>(self.get());
      if (task == nullptr) return std::nullopt;
      std::lock_guard lock(task->mutex);
      return current ? task->currentRequest : task->originalRequest;
    });
  }
  addMethod(s.task, "response", "@@:", [](const Id& self, Selector) -> std::optional<HTTPURLResponse> {
    auto* task = dynamic_cast<TaskObject*>(self.get());
    if (task == nullptr) return std::nullopt;
    std::lock_guard lock(task->mutex);
    return task->response;
  });
  addMethod(s.task, "taskIdentifier", "Q@:", [](const Id& self, Selector) -> std::uint64_t {
    auto* task = dynamic_cast<TaskObject*>(self.get());
    return task != nullptr ? task->identifier : 0;
  });
  addMethod(s.task, "state", "q@:", [](const Id& self, Selector) -> std::int64_t {
    auto* task = dynamic_cast<TaskObject*>(self.get());
    if (task == nullptr) return 0;
    std::lock_guard lock(task->mutex);
    return static_cast<std::int64_t>(task->taskState);
  });
}

}  // namespace

void registerClasses() {
  static std::once_flag once;
  // Callers that arrive during the registration wait until it is finished, so after this call the
  // classes are ready on any thread.
  std::call_once(once, registerOnce);
}

// Builds the text that serves as the key: the request has to use the same string that was given to
// setRoute.
std::string url(const std::string& path) { return "http://127.0.0.1" + path; }

void setRoute(const std::string& url, Route route) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  // Replaces an earlier route for the same URL. Routes stay for the rest of the process.
  s.routes[url] = std::move(route);
}

void setOperatingSystemMajorVersion(std::int64_t major) { state().major = major; }

QILError cancelledError() { return QILError{NSURLErrorDomain, NSURLErrorCancelled, "cancelled"}; }
QILError cannotConnectError() { return QILError{NSURLErrorDomain, -1004, "Could not connect to the server."}; }

// True only if the cancel method registered here ran on this connection; null and objects of other
// kinds give false.
bool connectionWasCancelled(const Id& connection) {
  auto* object = dynamic_cast<ConnectionObject*>(connection.get());
  return object != nullptr && object->ownCancelRan.load();
}

}  // namespace standin
