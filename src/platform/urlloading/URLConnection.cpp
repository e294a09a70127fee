#include "platform/urlloading/URLConnection.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "platform/objc/ObjcRuntime.h"
#include "platform/dispatch/Queue.h"
#include "platform/urlloading/URLLoader.h"
#include "platform/urlloading/URLLoadingMessages.h"

namespace platform {

namespace {

Selector sel(const char* name) { return NSSelectorFromString(name); }

Class gConnectionClass = nullptr;  // written once, under registerURLLoadingClasses' once-flag

class Connection final : public ObjcObject, public URLLoadClient {
 public:
  Connection(Class isa, URLRequest request, Id delegate)
      : ObjcObject(isa),
        originalRequest_(request),
        queue_(Queue::serial(".urlconnection.delegate")),
        delegate_(std::move(delegate)),
        currentRequest_(std::move(request)) {}

  std::optional<URLRequest> originalRequest() const { return originalRequest_; }
  std::optional<URLRequest> currentRequest() const {
    std::lock_guard lock(mutex_);
    return currentRequest_;
  }

  void start() {
    if (started_.exchange(true)) return;
    auto self = selfPointer();
    // The first request goes by the delegate before the load starts.
    queue_->async([self] {
      static const Selector selector = sel("connection:willSendRequest:redirectResponse:");
      if (self->cancelled_) return;
      std::optional<URLRequest> request = self->originalRequest_;
      if (self->delegate_ && objectRespondsToSelector(self->delegate_, selector)) {
        request = objc_msgSend<std::optional<URLRequest>>(self->delegate_, selector, Id(self), *request,
                                                          std::optional<HTTPURLResponse>());
      }
      if (!request) {  // the delegate chose not to load
        self->release();
        return;
      }
      self->setCurrentRequest(*request);
      std::lock_guard lock(self->mutex_);
      if (self->cancelled_) return;
      URLLoadOptions options;
      options.timeoutInterval = request->timeoutInterval;
      self->load_ = URLLoad::start(*request, options, self->clientPointer());
    });
  }

  void cancel() {
    std::shared_ptr<URLLoad> load;
    {
      std::lock_guard lock(mutex_);
      if (cancelled_.exchange(true)) return;
      load = load_;
    }
    if (load) load->cancel();
    // Nothing more reaches the delegate; it is let go once the queue has passed this point.
    auto self = selfPointer();
    queue_->async([self] { self->release(); });
  }

  // MARK: URLLoadClient (engine thread)

  void loadWillRedirect(const HTTPURLResponse& response, URLRequest newRequest,
                        std::function<void(std::optional<URLRequest>)> decide) override {
    auto self = selfPointer();
    queue_->async([self, response, newRequest = std::move(newRequest), decide = std::move(decide)] {
      static const Selector selector = sel("connection:willSendRequest:redirectResponse:");
      if (self->cancelled_) return;
      std::optional<URLRequest> next = newRequest;
      if (self->delegate_ && objectRespondsToSelector(self->delegate_, selector)) {
        next = objc_msgSend<std::optional<URLRequest>>(self->delegate_, selector, Id(self), newRequest,
                                                       std::optional<HTTPURLResponse>(response));
      }
      if (next) self->setCurrentRequest(*next);
      decide(std::move(next));
    });
  }

  void loadDidReceiveResponse(const HTTPURLResponse& response, std::function<void(bool)> decide) override {
    decide(true);
    toDelegate([response](const Id& delegate, const Id& connection) {
      static const Selector selector = sel("connection:didReceiveResponse:");
      if (objectRespondsToSelector(delegate, selector)) objc_msgSend(delegate, selector, connection, response);
    });
  }

  void loadDidSendBodyData(std::int64_t sent, std::int64_t total, std::int64_t expected) override {
    toDelegate([sent, total, expected](const Id& delegate, const Id& connection) {
      static const Selector selector = sel("connection:didSendBodyData:totalBytesWritten:totalBytesExpectedToWrite:");
      if (objectRespondsToSelector(delegate, selector)) objc_msgSend(delegate, selector, connection, sent, total, expected);
    });
  }

  bool loadDidReceiveData(QILBytes data) override {
    toDelegate([data = std::move(data)](const Id& delegate, const Id& connection) {
      static const Selector selector = sel("connection:didReceiveData:");
      if (objectRespondsToSelector(delegate, selector)) objc_msgSend(delegate, selector, connection, data);
    });
    return true;
  }

  void loadDidFinish(QILOptionalError error) override {
    toDelegate([error](const Id& delegate, const Id& connection) {
      static const Selector failed = sel("connection:didFailWithError:");
      static const Selector finished = sel("connectionDidFinishLoading:");
      if (error) {
        if (objectRespondsToSelector(delegate, failed)) objc_msgSend(delegate, failed, connection, *error);
      } else if (objectRespondsToSelector(delegate, finished)) {
        objc_msgSend(delegate, finished, connection);
      }
    });
    auto self = selfPointer();
    queue_->async([self] { self->release(); });
  }

 private:
  std::shared_ptr<Connection> selfPointer() { return std::static_pointer_cast<Connection>(shared_from_this()); }
  std::shared_ptr<URLLoadClient> clientPointer() {
    auto self = selfPointer();
    return std::shared_ptr<URLLoadClient>(self, static_cast<URLLoadClient*>(self.get()));
  }

  void setCurrentRequest(URLRequest request) {
    std::lock_guard lock(mutex_);
    currentRequest_ = std::move(request);
  }

  // On the delegate queue: lets the delegate go (the load has ended or was cancelled).
  void release() {
    delegate_.reset();
    std::lock_guard lock(mutex_);
    load_.reset();
  }

  template <class F>
  void toDelegate(F message) {
    auto self = selfPointer();
    queue_->async([self, message = std::move(message)] {
      if (!self->cancelled_ && self->delegate_) message(self->delegate_, Id(self));
    });
  }

  const std::optional<URLRequest> originalRequest_;
  const std::shared_ptr<Queue> queue_;
  Id delegate_;  // touched only on queue_
  std::atomic<bool> started_{false};
  std::atomic<bool> cancelled_{false};

  mutable std::mutex mutex_;  // guards the fields below; held only to read or write them
  std::optional<URLRequest> currentRequest_;
  std::shared_ptr<URLLoad> load_;
};

// A load whose end is handed to one callback: the class methods' client.
class CollectingClient final : public URLLoadClient {
 public:
  using Done = std::function<void(std::optional<HTTPURLResponse>, std::optional<QILBytes>, QILOptionalError)>;
  explicit CollectingClient(Done done) : done_(std::move(done)) {}

  void loadWillRedirect(const HTTPURLResponse&, URLRequest newRequest,
                        std::function<void(std::optional<URLRequest>)> decide) override {
    decide(std::move(newRequest));
  }
  void loadDidReceiveResponse(const HTTPURLResponse& response, std::function<void(bool)> decide) override {
    response_ = response;
    decide(true);
  }
  void loadDidSendBodyData(std::int64_t, std::int64_t, std::int64_t) override {}
  bool loadDidReceiveData(QILBytes data) override {
    data_.insert(data_.end(), data.begin(), data.end());
    return true;
  }
  void loadDidFinish(QILOptionalError error) override {
    std::optional<QILBytes> data;
    if (!error) data = std::move(data_);
    done_(std::move(response_), std::move(data), std::move(error));
  }

 private:
  Done done_;
  std::optional<HTTPURLResponse> response_;
  QILBytes data_;
};

URLLoadOptions optionsFor(const URLRequest& request) {
  URLLoadOptions options;
  options.timeoutInterval = request.timeoutInterval;
  return options;
}

template <class F>
void addMethod(Class cls, const char* name, const char* types, F block) {
  class_addMethod(cls, sel(name), imp_implementationWithBlock(std::move(block)), types);
}

std::shared_ptr<Connection> asConnection(const Id& object) { return std::dynamic_pointer_cast<Connection>(object); }

void registerConnectionMethods(Class cls) {
  const Class meta = objc_getMetaClass(cls);
  addMethod(meta, "connectionWithRequest:delegate:", "@@:@@", [](const Id&, Selector, URLRequest request, Id delegate) -> Id {
    auto connection = class_createInstance<Connection>(gConnectionClass, std::move(request), std::move(delegate));
    connection->start();
    return connection;
  });
  addMethod(meta, "sendAsynchronousRequest:queue:completionHandler:", "v@:@@@?",
            [](const Id&, Selector, URLRequest request, std::shared_ptr<Queue> queue, URLConnectionCompletion completion) {
              if (!queue) queue = Queue::serial(".urlconnection.completion");
              auto client = std::make_shared<CollectingClient>(
                  [queue, completion = std::move(completion)](std::optional<HTTPURLResponse> response,
                                                              std::optional<QILBytes> data, QILOptionalError error) {
                    if (!completion) return;
                    queue->async([completion, response = std::move(response), data = std::move(data),
                                  error = std::move(error)] { completion(response, data, error); });
                  });
              const URLLoadOptions options = optionsFor(request);
              URLLoad::start(std::move(request), options, std::move(client));
            });
  addMethod(meta, "sendSynchronousRequest:returningResponse:error:", "@@:@^@^@",
            [](const Id&, Selector, URLRequest request, std::optional<HTTPURLResponse>* responseSlot,
               QILOptionalError* errorSlot) -> std::optional<QILBytes> {
              struct Outcome {
                std::mutex mutex;
                std::condition_variable done;
                bool finished = false;
                std::optional<HTTPURLResponse> response;
                std::optional<QILBytes> data;
                QILOptionalError error;
              };
              auto outcome = std::make_shared<Outcome>();
              auto client = std::make_shared<CollectingClient>(
                  [outcome](std::optional<HTTPURLResponse> response, std::optional<QILBytes> data, QILOptionalError error) {
                    std::lock_guard lock(outcome->mutex);
                    outcome->response = std::move(response);
                    outcome->data = std::move(data);
                    outcome->error = std::move(error);
                    outcome->finished = true;
                    outcome->done.notify_all();
                  });
              const URLLoadOptions options = optionsFor(request);
              URLLoad::start(std::move(request), options, std::move(client));
              std::unique_lock lock(outcome->mutex);
              outcome->done.wait(lock, [&] { return outcome->finished; });
              if (responseSlot) *responseSlot = outcome->response;
              if (errorSlot) *errorSlot = outcome->error;
              return std::move(outcome->data);
            });
  addMethod(cls, "start", "v@:", [](const Id& self, Selector) {
    if (auto connection = asConnection(self)) connection->start();
  });
  addMethod(cls, "cancel", "v@:", [](const Id& self, Selector) {
    if (auto connection = asConnection(self)) connection->cancel();
  });
  addMethod(cls, "currentRequest", "@@:", [](const Id& self, Selector) {
    auto connection = asConnection(self);
    return connection ? connection->currentRequest() : std::nullopt;
  });
  addMethod(cls, "originalRequest", "@@:", [](const Id& self, Selector) {
    auto connection = asConnection(self);
    return connection ? connection->originalRequest() : std::nullopt;
  });
}

}  // namespace

void registerURLConnectionClasses() {
  if (Class cls = objc_registerClass("NSURLConnection")) {
    gConnectionClass = cls;
    registerConnectionMethods(cls);
  } else {
    gConnectionClass = objc_getClass("NSURLConnection");
  }
}

}  // namespace platform
