#include "DemoURLRoads.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/QILTypes.h"
#include "platform/objc/ObjcRuntime.h"
#include "platform/dispatch/Queue.h"
#include "platform/urlloading/URLLoadingMessages.h"
#include "platform/urlloading/URLTypes.h"

namespace demo {

namespace {

using platform::HTTPURLResponse;
using platform::Id;
using platform::NSSelectorFromString;
using platform::objc_msgSend;
using platform::Selector;
using platform::URL;
using platform::URLRequest;

// The routes of the demo's server.
constexpr const char* kHelloPath = "/hello";        // text body, sets the cookie demo_session
constexpr const char* kEchoPath = "/echo";          // answers the request's body
constexpr const char* kRedirectPath = "/redirect";  // 302 to /hello
constexpr const char* kLargePath = "/large";        // a large body
constexpr const char* kSlowPath = "/slow";          // trickles in (the cancelled request)

// What one road saw, and its end.
class Transcript {
 public:
  // Takes the lock because callbacks add lines from their own threads while the runner may be
  // adding its timeout line or copying the list.
  void add(std::string line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
  }
  void finish() {
    // A promise throws when it is set a second time, so the once flag makes a repeated finish
    // harmless.
    std::call_once(finished_, [this] { done_.set_value(); });
  }
  // Returns false on timeout without ending anything: the road may still be running, and a later
  // finish is simply not waited for.
  bool waitFor(std::chrono::milliseconds timeout) {
    return doneFuture_.wait_for(timeout) == std::future_status::ready;
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    // Returns a copy made under the lock, so the runner can walk the lines, and move out of them,
    // while a late callback still appends to the original.
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
  std::once_flag finished_;
  std::promise<void> done_;
  // Initialised from done_, so it has to stay declared after it. The future is taken once, since
  // get_future throws on a second call.
  std::future<void> doneFuture_ = done_.get_future();
};

std::string describeError(const QILOptionalError& error) {
  return error ? "error " + error->domain + " " + std::to_string(error->code) : "no error";
}

// The limit is inclusive: 200 bytes are still quoted, while 201 give "body of 201 bytes". The
// quoted bytes are not escaped, so a body that ends in a newline puts its closing quote on the
// next line.
std::string describeBody(const QILBytes& body) {
  // Small text bodies in full, larger ones by their size.
  if (body.size() <= 200) return "body \"" + std::string(body.begin(), body.end()) + "\"";
  return "body of " + std::to_string(body.size()) + " bytes";
}

std::string describeResponse(const std::optional<HTTPURLResponse>& response) {
  return response ? "status " + std::to_string(response->statusCode) : "no response";
}

URLRequest requestFor(const std::string& url, std::string method = "GET") {
  URLRequest request;
  request.url = URL::URLWithString(url);
  request.HTTPMethod = std::move(method);
  return request;
}

// A delegate object: the transcript of its road and the body gathered so far.
class DemoDelegate : public platform::ObjcObject {
 public:
  // The class passed in decides which messages the object answers. One C++ type therefore serves
  // both the session delegate and the connection delegate.
  DemoDelegate(platform::Class cls, std::shared_ptr<Transcript> transcript)
      : ObjcObject(cls), transcript(std::move(transcript)) {}

  const std::shared_ptr<Transcript> transcript;
  QILBytes body;  // touched on the delegate queue only
};

// The cast is unchecked. It holds because the methods that use it are added only to the two demo
// delegate classes, whose instances are created as DemoDelegate; a class with another C++ type
// behind it must not reuse these blocks.
DemoDelegate& delegateOf(const Id& self) { return static_cast<DemoDelegate&>(*self); }

// The types string is an Objective-C type encoding: the return type, then self and the selector,
// then the arguments. For example "v@:@@@" is void, self (@), selector (:) and three objects, and
// a closing "@?" is a block. Keep it in step with the block's parameters when either changes.
template <class F>
void addMethod(platform::Class cls, const char* selector, const char* types, F block) {
  platform::class_addMethod(cls, NSSelectorFromString(selector), platform::imp_implementationWithBlock(std::move(block)),
                            types);
}

// The session delegate class: takes the response, gathers the data, notes the end.
platform::Class sessionDelegateClass() {
  // The static local registers the class on the first call and hands out the same one afterwards,
  // also when several threads ask at once.
  static platform::Class cls = [] {
    platform::Class made = platform::objc_registerClass("DemoSessionDelegate");
    addMethod(made, "URLSession:dataTask:didReceiveResponse:completionHandler:", "v@:@@@@?",
              [](const Id& self, Selector, Id, Id, HTTPURLResponse response,
                 platform::URLSessionResponseCompletion completion) {
                delegateOf(self).transcript->add("delegate: response " + describeResponse(response));
                // The task waits for this answer before it delivers the body, so leaving the call
                // out would leave the road without an end.
                completion(platform::NSURLSessionResponseAllow);
              });
    addMethod(made, "URLSession:dataTask:didReceiveData:", "v@:@@@",
              [](const Id& self, Selector, Id, Id, QILBytes data) {
                QILBytes& body = delegateOf(self).body;
                // Appends, because a body can arrive in several pieces; it is described only once
                // the task is complete.
                body.insert(body.end(), data.begin(), data.end());
              });
    addMethod(made, "URLSession:task:didCompleteWithError:", "v@:@@@",
              [](const Id& self, Selector, Id, Id, QILOptionalError error) {
                // This one message reports success as well as failure, with an empty error for
                // success, so it is the only place where this road finishes.
                DemoDelegate& delegate = delegateOf(self);
                delegate.transcript->add("delegate: complete, " + describeBody(delegate.body) + ", " +
                                         describeError(error));
                delegate.transcript->finish();
              });
    return made;
  }();
  return cls;
}

// The connection delegate class: notes redirects, the response, the data and the end.
platform::Class connectionDelegateClass() {
  static platform::Class cls = [] {
    platform::Class made = platform::objc_registerClass("DemoConnectionDelegate");
    addMethod(made, "connection:willSendRequest:redirectResponse:", "@@:@@@",
              [](const Id& self, Selector, Id, URLRequest request, std::optional<HTTPURLResponse> redirectResponse) {
                // The message can also come for a request that no redirect caused. It then has no
                // redirect response, and nothing is noted.
                if (redirectResponse) {
                  delegateOf(self).transcript->add("connection: redirected by " + describeResponse(redirectResponse) +
                                                   " to " + (request.url ? request.url->path() : "nowhere"));
                }
                // Handing the request back unchanged lets the connection follow the redirect; an
                // empty result would refuse it.
                return std::optional<URLRequest>(std::move(request));
              });
    addMethod(made, "connection:didReceiveResponse:", "v@:@@",
              [](const Id& self, Selector, Id, HTTPURLResponse response) {
                delegateOf(self).transcript->add("connection: response " + describeResponse(response));
              });
    addMethod(made, "connection:didReceiveData:", "v@:@@", [](const Id& self, Selector, Id, QILBytes data) {
      QILBytes& body = delegateOf(self).body;
      body.insert(body.end(), data.begin(), data.end());
    });
    // Success and failure are separate messages for a connection, unlike a session task's single
    // completion. Both handlers have to finish the transcript, or the runner would wait out its
    // timeout on the path left out.
    addMethod(made, "connectionDidFinishLoading:", "v@:@", [](const Id& self, Selector, Id) {
      DemoDelegate& delegate = delegateOf(self);
      delegate.transcript->add("connection: finished, " + describeBody(delegate.body));
      delegate.transcript->finish();
    });
    addMethod(made, "connection:didFailWithError:", "v@:@@", [](const Id& self, Selector, Id, QILError error) {
      DemoDelegate& delegate = delegateOf(self);
      delegate.transcript->add("connection: failed, " + describeError(error));
      delegate.transcript->finish();
    });
    return made;
  }();
  return cls;
}

// Gives the class itself as a receiver, so that class methods such as sharedSession can be sent to
// it. The lookup is by name and relies on the URL-loading classes being registered already.
Id sessionClass() { return platform::objc_classObject(platform::objc_getClass("NSURLSession")); }
Id connectionClass() { return platform::objc_classObject(platform::objc_getClass("NSURLConnection")); }

Id sharedSession() { return objc_msgSend<Id>(sessionClass(), NSSelectorFromString("sharedSession")); }

// Tasks are created suspended, and no request goes out until this message is sent.
void resume(const Id& task) { objc_msgSend(task, NSSelectorFromString("resume")); }

// Builds the completion for the roads whose handler takes data, response and error in that order.
// It owns its share of the transcript and its own copy of the name, because it runs after the road
// function has returned.
platform::URLSessionDataCompletion dataCompletion(std::shared_ptr<Transcript> transcript, std::string name) {
  return [transcript = std::move(transcript), name = std::move(name)](std::optional<QILBytes> data,
                                                                       std::optional<HTTPURLResponse> response,
                                                                       QILOptionalError error) {
    transcript->add(name + ": " + describeResponse(response) + ", " + (data ? describeBody(*data) : "no data") + ", " +
                    describeError(error));
    transcript->finish();
  };
}

using Road = void (*)(const URLRoadsTargets&, const std::shared_ptr<Transcript>&);

// A session with a delegate: a GET whose answer sets the session cookie.
void sessionDelegateRoad(const URLRoadsTargets& targets, const std::shared_ptr<Transcript>& transcript) {
  Id delegate = platform::class_createInstance<DemoDelegate>(sessionDelegateClass(), transcript);
  // The empty queue pointer leaves the choice of delegate queue to the session. The delegate
  // gathers its body without a lock, so a queue passed here instead would have to be serial.
  Id session = objc_msgSend<Id>(sessionClass(), NSSelectorFromString("sessionWithConfiguration:delegate:delegateQueue:"),
                                platform::URLSessionConfiguration::defaultSessionConfiguration(), delegate,
                                std::shared_ptr<platform::Queue>());
  resume(objc_msgSend<Id>(session, NSSelectorFromString("dataTaskWithRequest:"), requestFor(targets.baseURL + kHelloPath)));
  // Lets the task just resumed run to its end and then invalidates the session, which keeps hold
  // of its delegate until that happens. It has to come after the task is created, since an
  // invalidated session takes no new ones.
  objc_msgSend(session, NSSelectorFromString("finishTasksAndInvalidate"));
}

// A completion data task: a POST with a JSON body, echoed.
void completionDataRoad(const URLRoadsTargets& targets, const std::shared_ptr<Transcript>& transcript) {
  URLRequest request = requestFor(targets.baseURL + kEchoPath, "POST");
  request.allHTTPHeaderFields.setValue("application/json", "Content-Type");
  const std::string json = R"({"plant": "basil", "water": true})";
  request.HTTPBody = QILBytes(json.begin(), json.end());
  resume(objc_msgSend<Id>(sharedSession(), NSSelectorFromString("dataTaskWithRequest:completionHandler:"),
                          std::move(request), dataCompletion(transcript, "data task")));
}

// A download task: the large body, written to a file the completion reads.
void downloadRoad(const URLRoadsTargets& targets, const std::shared_ptr<Transcript>& transcript) {
  platform::URLSessionDownloadCompletion completion = [transcript](std::optional<URL> location,
                                                                   std::optional<HTTPURLResponse> response,
                                                                   QILOptionalError error) {
    std::string file = "no file";
    if (location) {
      // The file is read inside the completion because a download's temporary file is only
      // promised to exist until the handler returns.
      std::FILE* in = std::fopen(location->path().c_str(), "rb");
      if (in) {
        // Seeking to the end makes ftell give the size, so a 1 MiB body reads "file of 1048576
        // bytes" without being loaded.
        std::fseek(in, 0, SEEK_END);
        file = "file of " + std::to_string(std::ftell(in)) + " bytes";
        std::fclose(in);
      } else {
        file = "unreadable file";
      }
    }
    transcript->add("download: " + describeResponse(response) + ", " + file + ", " + describeError(error));
    transcript->finish();
  };
  // The base URL has to parse, because the optional is dereferenced directly.
  resume(objc_msgSend<Id>(sharedSession(), NSSelectorFromString("downloadTaskWithURL:completionHandler:"),
                          *URL::URLWithString(targets.baseURL + kLargePath), std::move(completion)));
}

// An upload task: bytes posted from memory.
void uploadRoad(const URLRoadsTargets& targets, const std::shared_ptr<Transcript>& transcript) {
  const std::string text = "watering log: 07:30 basil, 19:00 tomato";
  // The body travels as an argument of its own and the request's HTTPBody stays unset. The method
  // still has to be given as POST.
  resume(objc_msgSend<Id>(sharedSession(), NSSelectorFromString("uploadTaskWithRequest:fromData:completionHandler:"),
                          requestFor(targets.baseURL + kEchoPath, "POST"), QILBytes(text.begin(), text.end()),
                          dataCompletion(transcript, "upload")));
}

// A delegate connection that is redirected.
void delegateConnectionRoad(const URLRoadsTargets& targets, const std::shared_ptr<Transcript>& transcript) {
  Id delegate = platform::class_createInstance<DemoDelegate>(connectionDelegateClass(), transcript);
  // A connection made this way starts loading at once, so there is no resume, and the returned
  // object is not needed afterwards.
  objc_msgSend<Id>(connectionClass(), NSSelectorFromString("connectionWithRequest:delegate:"),
                   requestFor(targets.baseURL + kRedirectPath), delegate);
}

// The asynchronous class method, to a port nobody listens on.
void asynchronousConnectionRoad(const URLRoadsTargets& targets, const std::shared_ptr<Transcript>& transcript) {
  // Here the response comes before the data, the reverse of the session completions, so
  // dataCompletion cannot be used for this road.
  platform::URLConnectionCompletion completion = [transcript](std::optional<HTTPURLResponse> response,
                                                              std::optional<QILBytes> data, QILOptionalError error) {
    transcript->add("async connection: " + describeResponse(response) + ", " +
                    (data ? describeBody(*data) : "no data") + ", " + describeError(error));
    transcript->finish();
  };
  // The completion runs on the serial queue passed here. With nothing listening on the port, the
  // expected line has no response, no data and an error.
  objc_msgSend(connectionClass(), NSSelectorFromString("sendAsynchronousRequest:queue:completionHandler:"),
               requestFor(targets.closedURL + kHelloPath), platform::Queue::serial(".demo.connection"),
               std::move(completion));
}

// The synchronous class method, on this thread.
void synchronousConnectionRoad(const URLRoadsTargets& targets, const std::shared_ptr<Transcript>& transcript) {
  std::optional<HTTPURLResponse> response;
  QILOptionalError error;
  // Blocks until the load has ended, filling response and error through the pointers, which may
  // therefore point at locals. The transcript is finished before the runner starts to wait, so the
  // runner's timeout does not limit this road.
  auto data = objc_msgSend<std::optional<QILBytes>>(
      connectionClass(), NSSelectorFromString("sendSynchronousRequest:returningResponse:error:"),
      requestFor(targets.baseURL + kHelloPath), &response, &error);
  transcript->add("sync connection: " + describeResponse(response) + ", " + (data ? describeBody(*data) : "no data") +
                  ", " + describeError(error));
  transcript->finish();
}

// A slow request, cancelled as soon as it started.
void cancelledRoad(const URLRoadsTargets& targets, const std::shared_ptr<Transcript>& transcript) {
  Id task = objc_msgSend<Id>(sharedSession(), NSSelectorFromString("dataTaskWithURL:completionHandler:"),
                             *URL::URLWithString(targets.baseURL + kSlowPath), dataCompletion(transcript, "cancelled"));
  resume(task);
  // Cancelling ends the task through its completion, with an error, so the transcript is finished
  // in the usual way. The slow path matters: a quick answer could be complete before the cancel
  // arrives.
  objc_msgSend(task, NSSelectorFromString("cancel"));
}

}  // namespace

// Can be called ahead of the roads or left to runURLRoads, which calls it itself; the demo's own
// two classes are built only once either way.
void registerURLRoadsClasses() {
  platform::registerURLLoadingClasses();
  sessionDelegateClass();
  connectionDelegateClass();
}

// Finds a port with no listener by letting the system pick one: the zeroed address asks for port
// 0, and getsockname then tells which port was bound. The socket never listens and is closed
// before returning, so a connection to that port is refused. If a step fails, the port stays 0.
std::string closedLoopbackURL() {
  int port = 0;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd >= 0) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      // The address holds the port in network byte order; without the conversion the URL would
      // name a different port on a little-endian machine.
      port = ntohs(address.sin_port);
    }
    ::close(fd);
  }
  // Port 0 is refused by every client too.
  return "http://127.0.0.1:" + std::to_string(port);
}

// Runs the roads one after another and returns a "# name" heading followed by the lines of each.
// The timeout applies to each road's wait separately, not to the whole run, so with 5 seconds
// allowed two stalled roads add about 10 seconds.
std::vector<std::string> runURLRoads(const URLRoadsTargets& targets, std::chrono::milliseconds timeout) {
  registerURLRoadsClasses();
  // The order here is the order of running and of the output. A new road needs an entry here and
  // must finish its transcript on every path.
  static constexpr std::pair<const char*, Road> kRoads[] = {
      {"session with a delegate", sessionDelegateRoad},
      {"completion data task", completionDataRoad},
      {"download task", downloadRoad},
      {"upload task", uploadRoad},
      {"delegate connection", delegateConnectionRoad},
      {"asynchronous connection", asynchronousConnectionRoad},
      {"synchronous connection", synchronousConnectionRoad},
      {"cancelled task", cancelledRoad},
  };
  std::vector<std::string> lines;
  for (const auto& [name, road] : kRoads) {
    auto transcript = std::make_shared<Transcript>();
    road(targets, transcript);
    // A road that misses its time is noted and left behind, not stopped. Its callbacks may still
    // write to the transcript they share, but lines added after the copy below do not reach the
    // result.
    if (!transcript->waitFor(timeout)) transcript->add("(no end within the time allowed)");
    lines.push_back(std::string("# ") + name);
    for (std::string& line : transcript->lines()) lines.push_back(std::move(line));
  }
  return lines;
}

}  // namespace demo
