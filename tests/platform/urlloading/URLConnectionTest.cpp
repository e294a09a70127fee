// Connections against a loopback server: the delegate's messages in order, cancel, and the
// asynchronous and synchronous class methods.
#include <gtest/gtest.h>

#include "URLTestSupport.h"
#include "platform/urlloading/URLLoader.h"

namespace {

using namespace urltest;
using namespace platform;

class URLConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    registerURLLoadingClasses();
    connectionClass = objc_classObject(objc_getClass("NSURLConnection"));
  }

  Id connect(const URLRequest& r, const Id& delegate) {
    return objc_msgSend<Id>(connectionClass, sel("connectionWithRequest:delegate:"), r, Id(delegate));
  }

  TestServer server;
  Id connectionClass;
};

TEST_F(URLConnectionTest, DelegateHearsEachStepInOrder) {
  struct Case {
    const char* name;
    std::string path;
    std::string method;
    std::optional<std::string> body;
    bool follow;
    std::vector<std::string> events;
  };
  const Case cases[] = {
      {"plain", "/hello", "GET", std::nullopt, true, {"willSend /hello", "response 200", "data 11", "finish"}},
      {"redirected", "/redirect?to=/hello", "GET", std::nullopt, true,
       {"willSend /redirect", "willSend /hello 302", "response 200", "data 11", "finish"}},
      {"redirect refused", "/redirect?to=/hello", "GET", std::nullopt, false,
       {"willSend /redirect", "willSend /hello 302", "response 302", "finish"}},
      {"body sent", "/echo", "POST", "abc", true, {"willSend /echo", "sent 3 3 3", "response 200", "data 3", "finish"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto recorder = std::make_shared<Recorder>();
    auto delegate = makeDelegate(recorder);
    delegate->followRedirects = c.follow;
    URLRequest r = request(server.url(c.path), c.method);
    if (c.body) r.HTTPBody = bytes(*c.body);
    Id connection = connect(r, delegate);
    ASSERT_TRUE(connection);
    ASSERT_TRUE(recorder->waitFor("finish"));
    EXPECT_EQ(recorder->snapshot(), c.events);
    EXPECT_EQ(objc_msgSend<std::optional<URLRequest>>(connection, sel("originalRequest"))->url->path(),
              c.path.substr(0, c.path.find('?')));
  }
}

TEST_F(URLConnectionTest, CancelledConnectionTellsNothingMore) {
  auto recorder = std::make_shared<Recorder>();
  auto delegate = makeDelegate(recorder);
  delegate->onFirstData = [](const Id& connection) { objc_msgSend(connection, sel("cancel")); };
  Id connection = connect(request(server.url("/big?n=4000000")), delegate);
  ASSERT_TRUE(recorder->waitFor("data"));
  // The connection lets its delegate go once nothing more can reach it.
  ASSERT_TRUE(testsupport::eventually([&] { return delegate.use_count() == 1; }, 20s));
  EXPECT_EQ(recorder->count("data"), 1);
  EXPECT_EQ(recorder->count("finish") + recorder->count("fail"), 0);
}

TEST_F(URLConnectionTest, AsynchronousClassMethodCompletesOnTheGivenQueue) {
  auto queue = Queue::serial(".test.urlconnection");
  auto outcome = std::make_shared<Outcome>();
  objc_msgSend(connectionClass, sel("sendAsynchronousRequest:queue:completionHandler:"),
               request(server.url("/hello")), std::shared_ptr<Queue>(queue),
               URLConnectionCompletion([outcome, queue](std::optional<HTTPURLResponse> response,
                                                        std::optional<QILBytes> data, QILOptionalError error) {
                 std::lock_guard lock(outcome->mutex);
                 outcome->onExpectedQueue = queue->isCurrent();
                 outcome->response = std::move(response);
                 outcome->data = std::move(data);
                 outcome->error = std::move(error);
                 outcome->done = true;
               }));
  ASSERT_TRUE(outcome->wait());
  EXPECT_TRUE(outcome->onExpectedQueue);
  EXPECT_FALSE(outcome->error);
  EXPECT_EQ(outcome->response->statusCode, 200);
  EXPECT_EQ(text(*outcome->data), "hello world");
}

TEST_F(URLConnectionTest, SynchronousClassMethodFillsTheOutSlots) {
  std::optional<HTTPURLResponse> response;
  QILOptionalError error;
  auto data = objc_msgSend<std::optional<QILBytes>>(connectionClass, sel("sendSynchronousRequest:returningResponse:error:"),
                                                    request(server.url("/redirect?to=/hello")), &response, &error);
  ASSERT_TRUE(data);
  EXPECT_EQ(text(*data), "hello world");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->url->path(), "/hello");
  EXPECT_FALSE(error);

  URLRequest slow = request(server.url("/slow"));
  slow.timeoutInterval = 0.3;
  data = objc_msgSend<std::optional<QILBytes>>(connectionClass, sel("sendSynchronousRequest:returningResponse:error:"),
                                               slow, &response, &error);
  EXPECT_FALSE(data);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, NSURLErrorTimedOut);
  // Null out-slots are allowed.
  data = objc_msgSend<std::optional<QILBytes>>(connectionClass, sel("sendSynchronousRequest:returningResponse:error:"),
                                               request(server.url("/hello")),
                                               static_cast<std::optional<HTTPURLResponse>*>(nullptr),
                                               static_cast<QILOptionalError*>(nullptr));
  EXPECT_TRUE(data);
}

}  // namespace
