// The notification service's queue against a scripted host: what waits while disconnected, one
// push at a time, resending after a failure, and the bound of what is kept.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "notification/QILNotificationService.h"
#include "platform/foundation/NotificationCenter.h"
#include "runtime/QILWorkStatus.h"

using namespace std::chrono_literals;

namespace {

// Records the pushes (their items' identifiers) and answers them when the test says so.
class ScriptedHost {
 public:
  std::atomic<bool> working{false};

  QILNotificationService::Uplink uplink() {
    return {[this] { return working.load(); },
            [this](const QILJson& body, std::function<void()> onSuccess, std::function<void()> onFailed) {
              std::lock_guard lock(mutex_);
              std::vector<std::string> ids;
              for (const QILJson& item : body.at("list")) {
                ids.push_back(item.at("source") == "dropped" ? "dropped:" + item.at("userInfo").at("dropped").dump()
                                                             : item.at("identifier").get<std::string>());
              }
              pushes_.push_back({std::move(ids), std::move(onSuccess), std::move(onFailed)});
              cv_.notify_all();
            }};
  }

  std::optional<std::vector<std::string>> waitForPush(std::size_t index) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, 5s, [&] { return pushes_.size() > index; })) return std::nullopt;
    return pushes_[index].ids;
  }
  void answer(std::size_t index, bool success) {
    std::function<void()> callback;
    {
      std::lock_guard lock(mutex_);
      callback = success ? pushes_.at(index).onSuccess : pushes_.at(index).onFailed;
    }
    callback();
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return pushes_.size();
  }

 private:
  struct Push {
    std::vector<std::string> ids;
    std::function<void()> onSuccess, onFailed;
  };
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Push> pushes_;
};

class NotificationPush : public ::testing::Test {
 protected:
  void capture(const std::string& id) {
    QILNotificationItem item;
    item.identifier = id;
    item.source = "willPresentNotification:";
    service->didReceiveNotificationItem(std::move(item));
  }
  void connect() {
    host.working = true;
    service->onAppWorkStateUpdate();
  }

  ScriptedHost host;
  std::shared_ptr<QILNotificationService> service = QILNotificationService::make(host.uplink());
};

using Ids = std::vector<std::string>;

TEST_F(NotificationPush, CapturedWhileDisconnectedGoInTheFirstPushInOrderOnce) {
  capture("a");
  capture("b");
  capture("c");
  EXPECT_EQ(service->snapshot().received.size(), 3u);
  EXPECT_EQ(host.count(), 0u);
  connect();
  EXPECT_EQ(host.waitForPush(0), (Ids{"a", "b", "c"}));
  host.answer(0, true);
  capture("d");
  EXPECT_EQ(host.waitForPush(1), (Ids{"d"}));
  EXPECT_EQ(host.count(), 2u);
}

TEST_F(NotificationPush, TheWorkStatusNotificationStartsThePush) {
  capture("a");
  host.working = true;
  platform::NotificationCenter::defaultCenter().post(QILOrganizerWorkStatusUpdate, nullptr);
  EXPECT_EQ(host.waitForPush(0), (Ids{"a"}));
}

TEST_F(NotificationPush, AFailedPushGoesAgainFirst) {
  connect();
  capture("a");
  EXPECT_EQ(host.waitForPush(0), (Ids{"a"}));
  host.answer(0, false);
  capture("b");
  EXPECT_EQ(host.waitForPush(1), (Ids{"a", "b"}));
  host.answer(1, true);
  EXPECT_TRUE(service->snapshot().sending.empty());
}

// Items captured while a push is under way go in the next push only: neither twice (an
// overlapping push carrying them again) nor lost (cleared by the first push's answer).
TEST_F(NotificationPush, CapturesDuringAPushAreNeitherRepeatedNorLost) {
  connect();
  capture("a");
  EXPECT_EQ(host.waitForPush(0), (Ids{"a"}));
  capture("b");
  capture("c");
  EXPECT_EQ(service->snapshot().received.size(), 2u);
  EXPECT_EQ(host.count(), 1u);
  host.answer(0, true);
  EXPECT_EQ(host.waitForPush(1), (Ids{"b", "c"}));
  host.answer(1, false);
  capture("d");
  EXPECT_EQ(host.waitForPush(2), (Ids{"b", "c", "d"}));
}

TEST_F(NotificationPush, TheBoundDropsTheOldestAndSaysHowMany) {
  service->setBounds(3, 0);
  for (const char* id : {"1", "2", "3", "4", "5"}) capture(id);
  QILNotificationService::Snapshot kept = service->snapshot();
  EXPECT_EQ(kept.received.size(), 3u);
  EXPECT_EQ(kept.dropped, 2u);
  connect();
  EXPECT_EQ(host.waitForPush(0), (Ids{"dropped:2", "3", "4", "5"}));
  // A failed push keeps the count; the next one carries it again, with what was dropped since.
  host.answer(0, false);
  capture("6");
  EXPECT_EQ(host.waitForPush(1), (Ids{"dropped:3", "4", "5", "6"}));
  host.answer(1, true);
  EXPECT_EQ(service->snapshot().dropped, 0u);
  capture("7");
  EXPECT_EQ(host.waitForPush(2), (Ids{"7"}));
}

TEST_F(NotificationPush, TheByteBoundKeepsAtLeastTheNewest) {
  QILNotificationItem big;
  big.identifier = "big";
  big.body = std::string(4000, 'x');
  const std::size_t one = big.dicPresentation().dump().size();
  service->setBounds(1000, one * 2 + 10);
  for (int i = 0; i < 4; ++i) {
    QILNotificationItem item = big;
    item.identifier = "big" + std::to_string(i);
    service->didReceiveNotificationItem(std::move(item));
  }
  EXPECT_EQ(service->snapshot().received.size(), 2u);
  service->setBounds(1000, 10);
  QILNotificationService::Snapshot kept = service->snapshot();
  ASSERT_EQ(kept.received.size(), 1u);
  EXPECT_EQ(kept.received[0]["identifier"], "big3");
  EXPECT_EQ(kept.dropped, 3u);
}

TEST_F(NotificationPush, ItemsInAPushUnderWayAreNotDropped) {
  service->setBounds(2, 0);
  connect();
  capture("a");
  capture("b");
  EXPECT_EQ(host.waitForPush(0), (Ids{"a"}));
  capture("c");
  capture("d");
  // "a" is in the push; of b, c, d the oldest gives way.
  QILNotificationService::Snapshot kept = service->snapshot();
  EXPECT_EQ(kept.sending.size(), 1u);
  host.answer(0, true);
  const auto next = host.waitForPush(1);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->back(), "d");
  EXPECT_EQ(next->front().rfind("dropped:", 0), 0u) << next->front();
}

}  // namespace
