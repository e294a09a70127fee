// A recorder whose pushes land in a list the test answers, over a cache folder of its own.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "network/QILNetworkRecorder.h"
#include "support/Eventually.h"

namespace networktest {

class FakeUplink {
 public:
  struct Push {
    QILJson body;
    std::function<void()> onSuccess;
    std::function<void()> onFailed;
  };

  std::atomic<bool> working{true};
  // Answers every push with success at once (from the pushing thread).
  std::atomic<bool> autoSucceed{false};

  QILNetworkRecorder::Uplink uplink() {
    return {[this] { return working.load(); },
            [this](const QILJson& body, std::function<void()> onSuccess, std::function<void()> onFailed) {
              {
                std::lock_guard lock(mutex_);
                pushes_.push_back({body, onSuccess, onFailed});
              }
              if (autoSucceed.load()) onSuccess();
            }};
  }

  std::size_t pushCount() {
    std::lock_guard lock(mutex_);
    return pushes_.size();
  }
  Push push(std::size_t index) {
    std::lock_guard lock(mutex_);
    return pushes_.at(index);
  }
  // Every record of every push so far, in push order.
  std::vector<QILJson> records() {
    std::lock_guard lock(mutex_);
    std::vector<QILJson> all;
    for (const Push& push : pushes_) {
      for (const QILJson& record : push.body["list"]) all.push_back(record);
    }
    return all;
  }
  // The transaction states of a push's records, as numbers.
  std::vector<int> states(std::size_t index) {
    std::vector<int> list;
    const Push pushed = push(index);
    for (const QILJson& record : pushed.body["list"]) {
      list.push_back(std::stoi(record["transactionState"].get<std::string>()));
    }
    return list;
  }
  bool waitForPushes(std::size_t count) {
    return testsupport::eventually([&] { return pushCount() >= count; }, std::chrono::seconds(10));
  }
  bool waitForRecords(std::size_t count) {
    return testsupport::eventually([&] { return records().size() >= count; }, std::chrono::seconds(10));
  }

 private:
  std::mutex mutex_;
  std::vector<Push> pushes_;
};

class RecorderFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    workPath = (std::filesystem::temp_directory_path() /
                ("tallow-recorder-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++)))
                   .string();
    recorder = QILNetworkRecorder::make(fake.uplink(), workPath);
    recorder->setRetryDelay(std::chrono::milliseconds(0));
  }
  // The recorder's queued work holds it (and reaches the fake uplink) until it has run: the
  // fake must outlive it.
  void TearDown() override {
    std::weak_ptr<QILNetworkRecorder> watch = recorder;
    recorder.reset();
    EXPECT_TRUE(testsupport::eventually([&] { return watch.expired(); }, std::chrono::seconds(10)));
    std::error_code error;
    std::filesystem::remove_all(workPath, error);
  }
  static std::atomic<int>& counter() {
    static std::atomic<int> value{0};
    return value;
  }
  // Waits until the recorder's queues have handled everything asked of them so far.
  void settle() {
    (void)recorder->orderedTransactionIDs();
    (void)recorder->queuedRecordCount();
    (void)recorder->orderedTransactionIDs();
  }

  FakeUplink fake;
  std::string workPath;
  std::shared_ptr<QILNetworkRecorder> recorder;
};

inline platform::URLRequest requestFor(const std::string& url) {
  return platform::URLRequest::requestWithURL(*platform::URL::URLWithString(url));
}

inline platform::HTTPURLResponse responseFor(const std::string& url, std::int64_t status = 200) {
  platform::HTTPURLResponse response;
  response.url = platform::URL::URLWithString(url);
  response.statusCode = status;
  return response;
}

}  // namespace networktest
