// A serial queue that takes its tasks in batches. Code that reports many small events from other
// threads (every delegate callback of every request, say) would otherwise wake the queue's thread
// once per event; here the first task of a batch schedules one run of the queue, `gather` later,
// and that run does every task handed over until then, in order.
//
// Every task goes through the same ordered list, whichever call handed it over: `post` waits for
// the batch, `async` and `sync` ask for the run at once. So a task never overtakes one handed over
// before it, and a sync read from another thread sees every task posted before it. The one
// exception is `sync` from a task of this queue, which runs inline, before anything that task
// handed over earlier.
#pragma once

#include <memory>

#include "platform/dispatch/Queue.h"

namespace platform {

class BatchQueue {
 public:
  // Runs its batches on `queue` (a serial queue, which it owns from now on).
  BatchQueue(std::shared_ptr<Queue> queue, Queue::Duration gather);
  ~BatchQueue();
  BatchQueue(const BatchQueue&) = delete;
  BatchQueue& operator=(const BatchQueue&) = delete;

  // Hands the task over; it runs with its batch, at most `gather` later.
  void post(Queue::Task task);
  // Hands the task over and asks for a run now.
  void async(Queue::Task task);
  // Like async after the delay.
  void after(Queue::Duration delay, Queue::Task task);
  // Hands the task over and waits until it ran. Runs it inline when the caller is already
  // running a task of this queue (a task handed over later waits for the caller anyway).
  void sync(Queue::Task task);
  // True when the calling thread is running a task of this queue.
  bool isCurrent() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace platform
