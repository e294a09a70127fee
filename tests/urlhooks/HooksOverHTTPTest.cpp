// The network hooks on the real URL-loading layer over loopback HTTP (the demo's server): the
// methods the hooks add answer as the platform would, nested delegate calls report once, one
// request records its states in order with its exact body, failures and cancellations end their
// transactions, and a second start installs nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "DemoServer.h"
#include "DemoURLRoads.h"
#include "network/NetworkFixture.h"
#include "network/QILNetworkHooks.h"
#include "network/QILNetworkObserver.h"
#include "platform/objc/ObjcRuntime.h"
#include "platform/urlloading/URLLoadingMessages.h"
#include "platform/urlloading/URLTypes.h"
#include "support/Eventually.h"

using namespace platform;

namespace {

// Drives the network hooks with real loads against a loopback DemoServer, then compares what the
// app's delegates received with what the recorder got. The fixture registers the URL-loading and
// delegate classes and hands an observer to the hooks; a test then calls start() and sends
// messages through the runtime. Delegate callbacks write into one process-wide AppSide under its
// mutex, while the records are read from fake.records() and matched by request ID. Both sides fill
// while loads run, so a test waits for the delegate's end entry or the request's final record
// before it asserts.
Selector sel(const char* name) { return NSSelectorFromString(name); }

// What the app's delegates saw, shared by the delegate classes below.
struct AppSide {
  std::mutex mutex;
  std::map<std::string, std::int64_t> bytes;  // "Class:selector" -> bytes received there
  std::vector<std::string> ends;              // "Class: finished" / "Class: error CODE"

  void addBytes(const std::string& entry, std::size_t count) {
    std::lock_guard lock(mutex);
    bytes[entry] += static_cast<std::int64_t>(count);
  }
  void addEnd(std::string end) {
    std::lock_guard lock(mutex);
    ends.push_back(std::move(end));
  }
  std::vector<std::string> endsSoFar() {
    std::lock_guard lock(mutex);
    return ends;
  }
  std::int64_t bytesAt(const std::string& entry) {
    std::lock_guard lock(mutex);
    // operator[] inserts a zero for an entry not seen yet, so a method that never ran reads as 0
    // bytes.
    return bytes[entry];
  }
  void clear() {
    std::lock_guard lock(mutex);
    bytes.clear();
    ends.clear();
  }
};
// The one instance is created on first use and never deleted, so a delegate callback that runs
// late, even during process exit, still finds a live mutex and containers.
AppSide& app() {
  static AppSide* side = new AppSide();
  return *side;
}

// Builds the second half of an end entry: code -1004 gives "error -1004" and an empty optional
// gives "finished". waitForEnd compares whole entries, so a change of this wording must be made in
// the tests too.
std::string endOf(const QILOptionalError& error) {
  return error ? "error " + std::to_string(error->code) : "finished";
}

// The app's delegate classes, registered before the first start so that the pass sees them.
void registerAppClasses() {
  static std::once_flag once;
  // Classes live in the runtime for the whole process while SetUp runs for every test, so the
  // registration must happen once only.
  std::call_once(once, [] {
    // Implements one session method only: the hooks add the others with their defaults.
    Class onlyComplete = objc_registerClass("OnlyCompleteDelegate");
    // The type string has to agree with the block: v for the void result, @ for self, : for the
    // selector, then one @ for each of the three remaining arguments.
    class_addMethod(onlyComplete, sel("URLSession:task:didCompleteWithError:"),
                    imp_implementationWithBlock([](const Id&, Selector, Id, Id, QILOptionalError error) {
                      app().addEnd("OnlyCompleteDelegate: " + endOf(error));
                    }),
                    "v@:@@@");

    // A connection delegate and a subclass whose data method calls the superclass's.
    Class base = objc_registerClass("BaseDataDelegate");
    class_addMethod(base, sel("connection:didReceiveData:"),
                    imp_implementationWithBlock([](const Id&, Selector, Id, QILBytes data) {
                      app().addBytes("BaseDataDelegate:connection:didReceiveData:", data.size());
                    }),
                    "v@:@@");
    class_addMethod(base, sel("connectionDidFinishLoading:"),
                    imp_implementationWithBlock([](const Id& self, Selector, Id) {
                      // The entry takes the class of the receiving object, not the class that
                      // holds the method, so an inherited call on a SubDataDelegate is logged as
                      // "SubDataDelegate: finished".
                      app().addEnd(class_getName(object_getClass(self)) + ": finished");
                    }),
                    "v@:@");
    class_addMethod(base, sel("connection:didFailWithError:"),
                    imp_implementationWithBlock([](const Id& self, Selector, Id, QILError error) {
                      app().addEnd(class_getName(object_getClass(self)) + ": " + endOf(error));
                    }),
                    "v@:@@");
    // Only the data method is overridden here; the finish and failure methods are inherited from
    // BaseDataDelegate.
    Class sub = objc_registerClass("SubDataDelegate", base);
    class_addMethod(sub, sel("connection:didReceiveData:"),
                    imp_implementationWithBlock([base](const Id& self, Selector, Id connection, QILBytes data) {
                      // The size is read before the next statement moves the data into the
                      // superclass call.
                      app().addBytes("SubDataDelegate:connection:didReceiveData:", data.size());
                      // The class is passed explicitly so that the base implementation runs on the
                      // same self. A plain send would find this override again and recurse without
                      // end.
                      objc_msgSendSuper(self, base, sel("connection:didReceiveData:"), connection, std::move(data));
                    }),
                    "v@:@@");
  });
}

Id classObject(const char* name) { return objc_classObject(objc_getClass(name)); }

// The URL is dereferenced without a check, so callers must pass a string that parses.
URLRequest get(const std::string& url) { return URLRequest::requestWithURL(*URL::URLWithString(url)); }

// The body of a GET through the synchronous class method.
QILBytes fetch(const std::string& url) {
  std::optional<HTTPURLResponse> response;
  QILOptionalError error;
  auto data = objc_msgSend<std::optional<QILBytes>>(classObject("NSURLConnection"),
                                                    sel("sendSynchronousRequest:returningResponse:error:"), get(url),
                                                    &response, &error);
  // The streamed message is evaluated only when the check fails, so the error is dereferenced only
  // when there is one.
  EXPECT_FALSE(error) << error->description();
  // A load without data gives an empty body, which the callers' comparisons then report.
  return data.value_or(QILBytes{});
}

// Counts instance methods under the class name and class methods under "meta:" plus that name,
// since class methods sit on the metaclass. A method added on either side changes the map; an
// implementation swapped in place does not.
std::map<std::string, std::size_t> methodCounts() {
  std::map<std::string, std::size_t> counts;
  for (Class cls : objc_copyClassList()) {
    counts[class_getName(cls)] = class_copyMethodList(cls).size();
    counts["meta:" + class_getName(cls)] = class_copyMethodList(objc_getMetaClass(cls)).size();
  }
  return counts;
}

class HooksOverHTTPTest : public networktest::RecorderFixture {
 protected:
  void SetUp() override {
    RecorderFixture::SetUp();
    fake.autoSucceed = true;
    ASSERT_TRUE(server.listening());
    registerURLLoadingClasses();
    registerAppClasses();
    // The log outlives each test. Without this, an end entry left by an earlier test would satisfy
    // waitForEnd at once.
    app().clear();
    observer = QILNetworkObserver::make(recorder);
    QILNetworkHooks::setObserver(observer);
  }
  void TearDown() override {
    // Taken apart in the reverse order of SetUp: the hooks lose the observer first, then the
    // fixture drops its own reference, and the base fixture goes last because the observer was
    // made with its recorder.
    QILNetworkHooks::setObserver(nullptr);
    observer.reset();
    RecorderFixture::TearDown();
  }

  std::string url(const std::string& path) const { return server.baseURL() + path; }

  // Keeps the order of the records and turns the state text into a number, "5" into 5. An ID
  // without records gives an empty list.
  std::vector<int> statesFor(const std::string& requestID) {
    std::vector<int> states;
    for (const QILJson& record : fake.records()) {
      if (record["requestID"] == requestID) states.push_back(std::stoi(record["transactionState"].get<std::string>()));
    }
    return states;
  }
  // Waits for the request's final record (Finished or Failed) and answers its states.
  std::vector<int> finalStatesFor(const std::string& requestID) {
    // States 5 and 6 are the two ends, so looking at the last entry is enough: {1, 3, 4} keeps
    // waiting, {1, 3, 4, 5} stops. A timeout is reported as a failure without leaving the calling
    // test.
    EXPECT_TRUE(testsupport::eventually([&] {
      const auto states = statesFor(requestID);
      return !states.empty() && states.back() >= 5;
    }, std::chrono::seconds(20))) << "no end recorded for " << requestID;
    return statesFor(requestID);
  }
  std::string dump(const std::string& requestID) {
    std::string text;
    for (const QILJson& record : fake.records()) {
      if (record["requestID"] == requestID) {
        // Works on a copy because erasing needs a record that can be changed; without the request
        // and response parts the failure text stays readable.
        QILJson shown = record;
        shown.erase("request");
        shown.erase("response");
        text += shown.dump() + "\n";
      }
    }
    return text;
  }
  QILJson lastRecordOf(const std::string& requestID) {
    QILJson last;
    for (const QILJson& record : fake.records()) {
      // A later match overwrites an earlier one, so the loop leaves the newest record's
      // transaction data.
      if (record["requestID"] == requestID) last = record["transactionData"];
    }
    return last;
  }
  // Entries stay in the log until the next SetUp, so an end that arrived before this call is found
  // as well.
  bool waitForEnd(const std::string& end) {
    return testsupport::eventually([&] {
      for (const std::string& seen : app().endsSoFar()) {
        if (seen == end) return true;
      }
      return false;
    }, std::chrono::seconds(20));
  }

  DemoServer server;
  std::shared_ptr<QILNetworkObserver> observer;
};

TEST_F(HooksOverHTTPTest, AddedMethodsAllowTheResponseAndReturnTheRequest) {
  // Fetched before this test calls start(), as the reference for the body recorded later.
  const QILBytes hello = fetch(url("/hello"));
  observer->start();
  Class cls = objc_getClass("OnlyCompleteDelegate");
  // registerAppClasses gave this class the completion method alone, so answering to these two
  // selectors shows that the hooks added them.
  EXPECT_TRUE(class_respondsToSelector(cls, sel("URLSession:dataTask:didReceiveResponse:completionHandler:")));
  EXPECT_TRUE(class_respondsToSelector(cls, sel("connection:willSendRequest:redirectResponse:")));

  Id delegate = class_createInstance(cls);
  const URLRequest request = get(url("/echo"));
  // With no connection and no redirect response, the added method must still hand back the very
  // request it was given.
  EXPECT_EQ(objc_msgSend<std::optional<URLRequest>>(delegate, sel("connection:willSendRequest:redirectResponse:"),
                                                    Id(), request, std::optional<HTTPURLResponse>()),
            request);

  // The added response method allows, so the load goes on to its end and its body is recorded.
  Id session = objc_msgSend<Id>(classObject("NSURLSession"), sel("sessionWithConfiguration:delegate:delegateQueue:"),
                                URLSessionConfiguration::defaultSessionConfiguration(), delegate,
                                std::shared_ptr<Queue>());
  Id task = objc_msgSend<Id>(session, sel("dataTaskWithURL:"), *URL::URLWithString(url("/hello")));
  // A session task is created suspended; without resume no load would begin and the wait below
  // would time out.
  objc_msgSend(task, sel("resume"));
  ASSERT_TRUE(waitForEnd("OnlyCompleteDelegate: finished"));
  const std::string id = QILNetworkObserver::requestIDForConnectionOrTask(task);
  const std::vector<int> states = finalStatesFor(id);
  EXPECT_EQ(states.back(), 5);
  EXPECT_EQ(recorder->cachedResponseBodyForTransaction(id), hello);
  objc_msgSend(session, sel("finishTasksAndInvalidate"));
}

TEST_F(HooksOverHTTPTest, OneRequestRecordsItsStatesInOrderWithItsExactBody) {
  const QILBytes large = fetch(url("/large"));
  // Stops the test here if the body is not 1048576 bytes, because the byte counts at the end rely
  // on that size.
  ASSERT_EQ(large.size(), 1u << 20);
  observer->start();

  Id delegate = class_createInstance(objc_getClass("SubDataDelegate"));
  Id connection = objc_msgSend<Id>(classObject("NSURLConnection"), sel("connectionWithRequest:delegate:"),
                                   get(url("/large")), delegate);
  ASSERT_TRUE(waitForEnd("SubDataDelegate: finished"));
  const std::string id = QILNetworkObserver::requestIDForConnectionOrTask(connection);
  const std::vector<int> states = finalStatesFor(id);
  // Started, Response Received, Receiving Data (once or more), Finished.
  ASSERT_GE(states.size(), 4u) << ::testing::PrintToString(states);
  EXPECT_EQ(states[0], 1);
  EXPECT_EQ(states[1], 3);
  // Covers everything between the response and the end: for {1, 3, 4, 4, 5} it checks indexes 2
  // and 3. The size check above guarantees at least one pass.
  for (std::size_t i = 2; i + 1 < states.size(); ++i) EXPECT_EQ(states[i], 4) << ::testing::PrintToString(states);
  EXPECT_EQ(states.back(), 5);
  EXPECT_EQ(recorder->cachedResponseBodyForTransaction(id), large);

  // The subclass calls the superclass's data method: both ran for every byte, the hooks
  // reported every byte once.
  EXPECT_EQ(app().bytesAt("SubDataDelegate:connection:didReceiveData:"), 1 << 20);
  EXPECT_EQ(app().bytesAt("BaseDataDelegate:connection:didReceiveData:"), 1 << 20);
  // If the nested superclass call were reported as well, this would read 2097152 instead of
  // 1048576.
  EXPECT_EQ(lastRecordOf(id).value("receivedDataLength", ""), std::to_string(1 << 20)) << dump(id);
}

TEST_F(HooksOverHTTPTest, FailuresAndCancellationsEndTheirTransactions) {
  observer->start();
  Id failing = objc_msgSend<Id>(classObject("NSURLConnection"), sel("connectionWithRequest:delegate:"),
                                get(demo::closedLoopbackURL() + "/hello"),
                                class_createInstance(objc_getClass("BaseDataDelegate")));
  // Nothing accepts connections at this address, so the load ends with -1004, the platform's code
  // for a host it cannot connect to.
  ASSERT_TRUE(waitForEnd("BaseDataDelegate: error -1004"));
  const std::string failedID = QILNetworkObserver::requestIDForConnectionOrTask(failing);
  EXPECT_EQ(finalStatesFor(failedID).back(), 6) << dump(failedID);
  EXPECT_EQ(lastRecordOf(failedID).value("error", ""), "Could not connect to the server.");

  // A connection the app cancels while it waits for the answer: the transaction fails as
  // cancelled.
  Id cancelled = objc_msgSend<Id>(classObject("NSURLConnection"), sel("connectionWithRequest:delegate:"),
                                  get(url("/slow")), class_createInstance(objc_getClass("SubDataDelegate")));
  const std::string cancelledID = QILNetworkObserver::requestIDForConnectionOrTask(cancelled);
  // The first record must be there before the cancel, so that the cancel meets a transaction
  // already under way. The wait is on records because a cancelled connection sends its delegate no
  // end message.
  ASSERT_TRUE(testsupport::eventually([&] { return !statesFor(cancelledID).empty(); }, std::chrono::seconds(20)));
  objc_msgSend(cancelled, sel("cancel"));
  EXPECT_EQ(finalStatesFor(cancelledID).back(), 6) << dump(cancelledID);
  EXPECT_EQ(lastRecordOf(cancelledID).value("error", ""), "cancelled");

  // A session task cancelled by the app ends through its delegate as cancelled.
  Id delegate = class_createInstance(objc_getClass("OnlyCompleteDelegate"));
  Id session = objc_msgSend<Id>(classObject("NSURLSession"), sel("sessionWithConfiguration:delegate:delegateQueue:"),
                                URLSessionConfiguration::defaultSessionConfiguration(), delegate,
                                std::shared_ptr<Queue>());
  Id task = objc_msgSend<Id>(session, sel("dataTaskWithURL:"), *URL::URLWithString(url("/slow")));
  objc_msgSend(task, sel("resume"));
  // No wait is needed between resume and cancel: unlike a connection, a cancelled task still tells
  // its delegate, with -999, and the test waits for that entry.
  objc_msgSend(task, sel("cancel"));
  ASSERT_TRUE(waitForEnd("OnlyCompleteDelegate: error -999"));
  const std::string taskID = QILNetworkObserver::requestIDForConnectionOrTask(task);
  EXPECT_EQ(finalStatesFor(taskID).back(), 6);
  objc_msgSend(session, sel("invalidateAndCancel"));
}

TEST_F(HooksOverHTTPTest, ASecondStartInstallsNothing) {
  observer->start();
  // The baseline is taken after a first start, when the hooks are already in place.
  const auto once = methodCounts();
  observer->stop();
  observer->start();
  // Together with the line before, this covers a start after a stop and a start while already
  // running.
  observer->start();
  // Comparing whole maps catches an added method on any class or metaclass, and also a newly
  // registered class.
  EXPECT_EQ(methodCounts(), once);
  // And the hooks still work after it.
  Id delegate = class_createInstance(objc_getClass("BaseDataDelegate"));
  Id connection = objc_msgSend<Id>(classObject("NSURLConnection"), sel("connectionWithRequest:delegate:"),
                                   get(url("/hello")), delegate);
  ASSERT_TRUE(waitForEnd("BaseDataDelegate: finished"));
  EXPECT_EQ(finalStatesFor(QILNetworkObserver::requestIDForConnectionOrTask(connection)).back(), 5);
}

}  // namespace
