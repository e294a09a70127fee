// The installation pass and the delegate wrappers: which classes get which methods, what each
// wrapped or added method reports, and what it answers.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "nethooks/HooksFixture.h"

using namespace hookstest;
using namespace networktest;
using namespace platform;

namespace {

bool ownsSelectorNamed(Class cls, const std::string& suffix) {
  for (Method method : class_copyMethodList(cls)) {
    const std::string& name = sel_getName(method_getName(method));
    if (name == suffix || (name.rfind("_qil_swizzle_", 0) == 0 && name.size() > suffix.size() &&
                           name.compare(name.size() - suffix.size() - 1, std::string::npos, "_" + suffix) == 0)) {
      return true;
    }
  }
  return false;
}

class DelegateHooks : public HooksTest {};

TEST_F(DelegateHooks, TheFirstStartInjectsEveryDelegateClassAndTheFixedMethodsOnce) {
  const Installation& installed = installation(nullptr);
  // 14 own delegate methods each gain an alias; respondsToSelector: is inherited, so left alone.
  EXPECT_EQ(installed.before.at("HooksFullDelegate"), 14u);
  EXPECT_EQ(installed.after.at("HooksFullDelegate"), 28u);
  // One method of its own: an alias for it and 13 methods added under their own names.
  EXPECT_EQ(installed.before.at("HooksCompletesOnly"), 1u);
  EXPECT_EQ(installed.after.at("HooksCompletesOnly"), 15u);
  // Fixed methods: cancel, the two class methods, seven task-making methods, resume (on the
  // concrete task class, which inherits it).
  EXPECT_EQ(installed.after.at("NSURLConnection"), installed.before.at("NSURLConnection") + 1);
  EXPECT_EQ(installed.after.at("meta:NSURLConnection"), installed.before.at("meta:NSURLConnection") + 2);
  EXPECT_EQ(installed.after.at("NSURLSession"), installed.before.at("NSURLSession") + 7);
  EXPECT_EQ(installed.after.at("__NSCFURLSessionTask"), installed.before.at("__NSCFURLSessionTask") + 1);
  // Classes without a trigger selector are not touched.
  EXPECT_EQ(installed.after.at("HooksSessionFacade"), installed.before.at("HooksSessionFacade"));

  // Starting again (after a stop too) installs nothing more.
  start();
  stop();
  start();
  const auto counts = methodCounts();
  for (const auto& [name, count] : installed.after) EXPECT_EQ(counts.at(name), count) << name;

  // A wrapper installed twice would record the class method twice.
  standin::setRoute(standin::url("/twice"), {200, {"x"}, {}, {}, {}});
  objc_msgSend<std::optional<QILBytes>>(objc_classObject(objc_getClass("NSURLConnection")),
                                        sel("sendSynchronousRequest:returningResponse:error:"),
                                        requestFor(standin::url("/twice")),
                                        static_cast<std::optional<HTTPURLResponse>*>(nullptr),
                                        static_cast<QILOptionalError*>(nullptr));
  ASSERT_TRUE(fake.waitForRecords(4));
  settleAll();
  EXPECT_EQ(fake.records().size(), 4u);
  for (const QILJson& record : fake.records()) EXPECT_EQ(record["requestID"], fake.records()[0]["requestID"]);
}

TEST_F(DelegateHooks, AClassRegisteredAfterThePassIsNotLookedAt) {
  Class late = objc_registerClass("HooksLateDelegate");
  class_addMethod(late, sel("connection:didReceiveData:"),
                  imp_implementationWithBlock([](const Id&, Selector, Id, QILBytes) { appLog().add("late"); }), "v@:@@");
  start();
  EXPECT_EQ(class_copyMethodList(late).size(), 1u);
  EXPECT_FALSE(class_respondsToSelector(late, sel("connection:willSendRequest:redirectResponse:")));

  Id connection = make("NSURLConnection");
  const std::string id = idOf(connection);
  observer->connectionWillSendRequest(connection, requestFor(standin::url("/late")), std::nullopt, nullptr);
  objc_msgSend(class_createInstance(late), sel("connection:didReceiveData:"), connection, bytes("abc"));
  EXPECT_EQ(appLog().count("late"), 1u);
  EXPECT_EQ(waitStates(id, 1), (std::vector<int>{1}));
}

// One row of the delegate table, sent to an app delegate that implements every method.
struct Row {
  const char* name;
  bool session;  // the request begins with a task's resume (else with a connection's request)
  std::function<void(const Id& delegate, const Id& owner, const Id& object)> send;
  std::vector<int> states;  // after the first record (Started)
  std::vector<std::string> appRan;
  std::function<void(const Id& object)> after = nullptr;
};

std::string full(const char* selector) { return std::string("HooksFullDelegate:") + selector; }

TEST_F(DelegateHooks, EveryDelegateRowReportsOnceAndRunsTheAppsMethod) {
  const HTTPURLResponse response = responseFor(standin::url("/row"));
  const std::string download = (std::filesystem::temp_directory_path() / "hooks-row-download").string();
  std::ofstream(download) << "file body";
  const URL location = *URL::URLWithString("file://" + download);

  const std::vector<Row> rows{
      {"willSendRequest", false,
       [](const Id& d, const Id&, const Id& c) {
         auto chosen = objc_msgSend<std::optional<URLRequest>>(d, sel("connection:willSendRequest:redirectResponse:"), c,
                                                               requestFor(standin::url("/row/next")),
                                                               std::optional<HTTPURLResponse>(responseFor(standin::url("/row"), 301)));
         // The app's decision comes back.
         ASSERT_TRUE(chosen);
         EXPECT_EQ(chosen->valueForHTTPHeaderField("X-App"), "seen");
       },
       {3, 5, 1}, {full("connection:willSendRequest:redirectResponse:")}},
      {"didReceiveResponse", false,
       [&](const Id& d, const Id&, const Id& c) { objc_msgSend(d, sel("connection:didReceiveResponse:"), c, response); },
       {3}, {full("connection:didReceiveResponse:")}},
      {"didSendBodyData", false,
       [](const Id& d, const Id&, const Id& c) {
         objc_msgSend(d, sel("connection:didSendBodyData:totalBytesWritten:totalBytesExpectedToWrite:"), c,
                      std::int64_t{5}, std::int64_t{5}, std::int64_t{10});
       },
       {2}, {full("connection:didSendBodyData:totalBytesWritten:totalBytesExpectedToWrite:")}},
      {"didReceiveData", false,
       [](const Id& d, const Id&, const Id& c) { objc_msgSend(d, sel("connection:didReceiveData:"), c, bytes("abc")); },
       {4}, {full("connection:didReceiveData:")}},
      {"didFinishLoading", false,
       [](const Id& d, const Id&, const Id& c) { objc_msgSend(d, sel("connectionDidFinishLoading:"), c); }, {5},
       {full("connectionDidFinishLoading:")}},
      {"didFailWithError", false,
       [](const Id& d, const Id&, const Id& c) {
         objc_msgSend(d, sel("connection:didFailWithError:"), c, QILError{NSURLErrorDomain, -1005, "lost"});
       },
       {6}, {full("connection:didFailWithError:")}},
      {"taskRedirect", true,
       [&](const Id& d, const Id& s, const Id& t) {
         int calls = 0;
         std::optional<URLRequest> followed;
         URLSessionRedirectCompletion handler = [&](std::optional<URLRequest> r) {
           ++calls;
           followed = std::move(r);
         };
         objc_msgSend(d, sel("URLSession:task:willPerformHTTPRedirection:newRequest:completionHandler:"), s, t,
                      responseFor(standin::url("/row"), 302), requestFor(standin::url("/row/next")), handler);
         // Only the app answers through the handler.
         EXPECT_EQ(calls, 1);
         ASSERT_TRUE(followed && followed->url);
         EXPECT_EQ(followed->url->absoluteString(), standin::url("/row/next"));
       },
       {3, 5, 1}, {full("URLSession:task:willPerformHTTPRedirection:newRequest:completionHandler:")}},
      {"taskResponse", true,
       [&](const Id& d, const Id& s, const Id& t) {
         std::vector<std::int64_t> answers;
         URLSessionResponseCompletion handler = [&](std::int64_t a) { answers.push_back(a); };
         objc_msgSend(d, sel("URLSession:dataTask:didReceiveResponse:completionHandler:"), s, t, response, handler);
         EXPECT_EQ(answers, (std::vector<std::int64_t>{NSURLSessionResponseAllow}));
       },
       {3}, {full("URLSession:dataTask:didReceiveResponse:completionHandler:")}},
      {"taskSendBody", true,
       [](const Id& d, const Id& s, const Id& t) {
         objc_msgSend(d, sel("URLSession:task:didSendBodyData:totalBytesSent:totalBytesExpectedToSend:"), s, t,
                      std::int64_t{3}, std::int64_t{3}, std::int64_t{3});
       },
       {2}, {full("URLSession:task:didSendBodyData:totalBytesSent:totalBytesExpectedToSend:")}},
      {"taskData", true,
       [](const Id& d, const Id& s, const Id& t) {
         objc_msgSend(d, sel("URLSession:dataTask:didReceiveData:"), s, t, bytes("abc"));
       },
       {4}, {full("URLSession:dataTask:didReceiveData:")}},
      {"taskComplete", true,
       [](const Id& d, const Id& s, const Id& t) {
         objc_msgSend(d, sel("URLSession:task:didCompleteWithError:"), s, t, QILOptionalError());
       },
       {5}, {full("URLSession:task:didCompleteWithError:")}},
      {"taskCompleteWithError", true,
       [](const Id& d, const Id& s, const Id& t) {
         objc_msgSend(d, sel("URLSession:task:didCompleteWithError:"), s, t,
                      QILOptionalError(QILError{NSURLErrorDomain, -1001, "timed out"}));
       },
       {6}, {full("URLSession:task:didCompleteWithError:")}},
      {"becomeDownload", true,
       [](const Id& d, const Id& s, const Id& t) {
         Id downloadTask = objc_msgSend<Id>(s, sel("downloadTaskWithRequest:"), requestFor(standin::url("/row")));
         objc_msgSend(d, sel("URLSession:dataTask:didBecomeDownloadTask:"), s, t, downloadTask);
         // The download goes on with the data task's request: its writes land in that transaction.
         objc_msgSend(d, sel("URLSession:downloadTask:didWriteData:totalBytesWritten:totalBytesExpectedToWrite:"), s,
                      downloadTask, std::int64_t{2}, std::int64_t{2}, std::int64_t{2});
       },
       {3, 4},
       {full("URLSession:dataTask:didBecomeDownloadTask:"),
        full("URLSession:downloadTask:didWriteData:totalBytesWritten:totalBytesExpectedToWrite:")}},
      {"downloadWrite", true,
       [](const Id& d, const Id& s, const Id& t) {
         objc_msgSend(d, sel("URLSession:downloadTask:didWriteData:totalBytesWritten:totalBytesExpectedToWrite:"), s, t,
                      std::int64_t{4}, std::int64_t{4}, std::int64_t{9});
       },
       {3, 4}, {full("URLSession:downloadTask:didWriteData:totalBytesWritten:totalBytesExpectedToWrite:")}},
      {"downloadFinished", true,
       [&](const Id& d, const Id& s, const Id& t) {
         objc_msgSend(d, sel("URLSession:downloadTask:didWriteData:totalBytesWritten:totalBytesExpectedToWrite:"), s, t,
                      std::int64_t{9}, std::int64_t{9}, std::int64_t{9});
         objc_msgSend(d, sel("URLSession:downloadTask:didFinishDownloadingToURL:"), s, t, location);
         objc_msgSend(d, sel("URLSession:task:didCompleteWithError:"), s, t, QILOptionalError());
       },
       {3, 4, 5},
       {full("URLSession:downloadTask:didWriteData:totalBytesWritten:totalBytesExpectedToWrite:"),
        full("URLSession:downloadTask:didFinishDownloadingToURL:"), full("URLSession:task:didCompleteWithError:")},
       [&](const Id& task) {
         // The downloaded file's content became the body of its transaction.
         const auto body = recorder->cachedResponseBodyForTransaction(idOf(task));
         ASSERT_TRUE(body);
         EXPECT_EQ(text(*body), "file body");
       }},
  };

  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    appLog().clear();
    const Id delegate = make("HooksFullDelegate");
    Id owner;   // the session (session rows)
    Id object;  // the connection or task
    if (row.session) {
      owner = sessionWithDelegate(delegate);
      object = objc_msgSend<Id>(owner, sel("dataTaskWithRequest:"), requestFor(std::string(standin::url("/")) + row.name));
      (void)idOf(object);  // attached before any event
      observer->URLSessionTaskWillResume(object);
    } else {
      object = make("NSURLConnection");
      (void)idOf(object);
      observer->connectionWillSendRequest(object, requestFor(std::string(standin::url("/")) + row.name), std::nullopt,
                                          delegate);
    }
    ASSERT_EQ(waitStates(idOf(object), 1), (std::vector<int>{1}));
    row.send(delegate, owner, object);
    std::vector<int> expected{1};
    expected.insert(expected.end(), row.states.begin(), row.states.end());
    EXPECT_EQ(waitStates(idOf(object), expected.size()), expected);
    EXPECT_EQ(appLog().entries(), row.appRan);
    if (row.after) row.after(object);
  }
  std::error_code ignored;
  std::filesystem::remove(download, ignored);
}

TEST_F(DelegateHooks, AddedMethodsGiveTheDefaultAnswersAndReport) {
  const Id delegate = make("HooksCompletesOnly");
  const Id session = sessionWithDelegate(delegate);
  const Id task = objc_msgSend<Id>(session, sel("dataTaskWithRequest:"), requestFor(standin::url("/defaults")));
  (void)idOf(task);  // attached before any event
  observer->URLSessionTaskWillResume(task);

  // The response is allowed.
  ASSERT_TRUE(objectRespondsToSelector(delegate, sel("URLSession:dataTask:didReceiveResponse:completionHandler:")));
  std::vector<std::int64_t> answers;
  objc_msgSend(delegate, sel("URLSession:dataTask:didReceiveResponse:completionHandler:"), session, task,
               responseFor(standin::url("/defaults")),
               URLSessionResponseCompletion([&](std::int64_t a) { answers.push_back(a); }));
  EXPECT_EQ(answers, (std::vector<std::int64_t>{NSURLSessionResponseAllow}));

  // The redirect is followed.
  std::vector<std::optional<URLRequest>> followed;
  objc_msgSend(delegate, sel("URLSession:task:willPerformHTTPRedirection:newRequest:completionHandler:"), session, task,
               responseFor(standin::url("/defaults"), 302), requestFor(standin::url("/defaults/next")),
               URLSessionRedirectCompletion([&](std::optional<URLRequest> r) { followed.push_back(std::move(r)); }));
  ASSERT_EQ(followed.size(), 1u);
  EXPECT_EQ(followed[0], requestFor(standin::url("/defaults/next")));
  EXPECT_EQ(waitStates(idOf(task), 5), (std::vector<int>{1, 3, 3, 5, 1}));

  // A connection's request comes back unchanged.
  const Id connection = make("NSURLConnection");
  (void)idOf(connection);
  const URLRequest request = requestFor(standin::url("/defaults/connection"));
  const auto answered = objc_msgSend<std::optional<URLRequest>>(
      delegate, sel("connection:willSendRequest:redirectResponse:"), connection, request,
      std::optional<HTTPURLResponse>());
  EXPECT_EQ(answered, std::optional<URLRequest>(request));
  EXPECT_EQ(waitStates(idOf(connection), 1), (std::vector<int>{1}));
  EXPECT_TRUE(appLog().entries().empty());
}

TEST_F(DelegateHooks, ATransferThroughADelegateWithOnlyTheEndGoesOn) {
  standin::setRoute(standin::url("/only-end"), {200, {"body"}, {}, {}, {}});
  const Id delegate = make("HooksCompletesOnly");
  const Id session = sessionWithDelegate(delegate);
  const Id task = objc_msgSend<Id>(session, sel("dataTaskWithRequest:"), requestFor(standin::url("/only-end")));
  (void)idOf(task);  // attached before any event
  objc_msgSend(task, sel("resume"));
  ASSERT_TRUE(testsupport::eventually(
      [&] { return appLog().count("HooksCompletesOnly:URLSession:task:didCompleteWithError:") == 1; },
      std::chrono::seconds(10)));
  EXPECT_EQ(waitStates(idOf(task), 4), (std::vector<int>{1, 3, 4, 5}));
  const auto body = recorder->cachedResponseBodyForTransaction(idOf(task));
  ASSERT_TRUE(body);
  EXPECT_EQ(text(*body), "body");
}

TEST_F(DelegateHooks, ASubclassCallingItsSuperclassReportsEachChunkOnce) {
  const Id connection = make("NSURLConnection");
  const Id delegate = make("HooksDataSub");
  (void)idOf(connection);
  observer->connectionWillSendRequest(connection, requestFor(standin::url("/super")), std::nullopt, delegate);
  observer->connectionDidReceiveResponse(connection, responseFor(standin::url("/super")), delegate);
  objc_msgSend(delegate, sel("connection:didReceiveData:"), connection, bytes("one "));
  objc_msgSend(delegate, sel("connection:didReceiveData:"), connection, bytes("two"));
  objc_msgSend(delegate, sel("connectionDidFinishLoading:"), connection);
  EXPECT_EQ(waitStates(idOf(connection), 5), (std::vector<int>{1, 3, 4, 4, 5}));
  EXPECT_EQ(appLog().entries(),
            (std::vector<std::string>{"HooksDataSub:connection:didReceiveData:", "HooksDataBase:connection:didReceiveData:",
                                      "HooksDataSub:connection:didReceiveData:", "HooksDataBase:connection:didReceiveData:",
                                      "HooksDataBase:connectionDidFinishLoading:"}));
  const auto body = recorder->cachedResponseBodyForTransaction(idOf(connection));
  ASSERT_TRUE(body);
  EXPECT_EQ(text(*body), "one two");
}

TEST_F(DelegateHooks, AClassThatOnlyInheritsAMethodGetsNoWrapperOfItsOwn) {
  const Class inherits = objc_getClass("HooksInheritsOnly");
  EXPECT_FALSE(ownsSelectorNamed(inherits, "connection:didReceiveData:"));
  EXPECT_TRUE(ownsSelectorNamed(objc_getClass("HooksDataBase"), "connection:didReceiveData:"));
  // Its own trigger is wrapped; what its superclass gained on injection it inherits.
  EXPECT_TRUE(ownsSelectorNamed(inherits, "connection:didFailWithError:"));
  EXPECT_FALSE(ownsSelectorNamed(inherits, "URLSession:task:didCompleteWithError:"));
  EXPECT_TRUE(ownsSelectorNamed(objc_getClass("HooksDataBase"), "URLSession:task:didCompleteWithError:"));

  const Id connection = make("NSURLConnection");
  const Id delegate = class_createInstance(inherits);
  (void)idOf(connection);
  observer->connectionWillSendRequest(connection, requestFor(standin::url("/inherits")), std::nullopt, delegate);
  observer->connectionDidReceiveResponse(connection, responseFor(standin::url("/inherits")), delegate);
  objc_msgSend(delegate, sel("connection:didReceiveData:"), connection, bytes("chunk"));
  EXPECT_EQ(waitStates(idOf(connection), 3), (std::vector<int>{1, 3, 4}));
  EXPECT_EQ(appLog().entries(), (std::vector<std::string>{"HooksDataBase:connection:didReceiveData:"}));
}

TEST_F(DelegateHooks, ArgumentsOfOtherTypesReachTheAppsMethodUnreported) {
  const Id connection = make("NSURLConnection");
  const std::string id = idOf(connection);
  observer->connectionWillSendRequest(connection, requestFor(standin::url("/untyped")), std::nullopt, nullptr);
  observer->connectionDidReceiveResponse(connection, responseFor(standin::url("/untyped")), nullptr);
  const Id delegate = make("HooksUntypedDelegate");
  objc_msgSend(delegate, sel("connection:didReceiveData:"), connection, std::string("text, not bytes"));
  objc_msgSend(delegate, sel("connection:didReceiveData:"), connection, bytes("bytes"));
  EXPECT_EQ(appLog().entries(), (std::vector<std::string>{"HooksUntypedDelegate:connection:didReceiveData:2",
                                                          "HooksUntypedDelegate:connection:didReceiveData:2"}));
  // Only the send of the contract's types is reported.
  EXPECT_EQ(waitStates(id, 3), (std::vector<int>{1, 3, 4}));
}

TEST_F(DelegateHooks, AnOverriddenRespondsToSelectorNoLongerHidesTheResponseMethod) {
  const Id delegate = make("HooksHidesResponse");
  EXPECT_TRUE(objectRespondsToSelector(delegate, sel("URLSession:dataTask:didReceiveResponse:completionHandler:")));
  // Its other answers stay its own.
  EXPECT_FALSE(objectRespondsToSelector(delegate, sel("hiddenMethod:")));
  EXPECT_TRUE(objectRespondsToSelector(delegate, sel("URLSession:task:didCompleteWithError:")));
  EXPECT_FALSE(objectRespondsToSelector(delegate, sel("noSuchMethod:")));
  // Classes that inherit respondsToSelector: keep the root's.
  EXPECT_FALSE(ownsSelectorNamed(objc_getClass("HooksFullDelegate"), "respondsToSelector:"));

  // The platform asks, finds the added method, and the transfer is allowed.
  standin::setRoute(standin::url("/hidden"), {200, {"seen"}, {}, {}, {}});
  const Id task = objc_msgSend<Id>(sessionWithDelegate(delegate), sel("dataTaskWithRequest:"),
                                   requestFor(standin::url("/hidden")));
  (void)idOf(task);
  objc_msgSend(task, sel("resume"));
  EXPECT_EQ(waitStates(idOf(task), 4), (std::vector<int>{1, 3, 4, 5}));
  EXPECT_EQ(recordsFor(idOf(task))[1]["transactionData"]["requestMechanism"],
            "NSURLSessionDataTask (delegate: HooksHidesResponse)");
}

TEST_F(DelegateHooks, WithMonitoringOffTheAppsDelegateRunsAndNothingIsRecorded) {
  stop();
  standin::setRoute(standin::url("/off"), {200, {"a", "b"}, {}, {}, {}});
  const Id task = objc_msgSend<Id>(sessionWithDelegate(make("HooksFullDelegate")), sel("dataTaskWithRequest:"),
                                   requestFor(standin::url("/off")));
  objc_msgSend(task, sel("resume"));
  ASSERT_TRUE(testsupport::eventually(
      [&] { return appLog().count(full("URLSession:task:didCompleteWithError:")) == 1; }, std::chrono::seconds(10)));
  EXPECT_EQ(appLog().entries(),
            (std::vector<std::string>{full("URLSession:dataTask:didReceiveResponse:completionHandler:"),
                                      full("URLSession:dataTask:didReceiveData:"), full("URLSession:dataTask:didReceiveData:"),
                                      full("URLSession:task:didCompleteWithError:")}));
  settleAll();
  EXPECT_TRUE(fake.records().empty());
  EXPECT_EQ(observer->requestStateCount(), 0u);
}

}  // namespace
