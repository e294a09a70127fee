// Sessions and their tasks against a loopback server: delegate and completion tasks, downloads,
// uploads, redirects, cookies, failures, cancel and suspend, the task class of the platform
// version, HTTPS, and sessions let go while they load.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "URLTestSupport.h"
#include "platform/foundation/ProcessInfo.h"
#include "platform/foundation/Sandbox.h"
#include "platform/urlloading/URLLoader.h"
#include "support/Process.h"

namespace {

using namespace urltest;
using namespace platform;

class URLSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    registerURLLoadingClasses();
    HTTPCookieStorage::sharedHTTPCookieStorage().removeAllCookies();
    Sandbox::setHomeForTesting(home.path());
  }
  void TearDown() override {
    Sandbox::setHomeForTesting(std::nullopt);
    setOperatingSystemVersionForTesting(std::nullopt);
  }

  // A session whose delegate records on the session's delegate queue.
  Id delegateSession(const std::shared_ptr<TestDelegate>& delegate,
                     URLSessionConfiguration configuration = URLSessionConfiguration::defaultSessionConfiguration()) {
    return makeSession(delegate, queue, std::move(configuration));
  }

  // Runs a data task with a completion on the shared session and waits for it.
  std::shared_ptr<Outcome> load(URLRequest request, const Id& session = nullptr) {
    auto outcome = std::make_shared<Outcome>();
    Id task = objc_msgSend<Id>(session ? session : sharedSession(), sel("dataTaskWithRequest:completionHandler:"),
                               std::move(request), dataCompletion(outcome));
    objc_msgSend(task, sel("resume"));
    EXPECT_TRUE(outcome->wait());
    return outcome;
  }

  testsupport::TempDir home;
  TestServer server;
  std::shared_ptr<Queue> queue = Queue::serial(".test.urlsession");
};

TEST_F(URLSessionTest, DelegateHearsResponseThenDataThenCompletionInOrderOnItsQueue) {
  auto recorder = std::make_shared<Recorder>(queue);
  auto delegate = makeDelegate(recorder);
  Id session = delegateSession(delegate);
  Id task = objc_msgSend<Id>(session, sel("dataTaskWithRequest:"), request(server.url("/chunks")));
  ASSERT_TRUE(task);
  EXPECT_EQ(objc_msgSend<std::int64_t>(task, sel("state")), std::int64_t(URLSessionTaskState::Suspended));
  objc_msgSend(task, sel("resume"));
  ASSERT_TRUE(recorder->waitFor("complete"));

  const auto events = recorder->snapshot();
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front(), "response 200");
  EXPECT_EQ(events.back(), "complete ok");
  for (std::size_t i = 1; i + 1 < events.size(); ++i) EXPECT_EQ(events[i].rfind("data ", 0), 0u) << events[i];
  EXPECT_EQ(recorder->body(), "onetwothree");
  EXPECT_FALSE(recorder->offQueue);

  EXPECT_EQ(objc_msgSend<std::int64_t>(task, sel("state")), std::int64_t(URLSessionTaskState::Completed));
  const auto response = objc_msgSend<std::optional<HTTPURLResponse>>(task, sel("response"));
  ASSERT_TRUE(response);
  EXPECT_EQ(response->statusCode, 200);
  EXPECT_EQ(response->url->path(), "/chunks");
  Id second = objc_msgSend<Id>(session, sel("dataTaskWithURL:"), *URL::URLWithString(server.url("/hello")));
  EXPECT_NE(objc_msgSend<std::uint64_t>(task, sel("taskIdentifier")),
            objc_msgSend<std::uint64_t>(second, sel("taskIdentifier")));
}

TEST_F(URLSessionTest, CompletionTaskGetsBodyAndResponseFields) {
  URLRequest r = request(server.url("/hello"));
  r.allHTTPHeaderFields.setValue("identity", "Accept-Encoding");  // the length as sent, uncompressed
  auto outcome = load(r);
  EXPECT_EQ(outcome->calls, 1);
  ASSERT_FALSE(outcome->error) << outcome->error->description();
  ASSERT_TRUE(outcome->data);
  EXPECT_EQ(text(*outcome->data), "hello world");
  ASSERT_TRUE(outcome->response);
  EXPECT_EQ(outcome->response->statusCode, 200);
  EXPECT_EQ(outcome->response->MIMEType, "text/plain");
  EXPECT_EQ(outcome->response->textEncodingName, "utf-8");
  EXPECT_EQ(outcome->response->expectedContentLength, 11);
  EXPECT_EQ(outcome->response->allHeaderFields.valueForHTTPHeaderField("content-length"), "11");
}

// A loopback port with nothing listening on it.
int closedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

TEST_F(URLSessionTest, FailuresAreURLErrorsWithThePlatformsCodes) {
  struct Case {
    const char* name;
    std::string url;
    double timeout;
    std::int64_t code;
  };
  const Case cases[] = {
      {"refused connection", "http://127.0.0.1:" + std::to_string(closedPort()) + "/", 60, NSURLErrorCannotConnectToHost},
      {"no answer in time", server.url("/slow"), 0.3, NSURLErrorTimedOut},
      {"scheme not loaded", "ftp://127.0.0.1/file", 60, NSURLErrorUnsupportedURL},
      {"endless redirects", server.url("/loop"), 60, NSURLErrorHTTPTooManyRedirects},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    URLRequest r = request(c.url);
    r.timeoutInterval = c.timeout;
    auto outcome = load(r);
    ASSERT_TRUE(outcome->error);
    EXPECT_EQ(outcome->error->domain, NSURLErrorDomain);
    EXPECT_EQ(outcome->error->code, c.code) << outcome->error->description();
    EXPECT_FALSE(outcome->error->failureReason.empty());
    EXPECT_FALSE(outcome->data);
  }
}

TEST_F(URLSessionTest, DownloadWithCompletionHandsOverAFileThatIsRemovedAfterwards) {
  auto outcome = std::make_shared<Outcome>();
  Id task = objc_msgSend<Id>(sharedSession(), sel("downloadTaskWithURL:completionHandler:"),
                             *URL::URLWithString(server.url("/big?n=100000")), downloadCompletion(outcome));
  objc_msgSend(task, sel("resume"));
  ASSERT_TRUE(outcome->wait());
  ASSERT_FALSE(outcome->error) << outcome->error->description();
  ASSERT_TRUE(outcome->location);
  EXPECT_TRUE(outcome->fileExistedInCallback);
  EXPECT_EQ(outcome->fileContentInCallback.size(), 100000u);
  EXPECT_EQ(outcome->fileContentInCallback.substr(0, 5), "abcde");
  EXPECT_EQ(outcome->location->path().rfind(Sandbox::temporaryDirectory(), 0), 0u) << outcome->location->path();
  EXPECT_TRUE(testsupport::eventually([&] { return !std::filesystem::exists(outcome->location->path()); }, 10s));
}

TEST_F(URLSessionTest, DownloadDelegateHearsWritesThenTheFileThenCompletion) {
  auto recorder = std::make_shared<Recorder>(queue);
  Id session = delegateSession(makeDelegate(recorder));
  Id task = objc_msgSend<Id>(session, sel("downloadTaskWithRequest:"), request(server.url("/big?n=200000")));
  objc_msgSend(task, sel("resume"));
  ASSERT_TRUE(recorder->waitFor("complete"));
  const auto events = recorder->snapshot();
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events[events.size() - 2], "downloaded");
  EXPECT_EQ(events.back(), "complete ok");
  EXPECT_EQ(events[events.size() - 3].substr(events[events.size() - 3].find(' ', 6)), " 200000 200000");
  EXPECT_EQ(recorder->downloadedContent.size(), 200000u);
  EXPECT_FALSE(recorder->offQueue);
  // The file goes once the completion callback has returned, which is just after it was heard.
  EXPECT_TRUE(testsupport::eventually([&] { return !std::filesystem::exists(recorder->downloadedPath); }, 10s));
}

TEST_F(URLSessionTest, UploadFromDataReportsBodyProgressBeforeTheResponse) {
  auto recorder = std::make_shared<Recorder>(queue);
  Id session = delegateSession(makeDelegate(recorder));
  const std::string body(300000, 'u');
  URLRequest r = request(server.url("/echo"), "POST");
  r.allHTTPHeaderFields.setValue("application/octet-stream", "Content-Type");
  Id task = objc_msgSend<Id>(session, sel("uploadTaskWithRequest:fromData:"), r, bytes(body));
  objc_msgSend(task, sel("resume"));
  ASSERT_TRUE(recorder->waitFor("complete"));
  const auto events = recorder->snapshot();
  EXPECT_EQ(server.lastBody(), body);
  EXPECT_EQ(recorder->body(), body);
  std::int64_t sum = 0;
  std::string lastSent;
  bool responseSeen = false;
  for (const auto& event : events) {
    if (event.rfind("response", 0) == 0) responseSeen = true;
    if (event.rfind("sent ", 0) != 0) continue;
    EXPECT_FALSE(responseSeen) << "body progress after the response";
    sum += std::stoll(event.substr(5));
    lastSent = event;
  }
  EXPECT_EQ(sum, 300000);
  EXPECT_EQ(lastSent.substr(lastSent.find(' ', 5)), " 300000 300000");
  EXPECT_EQ(events.back(), "complete ok");
}

TEST_F(URLSessionTest, UploadFromFileSendsTheFileWithTheRequestsMethod) {
  const std::string file = home.path() + "/upload.txt";
  testsupport::writeFile(file, "file body");
  auto outcome = std::make_shared<Outcome>();
  Id task = objc_msgSend<Id>(sharedSession(), sel("uploadTaskWithRequest:fromFile:completionHandler:"),
                             request(server.url("/echo"), "PUT"), *URL::URLWithString("file://" + file),
                             dataCompletion(outcome));
  objc_msgSend(task, sel("resume"));
  ASSERT_TRUE(outcome->wait());
  ASSERT_FALSE(outcome->error) << outcome->error->description();
  EXPECT_EQ(text(*outcome->data), "file body");
  EXPECT_EQ(server.lastMethod(), "PUT");

  auto missing = std::make_shared<Outcome>();
  Id failing = objc_msgSend<Id>(sharedSession(), sel("uploadTaskWithRequest:fromFile:completionHandler:"),
                                request(server.url("/echo"), "PUT"),
                                *URL::URLWithString("file://" + home.path() + "/missing"), dataCompletion(missing));
  objc_msgSend(failing, sel("resume"));
  ASSERT_TRUE(missing->wait());
  ASSERT_TRUE(missing->error);
  EXPECT_EQ(missing->error->code, NSURLErrorFileDoesNotExist);
}

TEST_F(URLSessionTest, RedirectsAreFollowedOrRefusedAsTheDelegateDecides) {
  struct Case {
    const char* name;
    DelegateKind kind;
    bool follow;
    std::vector<std::string> events;
    std::string body;
    std::string currentPath;
  };
  const Case cases[] = {
      {"delegate follows", DelegateKind::full, true,
       {"redirect 302 /hello", "response 200", "data 11", "complete ok"}, "hello world", "/hello"},
      {"delegate refuses", DelegateKind::full, false, {"redirect 302 /hello", "response 302"}, "", "/redirect"},
      {"delegate without the method: followed", DelegateKind::minimal, true, {"data 11", "complete ok"}, "hello world",
       "/hello"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto recorder = std::make_shared<Recorder>(queue);
    auto delegate = makeDelegate(recorder, c.kind);
    delegate->followRedirects = c.follow;
    Id session = delegateSession(delegate);
    Id task = objc_msgSend<Id>(session, sel("dataTaskWithRequest:"), request(server.url("/redirect?to=/hello")));
    objc_msgSend(task, sel("resume"));
    ASSERT_TRUE(recorder->waitFor("complete"));
    auto events = recorder->snapshot();
    if (!c.follow) {
      ASSERT_GE(events.size(), 2u);
      events.resize(2);  // the redirect answer's own body may follow
    }
    EXPECT_EQ(events, c.events);
    EXPECT_EQ(recorder->body().empty(), c.body.empty());
    if (!c.body.empty()) {
      EXPECT_EQ(recorder->body(), c.body);
    }
    EXPECT_EQ(objc_msgSend<std::optional<URLRequest>>(task, sel("currentRequest"))->url->path(), c.currentPath);
    EXPECT_EQ(objc_msgSend<std::optional<URLRequest>>(task, sel("originalRequest"))->url->path(), "/redirect");
  }
  EXPECT_EQ(server.hits("/hello"), 2);
}

TEST_F(URLSessionTest, RedirectsChangeTheMethodAsThePlatformDoes) {
  struct Case {
    int status;
    std::string target;
    std::string expected;
  };
  const Case cases[] = {
      {303, "/method", "GET 0"},
      {302, "/method", "GET 0"},
      {307, "/echo", "posted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    URLRequest r = request(server.url("/redirect?status=" + std::to_string(c.status) + "&to=" + c.target), "POST");
    r.HTTPBody = bytes("posted");
    auto outcome = load(r);
    ASSERT_FALSE(outcome->error) << outcome->error->description();
    EXPECT_EQ(text(*outcome->data), c.expected);
  }
}

TEST_F(URLSessionTest, CookiesSetByAResponseGoWithTheNextRequest) {
  load(request(server.url("/set-cookie")));
  const auto cookies = HTTPCookieStorage::sharedHTTPCookieStorage().cookies();
  ASSERT_EQ(cookies.size(), 1u);
  EXPECT_EQ(cookies[0].name, "session");
  EXPECT_EQ(cookies[0].domain, "127.0.0.1");
  EXPECT_EQ(text(*load(request(server.url("/cookies")))->data), "session=abc");

  URLSessionConfiguration withoutCookies;
  withoutCookies.HTTPShouldSetCookies = false;
  Id session = makeSession(nullptr, queue, withoutCookies);
  EXPECT_EQ(text(*load(request(server.url("/cookies")), session)->data), "");
}

TEST_F(URLSessionTest, CancelEndsTheTaskOnceWithCancelled) {
  auto recorder = std::make_shared<Recorder>(queue);
  Id session = delegateSession(makeDelegate(recorder));
  Id task = objc_msgSend<Id>(session, sel("dataTaskWithRequest:"), request(server.url("/slow")));
  objc_msgSend(task, sel("resume"));
  ASSERT_TRUE(testsupport::eventually([&] { return server.hits("/slow") == 1; }, 20s));
  objc_msgSend(task, sel("cancel"));
  ASSERT_TRUE(recorder->waitFor("complete"));
  objc_msgSend(task, sel("cancel"));
  drain(*queue);
  EXPECT_EQ(recorder->snapshot(), std::vector<std::string>{"complete -999"});
  EXPECT_EQ(objc_msgSend<std::int64_t>(task, sel("state")), std::int64_t(URLSessionTaskState::Completed));

  // A task cancelled before it ever ran completes the same way.
  auto outcome = std::make_shared<Outcome>();
  Id unstarted = objc_msgSend<Id>(sharedSession(), sel("dataTaskWithRequest:completionHandler:"),
                                  request(server.url("/hello")), dataCompletion(outcome));
  objc_msgSend(unstarted, sel("cancel"));
  objc_msgSend(unstarted, sel("resume"));
  ASSERT_TRUE(outcome->wait());
  ASSERT_TRUE(outcome->error);
  EXPECT_EQ(outcome->error->code, NSURLErrorCancelled);
  EXPECT_EQ(server.hits("/hello"), 0);
}

TEST_F(URLSessionTest, ResponseRefusedByTheDelegateCancelsTheTask) {
  auto recorder = std::make_shared<Recorder>(queue);
  auto delegate = makeDelegate(recorder);
  delegate->disposition = NSURLSessionResponseCancel;
  Id task = objc_msgSend<Id>(delegateSession(delegate), sel("dataTaskWithRequest:"), request(server.url("/hello")));
  objc_msgSend(task, sel("resume"));
  ASSERT_TRUE(recorder->waitFor("complete"));
  EXPECT_EQ(recorder->snapshot(), (std::vector<std::string>{"response 200", "complete -999"}));
}

TEST_F(URLSessionTest, SuspendedTaskResumesTheSameTransfer) {
  auto recorder = std::make_shared<Recorder>(queue);
  auto delegate = makeDelegate(recorder);
  // The server holds all but the first 64 KiB until released: the transfer cannot end before
  // the first chunk's suspend reaches it, however slow the machine.
  Id task = objc_msgSend<Id>(delegateSession(delegate), sel("dataTaskWithRequest:"),
                             request(server.url("/held?n=4000000")));
  // The first chunk suspends the task; it resumes once the delegate queue has moved on.
  delegate->onFirstData = [](const Id& t) { objc_msgSend(t, sel("suspend")); };
  objc_msgSend(task, sel("resume"));
  ASSERT_TRUE(recorder->waitFor("data"));
  drain(*queue);
  EXPECT_EQ(objc_msgSend<std::int64_t>(task, sel("state")), std::int64_t(URLSessionTaskState::Suspended));
  server.release();
  objc_msgSend(task, sel("resume"));
  objc_msgSend(task, sel("resume"));
  ASSERT_TRUE(recorder->waitFor("complete"));
  EXPECT_EQ(recorder->snapshot().back(), "complete ok");
  EXPECT_EQ(recorder->body().size(), 4000000u);
  EXPECT_EQ(server.hits("/held"), 1);
}

TEST_F(URLSessionTest, TaskClassAndItsResumeFollowThePlatformVersion) {
  struct Case {
    std::int64_t major;
    const char* taskClass;
    const char* resumeClass;  // where a replaced "resume" catches every resume
  };
  const Case cases[] = {{8, "__NSCFLocalSessionTask", "NSURLSessionTask"},
                        {12, "__NSCFURLSessionTask", "__NSCFURLSessionTask"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.major);
    setOperatingSystemVersionForTesting(OperatingSystemVersion{c.major, 1, 0});
    Id info = objc_msgSend<Id>(objc_classObject(objc_getClass("NSProcessInfo")), sel("processInfo"));
    EXPECT_EQ(objc_msgSend<OperatingSystemVersion>(info, sel("operatingSystemVersion")).majorVersion, c.major);

    auto outcome = std::make_shared<Outcome>();
    Id task = objc_msgSend<Id>(sharedSession(), sel("dataTaskWithRequest:completionHandler:"),
                               request(server.url("/hello")), dataCompletion(outcome));
    ASSERT_TRUE(task);
    EXPECT_EQ(class_getName(object_getClass(task)), c.taskClass);
    EXPECT_EQ(class_getSuperclass(object_getClass(task)), objc_getClass("NSURLSessionTask"));

    Method resume = class_getInstanceMethod(objc_getClass(c.resumeClass), sel("resume"));
    ASSERT_TRUE(resume);
    IMP original = method_getImplementation(resume);
    auto resumes = std::make_shared<std::atomic<int>>(0);
    method_setImplementation(resume, imp_implementationWithFunction(
                                         [original, resumes](const Id& self, Selector cmd, std::span<std::any> args) {
                                           ++*resumes;
                                           return (*original)(self, cmd, args);
                                         }));
    objc_msgSend(task, sel("resume"));
    method_setImplementation(resume, original);
    EXPECT_EQ(resumes->load(), 1);
    ASSERT_TRUE(outcome->wait());
    EXPECT_FALSE(outcome->error);
  }
}

TEST_F(URLSessionTest, SessionsLetGoWhileLoadingStillFinish) {
  auto recorder = std::make_shared<Recorder>(queue);
  {
    Id session = delegateSession(makeDelegate(recorder));
    Id task = objc_msgSend<Id>(session, sel("dataTaskWithRequest:"), request(server.url("/big?n=1000000")));
    objc_msgSend(task, sel("resume"));
  }
  ASSERT_TRUE(recorder->waitFor("complete"));
  EXPECT_EQ(recorder->snapshot().back(), "complete ok");
  EXPECT_EQ(recorder->body().size(), 1000000u);

  // Invalidating with cancel ends what runs; the session makes no more tasks.
  auto cancelled = std::make_shared<Recorder>(queue);
  Id session = delegateSession(makeDelegate(cancelled));
  Id task = objc_msgSend<Id>(session, sel("dataTaskWithRequest:"), request(server.url("/slow")));
  objc_msgSend(task, sel("resume"));
  ASSERT_TRUE(testsupport::eventually([&] { return server.hits("/slow") == 1; }, 20s));
  objc_msgSend(session, sel("invalidateAndCancel"));
  ASSERT_TRUE(cancelled->waitFor("complete"));
  EXPECT_EQ(cancelled->snapshot(), std::vector<std::string>{"complete -999"});
  EXPECT_FALSE(objc_msgSend<Id>(session, sel("dataTaskWithRequest:"), request(server.url("/hello"))));
}

// HTTPS against a loopback server with a certificate made here: refused as untrusted by
// default, loaded once the layer is told to trust it.
TEST_F(URLSessionTest, HttpsChecksTheCertificateAgainstTheTrustedAuthorities) {
  const std::string cert = home.path() + "/cert.pem", key = home.path() + "/key.pem";
  const std::string command = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
                              "-addext subjectAltName=IP:127.0.0.1 -keyout " + key + " -out " + cert +
                              " >/dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0);
  TestServer tls(cert, key);

  auto untrusted = load(request(tls.url("/hello")));
  ASSERT_TRUE(untrusted->error);
  EXPECT_EQ(untrusted->error->code, NSURLErrorServerCertificateUntrusted) << untrusted->error->description();

  setURLLoadingTrustedCertificatesFile(cert);
  auto trusted = load(request(tls.url("/hello")));
  setURLLoadingTrustedCertificatesFile(std::nullopt);
  ASSERT_FALSE(trusted->error) << trusted->error->description();
  EXPECT_EQ(text(*trusted->data), "hello world");
}

}  // namespace
