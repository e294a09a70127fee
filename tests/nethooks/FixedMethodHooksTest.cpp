// The fixed-method hooks (connection cancel, task resume, the connection's class methods, the
// session's task-making methods) and the completion wrappers, with monitoring on and off, and
// whole requests through the stand-in from start to end (an upload with the body it sent).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <set>
#include <thread>

#include "nethooks/HooksFixture.h"
#include "network/QILNetworkTransaction.h"

using namespace hookstest;
using namespace networktest;
using namespace platform;

namespace {

Id connectionClass() { return objc_classObject(objc_getClass("NSURLConnection")); }
Id sharedSession() { return objc_msgSend<Id>(objc_classObject(objc_getClass("NSURLSession")), sel("sharedSession")); }

// What a completion received.
struct Received {
  // Guards every field below. Each completion stores its whole answer under one lock, so once
  // done() sees calls above zero the other fields are complete too.
  std::mutex mutex;
  // Counts the runs rather than just noting one, so a wrapper that called the app's completion
  // twice would show up.
  int calls = 0;
  std::optional<HTTPURLResponse> response;
  std::optional<QILBytes> data;
  QILOptionalError error;
  std::optional<std::string> fileContent;  // downloads: the file, read by the app's completion

  bool done() {
    std::lock_guard lock(mutex);
    return calls > 0;
  }
  // Polls for up to ten seconds and returns false on timeout, so callers must check the result
  // before they read the fields. The object must outlive the completions it hands out, since they
  // capture this.
  bool wait() { return testsupport::eventually([&] { return done(); }, std::chrono::seconds(10)); }
  URLConnectionCompletion connection() {
    return [this](std::optional<HTTPURLResponse> r, std::optional<QILBytes> d, QILOptionalError e) {
      std::lock_guard lock(mutex);
      ++calls, response = std::move(r), data = std::move(d), error = std::move(e);
    };
  }
  // A session completion receives the data before the response, the reverse of the connection form
  // above, so the two factories can't share one lambda.
  URLSessionDataCompletion data_() {
    return [this](std::optional<QILBytes> d, std::optional<HTTPURLResponse> r, QILOptionalError e) {
      std::lock_guard lock(mutex);
      ++calls, response = std::move(r), data = std::move(d), error = std::move(e);
    };
  }
  URLSessionDownloadCompletion download() {
    return [this](std::optional<URL> location, std::optional<HTTPURLResponse> r, QILOptionalError e) {
      std::optional<std::string> content;
      // The file is read inside the completion because a session's temporary download is only
      // promised to exist until the completion returns. fileContent stays empty when there is no
      // location or the file can't be opened, while an empty file gives an empty string.
      if (location) {
        std::ifstream in(location->path(), std::ios::binary);
        if (in) content = std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      }
      std::lock_guard lock(mutex);
      ++calls, response = std::move(r), error = std::move(e), fileContent = std::move(content);
    };
  }
};

class FixedHooks : public HooksTest {
 protected:
  // Request identifiers in the order of their first record.
  std::vector<std::string> requestIDs() {
    // Keeps one entry per identifier however many records it has: records for a, b, a give a, b.
    // The records of concurrent requests may interleave, so comparing with the previous identifier
    // alone would not be enough.
    std::vector<std::string> ids;
    for (const QILJson& record : fake.records()) {
      const std::string id = record["requestID"].get<std::string>();
      if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    }
    return ids;
  }
  // The request recorded since the last call, once it has `count` records; exactly one is new.
  std::string newRequest(std::size_t count) {
    std::string found;
    EXPECT_TRUE(testsupport::eventually(
        [&] {
          for (const std::string& id : requestIDs()) {
            if (known_.count(id) == 0 && statesFor(id).size() >= count) {
              found = id;
              return true;
            }
          }
          return false;
        },
        std::chrono::seconds(10)));
    // Settling before the count lets a stray second request reach the records, so it fails the
    // check below instead of passing as new in a later call.
    settleAll();
    std::size_t fresh = 0;
    // insert reports true only for an identifier not seen before, so this both counts the new ones
    // and marks them as known for the next call.
    for (const std::string& id : requestIDs()) fresh += known_.insert(id).second ? 1 : 0;
    EXPECT_EQ(fresh, 1u);
    return found;
  }
  // Identifiers already accounted for by newRequest. It is not cleared by stop() or start(), so
  // requests from an earlier phase of a test are not taken for new ones.
  std::set<std::string> known_;
  // Looks for the identifier without creating one. Ask this before idOf, which can attach an
  // identifier itself and would make the answer true in any case.
  static bool carriesRequestID(const Id& object) {
    return objc_getAssociatedObject(object, kQILRequestIDKey).has_value();
  }
};

TEST_F(FixedHooks, ADelegateSessionTaskRecordsStartResponseTwoChunksAndFinish) {
  // The route's values are, in order, the status, the body chunks, a redirect target, an error in
  // place of a response and an error after the body. The tests below use each of these positions.
  standin::setRoute(standin::url("/sequence"), {200, {"hello ", "world"}, {}, {}, {}});
  const Id task = objc_msgSend<Id>(sessionWithDelegate(make("HooksFullDelegate")), sel("dataTaskWithRequest:"),
                                   requestFor(standin::url("/sequence")));
  const std::string id = idOf(task);  // attached before any event, so nothing races to attach one
  objc_msgSend(task, sel("resume"));
  ASSERT_EQ(waitStates(id, 5), (std::vector<int>{1, 3, 4, 4, 5}));
  const QILJson last = recordsFor(id).back()["transactionData"];
  // The length is recorded as text and adds up both chunks: "hello " has 6 bytes and "world" has
  // 5, giving 11.
  EXPECT_EQ(last["receivedDataLength"], "11");
  EXPECT_TRUE(last.contains("duration"));
  // Index 1 is the response record, which is the one that carries the mechanism. For a delegate
  // session the text also names the delegate's class.
  EXPECT_EQ(recordsFor(id)[1]["transactionData"]["requestMechanism"], "NSURLSessionDataTask (delegate: HooksFullDelegate)");
  const auto body = recorder->cachedResponseBodyForTransaction(id);
  ASSERT_TRUE(body);
  EXPECT_EQ(text(*body), "hello world");
}

TEST_F(FixedHooks, ARedirectedConnectionRecordsBothHopsUnderOneIdentifier) {
  standin::setRoute(standin::url("/old"), {200, {}, std::string(standin::url("/new")), {}, {}});
  standin::setRoute(standin::url("/new"), {200, {"moved"}, {}, {}, {}});
  const Id connection = objc_msgSend<Id>(connectionClass(), sel("connectionWithRequest:delegate:"),
                                         requestFor(standin::url("/old")), make("HooksFullDelegate"));
  // The connection starts as soon as it is made, so there is no moment to ask for its identifier
  // beforehand. The test waits for the delegate's last call and settles before it uses idOf, which
  // could otherwise compete with the observer to attach one.
  ASSERT_TRUE(testsupport::eventually(
      [&] { return appLog().count("HooksFullDelegate:connectionDidFinishLoading:") == 1; }, std::chrono::seconds(10)));
  settleAll();  // the observer has attached the connection's identifier
  // The first hop is 1, 3, 5: started, answered by the redirect and finished without data. The
  // second is 1, 3, 4, 5 with the body, so the body cached under the shared identifier is that of
  // the last hop.
  EXPECT_EQ(waitStates(idOf(connection), 7), (std::vector<int>{1, 3, 5, 1, 3, 4, 5}));
  const auto body = recorder->cachedResponseBodyForTransaction(idOf(connection));
  ASSERT_TRUE(body);
  EXPECT_EQ(text(*body), "moved");
}

TEST_F(FixedHooks, FailuresAndCancellationsAreRecordedAsFailed) {
  const QILError lost{NSURLErrorDomain, -1005, "The network connection was lost."};
  // An error in the fourth place ends the request before any response, hence states 1, 6. In the
  // fifth place, as in the next route, it comes after the response and body, hence 1, 3, 4, 6.
  standin::setRoute(standin::url("/refused"), {200, {}, {}, lost, {}});
  standin::setRoute(standin::url("/cut"), {200, {"part"}, {}, {}, lost});
  struct Case {
    const char* name;
    std::function<Id()> run;  // returns the connection or task; the app's end was seen
    std::vector<int> states;
    std::string error;
  };
  const Id delegate = make("HooksFullDelegate");
  // The application's log adds up over the whole test and all cases share one delegate class, so
  // each case waits for a running total: the second failed connection waits for 2. Reordering,
  // adding or removing a case means adjusting these counts.
  auto ended = [&](const char* selector, std::size_t count) {
    return testsupport::eventually([&] { return appLog().count(std::string("HooksFullDelegate:") + selector) >= count; },
                                   std::chrono::seconds(10));
  };
  const std::vector<Case> cases{
      {"connection refused",
       [&] {
         Id c = objc_msgSend<Id>(connectionClass(), sel("connectionWithRequest:delegate:"),
                                 requestFor(standin::url("/refused")), delegate);
         EXPECT_TRUE(ended("connection:didFailWithError:", 1));
         return c;
       },
       {1, 6}, lost.failureReason},
      {"connection cut after its body",
       [&] {
         Id c = objc_msgSend<Id>(connectionClass(), sel("connectionWithRequest:delegate:"),
                                 requestFor(standin::url("/cut")), delegate);
         EXPECT_TRUE(ended("connection:didFailWithError:", 2));
         return c;
       },
       {1, 3, 4, 6}, lost.failureReason},
      {"connection cancelled",
       [&] {
         // No delegate: only the hooks speak for this connection.
         Id c = objc_msgSend<Id>(connectionClass(), sel("connectionWithRequest:delegate:"),
                                 requestFor(standin::url("/refused")), Id());
         (void)idOf(c);
         // With no delegate there are no callbacks to report the start, so the observer is told
         // directly. This gives the cancel hook a begun transaction to end, and the result is 1,
         // 6.
         observer->connectionWillSendRequest(c, requestFor(standin::url("/refused")), std::nullopt, Id());
         objc_msgSend(c, sel("cancel"));
         EXPECT_TRUE(standin::connectionWasCancelled(c));
         return c;
       },
       {1, 6}, "cancelled"},
      {"task cut after its body",
       [&] {
         Id t = objc_msgSend<Id>(sessionWithDelegate(delegate), sel("dataTaskWithRequest:"),
                                 requestFor(standin::url("/cut")));
         objc_msgSend(t, sel("resume"));
         EXPECT_TRUE(ended("URLSession:task:didCompleteWithError:", 1));
         return t;
       },
       {1, 3, 4, 6}, lost.failureReason},
      {"task cancelled",
       [&] {
         Id t = objc_msgSend<Id>(sessionWithDelegate(delegate), sel("dataTaskWithRequest:"),
                                 requestFor(standin::url("/cut")));
         // The cancel comes before the resume. The resume still begins the transaction, which then
         // ends as cancelled, so neither the route's body nor its own error is recorded.
         objc_msgSend(t, sel("cancel"));
         objc_msgSend(t, sel("resume"));
         EXPECT_TRUE(ended("URLSession:task:didCompleteWithError:", 2));
         return t;
       },
       {1, 6}, "cancelled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Id object = c.run();
    settleAll();  // the observer has attached the object's identifier
    const std::vector<int> states = waitStates(idOf(object), c.states.size());
    EXPECT_EQ(states, c.states);
    // The emptiness check protects back() when waiting timed out without a record; the comparison
    // above has already reported the mismatch.
    if (!states.empty() && states.back() == 6) {
      EXPECT_EQ(recordsFor(idOf(object)).back()["transactionData"]["error"], c.error);
    }
  }
}

TEST_F(FixedHooks, CancelWithMonitoringOffRunsTheOriginalAndRecordsNothing) {
  stop();
  const Id c = objc_msgSend<Id>(connectionClass(), sel("connectionWithRequest:delegate:"),
                                requestFor(standin::url("/refused")), Id());
  // The observer is called directly as well, so the empty record list at the end shows that it too
  // stays silent while monitoring is off, not just the cancel hook.
  observer->connectionWillSendRequest(c, requestFor(standin::url("/refused")), std::nullopt, Id());
  objc_msgSend(c, sel("cancel"));
  EXPECT_TRUE(standin::connectionWasCancelled(c));
  settleAll();
  EXPECT_TRUE(fake.records().empty());
}

TEST_F(FixedHooks, TheAsynchronousClassMethodIsRecordedFromRequestToEnd) {
  standin::setRoute(standin::url("/async"), {200, {"as", "ync"}, {}, {}, {}});
  const Id cls = connectionClass();
  const Selector send = sel("sendAsynchronousRequest:queue:completionHandler:");
  auto sendWith = [&](URLConnectionCompletion completion) {
    objc_msgSend(cls, send, requestFor(standin::url("/async")), std::shared_ptr<Queue>(), std::move(completion));
  };

  // Off: the app gets the answer, nothing is recorded.
  stop();
  // The unmonitored answer is the baseline: response, data and error of the monitored call are
  // compared with it below, field by field.
  Received off;
  sendWith(off.connection());
  ASSERT_TRUE(off.wait());
  settleAll();
  EXPECT_TRUE(fake.records().empty());

  // On: the same answer, and the request is recorded.
  start();
  Received on;
  sendWith(on.connection());
  ASSERT_TRUE(on.wait());
  const std::string id = newRequest(4);
  EXPECT_EQ(statesFor(id), (std::vector<int>{1, 3, 4, 5}));
  EXPECT_EQ(on.calls, 1);
  EXPECT_EQ(on.response, off.response);
  EXPECT_EQ(on.data, off.data);
  EXPECT_EQ(on.error, off.error);
  EXPECT_EQ(recordsFor(id)[1]["transactionData"]["requestMechanism"],
            "+[NSURLConnection sendAsynchronousRequest:queue:completionHandler:]");
  EXPECT_EQ(text(*recorder->cachedResponseBodyForTransaction(id)), "async");

  // Without a completion it is still recorded to its end.
  stop();
  start();
  sendWith(URLConnectionCompletion());
  EXPECT_EQ(statesFor(newRequest(4)), (std::vector<int>{1, 3, 4, 5}));

  // A failure reaches the app unchanged and is recorded as one.
  stop();
  start();
  Received failed;
  objc_msgSend(cls, send, requestFor(standin::url("/nowhere")), std::shared_ptr<Queue>(), failed.connection());
  ASSERT_TRUE(failed.wait());
  EXPECT_EQ(failed.error, standin::cannotConnectError());
  EXPECT_FALSE(failed.response);
  // No route is set for this address, so there is no response, yet the completion wrapper still
  // records the response and data steps before the failure. That makes four states, where the
  // delegate path records just 1, 6 for a refused connection.
  EXPECT_EQ(statesFor(newRequest(4)), (std::vector<int>{1, 3, 4, 6}));
}

TEST_F(FixedHooks, TheSynchronousClassMethodReturnsExactlyWhatTheOriginalDoes) {
  standin::setRoute(standin::url("/sync"), {201, {"sync body"}, {}, {}, {}});
  struct Result {
    std::optional<QILBytes> data;
    std::optional<HTTPURLResponse> response;
    QILOptionalError error;
  };
  auto call = [&](const std::string& url) {
    Result r;
    // The error slot starts out filled, so a hook that cleared it where the original leaves it
    // alone, or the reverse, would make the monitored and unmonitored results differ.
    r.error = QILError{"stale", 1, "left in the slot"};
    r.data = objc_msgSend<std::optional<QILBytes>>(connectionClass(),
                                                   sel("sendSynchronousRequest:returningResponse:error:"),
                                                   requestFor(url), &r.response, &r.error);
    return r;
  };
  for (const std::string& url : {standin::url("/sync"), standin::url("/nowhere")}) {
    SCOPED_TRACE(url);
    stop();
    // Compared as a count, not with an empty list, because the second address runs after the first
    // one has left its records.
    const std::size_t before = fake.records().size();
    const Result off = call(url);
    settleAll();
    EXPECT_EQ(fake.records().size(), before);

    start();
    const Result on = call(url);
    EXPECT_EQ(on.data, off.data);
    EXPECT_EQ(on.response, off.response);
    EXPECT_EQ(on.error, off.error);
    // Taken from the unmonitored call, so the expected last state, 6 or 5, follows what the
    // original method itself reported.
    const bool fails = off.error.has_value();
    const std::string id = newRequest(4);
    EXPECT_EQ(statesFor(id), (std::vector<int>{1, 3, 4, fails ? 6 : 5}));
    EXPECT_EQ(recordsFor(id)[1]["transactionData"]["requestMechanism"],
              "+[NSURLConnection sendSynchronousRequest:returningResponse:error:]");
  }
  // Without slots.
  const auto data = objc_msgSend<std::optional<QILBytes>>(
      connectionClass(), sel("sendSynchronousRequest:returningResponse:error:"), requestFor(standin::url("/sync")),
      static_cast<std::optional<HTTPURLResponse>*>(nullptr), static_cast<QILOptionalError*>(nullptr));
  // Both slots are null here and monitoring is still on from the loop's last start(), so the hook
  // has to cope with callers who want neither the response nor the error and still return the
  // data.
  ASSERT_TRUE(data);
  EXPECT_EQ(text(*data), "sync body");
}

// A task-making method with a completion, and what its transaction must show.
struct TaskCase {
  const char* selector;
  std::function<Id(const Id& session, Received& received)> make;
  bool download;
  std::optional<std::string> sentBody = std::nullopt;  // an upload's, carried by the recorded request
};

TEST_F(FixedHooks, EveryTaskMethodWithACompletionRecordsItsTransaction) {
  standin::setRoute(standin::url("/task"), {200, {"task ", "body"}, {}, {}, {}});
  const std::string uploadFile = (std::filesystem::temp_directory_path() / "hooks-upload").string();
  std::ofstream(uploadFile) << "upload";
  const URL url = *URL::URLWithString(standin::url("/task"));
  const std::vector<TaskCase> cases{
      {"dataTaskWithRequest:completionHandler:",
       [&](const Id& s, Received& r) {
         return objc_msgSend<Id>(s, sel("dataTaskWithRequest:completionHandler:"), requestFor(standin::url("/task")),
                                 r.data_());
       },
       false},
      {"dataTaskWithURL:completionHandler:",
       [&](const Id& s, Received& r) { return objc_msgSend<Id>(s, sel("dataTaskWithURL:completionHandler:"), url, r.data_()); },
       false},
      {"downloadTaskWithRequest:completionHandler:",
       [&](const Id& s, Received& r) {
         return objc_msgSend<Id>(s, sel("downloadTaskWithRequest:completionHandler:"), requestFor(standin::url("/task")),
                                 r.download());
       },
       true},
      {"downloadTaskWithResumeData:completionHandler:",
       [&](const Id& s, Received& r) {
         return objc_msgSend<Id>(s, sel("downloadTaskWithResumeData:completionHandler:"), bytes(standin::url("/task")),
                                 r.download());
       },
       true},
      {"downloadTaskWithURL:completionHandler:",
       [&](const Id& s, Received& r) {
         return objc_msgSend<Id>(s, sel("downloadTaskWithURL:completionHandler:"), url, r.download());
       },
       true},
      {"uploadTaskWithRequest:fromData:completionHandler:",
       [&](const Id& s, Received& r) {
         return objc_msgSend<Id>(s, sel("uploadTaskWithRequest:fromData:completionHandler:"),
                                 requestFor(standin::url("/task")), bytes("upload from memory"), r.data_());
       },
       false, "upload from memory"},
      {"uploadTaskWithRequest:fromFile:completionHandler:",
       [&](const Id& s, Received& r) {
         return objc_msgSend<Id>(s, sel("uploadTaskWithRequest:fromFile:completionHandler:"),
                                 requestFor(standin::url("/task")), *URL::URLWithString("file://" + uploadFile),
                                 r.data_());
       },
       false, "upload"},
  };
  for (const TaskCase& c : cases) {
    SCOPED_TRACE(c.selector);
    Received received;
    const Id task = c.make(sharedSession(), received);
    ASSERT_TRUE(task);
    // The identifier is there from the moment the task is made; nothing is recorded yet.
    ASSERT_TRUE(carriesRequestID(task));
    const std::string id = idOf(task);
    settleAll();
    EXPECT_TRUE(recordsFor(id).empty());

    objc_msgSend(task, sel("resume"));
    ASSERT_TRUE(received.wait());
    EXPECT_EQ(waitStates(id, 4), (std::vector<int>{1, 3, 4, 5}));
    const std::vector<QILJson> records = recordsFor(id);
    EXPECT_EQ(records[1]["transactionData"]["requestMechanism"], std::string("+[NSURLSession ") + c.selector + "]");
    const auto archive = QILNetworkTransaction::unbase64Data(records[0]["transactionData"].value("request", ""));
    ASSERT_TRUE(archive);
    const std::optional<URLRequest> recorded = URLRequest::unarchivedFromData(*archive);
    ASSERT_TRUE(recorded);
    EXPECT_EQ(recorded->HTTPBody, c.sentBody ? std::optional<QILBytes>(bytes(*c.sentBody)) : std::nullopt);
    EXPECT_EQ(records[3]["transactionData"]["receivedDataLength"], "9");
    // The body: the data, or the downloaded file read before the app's completion ran (the
    // app still found it there).
    const auto body = recorder->cachedResponseBodyForTransaction(id);
    ASSERT_TRUE(body);
    EXPECT_EQ(text(*body), "task body");
    if (c.download) {
      EXPECT_EQ(received.fileContent, "task body");
    } else {
      EXPECT_EQ(received.data, bytes("task body"));
    }
    // The state its resume made is gone with its end.
    EXPECT_EQ(observer->requestStateCount(), 0u);
  }
  std::error_code ignored;
  std::filesystem::remove(uploadFile, ignored);
}

TEST_F(FixedHooks, TaskMethodsPassThroughWithoutACompletionOrWithMonitoringOff) {
  standin::setRoute(standin::url("/through"), {200, {"through"}, {}, {}, {}});
  const Selector make = sel("dataTaskWithRequest:completionHandler:");

  // No completion: no identifier when made; the resume still begins a transaction.
  const Id bare = objc_msgSend<Id>(sharedSession(), make, requestFor(standin::url("/through")), URLSessionDataCompletion());
  EXPECT_FALSE(carriesRequestID(bare));
  const std::string id = idOf(bare);
  objc_msgSend(bare, sel("resume"));
  // With no completion there is nothing to wrap, and the shared session has no delegate to report
  // further events, so the start is the only state recorded.
  EXPECT_EQ(waitStates(id, 1), (std::vector<int>{1}));

  // Off: no identifier, nothing recorded, the app's completion gets the answer.
  stop();
  const std::size_t before = fake.records().size();
  Received received;
  const Id task = objc_msgSend<Id>(sharedSession(), make, requestFor(standin::url("/through")), received.data_());
  EXPECT_FALSE(carriesRequestID(task));
  objc_msgSend(task, sel("resume"));
  ASSERT_TRUE(received.wait());
  EXPECT_EQ(received.data, bytes("through"));
  settleAll();
  EXPECT_EQ(fake.records().size(), before);
}

TEST_F(FixedHooks, AnEndThatArrivesBeforeTheResumeIsHandledStillFollowsIt) {
  // The observer's queue is held up, so the resume that begins the transaction waits there
  // while the task's completion has already run.
  standin::setRoute(standin::url("/fast"), {200, {"fast"}, {}, {}, {}});
  std::promise<void> release;
  // A shared future can be copied into the block, which a plain future could not, so the block
  // keeps its own handle to wait on.
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> holding{false};
  observer->performOrderedBlock([released, &holding] {
    holding = true;
    released.wait();
  });
  // The resume must not be sent until the block is actually running; otherwise the queue might
  // handle it first and the late order would not be tested.
  ASSERT_TRUE(testsupport::eventually([&] { return holding.load(); }, std::chrono::seconds(10)));
  Received received;
  const Id task = objc_msgSend<Id>(sharedSession(), sel("dataTaskWithRequest:completionHandler:"),
                                   requestFor(standin::url("/fast")), received.data_());
  const std::string id = idOf(task);
  objc_msgSend(task, sel("resume"));
  const bool answered = received.wait();
  // The queue is released before the assertion on answered, so it is freed even when the
  // completion never came. Only after this can the start, and then the end, be recorded.
  release.set_value();
  ASSERT_TRUE(answered);
  // The start is still first although the completion ran while it was waiting, so the end must go
  // through the same ordered queue instead of being recorded on the spot.
  EXPECT_EQ(waitStates(id, 4), (std::vector<int>{1, 3, 4, 5}));
  EXPECT_EQ(text(recorder->cachedResponseBodyForTransaction(id).value_or(QILBytes{})), "fast");
}

TEST_F(FixedHooks, ADownloadWhoseFileCannotBeReadIsFinishedWithoutABody) {
  const std::string id = QILNetworkObserver::nextRequestID();
  // The wrapper is called directly, with no task to resume, so the transaction's start has to be
  // recorded by hand.
  recorder->recordRequestWillBeSentWithRequestID(id, requestFor(standin::url("/gone")), std::nullopt);
  Received received;
  URLSessionDownloadCompletion wrapped =
      QILNetworkHooks::asyncCompletionWrapperForRequestID(id, "+[NSURLSession downloadTaskWithURL:completionHandler:]",
                                                          received.download());
  const URL missing = *URL::URLWithString("file:///nonexistent/hooks-download");
  wrapped(missing, responseFor(standin::url("/gone")), std::nullopt);
  // Checked without waiting: the wrapper calls the app's completion before it returns, even though
  // the file can't be read.
  EXPECT_EQ(received.calls, 1);
  // An unreadable file does not count as a failed request: the transaction ends with 5, with
  // length 0 and no cached body.
  EXPECT_EQ(waitStates(id, 4), (std::vector<int>{1, 3, 4, 5}));
  EXPECT_EQ(recordsFor(id)[3]["transactionData"]["receivedDataLength"], "0");
  EXPECT_FALSE(recorder->cachedResponseBodyForTransaction(id));

  // A null completion is wrapped all the same.
  const std::string other = QILNetworkObserver::nextRequestID();
  recorder->recordRequestWillBeSentWithRequestID(other, requestFor(standin::url("/none")), std::nullopt);
  // Calling an empty std::function would throw, so the wrapper must test for one before passing
  // the answer on. The error still makes the transaction end with 6, after response and data
  // steps, even though the response is absent.
  QILNetworkHooks::asyncCompletionWrapperForRequestID(other, "m", URLSessionDataCompletion())(
      bytes("x"), std::nullopt, QILOptionalError(QILError{NSURLErrorDomain, -1, "failed"}));
  EXPECT_EQ(waitStates(other, 4), (std::vector<int>{1, 3, 4, 6}));
}

TEST_F(FixedHooks, TheTaskClassFollowsThePlatformVersion) {
  EXPECT_EQ(QILNetworkHooks::sessionTaskClassForResume(), objc_getClass("__NSCFURLSessionTask"));
  // Major version 8 is the case where the public class is chosen; before this change the private
  // one is expected.
  standin::setOperatingSystemMajorVersion(8);
  EXPECT_EQ(QILNetworkHooks::sessionTaskClassForResume(), objc_getClass("NSURLSessionTask"));
  standin::setOperatingSystemMajorVersion(13);
  EXPECT_EQ(QILNetworkHooks::mechansimFromClassMethod(sel("resume"), objc_getClass("NSURLSessionTask")),
            "+[NSURLSessionTask resume]");
}

TEST_F(FixedHooks, TaskMethodsMoveToTheSharedSessionsClassAtTheFirstInheritedOne) {
  const Class facade = objc_getClass("HooksSessionFacade");
  const Class hidden = objc_getClass("HooksSessionPrivate");
  // The results line up with the selectors given, and their order matters. makeA stays on the
  // facade until makeB turns out to be inherited; from there on everything goes to the hidden
  // class, including the second makeA. Without makeB, below, nothing moves.
  EXPECT_EQ(QILNetworkHooks::sessionTargetClasses(facade, {sel("makeA"), sel("makeB"), sel("makeA")}),
            (std::vector<Class>{facade, hidden, hidden}));
  EXPECT_EQ(QILNetworkHooks::sessionTargetClasses(facade, {sel("makeA"), sel("makeA")}),
            (std::vector<Class>{facade, facade}));
}

TEST_F(FixedHooks, RequestsFromManyThreadsAreEachRecordedOnce) {
  standin::setRoute(standin::url("/many"), {200, {"m"}, {}, {}, {}});
  constexpr int kThreads = 4, kEach = 10;
  std::atomic<int> completions{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Even turns use the connection's class method and odd ones a session task, so each thread
        // sends 5 of each, 20 of each in all.
        if (i % 2 == 0) {
          objc_msgSend(connectionClass(), sel("sendAsynchronousRequest:queue:completionHandler:"),
                       requestFor(standin::url("/many")), std::shared_ptr<Queue>(),
                       URLConnectionCompletion([&](auto&&...) { ++completions; }));
        } else {
          Id task = objc_msgSend<Id>(sharedSession(), sel("dataTaskWithRequest:completionHandler:"),
                                     requestFor(standin::url("/many")),
                                     URLSessionDataCompletion([&](auto&&...) { ++completions; }));
          objc_msgSend(task, sel("resume"));
        }
        if (t == 0) start();  // a start while others send: installs nothing, changes nothing
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // Joining only proves that the requests were sent. Their completions may still be running and
  // they refer to the local counter, so all 40 are waited for here.
  ASSERT_TRUE(testsupport::eventually([&] { return completions.load() == kThreads * kEach; }, std::chrono::seconds(20)));
  // Each of the 40 requests leaves 4 records, 160 in total. Settling afterwards lets any surplus
  // record arrive before the identifiers are counted.
  ASSERT_TRUE(fake.waitForRecords(4 * kThreads * kEach));
  settleAll();
  EXPECT_EQ(requestIDs().size(), static_cast<std::size_t>(kThreads * kEach));
  // Records of different requests may interleave, so the order is checked within each identifier
  // only. A request recorded twice would show as extra states or as an extra identifier above.
  for (const std::string& id : requestIDs()) EXPECT_EQ(statesFor(id), (std::vector<int>{1, 3, 4, 5})) << id;
}

}  // namespace
