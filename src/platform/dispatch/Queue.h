// Dispatch queues: the main queue (one agent thread), serial queues (strands on a shared worker
// pool) and the global concurrent queue (the pool itself).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace platform {

// Every queue label starts with the organisation's reverse-DNS prefix; each subsystem appends
// its own suffix (".qilprotocol", ".console.receive", ...).
inline constexpr const char* kQueueLabelPrefix = "com.tallowmere";

class Queue {
 public:
  using Task = std::function<void()>;
  using Duration = std::chrono::steady_clock::duration;

  virtual ~Queue() = default;
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // The main queue: one thread running an event loop, started on first use.
  static Queue& main();
  // The global concurrent queue: the worker pool.
  static Queue& global();
  // Where a serial queue runs. Work: the worker pool, whose tasks may block for a while (file
  // scans, waits on another queue); its threads are made when work comes and no thread is free,
  // and given back after a short idle spell, so an idle process holds none. Io: a small fixed
  // pool (ioThreads) that also runs the sockets and watches the work lane's timers and
  // descriptors; tasks there must never block.
  // Network engines live there: with few threads, a message passing socket -> engine -> socket
  // rarely has to wake a sleeping thread.
  // Background: one thread at the lowest priority (the idle policy), for work that follows the app's
  // own and should take as little time from it as it can (recording what the app does while it
  // does it): it yields to the app's threads, yet is never stopped altogether. Should its work
  // still wait too long, reportStarved lets a thread at normal priority join it. A task there
  // must never wait for another queue of this lane (with one thread, it would wait for good).
  enum class Lane { work, io, background };
  // A new serial queue labelled kQueueLabelPrefix + suffix.
  static std::shared_ptr<Queue> serial(const std::string& labelSuffix, Lane lane = Lane::work);

  const std::string& label() const { return label_; }

  // Threads of the io lane. An agent lives inside somebody else's process and keeps them few on
  // any machine: kDefaultIoThreads, or what the environment variable TALLOW_IO_THREADS says.
  // A process of its own (the host) may give it the CPUs it may run on (usableCpuCount) with
  // setIoThreads before the first queue is made; neither is ever more than those CPUs.
  static constexpr unsigned kDefaultIoThreads = 2;
  static void setIoThreads(unsigned count);
  static unsigned ioThreads();
  // The CPUs this process may run on (its affinity mask), at least 1.
  static unsigned usableCpuCount();
  // Threads the work lane holds now.
  static unsigned workThreadsForTesting();

  // Runs the task on this queue, later. An exception that escapes a task is logged with the
  // queue's label and goes no further: tasks report failures as values.
  void async(Task task);
  // Like async, for a task that continues the caller's work: when the caller runs on a worker
  // that can also run this queue, the task waits for the caller's task to return and then runs
  // on the same worker, without waking another thread. The caller must not wait for it.
  void continueWith(Task task);
  // Runs the task on this queue after the delay.
  void after(Duration delay, Task task);
  // Runs the task on this queue and waits for it. Runs it inline when the caller is already on
  // this queue (or on the global queue), so that it never deadlocks on itself.
  void sync(Task task);
  // True when the calling thread is running a task of this queue.
  bool isCurrent() const;
  // Tells a queue of the background lane that its work waited far longer than it should: the
  // first time, a thread at normal priority joins the lane for good. Nothing for other queues.
  void reportStarved();

 private:
  // Every queue is one of the kinds made in Queue.cpp; platform/dispatch/QueueExecutor.h reaches the
  // executor behind one.
  friend class QueueImpl;
  explicit Queue(std::string label) : label_(std::move(label)) {}
  virtual bool concurrent() const { return false; }

  std::string label_;
};

// A one-shot or repeating timer bound to a queue. Safe to schedule and cancel from any thread;
// a cancelled or rescheduled timer never runs its old task.
class Timer {
 public:
  explicit Timer(Queue& queue);
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  void once(Queue::Duration delay, Queue::Task task);
  void repeating(Queue::Duration interval, Queue::Task task);
  void cancel();
  bool isScheduled() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Converts seconds (as the agent's constants give them) into a queue duration.
inline Queue::Duration seconds(double s) {
  return std::chrono::duration_cast<Queue::Duration>(std::chrono::duration<double>(s));
}

}  // namespace platform
