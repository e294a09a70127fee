// What the URL-loading tests share: a loopback HTTP(S) server with the routes the cases need, a
// delegate class of the runtime that records what it is told (and on which queue), and small
// helpers to send the layer's messages.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/urlloading/HTTPCookieStorage.h"
#include "platform/objc/ObjcRuntime.h"
#include "platform/dispatch/Queue.h"
#include "platform/urlloading/URLLoadingMessages.h"
#include "platform/urlloading/URLTypes.h"
#include "support/Eventually.h"

namespace urltest {

using namespace std::chrono_literals;
using platform::Id;

inline platform::Selector sel(const char* name) { return platform::NSSelectorFromString(name); }
inline std::string text(const QILBytes& bytes) { return std::string(bytes.begin(), bytes.end()); }
inline QILBytes bytes(std::string_view text) { return QILBytes(text.begin(), text.end()); }

// A server on 127.0.0.1 (plain, or TLS with the given certificate and key).
class TestServer {
 public:
  explicit TestServer(const std::string& certFile = "", const std::string& keyFile = "");
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  std::string url(const std::string& path) const;
  int hits(const std::string& path) const;
  std::string lastBody() const;
  std::string lastMethod() const;
  // Lets the requests that wait on "/slow" go.
  void release();

 private:
  void count(const httplib::Request& request);

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  std::string scheme_;
  mutable std::mutex mutex_;
  std::condition_variable released_;
  bool isReleased_ = false;
  std::map<std::string, int> hits_;
  std::string lastBody_, lastMethod_;
};

// What a delegate was told, in order, and whether all of it came on the expected queue.
struct Recorder {
  explicit Recorder(std::shared_ptr<platform::Queue> queue = nullptr) : queue(std::move(queue)) {}

  void add(std::string event) {
    std::lock_guard lock(mutex);
    if (queue && !queue->isCurrent()) offQueue = true;
    events.push_back(std::move(event));
  }
  std::vector<std::string> snapshot() const {
    std::lock_guard lock(mutex);
    return events;
  }
  // How many events start with the prefix.
  int count(const std::string& prefix) const {
    std::lock_guard lock(mutex);
    int n = 0;
    for (const auto& event : events) n += event.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }
  bool waitFor(const std::string& prefix, std::chrono::seconds timeout = 20s) const {
    return testsupport::eventually([&] { return count(prefix) > 0; }, timeout);
  }
  std::string body() const {
    std::lock_guard lock(mutex);
    return text(data);
  }

  const std::shared_ptr<platform::Queue> queue;
  mutable std::mutex mutex;
  std::vector<std::string> events;
  QILBytes data;
  bool offQueue = false;
  std::string downloadedContent;
  std::string downloadedPath;
};

// A delegate object: answers every session and connection delegate message (or, made with the
// minimal class, only the completion and data ones) and records them.
class TestDelegate final : public platform::ObjcObject {
 public:
  TestDelegate(platform::Class cls, std::shared_ptr<Recorder> recorder)
      : platform::ObjcObject(cls), recorder(std::move(recorder)) {}

  const std::shared_ptr<Recorder> recorder;
  bool followRedirects = true;
  std::int64_t disposition = platform::NSURLSessionResponseAllow;
  std::function<void(const Id& taskOrConnection)> onFirstData;  // e.g. cancel
  std::atomic<bool> sawData{false};
};

enum class DelegateKind { full, minimal };
std::shared_ptr<TestDelegate> makeDelegate(std::shared_ptr<Recorder> recorder, DelegateKind kind = DelegateKind::full);

// Message helpers.
Id sessionClass();
Id sharedSession();
Id makeSession(const Id& delegate, std::shared_ptr<platform::Queue> queue,
               platform::URLSessionConfiguration configuration = platform::URLSessionConfiguration::defaultSessionConfiguration());
platform::URLRequest request(const std::string& url, const std::string& method = "GET");

// The outcome of a completion callback, filled on whatever queue it ran.
struct Outcome {
  std::mutex mutex;
  bool done = false;
  int calls = 0;
  std::optional<QILBytes> data;
  std::optional<platform::URL> location;
  std::string fileContentInCallback;
  bool fileExistedInCallback = false;
  std::optional<platform::HTTPURLResponse> response;
  QILOptionalError error;
  bool onExpectedQueue = true;

  bool wait() {
    return testsupport::eventually([&] {
      std::lock_guard lock(mutex);
      return done;
    }, 20s);
  }
};
platform::URLSessionDataCompletion dataCompletion(std::shared_ptr<Outcome> outcome);
platform::URLSessionDownloadCompletion downloadCompletion(std::shared_ptr<Outcome> outcome);

// Runs an empty task on the queue and waits for it: everything queued before has run.
void drain(platform::Queue& queue);

}  // namespace urltest
