#include "platform/dispatch/BatchQueue.h"

#include <chrono>
#include <exception>
#include <future>
#include <mutex>
#include <typeinfo>
#include <utility>
#include <vector>

#include "platform/system/Log.h"

namespace platform {
namespace {

// A batch that waited this long past its time for its run is starved of CPU.
constexpr std::chrono::seconds kStarvedAfter{1};

}  // namespace

struct BatchQueue::State : std::enable_shared_from_this<BatchQueue::State> {
  State(std::shared_ptr<Queue> q, Queue::Duration g) : queue(std::move(q)), gather(g) {}

  const std::shared_ptr<Queue> queue;
  const Queue::Duration gather;
  std::mutex mutex;
  std::vector<Queue::Task> pending;  // in hand-over order
  std::chrono::steady_clock::time_point pendingSince;  // when the first of them came
  bool gatherScheduled = false;      // a run `gather` after the batch's first task is on its way
  bool runScheduled = false;         // a run at once is on its way

  void hand(Queue::Task task, bool now) {
    bool scheduleGather = false, scheduleNow = false, starved = false;
    {
      const auto time = std::chrono::steady_clock::now();
      std::lock_guard lock(mutex);
      if (pending.empty()) {
        pendingSince = time;
      } else {
        starved = time - pendingSince > gather + kStarvedAfter;
      }
      pending.push_back(std::move(task));
      if (now) {
        scheduleNow = !runScheduled;
        runScheduled = true;
      } else if (!gatherScheduled && !runScheduled) {
        scheduleGather = gatherScheduled = true;
      }
    }
    if (starved) queue->reportStarved();
    if (scheduleNow) queue->async([self = shared_from_this()] { self->run(/*gathered=*/false); });
    if (scheduleGather) queue->after(gather, [self = shared_from_this()] { self->run(/*gathered=*/true); });
  }

  // On the queue: every task handed over so far. Tasks they hand over go to the next run.
  void run(bool gathered) {
    std::vector<Queue::Task> batch;
    {
      std::lock_guard lock(mutex);
      (gathered ? gatherScheduled : runScheduled) = false;
      // A run of the other kind still on its way finds the list empty, or the tasks handed
      // over after this point: no task waits longer than it would have.
      batch.swap(pending);
    }
    for (Queue::Task& task : batch) {
      try {
        task();
      } catch (const std::exception& e) {
        NSLog("%s: a task ended with an exception (%s): %s", queue->label().c_str(), typeid(e).name(), e.what());
      } catch (...) {
        NSLog("%s: a task ended with an exception that is not a std::exception", queue->label().c_str());
      }
    }
  }
};

BatchQueue::BatchQueue(std::shared_ptr<Queue> queue, Queue::Duration gather)
    : state_(std::make_shared<State>(std::move(queue), gather)) {}

BatchQueue::~BatchQueue() = default;

void BatchQueue::post(Queue::Task task) { state_->hand(std::move(task), false); }

void BatchQueue::async(Queue::Task task) { state_->hand(std::move(task), true); }

void BatchQueue::after(Queue::Duration delay, Queue::Task task) {
  state_->queue->after(delay, [weak = std::weak_ptr<State>(state_), task = std::move(task)]() mutable {
    if (auto self = weak.lock()) self->hand(std::move(task), true);
  });
}

void BatchQueue::sync(Queue::Task task) {
  if (isCurrent()) {
    task();
    return;
  }
  std::promise<void> done;
  auto finished = done.get_future();
  async([&] {
    // Set even when the task throws (the run logs it), so that the caller never waits forever.
    struct Done {
      std::promise<void>& promise;
      ~Done() { promise.set_value(); }
    } signal{done};
    task();
  });
  finished.wait();
}

bool BatchQueue::isCurrent() const { return state_->queue->isCurrent(); }

}  // namespace platform
