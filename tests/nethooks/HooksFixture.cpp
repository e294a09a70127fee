#include "nethooks/HooksFixture.h"

#include <fstream>

#include "platform/urlloading/HTTPCookieStorage.h"

using namespace platform;

namespace hookstest {

void AppLog::add(std::string entry) {
  std::lock_guard lock(mutex_);
  entries_.push_back(std::move(entry));
}

std::vector<std::string> AppLog::entries() {
  std::lock_guard lock(mutex_);
  // Hands out a copy made under the lock, so a test can walk it while delegate queues are still
  // logging.
  return entries_;
}

std::size_t AppLog::count(const std::string& entry) {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::count(entries_.begin(), entries_.end(), entry));
}

void AppLog::clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
}

AppLog& appLog() {
  // Allocated once and not deleted, so a callback still running on a queue at process exit finds a
  // live log.
  static AppLog* const log = new AppLog();
  return *log;
}

Selector sel(const char* name) { return NSSelectorFromString(name); }

Id make(const char* className) { return class_createInstance(objc_getClass(className)); }

Id sessionWithDelegate(const Id& delegate) {
  return objc_msgSend<Id>(objc_classObject(objc_getClass("NSURLSession")),
                          sel("sessionWithConfiguration:delegate:delegateQueue:"),
                          URLSessionConfiguration::defaultSessionConfiguration(), delegate,
                          std::shared_ptr<Queue>());
}

std::map<std::string, std::size_t> methodCounts() {
  std::map<std::string, std::size_t> counts;
  for (Class cls : objc_copyClassList()) {
    counts[class_getName(cls)] = class_copyMethodList(cls).size();
    // The prefix keeps the two counts apart, since a class and its metaclass go by the same name:
    // "NSURLSession" holds the instance methods, "meta:NSURLSession" the class methods.
    counts["meta:" + class_getName(cls)] = class_copyMethodList(objc_getMetaClass(cls)).size();
  }
  return counts;
}

namespace {

// A method of the app that logs "Class:selector" and does nothing else.
template <class... A>
void logged(Class cls, const char* name) {
  // Built at registration from the class that owns the method, not from the receiver. When
  // HooksInheritsOnly receives data, the log therefore shows
  // "HooksDataBase:connection:didReceiveData:".
  const std::string entry = class_getName(cls) + ":" + name;
  class_addMethod(cls, sel(name), imp_implementationWithBlock([entry](const Id&, Selector, A...) { appLog().add(entry); }),
                  "v@:");
}

void registerAppClasses() {
  // Implements every delegate method; its redirect and response methods answer through the
  // handler, and its connection redirect method marks the request it lets through.
  Class full = objc_registerClass("HooksFullDelegate");
  class_addMethod(full, sel("connection:willSendRequest:redirectResponse:"),
                  imp_implementationWithBlock([](const Id&, Selector, Id, URLRequest request,
                                                 std::optional<HTTPURLResponse>) -> std::optional<URLRequest> {
                    appLog().add("HooksFullDelegate:connection:willSendRequest:redirectResponse:");
                    // The loader goes on with the request returned here, so the header shows
                    // whether the app's change got through. The redirect response is not looked
                    // at, so the first request, which has none, is marked as well.
                    request.allHTTPHeaderFields.setValue("seen", "X-App");
                    return request;
                  }),
                  "@@:@@@");
  logged<Id, HTTPURLResponse>(full, "connection:didReceiveResponse:");
  logged<Id, std::int64_t, std::int64_t, std::int64_t>(
      full, "connection:didSendBodyData:totalBytesWritten:totalBytesExpectedToWrite:");
  logged<Id, QILBytes>(full, "connection:didReceiveData:");
  logged<Id>(full, "connectionDidFinishLoading:");
  logged<Id, QILError>(full, "connection:didFailWithError:");
  class_addMethod(full, sel("URLSession:task:willPerformHTTPRedirection:newRequest:completionHandler:"),
                  imp_implementationWithBlock([](const Id&, Selector, Id, Id, HTTPURLResponse, URLRequest request,
                                                 URLSessionRedirectCompletion completion) {
                    appLog().add("HooksFullDelegate:URLSession:task:willPerformHTTPRedirection:newRequest:completionHandler:");
                    if (completion) completion(request);
                  }),
                  "v@:@@@@@?");
  class_addMethod(full, sel("URLSession:dataTask:didReceiveResponse:completionHandler:"),
                  imp_implementationWithBlock([](const Id&, Selector, Id, Id, HTTPURLResponse,
                                                 URLSessionResponseCompletion completion) {
                    appLog().add("HooksFullDelegate:URLSession:dataTask:didReceiveResponse:completionHandler:");
                    if (completion) completion(NSURLSessionResponseAllow);
                  }),
                  "v@:@@@@?");
  logged<Id, Id, std::int64_t, std::int64_t, std::int64_t>(
      full, "URLSession:task:didSendBodyData:totalBytesSent:totalBytesExpectedToSend:");
  logged<Id, Id, QILBytes>(full, "URLSession:dataTask:didReceiveData:");
  logged<Id, Id, QILOptionalError>(full, "URLSession:task:didCompleteWithError:");
  logged<Id, Id, Id>(full, "URLSession:dataTask:didBecomeDownloadTask:");
  logged<Id, Id, std::int64_t, std::int64_t, std::int64_t>(
      full, "URLSession:downloadTask:didWriteData:totalBytesWritten:totalBytesExpectedToWrite:");
  logged<Id, Id, URL>(full, "URLSession:downloadTask:didFinishDownloadingToURL:");

  // Implements only the end of a task.
  logged<Id, Id, QILOptionalError>(objc_registerClass("HooksCompletesOnly"), "URLSession:task:didCompleteWithError:");

  // A superclass and a subclass that both implement the data callback, the subclass calling
  // the superclass's version; and a class that only inherits it.
  Class base = objc_registerClass("HooksDataBase");
  logged<Id, QILBytes>(base, "connection:didReceiveData:");
  logged<Id>(base, "connectionDidFinishLoading:");
  Class sub = objc_registerClass("HooksDataSub", base);
  class_addMethod(sub, sel("connection:didReceiveData:"),
                  imp_implementationWithBlock([base](const Id& self, Selector, Id connection, QILBytes data) {
                    // Logs before calling up, so one chunk of data leaves two entries in a fixed
                    // order: HooksDataSub first, then HooksDataBase.
                    appLog().add("HooksDataSub:connection:didReceiveData:");
                    objc_msgSendSuper(self, base, sel("connection:didReceiveData:"), connection, data);
                  }),
                  "v@:@@");
  logged<Id, QILError>(objc_registerClass("HooksInheritsOnly", base), "connection:didFailWithError:");

  // Takes whatever it is sent (a method in the runtime's untyped form).
  class_addMethod(objc_registerClass("HooksUntypedDelegate"), sel("connection:didReceiveData:"),
                  imp_implementationWithFunction([](const Id&, Selector, std::span<std::any> args) -> std::any {
                    // The number of arguments ends the entry, so a test can see how many reached a
                    // method that declares no types for them.
                    appLog().add("HooksUntypedDelegate:connection:didReceiveData:" + std::to_string(args.size()));
                    return {};
                  }),
                  "v@:@@");

  // Hides the response method (and a method of its own) from whoever asks.
  Class hides = objc_registerClass("HooksHidesResponse");
  logged<Id, Id, QILOptionalError>(hides, "URLSession:task:didCompleteWithError:");
  // Says no for two selectors whatever the class implements: "hiddenMethod:" is really there, and
  // a response method added later would be denied too. Other selectors go to the root class's
  // answer.
  class_addMethod(hides, sel("respondsToSelector:"),
                  imp_implementationWithBlock([](const Id& self, Selector, Selector asked) -> bool {
                    if (asked == sel("URLSession:dataTask:didReceiveResponse:completionHandler:") ||
                        asked == sel("hiddenMethod:")) {
                      return false;
                    }
                    return objc_msgSendSuper<bool>(self, objc_rootClass(), sel("respondsToSelector:"), asked);
                  }),
                  "B@::");
  logged<Id>(hides, "hiddenMethod:");

  // A session class whose task-making methods partly live in the class of its shared session.
  Class root = objc_registerClass("HooksSessionRoot");
  logged<>(root, "makeB");
  Class facade = objc_registerClass("HooksSessionFacade", root);
  logged<>(facade, "makeA");
  Class hidden = objc_registerClass("HooksSessionPrivate", facade);
  logged<>(hidden, "makeB");
  // The shared object is an instance of HooksSessionPrivate, although it is HooksSessionFacade
  // that gets asked for it. Its makeB overrides the one of HooksSessionRoot, while makeA is
  // inherited from the facade.
  static const Id* const shared = new Id(class_createInstance(hidden));
  class_addMethod(objc_getMetaClass(facade), sel("sharedSession"),
                  imp_implementationWithBlock([](const Id&, Selector) { return *shared; }), "@@:");
}

}  // namespace

const Installation& installation(const std::function<void()>& start) {
  // The static's initializer runs the whole sequence once, and threads that come in meanwhile wait
  // for it. On later calls the start argument is ignored.
  static Installation* const made = [&] {
    standin::registerClasses();
    registerAppClasses();
    auto* installation = new Installation();
    // Nothing but start may come between the two counts, or the difference would no longer show
    // what start itself added. That is why both sets of classes are registered above.
    installation->before = methodCounts();
    start();
    installation->after = methodCounts();
    return installation;
  }();
  return *made;
}

// MARK: fixture

void HooksTest::SetUp() {
  RecorderFixture::SetUp();
  fake.autoSucceed = true;
  observer = QILNetworkObserver::make(recorder);
  service = std::make_shared<QILNetworkActionService>(observer, recorder,
                                                      HTTPCookieStorage::sharedHTTPCookieStorage());
  QILNetworkHooks::setObserver(observer);
  // Drops what earlier tests of the process logged, so counts begin at zero.
  appLog().clear();
  // In the first test of a process start runs twice, once in here between the counts and once
  // below. In later tests only the call below runs, and it is the one that starts this test's
  // service.
  installation([this] { start(); });
  start();
}

void HooksTest::TearDown() {
  QILNetworkHooks::setObserver(nullptr);
  service.reset();
  // The hooks, the service and the fixture have let go by now, so only work still in flight may
  // hold the observer. If it outlives ten seconds, something kept a reference and the test fails.
  // The recorder goes last, because the observer was built on it.
  std::weak_ptr<QILNetworkObserver> watch = observer;
  observer.reset();
  EXPECT_TRUE(testsupport::eventually([&] { return watch.expired(); }, std::chrono::seconds(10)));
  RecorderFixture::TearDown();
}

namespace {

// Expects the handler to answer before it returns: the block writes to a local by reference, and
// the check follows directly.
void finishedCall(const std::shared_ptr<QILNetworkActionService>& service,
                  void (QILNetworkActionService::*handler)(const std::shared_ptr<QILRequest>&)) {
  auto request = std::make_shared<QILRequest>();
  bool answered = false;
  request->responseBlock = [&](const QILJson&, QILPayload, const std::shared_ptr<QILRequest>&) { answered = true; };
  (service.get()->*handler)(request);
  EXPECT_TRUE(answered);
}

}  // namespace

void HooksTest::start() { finishedCall(service, &QILNetworkActionService::onRequestNetworkStart); }
void HooksTest::stop() { finishedCall(service, &QILNetworkActionService::onRequestNetworkStop); }

// The count is thrown away; the call is made for its wait on the observer queue. The second round
// takes in work that was queued while the first one settled.
void HooksTest::settleAll() {
  (void)observer->requestStateCount();
  settle();
  (void)observer->requestStateCount();
  settle();
}

std::vector<QILJson> HooksTest::recordsFor(const std::string& requestID) {
  std::vector<QILJson> list;
  for (const QILJson& record : fake.records()) {
    if (record["requestID"] == requestID) list.push_back(record);
  }
  return list;
}

std::vector<int> HooksTest::statesFor(const std::string& requestID) {
  std::vector<int> states;
  for (const QILJson& record : recordsFor(requestID)) {
    // Records carry the state as text, so "3" becomes 3 here, and std::stoi throws if the text is
    // no number.
    states.push_back(std::stoi(record["transactionState"].get<std::string>()));
  }
  return states;
}

std::vector<int> HooksTest::waitStates(const std::string& requestID, std::size_t count) {
  EXPECT_TRUE(testsupport::eventually([&] { return statesFor(requestID).size() >= count; }, std::chrono::seconds(10)))
      << "records of " << requestID;
  // Settles and reads again, so surplus records show up too: a test that waits for 5 and gets 6
  // back fails its exact comparison. After a timeout the failure is noted and the states seen so
  // far are still returned.
  settleAll();
  return statesFor(requestID);
}

}  // namespace hookstest
