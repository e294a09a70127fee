#include "platform/dispatch/BatchQueue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/Eventually.h"

using namespace std::chrono_literals;

namespace {

// A gather far longer than any test: a posted task runs only when something asks for a run.
constexpr auto kLongGather = 60s;

template <class T>
T await(std::future<T>& f) {
  if (f.wait_for(30s) != std::future_status::ready) ADD_FAILURE() << "timed out";
  return f.get();
}

// What the tasks of a queue did, in the order they ran. Written only by the queue's tasks; read
// by the test after a sync (which orders the reads after the writes) or under the lock.
struct RunLog {
  std::mutex mutex;
  std::vector<int> order;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};

  std::function<void()> task(int tag) {
    return [this, tag] {
      if (++inside > 1) overlapped = true;
      {
        std::lock_guard lock(mutex);
        order.push_back(tag);
      }
      --inside;
    };
  }
  std::vector<int> snapshot() {
    std::lock_guard lock(mutex);
    return order;
  }
};

// The queue and a handle on the serial queue it runs on: a sync on that queue returns once every
// run asked for "now" before it has happened, without waiting for any time to pass.
struct Queues {
  explicit Queues(const std::string& suffix, platform::Queue::Duration gather)
      : underlying(platform::Queue::serial(".test.batch." + suffix)),
        batch(std::make_unique<platform::BatchQueue>(underlying, gather)) {}
  std::shared_ptr<platform::Queue> underlying;
  std::unique_ptr<platform::BatchQueue> batch;
};

// One thread hands tasks over every way in turn. post, async and sync hand over at the call, so
// their tasks run in call order; `after` hands over when its delay is up, so its task runs after
// every task handed over before the call. Each runs exactly once, one at a time.
TEST(BatchQueue, OneThreadMixingEveryWayKeepsHandOverOrder) {
  Queues q("mixed", 1ms);
  RunLog log;
  constexpr int kTasks = 400;
  std::vector<bool> isAfter(kTasks, false);
  for (int i = 0; i < kTasks; ++i) {
    switch (i % 4) {
      case 0: q.batch->post(log.task(i)); break;
      case 1: q.batch->async(log.task(i)); break;
      case 2: q.batch->sync(log.task(i)); break;
      case 3:
        isAfter[i] = true;
        q.batch->after(std::chrono::microseconds(i % 7 * 100), log.task(i));
        break;
    }
  }
  ASSERT_TRUE(testsupport::eventually([&] { return log.snapshot().size() >= kTasks; }, 30s));
  q.batch->sync([] {});
  const std::vector<int> order = log.snapshot();
  ASSERT_EQ(order.size(), std::size_t{kTasks});
  EXPECT_FALSE(log.overlapped);

  std::vector<int> ranAt(kTasks, -1);
  for (std::size_t k = 0; k < order.size(); ++k) {
    ASSERT_EQ(ranAt[order[k]], -1) << "task " << order[k] << " ran twice";
    ranAt[order[k]] = static_cast<int>(k);
  }
  int lastAtCall = -1;  // the latest-running task handed over at its call so far
  for (int i = 0; i < kTasks; ++i) {
    if (isAfter[i]) {
      if (lastAtCall >= 0) {
        EXPECT_GT(ranAt[i], ranAt[lastAtCall]) << "after-task " << i << " overtook";
      }
      continue;
    }
    if (lastAtCall >= 0) {
      EXPECT_GT(ranAt[i], ranAt[lastAtCall]) << "task " << i << " overtook " << lastAtCall;
    }
    lastAtCall = i;
  }
}

// Several threads hand over at once, each mixing post, async and sync: each thread's tasks run in
// its own order, all of them once, never two at a time.
TEST(BatchQueue, SeveralThreadsEachKeepTheirOwnOrder) {
  Queues q("threads", 1ms);
  RunLog log;
  constexpr int kThreads = 4;
  constexpr int kPerThread = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        auto task = log.task(t * kPerThread + i);
        switch ((i + t) % 3) {
          case 0: q.batch->post(std::move(task)); break;
          case 1: q.batch->async(std::move(task)); break;
          case 2: q.batch->sync(std::move(task)); break;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  q.batch->sync([] {});
  const std::vector<int> order = log.snapshot();
  ASSERT_EQ(order.size(), std::size_t{kThreads * kPerThread});
  EXPECT_FALSE(log.overlapped);
  std::vector<int> next(kThreads, 0);
  for (int tag : order) {
    const int t = tag / kPerThread;
    EXPECT_EQ(tag % kPerThread, next[t]) << "thread " << t;
    next[t] = tag % kPerThread + 1;
  }
}

// Posted tasks wait for their batch; a task handed over with a request for a run takes the
// batch along, ahead of itself.
struct RunRequest {
  const char* name;
  void (*handOver)(platform::BatchQueue& queue, platform::Queue::Task task);
  friend std::ostream& operator<<(std::ostream& out, const RunRequest& r) { return out << r.name; }
};

class BatchQueueRunRequest : public ::testing::TestWithParam<RunRequest> {};

TEST_P(BatchQueueRunRequest, PostedTasksWaitUntilARunIsAskedForThenRunFirst) {
  Queues q(GetParam().name, kLongGather);
  RunLog log;
  q.batch->post(log.task(1));
  q.batch->post(log.task(2));
  // Every run asked for at once has happened once this returns: none was.
  q.underlying->sync([] {});
  EXPECT_TRUE(log.snapshot().empty()) << "a posted task ran before its batch was due";

  std::promise<std::vector<int>> seen;
  GetParam().handOver(*q.batch, [&] { seen.set_value(log.snapshot()); });
  auto f = seen.get_future();
  EXPECT_EQ(await(f), (std::vector<int>{1, 2}));

  // The next batch waits again.
  q.batch->post(log.task(3));
  q.underlying->sync([] {});
  EXPECT_EQ(log.snapshot(), (std::vector<int>{1, 2}));
  q.batch->sync([] {});
  EXPECT_EQ(log.snapshot(), (std::vector<int>{1, 2, 3}));
}

INSTANTIATE_TEST_SUITE_P(
    Ways, BatchQueueRunRequest,
    ::testing::Values(RunRequest{"async", [](platform::BatchQueue& b, platform::Queue::Task t) { b.async(std::move(t)); }},
                      RunRequest{"sync", [](platform::BatchQueue& b, platform::Queue::Task t) { b.sync(std::move(t)); }},
                      RunRequest{"after", [](platform::BatchQueue& b, platform::Queue::Task t) {
                                   b.after(1ms, std::move(t));
                                 }}),
    [](const ::testing::TestParamInfo<RunRequest>& info) { return std::string(info.param.name); });

// A task that throws is logged with the queue's label; the rest of its batch still runs, and a
// sync whose task throws still returns.
TEST(BatchQueue, AThrowingTaskIsLoggedAndTheRestOfItsBatchRuns) {
  Queues q("throw", kLongGather);
  RunLog log;
  ::testing::internal::CaptureStderr();
  q.batch->post(log.task(1));
  q.batch->post([] { throw std::runtime_error("boom in a batch"); });
  q.batch->post(log.task(2));
  q.batch->post([] { throw 42; });
  q.batch->post(log.task(3));
  q.batch->sync([] { throw std::logic_error("boom in a sync"); });
  q.batch->sync(log.task(4));
  const std::string log_text = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(log.snapshot(), (std::vector<int>{1, 2, 3, 4}));
  EXPECT_NE(log_text.find(q.underlying->label()), std::string::npos) << log_text;
  EXPECT_NE(log_text.find("boom in a batch"), std::string::npos) << log_text;
  EXPECT_NE(log_text.find("not a std::exception"), std::string::npos) << log_text;
  EXPECT_NE(log_text.find("boom in a sync"), std::string::npos) << log_text;
}

// A sync from one of the queue's own tasks runs inline instead of waiting for itself; every way
// of handing over runs its task on the queue.
TEST(BatchQueue, SyncFromItsOwnTaskRunsInlineAndTasksAreOnTheQueue) {
  Queues q("inline", 1ms);
  EXPECT_FALSE(q.batch->isCurrent());
  std::atomic<int> current{0};
  auto check = [&] {
    if (q.batch->isCurrent()) ++current;
  };
  q.batch->post(check);
  q.batch->async(check);
  q.batch->after(1ms, check);
  q.batch->sync(check);
  ASSERT_TRUE(testsupport::eventually([&] { return current.load() == 4; }, 30s));

  std::promise<std::vector<int>> nested;
  q.batch->async([&] {
    std::vector<int> steps{1};
    q.batch->sync([&] {
      steps.push_back(q.batch->isCurrent() ? 2 : -2);
      q.batch->sync([&] { steps.push_back(3); });
    });
    steps.push_back(4);
    nested.set_value(steps);
  });
  auto f = nested.get_future();
  EXPECT_EQ(await(f), (std::vector<int>{1, 2, 3, 4}));
  EXPECT_FALSE(q.batch->isCurrent());
}

// Destroying the queue with tasks handed over and not yet run, or while one runs, touches nothing
// freed: tasks that still run find what they hold alive.
TEST(BatchQueue, DestroyedWithTasksPendingOrRunning) {
  auto counter = std::make_shared<std::atomic<int>>(0);
  auto count = [counter] { ++*counter; };
  {
    Queues q("destroy.pending", kLongGather);
    for (int i = 0; i < 10; ++i) q.batch->post(count);
    q.batch->after(1ms, count);
    q.batch->after(kLongGather, count);
    q.batch.reset();
  }
  {
    Queues q("destroy.running", kLongGather);
    auto ran = std::make_shared<std::atomic<int>>(0);
    auto count = [ran] { ++*ran; };
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    auto started = std::make_shared<std::atomic<bool>>(false);
    q.batch->async([released, started, ran] {
      *started = true;
      released.wait();
      ++*ran;
    });
    for (int i = 0; i < 10; ++i) q.batch->async(count);
    for (int i = 0; i < 10; ++i) q.batch->post(count);
    ASSERT_TRUE(testsupport::eventually([&] { return started->load(); }, 30s));
    q.batch.reset();
    release.set_value();
    // What was asked to run at once still runs after the queue object is gone.
    EXPECT_TRUE(testsupport::eventually([&] { return ran->load() >= 11; }, 30s));
  }
}

}  // namespace
