#include "platform/urlloading/URLSession.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <vector>

#include "platform/system/Log.h"
#include "platform/objc/ObjcRuntime.h"
#include "platform/foundation/ProcessInfo.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/Sandbox.h"
#include "platform/urlloading/URLLoader.h"
#include "platform/urlloading/URLLoadingMessages.h"

namespace platform {

namespace {

Selector sel(const char* name) { return NSSelectorFromString(name); }

struct SessionClasses {
  Class session = nullptr;
  Class task = nullptr;
  Class modernTask = nullptr;
  Class legacyTask = nullptr;
};
// Written once, under registerURLLoadingClasses' once-flag, before any session exists.
SessionClasses gClasses;

enum class TaskKind { data, download, upload };

class SessionTask;

class Session final : public ObjcObject {
 public:
  Session(Class isa, URLSessionConfiguration configuration, Id delegate, std::shared_ptr<Queue> queue)
      : ObjcObject(isa),
        configuration(std::move(configuration)),
        delegateQueue(queue ? std::move(queue) : Queue::serial(".urlsession.delegate")),
        delegate_(std::move(delegate)) {}

  const URLSessionConfiguration configuration;
  const std::shared_ptr<Queue> delegateQueue;

  Id delegate() const {
    std::lock_guard lock(mutex_);
    return delegate_;
  }

  // A new task identifier, or none once the session is invalidated.
  std::optional<std::uint64_t> admitTask() {
    std::lock_guard lock(mutex_);
    if (invalidated_) return std::nullopt;
    return ++nextTaskIdentifier_;
  }
  void addTask(const std::shared_ptr<SessionTask>& task) {
    std::lock_guard lock(mutex_);
    tasks_.push_back(task);
  }
  void taskDidComplete(const SessionTask* task);
  void invalidate(bool cancelTasks);

 private:
  // Guards the fields below; never held while calling out (a task's cancel may finish at once).
  mutable std::mutex mutex_;
  Id delegate_;  // kept until the session is invalidated and its tasks are done
  bool invalidated_ = false;
  std::uint64_t nextTaskIdentifier_ = 0;
  std::vector<std::weak_ptr<SessionTask>> tasks_;
};

class SessionTask final : public ObjcObject, public URLLoadClient {
 public:
  SessionTask(Class isa, std::shared_ptr<Session> session, TaskKind kind, std::uint64_t identifier,
              std::optional<URLRequest> request)
      : ObjcObject(isa),
        session_(std::move(session)),
        kind_(kind),
        identifier_(identifier),
        originalRequest_(request),
        currentRequest_(std::move(request)) {}

  // Set before the task is handed out.
  URLSessionDataCompletion dataCompletion;
  URLSessionDownloadCompletion downloadCompletion;
  std::optional<QILBytes> uploadData;
  std::optional<std::string> uploadFile;
  std::optional<QILError> startError;  // a task that fails as soon as it is resumed

  std::uint64_t identifier() const { return identifier_; }
  std::optional<URLRequest> originalRequest() const { return originalRequest_; }
  std::optional<URLRequest> currentRequest() const {
    std::lock_guard lock(mutex_);
    return currentRequest_;
  }
  std::optional<HTTPURLResponse> response() const {
    std::lock_guard lock(mutex_);
    return response_;
  }
  URLSessionTaskState state() const {
    std::lock_guard lock(mutex_);
    return state_;
  }

  void resume() {
    std::shared_ptr<URLLoad> toResume;
    bool failAtOnce = false;
    {
      // Held while the load is started (a command queued to the engine, which never calls back
      // synchronously), so a cancel on another thread finds either no load and no start, or both.
      std::lock_guard lock(mutex_);
      if (state_ != URLSessionTaskState::Suspended) return;
      state_ = URLSessionTaskState::Running;
      if (load_) {
        toResume = load_;
      } else if (!started_) {
        started_ = true;
        if (startError || !originalRequest_) {
          failAtOnce = true;
        } else {
          load_ = URLLoad::start(loadRequest(), loadOptions(), clientPointer());
        }
      }
    }
    if (toResume) toResume->resume();
    if (failAtOnce) loadDidFinish(startError ? startError : urlLoadingError(NSURLErrorBadURL));
  }

  void suspend() {
    std::shared_ptr<URLLoad> load;
    {
      std::lock_guard lock(mutex_);
      if (state_ != URLSessionTaskState::Running) return;
      state_ = URLSessionTaskState::Suspended;
      load = load_;
    }
    if (load) load->suspend();
  }

  void cancel() {
    std::shared_ptr<URLLoad> load;
    bool neverStarted = false;
    {
      std::lock_guard lock(mutex_);
      if (state_ == URLSessionTaskState::Canceling || state_ == URLSessionTaskState::Completed) return;
      state_ = URLSessionTaskState::Canceling;
      load = load_;
      if (!started_) {
        started_ = true;
        neverStarted = true;
      }
    }
    if (load) load->cancel();
    if (neverStarted) loadDidFinish(urlLoadingError(NSURLErrorCancelled));
  }

  // MARK: URLLoadClient (engine thread)

  void loadWillRedirect(const HTTPURLResponse& response, URLRequest newRequest,
                        std::function<void(std::optional<URLRequest>)> decide) override {
    auto self = selfPointer();
    session_->delegateQueue->async([self, response, newRequest = std::move(newRequest), decide = std::move(decide)] {
      const Id delegate = self->session_->delegate();
      static const Selector selector = sel("URLSession:task:willPerformHTTPRedirection:newRequest:completionHandler:");
      auto follow = [self, decide](std::optional<URLRequest> next) {
        if (next) self->setCurrentRequest(*next);
        decide(std::move(next));
      };
      if (delegate && objectRespondsToSelector(delegate, selector)) {
        objc_msgSend(delegate, selector, Id(self->session_), Id(self), response, newRequest,
                     URLSessionRedirectCompletion(follow));
      } else {
        follow(newRequest);
      }
    });
  }

  void loadDidReceiveResponse(const HTTPURLResponse& response, std::function<void(bool)> decide) override {
    {
      std::lock_guard lock(mutex_);
      response_ = response;
    }
    if (kind_ == TaskKind::download || hasCompletion()) {
      decide(true);
      return;
    }
    auto self = selfPointer();
    session_->delegateQueue->async([self, response, decide = std::move(decide)] {
      const Id delegate = self->session_->delegate();
      static const Selector selector = sel("URLSession:dataTask:didReceiveResponse:completionHandler:");
      if (delegate && objectRespondsToSelector(delegate, selector)) {
        objc_msgSend(delegate, selector, Id(self->session_), Id(self), response,
                     URLSessionResponseCompletion(
                         [decide](std::int64_t disposition) { decide(disposition != NSURLSessionResponseCancel); }));
      } else {
        decide(true);
      }
    });
  }

  void loadDidSendBodyData(std::int64_t sent, std::int64_t total, std::int64_t expected) override {
    toDelegate([sent, total, expected](const Id& delegate, const Id& session, const Id& task) {
      static const Selector selector = sel("URLSession:task:didSendBodyData:totalBytesSent:totalBytesExpectedToSend:");
      if (objectRespondsToSelector(delegate, selector))
        objc_msgSend(delegate, selector, session, task, sent, total, expected);
    });
  }

  bool loadDidReceiveData(QILBytes data) override {
    if (kind_ == TaskKind::download) {
      if (!downloadFile_ && !openDownloadFile()) return false;
      if (std::fwrite(data.data(), 1, data.size(), downloadFile_) != data.size()) return false;
      written_ += static_cast<std::int64_t>(data.size());
      if (hasCompletion()) return true;
      const std::int64_t now = static_cast<std::int64_t>(data.size()), total = written_;
      const std::int64_t expected = response() ? response()->expectedContentLength : -1;
      toDelegate([now, total, expected](const Id& delegate, const Id& session, const Id& task) {
        static const Selector selector =
            sel("URLSession:downloadTask:didWriteData:totalBytesWritten:totalBytesExpectedToWrite:");
        if (objectRespondsToSelector(delegate, selector))
          objc_msgSend(delegate, selector, session, task, now, total, expected);
      });
      return true;
    }
    if (hasCompletion()) {
      received_.insert(received_.end(), data.begin(), data.end());
      return true;
    }
    toDelegate([data = std::move(data)](const Id& delegate, const Id& session, const Id& task) {
      static const Selector selector = sel("URLSession:dataTask:didReceiveData:");
      if (objectRespondsToSelector(delegate, selector)) objc_msgSend(delegate, selector, session, task, data);
    });
    return true;
  }

  void loadDidFinish(QILOptionalError error) override {
    std::optional<HTTPURLResponse> response;
    {
      std::lock_guard lock(mutex_);
      state_ = URLSessionTaskState::Completed;
      load_.reset();
      response = response_;
    }
    std::optional<std::string> file;
    if (kind_ == TaskKind::download) {
      if (!error && !downloadFile_) openDownloadFile();  // an empty body is an empty file
      if (downloadFile_) {
        if (std::fclose(downloadFile_) != 0 && !error) error = urlLoadingError(NSURLErrorCannotWriteToFile);
        downloadFile_ = nullptr;
      }
      if (!downloadPath_.empty()) {
        if (error) {
          ::unlink(downloadPath_.c_str());
        } else {
          file = downloadPath_;
        }
      }
    }
    auto self = selfPointer();
    session_->delegateQueue->async([self, error = std::move(error), response = std::move(response),
                                    file = std::move(file), data = std::move(received_)]() mutable {
      self->complete(std::move(error), std::move(response), std::move(file), std::move(data));
    });
  }

 private:
  bool hasCompletion() const { return dataCompletion || downloadCompletion; }

  std::shared_ptr<SessionTask> selfPointer() { return std::static_pointer_cast<SessionTask>(shared_from_this()); }
  std::shared_ptr<URLLoadClient> clientPointer() {
    auto self = selfPointer();
    return std::shared_ptr<URLLoadClient>(self, static_cast<URLLoadClient*>(self.get()));
  }

  void setCurrentRequest(URLRequest request) {
    std::lock_guard lock(mutex_);
    currentRequest_ = std::move(request);
  }

  URLRequest loadRequest() const {
    URLRequest request = *originalRequest_;
    if (kind_ == TaskKind::upload) request.HTTPBody = uploadData;
    return request;
  }

  URLLoadOptions loadOptions() const {
    URLLoadOptions options;
    options.timeoutInterval =
        std::min(originalRequest_->timeoutInterval, session_->configuration.timeoutIntervalForRequest);
    options.additionalHeaders = session_->configuration.HTTPAdditionalHeaders;
    options.shouldSetCookies = session_->configuration.HTTPShouldSetCookies;
    if (kind_ == TaskKind::upload) options.bodyFile = uploadFile;
    return options;
  }

  bool openDownloadFile() {
    std::string path = Sandbox::temporaryDirectory() + "/CFNetworkDownload_XXXXXX.tmp";
    const int fd = ::mkstemps(path.data(), 4);
    if (fd < 0) return false;
    downloadFile_ = ::fdopen(fd, "wb");
    if (!downloadFile_) {
      ::close(fd);
      ::unlink(path.c_str());
      return false;
    }
    downloadPath_ = path;
    return true;
  }

  // Sends a delegate message on the delegate queue (tasks with a completion callback send none
  // but the redirect and body-sent ones).
  template <class F>
  void toDelegate(F message) {
    auto self = selfPointer();
    session_->delegateQueue->async([self, message = std::move(message)] {
      if (const Id delegate = self->session_->delegate()) message(delegate, Id(self->session_), Id(self));
    });
  }

  // On the delegate queue: the completion callback, or the delegate's last messages.
  void complete(QILOptionalError error, std::optional<HTTPURLResponse> response, std::optional<std::string> file,
                QILBytes data) {
    const Id session = session_;
    const Id self = shared_from_this();
    std::optional<URL> location;
    if (file) location = URL::URLWithString("file://" + *file);
    if (dataCompletion) {
      std::optional<QILBytes> body;
      if (!error) body = std::move(data);
      dataCompletion(std::move(body), std::move(response), error);
    } else if (downloadCompletion) {
      downloadCompletion(error ? std::nullopt : location, std::move(response), error);
    } else if (const Id delegate = session_->delegate()) {
      static const Selector finished = sel("URLSession:downloadTask:didFinishDownloadingToURL:");
      static const Selector completed = sel("URLSession:task:didCompleteWithError:");
      if (location && objectRespondsToSelector(delegate, finished))
        objc_msgSend(delegate, finished, session, self, *location);
      if (objectRespondsToSelector(delegate, completed)) objc_msgSend(delegate, completed, session, self, error);
    }
    if (file) ::unlink(file->c_str());
    session_->taskDidComplete(this);
  }

  const std::shared_ptr<Session> session_;
  const TaskKind kind_;
  const std::uint64_t identifier_;
  const std::optional<URLRequest> originalRequest_;

  // Guards the fields below; held only to read or write them (and to start a load, see resume).
  mutable std::mutex mutex_;
  std::optional<URLRequest> currentRequest_;
  std::optional<HTTPURLResponse> response_;
  URLSessionTaskState state_ = URLSessionTaskState::Suspended;
  bool started_ = false;
  std::shared_ptr<URLLoad> load_;

  // The load's own state: engine thread only (then handed to the delegate queue at the end).
  QILBytes received_;
  std::FILE* downloadFile_ = nullptr;
  std::string downloadPath_;
  std::int64_t written_ = 0;
};

void Session::taskDidComplete(const SessionTask* task) {
  Id released;  // dropped after the lock
  std::lock_guard lock(mutex_);
  std::erase_if(tasks_, [task](const std::weak_ptr<SessionTask>& weak) {
    auto strong = weak.lock();
    return !strong || strong.get() == task;
  });
  if (invalidated_ && tasks_.empty()) released = std::move(delegate_);
}

void Session::invalidate(bool cancelTasks) {
  std::vector<std::shared_ptr<SessionTask>> running;
  Id released;
  {
    std::lock_guard lock(mutex_);
    invalidated_ = true;
    for (auto& weak : tasks_) {
      if (auto task = weak.lock()) running.push_back(std::move(task));
    }
    if (running.empty()) released = std::move(delegate_);
  }
  if (cancelTasks) {
    for (auto& task : running) task->cancel();
  }
}

std::shared_ptr<Session> asSession(const Id& object) { return std::dynamic_pointer_cast<Session>(object); }
std::shared_ptr<SessionTask> asTask(const Id& object) { return std::dynamic_pointer_cast<SessionTask>(object); }

// A new suspended task of the class that the platform version names.
Id makeTask(const Id& sessionObject, TaskKind kind, std::optional<URLRequest> request,
            const std::function<void(SessionTask&)>& configure = {}) {
  auto session = asSession(sessionObject);
  if (!session) return nullptr;
  const auto identifier = session->admitTask();
  if (!identifier) {
    NSLog("URL loading: a task was asked of an invalidated session");
    return nullptr;
  }
  const Class cls = currentOperatingSystemVersion().majorVersion >= 9 ? gClasses.modernTask : gClasses.legacyTask;
  auto task = class_createInstance<SessionTask>(cls, session, kind, *identifier, std::move(request));
  if (configure) configure(*task);
  session->addTask(task);
  return task;
}

template <class F>
void addInstanceMethod(Class cls, const char* name, const char* types, F block) {
  class_addMethod(cls, sel(name), imp_implementationWithBlock(std::move(block)), types);
}

void registerSessionMethods(Class cls) {
  const Class meta = objc_getMetaClass(cls);
  addInstanceMethod(meta, "sharedSession", "@@:", [](const Id&, Selector) -> Id {
    static const Id* const shared = new Id(class_createInstance<Session>(
        gClasses.session, URLSessionConfiguration::defaultSessionConfiguration(), Id(), nullptr));
    return *shared;
  });
  addInstanceMethod(meta, "sessionWithConfiguration:delegate:delegateQueue:", "@@:@@@",
                    [](const Id&, Selector, URLSessionConfiguration configuration, Id delegate,
                       std::shared_ptr<Queue> queue) -> Id {
                      return class_createInstance<Session>(gClasses.session, std::move(configuration),
                                                           std::move(delegate), std::move(queue));
                    });

  addInstanceMethod(cls, "dataTaskWithRequest:", "@@:@", [](const Id& self, Selector, URLRequest request) {
    return makeTask(self, TaskKind::data, std::move(request));
  });
  addInstanceMethod(cls, "dataTaskWithURL:", "@@:@", [](const Id& self, Selector, URL url) {
    return makeTask(self, TaskKind::data, URLRequest::requestWithURL(std::move(url)));
  });
  addInstanceMethod(cls, "dataTaskWithRequest:completionHandler:", "@@:@@?",
                    [](const Id& self, Selector, URLRequest request, URLSessionDataCompletion completion) {
                      return makeTask(self, TaskKind::data, std::move(request),
                                      [&](SessionTask& task) { task.dataCompletion = std::move(completion); });
                    });
  addInstanceMethod(cls, "dataTaskWithURL:completionHandler:", "@@:@@?",
                    [](const Id& self, Selector, URL url, URLSessionDataCompletion completion) {
                      return makeTask(self, TaskKind::data, URLRequest::requestWithURL(std::move(url)),
                                      [&](SessionTask& task) { task.dataCompletion = std::move(completion); });
                    });
  addInstanceMethod(cls, "downloadTaskWithRequest:", "@@:@", [](const Id& self, Selector, URLRequest request) {
    return makeTask(self, TaskKind::download, std::move(request));
  });
  addInstanceMethod(cls, "downloadTaskWithRequest:completionHandler:", "@@:@@?",
                    [](const Id& self, Selector, URLRequest request, URLSessionDownloadCompletion completion) {
                      return makeTask(self, TaskKind::download, std::move(request),
                                      [&](SessionTask& task) { task.downloadCompletion = std::move(completion); });
                    });
  // Resume data is the archived request of the download (URLRequest::archivedData); anything
  // else gives a task that fails with -1015 when resumed.
  addInstanceMethod(cls, "downloadTaskWithResumeData:completionHandler:", "@@:@@?",
                    [](const Id& self, Selector, QILBytes resumeData, URLSessionDownloadCompletion completion) {
                      auto request = URLRequest::unarchivedFromData(resumeData);
                      const bool valid = request.has_value();
                      return makeTask(self, TaskKind::download, std::move(request), [&](SessionTask& task) {
                        task.downloadCompletion = std::move(completion);
                        if (!valid) task.startError = urlLoadingError(NSURLErrorCannotDecodeRawData);
                      });
                    });
  addInstanceMethod(cls, "downloadTaskWithURL:completionHandler:", "@@:@@?",
                    [](const Id& self, Selector, URL url, URLSessionDownloadCompletion completion) {
                      return makeTask(self, TaskKind::download, URLRequest::requestWithURL(std::move(url)),
                                      [&](SessionTask& task) { task.downloadCompletion = std::move(completion); });
                    });
  addInstanceMethod(cls, "uploadTaskWithRequest:fromData:", "@@:@@",
                    [](const Id& self, Selector, URLRequest request, QILBytes data) {
                      return makeTask(self, TaskKind::upload, std::move(request),
                                      [&](SessionTask& task) { task.uploadData = std::move(data); });
                    });
  addInstanceMethod(cls, "uploadTaskWithRequest:fromData:completionHandler:", "@@:@@@?",
                    [](const Id& self, Selector, URLRequest request, QILBytes data, URLSessionDataCompletion completion) {
                      return makeTask(self, TaskKind::upload, std::move(request), [&](SessionTask& task) {
                        task.uploadData = std::move(data);
                        task.dataCompletion = std::move(completion);
                      });
                    });
  addInstanceMethod(cls, "uploadTaskWithRequest:fromFile:completionHandler:", "@@:@@@?",
                    [](const Id& self, Selector, URLRequest request, URL file, URLSessionDataCompletion completion) {
                      return makeTask(self, TaskKind::upload, std::move(request), [&](SessionTask& task) {
                        task.uploadFile = file.path();
                        task.dataCompletion = std::move(completion);
                      });
                    });
  addInstanceMethod(cls, "invalidateAndCancel", "v@:", [](const Id& self, Selector) {
    if (auto session = asSession(self)) session->invalidate(true);
  });
  addInstanceMethod(cls, "finishTasksAndInvalidate", "v@:", [](const Id& self, Selector) {
    if (auto session = asSession(self)) session->invalidate(false);
  });
}

void addResume(Class cls) {
  addInstanceMethod(cls, "resume", "v@:", [](const Id& self, Selector) {
    if (auto task = asTask(self)) task->resume();
  });
}

void registerTaskMethods(Class cls) {
  addResume(cls);
  addInstanceMethod(cls, "suspend", "v@:", [](const Id& self, Selector) {
    if (auto task = asTask(self)) task->suspend();
  });
  addInstanceMethod(cls, "cancel", "v@:", [](const Id& self, Selector) {
    if (auto task = asTask(self)) task->cancel();
  });
  addInstanceMethod(cls, "currentRequest", "@@:", [](const Id& self, Selector) {
    auto task = asTask(self);
    return task ? task->currentRequest() : std::nullopt;
  });
  addInstanceMethod(cls, "originalRequest", "@@:", [](const Id& self, Selector) {
    auto task = asTask(self);
    return task ? task->originalRequest() : std::nullopt;
  });
  addInstanceMethod(cls, "response", "@@:", [](const Id& self, Selector) {
    auto task = asTask(self);
    return task ? task->response() : std::nullopt;
  });
  addInstanceMethod(cls, "taskIdentifier", "Q@:", [](const Id& self, Selector) {
    auto task = asTask(self);
    return task ? task->identifier() : std::uint64_t{0};
  });
  addInstanceMethod(cls, "state", "q@:", [](const Id& self, Selector) {
    auto task = asTask(self);
    return static_cast<std::int64_t>(task ? task->state() : URLSessionTaskState::Completed);
  });
}

}  // namespace

void registerURLSessionClasses() {
  if (Class session = objc_registerClass("NSURLSession")) {
    gClasses.session = session;
    registerSessionMethods(session);
  } else {
    gClasses.session = objc_getClass("NSURLSession");
  }
  if (Class task = objc_registerClass("NSURLSessionTask")) {
    gClasses.task = task;
    registerTaskMethods(task);
  } else {
    gClasses.task = objc_getClass("NSURLSessionTask");
  }
  if (Class modern = objc_registerClass("__NSCFURLSessionTask", gClasses.task)) {
    gClasses.modernTask = modern;
    addResume(modern);
  } else {
    gClasses.modernTask = objc_getClass("__NSCFURLSessionTask");
  }
  gClasses.legacyTask = objc_registerClass("__NSCFLocalSessionTask", gClasses.task);
  if (!gClasses.legacyTask) gClasses.legacyTask = objc_getClass("__NSCFLocalSessionTask");
}

}  // namespace platform
