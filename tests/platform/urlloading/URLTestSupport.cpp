#include "URLTestSupport.h"

#include <fstream>
#include <sstream>

namespace urltest {

using namespace platform;

namespace {

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

std::string completion(const QILOptionalError& error) {
  return error ? "complete " + std::to_string(error->code) : std::string("complete ok");
}

std::shared_ptr<TestDelegate> delegateOf(const Id& self) { return std::dynamic_pointer_cast<TestDelegate>(self); }

template <class F>
void add(Class cls, const char* name, F block) {
  class_addMethod(cls, sel(name), imp_implementationWithBlock(std::move(block)), "v@:");
}

void addDataAndCompletion(Class cls) {
  add(cls, "URLSession:dataTask:didReceiveData:", [](const Id& self, Selector, Id, Id task, QILBytes data) {
    auto d = delegateOf(self);
    {
      std::lock_guard lock(d->recorder->mutex);
      d->recorder->data.insert(d->recorder->data.end(), data.begin(), data.end());
    }
    d->recorder->add("data " + std::to_string(data.size()));
    if (d->onFirstData && !d->sawData.exchange(true)) d->onFirstData(task);
  });
  add(cls, "URLSession:task:didCompleteWithError:", [](const Id& self, Selector, Id, Id, QILOptionalError error) {
    delegateOf(self)->recorder->add(completion(error));
  });
  add(cls, "connection:didReceiveData:", [](const Id& self, Selector, Id connection, QILBytes data) {
    auto d = delegateOf(self);
    {
      std::lock_guard lock(d->recorder->mutex);
      d->recorder->data.insert(d->recorder->data.end(), data.begin(), data.end());
    }
    d->recorder->add("data " + std::to_string(data.size()));
    if (d->onFirstData && !d->sawData.exchange(true)) d->onFirstData(connection);
  });
  add(cls, "connectionDidFinishLoading:", [](const Id& self, Selector, Id) { delegateOf(self)->recorder->add("finish"); });
  add(cls, "connection:didFailWithError:", [](const Id& self, Selector, Id, QILError error) {
    delegateOf(self)->recorder->add("fail " + std::to_string(error.code));
  });
}

void addTheRest(Class cls) {
  add(cls, "URLSession:task:willPerformHTTPRedirection:newRequest:completionHandler:",
      [](const Id& self, Selector, Id, Id, HTTPURLResponse response, URLRequest next, URLSessionRedirectCompletion done) {
        auto d = delegateOf(self);
        d->recorder->add("redirect " + std::to_string(response.statusCode) + " " + next.url->path());
        done(d->followRedirects ? std::optional<URLRequest>(next) : std::nullopt);
      });
  add(cls, "URLSession:dataTask:didReceiveResponse:completionHandler:",
      [](const Id& self, Selector, Id, Id, HTTPURLResponse response, URLSessionResponseCompletion done) {
        auto d = delegateOf(self);
        d->recorder->add("response " + std::to_string(response.statusCode));
        done(d->disposition);
      });
  add(cls, "URLSession:task:didSendBodyData:totalBytesSent:totalBytesExpectedToSend:",
      [](const Id& self, Selector, Id, Id, std::int64_t sent, std::int64_t total, std::int64_t expected) {
        delegateOf(self)->recorder->add("sent " + std::to_string(sent) + " " + std::to_string(total) + " " +
                                        std::to_string(expected));
      });
  add(cls, "URLSession:downloadTask:didWriteData:totalBytesWritten:totalBytesExpectedToWrite:",
      [](const Id& self, Selector, Id, Id, std::int64_t now, std::int64_t total, std::int64_t expected) {
        delegateOf(self)->recorder->add("write " + std::to_string(now) + " " + std::to_string(total) + " " +
                                        std::to_string(expected));
      });
  add(cls, "URLSession:downloadTask:didFinishDownloadingToURL:", [](const Id& self, Selector, Id, Id, URL location) {
    auto d = delegateOf(self);
    {
      std::lock_guard lock(d->recorder->mutex);
      d->recorder->downloadedPath = location.path();
      d->recorder->downloadedContent = readAll(location.path());
    }
    d->recorder->add("downloaded");
  });
  add(cls, "connection:willSendRequest:redirectResponse:",
      [](const Id& self, Selector, Id, URLRequest next, std::optional<HTTPURLResponse> redirect) -> std::optional<URLRequest> {
        auto d = delegateOf(self);
        d->recorder->add("willSend " + next.url->path() + (redirect ? " " + std::to_string(redirect->statusCode) : ""));
        if (redirect && !d->followRedirects) return std::nullopt;
        return next;
      });
  add(cls, "connection:didReceiveResponse:", [](const Id& self, Selector, Id, HTTPURLResponse response) {
    delegateOf(self)->recorder->add("response " + std::to_string(response.statusCode));
  });
  add(cls, "connection:didSendBodyData:totalBytesWritten:totalBytesExpectedToWrite:",
      [](const Id& self, Selector, Id, std::int64_t sent, std::int64_t total, std::int64_t expected) {
        delegateOf(self)->recorder->add("sent " + std::to_string(sent) + " " + std::to_string(total) + " " +
                                        std::to_string(expected));
      });
}

Class delegateClass(DelegateKind kind) {
  static Class full = [] {
    Class cls = objc_registerClass("URLTestFullDelegate");
    addDataAndCompletion(cls);
    addTheRest(cls);
    return cls;
  }();
  static Class minimal = [] {
    Class cls = objc_registerClass("URLTestMinimalDelegate");
    addDataAndCompletion(cls);
    return cls;
  }();
  return kind == DelegateKind::full ? full : minimal;
}

}  // namespace

TestServer::TestServer(const std::string& certFile, const std::string& keyFile) {
  if (certFile.empty()) {
    server_ = std::make_unique<httplib::Server>();
    scheme_ = "http";
  } else {
    server_ = std::make_unique<httplib::SSLServer>(certFile.c_str(), keyFile.c_str());
    scheme_ = "https";
  }
  auto& s = *server_;
  s.set_tcp_nodelay(true);
  s.set_keep_alive_timeout(1);  // a kept connection holds the server's stop this long
  s.Get("/hello", [this](const httplib::Request& req, httplib::Response& res) {
    count(req);
    res.set_content("hello world", "text/plain; charset=UTF-8");
  });
  s.Get("/chunks", [this](const httplib::Request& req, httplib::Response& res) {
    count(req);
    res.set_chunked_content_provider("text/plain", [](std::size_t, httplib::DataSink& sink) {
      for (const char* part : {"one", "two", "three"}) sink.write(part, std::strlen(part));
      sink.done();
      return true;
    });
  });
  s.Get("/big", [this](const httplib::Request& req, httplib::Response& res) {
    count(req);
    const std::size_t n = std::stoul(req.get_param_value("n"));
    std::string body(n, 'x');
    for (std::size_t i = 0; i < n; ++i) body[i] = static_cast<char>('a' + i % 26);
    res.set_content(body, "application/octet-stream");
  });
  // The first 64 KiB of an n-byte body (the /big bytes), then the rest once released.
  s.Get("/held", [this](const httplib::Request& req, httplib::Response& res) {
    count(req);
    const std::size_t n = std::stoul(req.get_param_value("n"));
    res.set_content_provider(n, "application/octet-stream", [this, n](std::size_t offset, std::size_t, httplib::DataSink& sink) {
      constexpr std::size_t kFirst = 64 * 1024;
      if (offset >= kFirst) {
        std::unique_lock lock(mutex_);
        released_.wait(lock, [this] { return isReleased_; });
      }
      const std::size_t end = offset < kFirst ? std::min(n, kFirst) : n;
      std::string piece(end - offset, 'x');
      for (std::size_t i = offset; i < end; ++i) piece[i - offset] = static_cast<char>('a' + i % 26);
      return sink.write(piece.data(), piece.size());
    });
  });
  auto echo = [this](const httplib::Request& req, httplib::Response& res) {
    count(req);
    {
      std::lock_guard lock(mutex_);
      lastBody_ = req.body;
      lastMethod_ = req.method;
    }
    res.set_content(req.body, "application/octet-stream");
  };
  s.Post("/echo", echo);
  s.Put("/echo", echo);
  s.Get("/redirect", [this](const httplib::Request& req, httplib::Response& res) {
    count(req);
    const int status = req.has_param("status") ? std::stoi(req.get_param_value("status")) : 302;
    res.set_redirect(req.get_param_value("to"), status);
  });
  s.Post("/redirect", [this](const httplib::Request& req, httplib::Response& res) {
    count(req);
    const int status = req.has_param("status") ? std::stoi(req.get_param_value("status")) : 302;
    res.set_redirect(req.get_param_value("to"), status);
  });
  s.Get("/loop", [this](const httplib::Request& req, httplib::Response& res) {
    count(req);
    res.set_redirect("/loop", 302);
  });
  s.Get("/method", [this](const httplib::Request& req, httplib::Response& res) {
    count(req);
    res.set_content(req.method + " " + std::to_string(req.body.size()), "text/plain");
  });
  s.Get("/set-cookie", [this](const httplib::Request& req, httplib::Response& res) {
    count(req);
    res.set_header("Set-Cookie", "session=abc; Path=/");
    res.set_content("set", "text/plain");
  });
  s.Get("/cookies", [this](const httplib::Request& req, httplib::Response& res) {
    count(req);
    res.set_content(req.get_header_value("Cookie"), "text/plain");
  });
  s.Get("/slow", [this](const httplib::Request& req, httplib::Response& res) {
    count(req);
    std::unique_lock lock(mutex_);
    released_.wait_for(lock, 30s, [&] { return isReleased_; });
    res.set_content("late", "text/plain");
  });
  port_ = s.bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  testsupport::eventually([&] { return server_->is_running(); }, 10s);
}

TestServer::~TestServer() {
  release();
  server_->stop();
  thread_.join();
}

std::string TestServer::url(const std::string& path) const {
  return scheme_ + "://127.0.0.1:" + std::to_string(port_) + path;
}

int TestServer::hits(const std::string& path) const {
  std::lock_guard lock(mutex_);
  auto it = hits_.find(path);
  return it == hits_.end() ? 0 : it->second;
}

std::string TestServer::lastBody() const {
  std::lock_guard lock(mutex_);
  return lastBody_;
}

std::string TestServer::lastMethod() const {
  std::lock_guard lock(mutex_);
  return lastMethod_;
}

void TestServer::release() {
  std::lock_guard lock(mutex_);
  isReleased_ = true;
  released_.notify_all();
}

void TestServer::count(const httplib::Request& request) {
  std::lock_guard lock(mutex_);
  ++hits_[request.path];
}

std::shared_ptr<TestDelegate> makeDelegate(std::shared_ptr<Recorder> recorder, DelegateKind kind) {
  return class_createInstance<TestDelegate>(delegateClass(kind), std::move(recorder));
}

Id sessionClass() {
  registerURLLoadingClasses();
  return objc_classObject(objc_getClass("NSURLSession"));
}

Id sharedSession() { return objc_msgSend<Id>(sessionClass(), sel("sharedSession")); }

Id makeSession(const Id& delegate, std::shared_ptr<Queue> queue, URLSessionConfiguration configuration) {
  return objc_msgSend<Id>(sessionClass(), sel("sessionWithConfiguration:delegate:delegateQueue:"),
                          std::move(configuration), Id(delegate), std::move(queue));
}

URLRequest request(const std::string& url, const std::string& method) {
  URLRequest r;
  r.url = URL::URLWithString(url);
  r.HTTPMethod = method;
  return r;
}

URLSessionDataCompletion dataCompletion(std::shared_ptr<Outcome> outcome) {
  return [outcome](std::optional<QILBytes> data, std::optional<HTTPURLResponse> response, QILOptionalError error) {
    std::lock_guard lock(outcome->mutex);
    outcome->data = std::move(data);
    outcome->response = std::move(response);
    outcome->error = std::move(error);
    ++outcome->calls;
    outcome->done = true;
  };
}

URLSessionDownloadCompletion downloadCompletion(std::shared_ptr<Outcome> outcome) {
  return [outcome](std::optional<URL> location, std::optional<HTTPURLResponse> response, QILOptionalError error) {
    std::lock_guard lock(outcome->mutex);
    if (location) {
      outcome->fileExistedInCallback = std::ifstream(location->path()).good();
      outcome->fileContentInCallback = readAll(location->path());
    }
    outcome->location = std::move(location);
    outcome->response = std::move(response);
    outcome->error = std::move(error);
    ++outcome->calls;
    outcome->done = true;
  };
}

void drain(Queue& queue) {
  auto ran = std::make_shared<std::atomic<bool>>(false);
  queue.async([ran] { *ran = true; });
  testsupport::eventually([&] { return ran->load(); }, 20s);
}

}  // namespace urltest

// ThreadSanitizer reads this from the test program: the test server's library, cpp-httplib, is
// built without the sanitizer, so its worker threads' hand-overs are invisible to it and show
// as races inside the library. Reports with a frame of ours stay on.
extern "C" const char* __tsan_default_suppressions() { return "race:libcpp-httplib.so\n"; }
