// Upload tasks made with a completion, on the real URL-loading layer against the demo's loopback
// server (its /echo answers the body it received): the request a transaction records carries the
// body the task sent, from memory or from a file, byte for byte, read back the way the host reads
// a record's request; a body past the recorder's bound is left out whole.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "DemoServer.h"
#include "network/NetworkFixture.h"
#include "network/QILNetworkHooks.h"
#include "network/QILNetworkObserver.h"
#include "network/QILNetworkRecorder.h"
#include "network/QILNetworkTransaction.h"
#include "platform/objc/ObjcRuntime.h"
#include "platform/urlloading/URLLoadingMessages.h"
#include "platform/urlloading/URLTypes.h"
#include "support/Eventually.h"

using namespace platform;

namespace {

Selector sel(const char* name) { return NSSelectorFromString(name); }

Id sharedSession() { return objc_msgSend<Id>(objc_classObject(objc_getClass("NSURLSession")), sel("sharedSession")); }

QILBytes bytesOf(const std::string& text) { return QILBytes(text.begin(), text.end()); }

// Every byte value, NUL and 0xFF among them, a few times over.
QILBytes binaryBody() {
  QILBytes body;
  for (int round = 0; round < 4; ++round) {
    for (int value = 0; value < 256; ++value) body.push_back(static_cast<std::uint8_t>(value ^ round));
  }
  return body;
}

// What the app's completion received.
struct Received {
  std::mutex mutex;
  std::promise<void> done;
  std::optional<QILBytes> data;
  std::optional<HTTPURLResponse> response;
  QILOptionalError error;
  std::function<void()> alsoRun;  // run by the completion, before it reports

  URLSessionDataCompletion completion() {
    return [this](std::optional<QILBytes> d, std::optional<HTTPURLResponse> r, QILOptionalError e) {
      if (alsoRun) alsoRun();
      {
        std::lock_guard lock(mutex);
        data = std::move(d), response = std::move(r), error = std::move(e);
      }
      done.set_value();
    };
  }
};

class UploadHooksTest : public networktest::RecorderFixture {
 protected:
  void SetUp() override {
    RecorderFixture::SetUp();
    fake.autoSucceed = true;
    ASSERT_TRUE(server.listening());
    registerURLLoadingClasses();
    observer = QILNetworkObserver::make(recorder);
    QILNetworkHooks::setObserver(observer);
    observer->start();
    filePath = (std::filesystem::temp_directory_path() /
                ("tallow-upload-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++)))
                   .string();
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove(filePath, ignored);
    QILNetworkHooks::setObserver(nullptr);
    observer.reset();
    RecorderFixture::TearDown();
  }

  URLRequest post() const {
    URLRequest request = URLRequest::requestWithURL(*URL::URLWithString(server.baseURL() + "/echo"));
    request.HTTPMethod = "POST";
    request.allHTTPHeaderFields.setValue("application/octet-stream", "Content-Type");
    return request;
  }
  void writeFile(const QILBytes& body) const {
    std::ofstream out(filePath, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(body.data()), static_cast<std::streamsize>(body.size()));
  }
  URL fileURL() const { return *URL::URLWithString("file://" + filePath); }

  Id uploadFromData(const URLRequest& request, const QILBytes& body, Received& received) {
    return objc_msgSend<Id>(sharedSession(), sel("uploadTaskWithRequest:fromData:completionHandler:"), request, body,
                            received.completion());
  }
  Id uploadFromFile(const URLRequest& request, Received& received) {
    return objc_msgSend<Id>(sharedSession(), sel("uploadTaskWithRequest:fromFile:completionHandler:"), request,
                            fileURL(), received.completion());
  }

  // The request of the transaction's Started record, decoded as the host decodes it; waits for
  // the transaction's final record first.
  std::optional<URLRequest> recordedRequest(const std::string& requestID) {
    std::optional<URLRequest> request;
    bool ended = false;
    EXPECT_TRUE(testsupport::eventually([&] {
      ended = false;
      for (const QILJson& record : fake.records()) {
        if (record.value("requestID", "") != requestID) continue;
        const QILJson& data = record["transactionData"];
        const std::string state = data.value("transactionState", "");
        if (state == "1" && data.contains("request")) {
          auto archive = QILNetworkTransaction::unbase64Data(data["request"].get<std::string>());
          if (archive) request = URLRequest::unarchivedFromData(*archive);
        }
        ended = ended || state == "5" || state == "6";
      }
      return ended;
    }, std::chrono::seconds(20))) << "no end recorded for " << requestID;
    return request;
  }

  static std::atomic<int>& counter() {
    static std::atomic<int> value{0};
    return value;
  }

  DemoServer server;
  std::shared_ptr<QILNetworkObserver> observer;
  std::string filePath;
};

// One upload, and the body its recorded request must carry.
struct UploadCase {
  const char* name;
  bool fromFile;
  QILBytes body;
  std::uint64_t limit = QILNetworkRecorder::kDefaultRequestBodyByteLimit;  // the recorder's bound
  std::optional<QILBytes> requestsOwnBody = std::nullopt;  // what the app's request carries (ignored)
  bool kept = true;  // false: the recorded request has no body
};

TEST_F(UploadHooksTest, TheRecordedRequestCarriesTheBodyTheTaskSentUpToTheBound) {
  const QILBytes binary = binaryBody();
  constexpr std::uint64_t kDefault = QILNetworkRecorder::kDefaultRequestBodyByteLimit;
  const QILBytes pastDefault(kDefault + 1, 0x5A);
  const std::vector<UploadCase> cases{
      {"text from memory", false, bytesOf("watering log: 07:30 basil, 19:00 tomato")},
      {"binary from memory", false, binary},
      {"text from a file", true, bytesOf("{\"plant\": \"fern\", \"litres\": 0.25}")},
      {"binary from a file", true, binary},
      {"from memory, not the request's own body", false, bytesOf("sent"), kDefault, bytesOf("not sent")},
      {"from a file, not the request's own body", true, bytesOf("sent"), kDefault, bytesOf("not sent")},
      {"from memory, at the bound", false, binary, binary.size()},
      {"from a file, at the bound", true, binary, binary.size()},
      {"from memory, past the bound", false, binary, binary.size() - 1, bytesOf("not sent"), false},
      {"from a file, past the bound", true, binary, binary.size() - 1, bytesOf("not sent"), false},
      {"from memory, past the default bound", false, pastDefault, kDefault, std::nullopt, false},
  };
  for (const UploadCase& c : cases) {
    SCOPED_TRACE(c.name);
    recorder->setRequestBodyByteLimit(c.limit);
    URLRequest request = post();
    request.HTTPBody = c.requestsOwnBody;
    Received received;
    Id task;
    if (c.fromFile) {
      writeFile(c.body);
      task = uploadFromFile(request, received);
    } else {
      task = uploadFromData(request, c.body, received);
    }
    ASSERT_TRUE(task);
    objc_msgSend(task, sel("resume"));
    ASSERT_EQ(received.done.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
    // The server got the body whole (it answers it back), past the bound too.
    EXPECT_FALSE(received.error);
    EXPECT_EQ(received.data, c.body);

    const std::optional<URLRequest> recorded = recordedRequest(QILNetworkObserver::requestIDForConnectionOrTask(task));
    ASSERT_TRUE(recorded);
    EXPECT_EQ(recorded->HTTPMethod, "POST");
    if (c.kept) {
      EXPECT_EQ(recorded->HTTPBody, c.body);
    } else {
      EXPECT_FALSE(recorded->HTTPBody);
    }
  }
}

TEST_F(UploadHooksTest, AFileTheAppRemovesOnceTheUploadIsDoneIsStillRecorded) {
  // The observer's queue is held, so the resume that begins the transaction waits there until
  // the app's completion has removed the file.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> holding{false};
  observer->performOrderedBlock([released, &holding] {
    holding = true;
    released.wait();
  });
  ASSERT_TRUE(testsupport::eventually([&] { return holding.load(); }, std::chrono::seconds(10)));

  const QILBytes body = binaryBody();
  writeFile(body);
  Received received;
  received.alsoRun = [this] { std::filesystem::remove(filePath); };
  const Id task = uploadFromFile(post(), received);
  objc_msgSend(task, sel("resume"));
  const bool answered = received.done.get_future().wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  release.set_value();
  ASSERT_TRUE(answered);
  EXPECT_EQ(received.data, body);
  EXPECT_FALSE(std::filesystem::exists(filePath));

  const std::optional<URLRequest> recorded = recordedRequest(QILNetworkObserver::requestIDForConnectionOrTask(task));
  ASSERT_TRUE(recorded);
  EXPECT_EQ(recorded->HTTPBody, body);
}

}  // namespace
