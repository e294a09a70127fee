// The console service's queues against a scripted host: batches, resending, the work status,
// stop, and the bound of the pending list.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "console/QILConsoleActionService.h"
#include "organizer/QILOrganizer.h"
#include "platform/foundation/NotificationCenter.h"
#include "support/Eventually.h"

using namespace std::chrono_literals;

namespace {

using Chunks = std::vector<std::string>;

// Records the service's pushes and answers them when the test says so.
class ScriptedHost {
 public:
  struct Push {
    Chunks list;
    std::function<void()> onSuccess;
    std::function<void()> onFailed;
    bool answered = false;
  };

  std::atomic<bool> working{false};

  QILConsoleActionService::Uplink uplink() {
    return {[this] { return working.load(); },
            [this](const QILJson& body, std::function<void()> onSuccess, std::function<void()> onFailed) {
              std::lock_guard lock(mutex_);
              EXPECT_EQ(body.size(), 1u) << body.dump();
              Chunks list;
              for (const auto& item : body.at("list")) list.push_back(item.get<std::string>());
              pushes_.push_back({std::move(list), std::move(onSuccess), std::move(onFailed)});
              ++outstanding_;
              maxOutstanding_ = std::max(maxOutstanding_, outstanding_);
              cv_.notify_all();
            }};
  }

  // Waits for the push with this index (0 = first).
  std::optional<Chunks> waitForPush(std::size_t index, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, timeout, [&] { return pushes_.size() > index; })) return std::nullopt;
    return pushes_[index].list;
  }

  void answer(std::size_t index, bool success) {
    std::function<void()> callback;
    {
      std::lock_guard lock(mutex_);
      ASSERT_LT(index, pushes_.size());
      ASSERT_FALSE(pushes_[index].answered);
      pushes_[index].answered = true;
      --outstanding_;
      callback = success ? pushes_[index].onSuccess : pushes_[index].onFailed;
    }
    callback();  // may start the next push at once: never under the lock
  }

  std::size_t pushCount() const {
    std::lock_guard lock(mutex_);
    return pushes_.size();
  }
  int maxOutstanding() const {
    std::lock_guard lock(mutex_);
    return maxOutstanding_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Push> pushes_;
  int outstanding_ = 0;
  int maxOutstanding_ = 0;
};

std::string chunk(const char* prefix, int i) {
  char text[32];
  std::snprintf(text, sizeof text, "%s%08d\n", prefix, i);  // 10 bytes with a one-letter prefix
  return text;
}

Chunks chunks(const char* prefix, int from, int to) {
  Chunks list;
  for (int i = from; i < to; ++i) list.push_back(chunk(prefix, i));
  return list;
}

Chunks concat(Chunks a, const Chunks& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class ConsoleServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service_ = std::make_shared<QILConsoleActionService>(host_.uplink());
    service_->onServiceInit();
  }
  // The service's queued work may still run after the test; the host it calls must outlive it.
  void TearDown() override {
    std::weak_ptr<QILConsoleActionService> weak = service_;
    service_.reset();
    ASSERT_TRUE(testsupport::eventually([&] { return weak.expired(); }, 5s));
  }

  void feed(const Chunks& list) {
    for (const auto& text : list) service_->onReceiveNewLog(text);
  }
  // The connection starts working, as the organizer announces it.
  void connect() {
    host_.working = true;
    platform::NotificationCenter::defaultCenter().post(QILOrganizerWorkStatusUpdate);
  }
  void stop() {
    auto request = std::make_shared<QILRequest>();
    service_->onRequestStop(request);
    EXPECT_TRUE(request->isFinished());
  }
  // Answers every push with success until the delivered chunks number `count`; returns them.
  Chunks deliverAll(std::size_t count, std::size_t firstPush = 0) {
    Chunks delivered;
    for (std::size_t i = firstPush; delivered.size() < count; ++i) {
      auto list = host_.waitForPush(i);
      if (!list) {
        ADD_FAILURE() << "push " << i << " never came; delivered " << delivered.size() << " of " << count;
        break;
      }
      EXPECT_LE(list->size(), QILConsoleActionService::kBatchLimit);
      delivered = concat(delivered, *list);
      host_.answer(i, true);
    }
    return delivered;
  }

  ScriptedHost host_;
  std::shared_ptr<QILConsoleActionService> service_;
};

TEST_F(ConsoleServiceTest, ChunksGatheredOfflineGoOutInOrderInFullBatchesOnceTheConnectionWorks) {
  const Chunks all = chunks("c", 0, 250);
  feed(all);
  connect();
  ASSERT_EQ(host_.waitForPush(0), chunks("c", 0, 100));
  host_.answer(0, true);
  ASSERT_EQ(host_.waitForPush(1), chunks("c", 100, 200));
  host_.answer(1, true);
  ASSERT_EQ(host_.waitForPush(2), chunks("c", 200, 250));
  host_.answer(2, true);
  EXPECT_EQ(host_.maxOutstanding(), 1);
}

TEST_F(ConsoleServiceTest, TheSameTextCapturedThreeTimesIsSentThreeTimes) {
  feed({"same\n", "same\n", "same\n"});
  connect();
  EXPECT_EQ(host_.waitForPush(0), (Chunks{"same\n", "same\n", "same\n"}));
}

// How the host answers the pushes in turn; pushes past the end of a script succeed.
struct AnswerScript {
  const char* name;
  std::vector<bool> answers;
};
void PrintTo(const AnswerScript& c, std::ostream* os) { *os << c.name; }

class ConsoleServiceAnswerTest : public ConsoleServiceTest, public ::testing::WithParamInterface<AnswerScript> {};

// Chunks keep arriving while pushes are under way. Whatever the answers, one push is out at a
// time, a failed batch goes out again first (topped up), and every chunk reaches the host once.
TEST_P(ConsoleServiceAnswerTest, FailedBatchesAreResentFirstAndNothingArrivesTwice) {
  const std::vector<bool>& script = GetParam().answers;
  host_.working = true;
  const Chunks all = chunks("c", 0, 400);
  Chunks delivered;
  std::size_t fed = 0;
  for (std::size_t i = 0; delivered.size() < all.size(); ++i) {
    // Fifty more chunks before each answer, while the push is under way.
    const std::size_t more = std::min<std::size_t>(50, all.size() - fed);
    feed(Chunks(all.begin() + fed, all.begin() + fed + more));
    fed += more;
    auto list = host_.waitForPush(i);
    ASSERT_TRUE(list) << "push " << i << " never came";
    ASSERT_LE(list->size(), QILConsoleActionService::kBatchLimit);
    ASSERT_FALSE(list->empty());
    const bool success = i < script.size() ? script[i] : true;
    if (i > 0 && !(i - 1 < script.size() ? script[i - 1] : true)) {
      // The push after a failed one starts with the failed batch.
      auto failed = host_.waitForPush(i - 1);
      ASSERT_GE(list->size(), failed->size());
      EXPECT_TRUE(std::equal(failed->begin(), failed->end(), list->begin())) << "push " << i;
    }
    if (success) delivered = concat(delivered, *list);
    host_.answer(i, success);
  }
  EXPECT_EQ(delivered, all);
  EXPECT_EQ(host_.maxOutstanding(), 1);
}

INSTANTIATE_TEST_SUITE_P(Scripts, ConsoleServiceAnswerTest,
                         ::testing::Values(AnswerScript{"allSucceed", {}}, AnswerScript{"firstFails", {false}},
                                           AnswerScript{"twoFailuresInARow", {true, false, false}},
                                           AnswerScript{"everyOtherFails", {false, true, false, true, false, true}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConsoleServiceTest, AFailureWhileTheConnectionIsDownWaitsForItToWorkAgain) {
  host_.working = true;
  feed(chunks("c", 0, 3));
  auto first = host_.waitForPush(0);
  ASSERT_TRUE(first);
  host_.working = false;
  feed(chunks("d", 0, 2));
  host_.answer(0, false);
  EXPECT_FALSE(host_.waitForPush(1, 200ms)) << "pushed while the connection did not work";
  connect();
  auto second = host_.waitForPush(1);
  ASSERT_TRUE(second);
  // The failed batch first, then what gathered meanwhile (whatever the first push left out).
  const Chunks all = concat(chunks("c", 0, 3), chunks("d", 0, 2));
  EXPECT_TRUE(std::equal(first->begin(), first->end(), second->begin()));
  host_.answer(1, true);
  Chunks delivered = concat(*second, deliverAll(all.size() - second->size(), 2));
  EXPECT_EQ(delivered, all);
}

TEST_F(ConsoleServiceTest, StopDropsThePendingChunks) {
  feed(chunks("old", 0, 10));
  stop();
  feed(chunks("n", 0, 3));
  connect();
  EXPECT_EQ(host_.waitForPush(0), chunks("n", 0, 3));
}

// A stop while a push is under way: neither its batch nor what was pending is sent again,
// however the host answers the push.
class ConsoleServiceStopDuringPushTest : public ConsoleServiceTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ConsoleServiceStopDuringPushTest, OnlyChunksFromAfterTheStopFollow) {
  host_.working = true;
  feed({"a\n"});
  ASSERT_EQ(host_.waitForPush(0), Chunks{"a\n"});
  feed(chunks("p", 0, 5));
  stop();
  feed({"b\n"});
  host_.answer(0, GetParam());
  EXPECT_EQ(host_.waitForPush(1), Chunks{"b\n"});
}

INSTANTIATE_TEST_SUITE_P(Answers, ConsoleServiceStopDuringPushTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? std::string("succeeds") : std::string("fails"); });

TEST(ConsoleServiceMarkerTest, TellsHowManyBytesWereDropped) {
  EXPECT_EQ(QILConsoleActionService::droppedMarker(1234), "[🌿Tallowmere]: 1234 bytes of console output dropped\n");
}

// The pending list past its bound: the newest output stays, one marker stands for the rest.
struct BoundCase {
  const char* name;
  std::size_t limit;
  Chunks fed;
  // Applied after feeding (0: none).
  std::size_t laterLimit;
  Chunks expected;  // "MARKER:n" stands for the marker of n bytes
};
void PrintTo(const BoundCase& c, std::ostream* os) { *os << c.name; }

class ConsoleServiceBoundTest : public ConsoleServiceTest, public ::testing::WithParamInterface<BoundCase> {};

TEST_P(ConsoleServiceBoundTest, KeepsTheNewestOutputBehindOneMarker) {
  const BoundCase& c = GetParam();
  service_->setPendingByteLimit(c.limit);
  feed(c.fed);
  if (c.laterLimit != 0) service_->setPendingByteLimit(c.laterLimit);
  Chunks expected;
  for (const auto& text : c.expected) {
    expected.push_back(text.rfind("MARKER:", 0) == 0 ? QILConsoleActionService::droppedMarker(std::stoul(text.substr(7)))
                                                     : text);
  }
  connect();
  EXPECT_EQ(deliverAll(expected.size()), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConsoleServiceBoundTest,
    ::testing::Values(
        BoundCase{"withinTheBound", 100, chunks("c", 0, 10), 0, chunks("c", 0, 10)},
        BoundCase{"overTheBound", 100, chunks("c", 0, 20), 0, concat({"MARKER:100"}, chunks("c", 10, 20))},
        BoundCase{"oneChunkLargerThanTheBound", 100, concat(chunks("c", 0, 5), {std::string(300, 'x')}), 0,
                  {"MARKER:50", std::string(300, 'x')}},
        BoundCase{"boundLoweredLater", 1000, chunks("c", 0, 10), 30, concat({"MARKER:70"}, chunks("c", 7, 10))}),
    [](const auto& info) { return std::string(info.param.name); });

// Megabytes of output are kept whole under the default bound. (Not a case of the table above:
// its values are built when the test program starts, for every test.)
TEST_F(ConsoleServiceTest, TheDefaultBoundHoldsMegabytes) {
  const Chunks fed(100, std::string(64 * 1024, 'y'));
  feed(fed);
  connect();
  EXPECT_EQ(deliverAll(fed.size()), fed);
}

// Once a marker has gone out with a batch, later drops get a marker of their own that counts
// only them.
TEST_F(ConsoleServiceTest, AMarkerThatWentOutIsFollowedByAFreshOne) {
  service_->setPendingByteLimit(50);
  feed(chunks("c", 0, 8));  // 30 bytes dropped
  connect();
  const Chunks first = concat({QILConsoleActionService::droppedMarker(30)}, chunks("c", 3, 8));
  ASSERT_EQ(host_.waitForPush(0), first);
  feed(chunks("d", 0, 7));  // while the push is under way: 20 bytes dropped
  host_.answer(0, true);
  EXPECT_EQ(deliverAll(6, 1), concat({QILConsoleActionService::droppedMarker(20)}, chunks("d", 2, 7)));
}

}  // namespace
