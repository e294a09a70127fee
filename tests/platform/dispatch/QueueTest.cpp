#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>
#include <sched.h>

#include <gtest/gtest.h>

#include "platform/foundation/NotificationCenter.h"
#include "platform/dispatch/Queue.h"

using namespace std::chrono_literals;

namespace {

// Waits for a future with a deadlock guard.
template <class T>
T await(std::future<T>& f) {
  if (f.wait_for(30s) != std::future_status::ready) ADD_FAILURE() << "timed out";
  return f.get();
}

TEST(QueueTest, SerialQueueRunsTasksOneAtATimeInOrder) {
  auto queue = platform::Queue::serial(".test.order");
  EXPECT_EQ(queue->label(), "com.tallowmere.test.order");
  std::vector<int> order;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::promise<void> done;
  for (int i = 0; i < 1000; ++i) {
    queue->async([&, i] {
      if (++inside > 1) overlapped = true;
      order.push_back(i);
      --inside;
      if (i == 999) done.set_value();
    });
  }
  auto f = done.get_future();
  await(f);
  EXPECT_FALSE(overlapped);
  ASSERT_EQ(order.size(), 1000u);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(order[i], i);
}

// The background lane's thread runs under the idle policy, which any woken thread of the app
// preempts at once; at a nice value alone a woken app thread could wait behind it.
TEST(QueueTest, TheBackgroundLaneRunsAtTheIdlePolicy) {
  auto queue = platform::Queue::serial(".test.background", platform::Queue::Lane::background);
  std::promise<std::pair<int, std::string>> seen;
  queue->async([&] {
    char name[32] = {};
    ::pthread_getname_np(::pthread_self(), name, sizeof name);
    seen.set_value({::sched_getscheduler(0), name});
  });
  auto f = seen.get_future();
  const auto [policy, name] = await(f);
  EXPECT_EQ(policy, SCHED_IDLE);
  EXPECT_EQ(name, "qil.background");
}

TEST(QueueTest, SyncNeverDeadlocksOnItsOwnQueue) {
  auto serial = platform::Queue::serial(".test.sync");
  for (platform::Queue* queue : {&platform::Queue::main(), serial.get()}) {
    std::promise<bool> nested;
    queue->async([&] {
      bool ran = false;
      queue->sync([&] { ran = queue->isCurrent(); });
      nested.set_value(ran);
    });
    auto f = nested.get_future();
    EXPECT_TRUE(await(f)) << queue->label();
  }
  // From another thread, sync waits for the task and the task runs on the queue.
  bool onMain = false;
  platform::Queue::main().sync([&] { onMain = platform::Queue::main().isCurrent(); });
  EXPECT_TRUE(onMain);
  EXPECT_FALSE(platform::Queue::main().isCurrent());
}

TEST(QueueTest, AfterRunsLaterOnTheQueue) {
  auto queue = platform::Queue::serial(".test.after");
  std::promise<bool> ran;
  const auto start = std::chrono::steady_clock::now();
  queue->after(20ms, [&] { ran.set_value(queue->isCurrent()); });
  auto f = ran.get_future();
  EXPECT_TRUE(await(f));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
}

// Each way a task reaches a queue: an exception that escapes it is logged with the queue's label
// and the queue goes on with its next task.
using Timers = std::vector<std::unique_ptr<platform::Timer>>;

struct ThrowingTaskCase {
  const char* name;
  // Ways that wait use the delay; timers made on the way are kept in `timers` until the case ends.
  void (*run)(platform::Queue& queue, platform::Queue::Task task, platform::Queue::Duration delay, Timers& timers);

  friend std::ostream& operator<<(std::ostream& out, const ThrowingTaskCase& c) { return out << c.name; }
};

class QueueThrowTest : public ::testing::TestWithParam<ThrowingTaskCase> {};

TEST_P(QueueThrowTest, EscapingExceptionIsLoggedWithTheLabelAndTheQueueGoesOn) {
  auto queue = platform::Queue::serial(std::string(".test.throw.") + GetParam().name);
  ::testing::internal::CaptureStderr();
  Timers timers;
  GetParam().run(*queue, [] { throw std::runtime_error("boom in a task"); }, 1ms, timers);
  std::promise<void> after;
  auto f = after.get_future();
  GetParam().run(*queue, [&] { after.set_value(); }, 30ms, timers);
  await(f);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find(queue->label()), std::string::npos) << log;
  EXPECT_NE(log.find("boom in a task"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(
    Ways, QueueThrowTest,
    ::testing::Values(
        ThrowingTaskCase{"async", [](platform::Queue& q, platform::Queue::Task t, platform::Queue::Duration, Timers&) { q.async(std::move(t)); }},
        ThrowingTaskCase{"continueWith", [](platform::Queue& q, platform::Queue::Task t, platform::Queue::Duration, Timers&) { q.continueWith(std::move(t)); }},
        ThrowingTaskCase{"after", [](platform::Queue& q, platform::Queue::Task t, platform::Queue::Duration delay, Timers&) { q.after(delay, std::move(t)); }},
        ThrowingTaskCase{"sync", [](platform::Queue& q, platform::Queue::Task t, platform::Queue::Duration, Timers&) { q.sync(std::move(t)); }},
        ThrowingTaskCase{"timer",
                         [](platform::Queue& q, platform::Queue::Task t, platform::Queue::Duration delay, Timers& timers) {
                           timers.push_back(std::make_unique<platform::Timer>(q));
                           timers.back()->once(delay, std::move(t));
                         }}),
    [](const ::testing::TestParamInfo<ThrowingTaskCase>& info) { return std::string(info.param.name); });

// The work lane makes threads when its tasks need them: tasks that block until every one of
// them runs (each on a queue of its own) all run at once, then the threads go away again, and a
// timer or a task handed over after that still runs although the lane holds no thread.
TEST(QueueTest, TheWorkLaneGrowsForBlockedTasksAndGivesItsThreadsBack) {
  constexpr int kBlocked = 12;
  std::vector<std::shared_ptr<platform::Queue>> queues;
  std::atomic<int> arrived{0};
  std::promise<void> all;
  auto allIn = all.get_future().share();
  std::vector<std::future<void>> finished;
  for (int i = 0; i < kBlocked; ++i) {
    queues.push_back(platform::Queue::serial(".test.blocked" + std::to_string(i)));
    auto done = std::make_shared<std::promise<void>>();
    finished.push_back(done->get_future());
    queues.back()->async([&, done, allIn] {
      if (++arrived == kBlocked) all.set_value();
      allIn.wait();
      done->set_value();
    });
  }
  for (auto& f : finished) await(f);
  EXPECT_GE(platform::Queue::workThreadsForTesting(), static_cast<unsigned>(kBlocked));

  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (platform::Queue::workThreadsForTesting() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(platform::Queue::workThreadsForTesting(), 0u) << "idle threads are given back";

  std::promise<bool> timed;
  auto timedResult = timed.get_future();
  queues.front()->after(10ms, [&] { timed.set_value(queues.front()->isCurrent()); });
  EXPECT_TRUE(await(timedResult)) << "a timer of the lane fires with no thread waiting";
  std::promise<void> global;
  auto globalDone = global.get_future();
  platform::Queue::global().async([&] { global.set_value(); });
  await(globalDone);
}

// An agent's io lane is small on any machine; a process may widen it only up to its CPUs.
TEST(QueueTest, TheIoLaneIsSizedByTheSettingWithinTheUsableCpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
  EXPECT_EQ(platform::Queue::usableCpuCount(), static_cast<unsigned>(CPU_COUNT(&set)));
  EXPECT_EQ(platform::Queue::ioThreads(), std::min(platform::Queue::kDefaultIoThreads, platform::Queue::usableCpuCount()));
}

TEST(TimerTest, OneShotRepeatingAndCancel) {
  auto queue = platform::Queue::serial(".test.timer");
  platform::Timer timer(*queue);

  std::promise<void> fired;
  timer.once(5ms, [&] { fired.set_value(); });
  EXPECT_TRUE(timer.isScheduled());
  auto f = fired.get_future();
  await(f);

  std::atomic<int> ticks{0};
  std::promise<void> three;
  timer.repeating(2ms, [&] {
    if (++ticks == 3) three.set_value();
  });
  auto t = three.get_future();
  await(t);
  timer.cancel();
  queue->sync([] {});  // the cancel has reached the queue
  const int atCancel = ticks.load();
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(ticks.load(), atCancel);
  EXPECT_FALSE(timer.isScheduled());
}

TEST(TimerTest, RescheduleReplacesTheOldTask) {
  auto queue = platform::Queue::serial(".test.resched");
  platform::Timer timer(*queue);
  std::atomic<int> old{0};
  std::promise<void> fresh;
  timer.once(50ms, [&] { ++old; });
  timer.once(1ms, [&] { fresh.set_value(); });
  auto f = fresh.get_future();
  await(f);
  std::this_thread::sleep_for(80ms);
  EXPECT_EQ(old.load(), 0);
}

TEST(NotificationCenterTest, DeliversByNameAndObjectOnThePostingThread) {
  platform::NotificationCenter center;
  int sender = 0, other = 0;
  std::vector<std::string> got;
  auto any = center.addObserver("A", nullptr, [&](const platform::Notification& n) {
    got.push_back("any:" + (n.userInfo.is_object() ? n.userInfo.value("k", std::string()) : std::string()));
  });
  center.addObserver("A", &sender, [&](const platform::Notification&) { got.push_back("sender"); });
  center.addObserver("B", nullptr, [&](const platform::Notification&) { got.push_back("B"); });

  center.post("A", &sender, {{"k", "v"}});
  center.post("A", &other);
  center.removeObserver(any);
  center.post("A", &sender);
  EXPECT_EQ(got, (std::vector<std::string>{"any:v", "sender", "any:", "sender"}));
}

TEST(NotificationCenterTest, ObserverMayRemoveItselfAndOthersWhilePosting) {
  platform::NotificationCenter center;
  platform::NotificationCenter::Token second = 0;
  int firstCalls = 0, secondCalls = 0;
  platform::NotificationCenter::Token first = 0;
  first = center.addObserver("N", nullptr, [&](const platform::Notification&) {
    ++firstCalls;
    center.removeObserver(first);
    center.removeObserver(second);
  });
  second = center.addObserver("N", nullptr, [&](const platform::Notification&) { ++secondCalls; });
  center.post("N");
  center.post("N");
  EXPECT_EQ(firstCalls, 1);
  EXPECT_EQ(secondCalls, 0);
}

}  // namespace
