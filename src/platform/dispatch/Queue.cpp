#include "platform/dispatch/Queue.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <exception>
#include <future>
#include <mutex>
#include <thread>
#include <typeinfo>

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/defer.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>

#include "platform/system/Log.h"
#include "platform/dispatch/QueueExecutor.h"

namespace platform {

// What every queue is: a label and an Asio executor.
class QueueImpl : public Queue {
 public:
  explicit QueueImpl(std::string label) : Queue(std::move(label)) {}
  virtual asio::any_io_executor executor() const = 0;
};

namespace {

// The queue whose task the current thread is running, if any.
thread_local const Queue* tCurrentQueue = nullptr;

struct CurrentQueueScope {
  explicit CurrentQueueScope(const Queue* q) : previous(tCurrentQueue) { tCurrentQueue = q; }
  ~CurrentQueueScope() { tCurrentQueue = previous; }
  const Queue* previous;
};

// Tasks report failures as values; an exception that escapes one is a fault. It is logged with the
// queue's label and goes no further, so that it cannot take a worker or the main loop down.
void logEscapedException(const std::string& label) {
  try {
    throw;
  } catch (const std::exception& e) {
    NSLog("%s: a task ended with an exception (%s): %s", label.c_str(), typeid(e).name(), e.what());
  } catch (...) {
    NSLog("%s: a task ended with an exception that is not a std::exception", label.c_str());
  }
}

// Runs one task as the queue's current task.
void runTask(const Queue* queue, const Queue::Task& task) {
  CurrentQueueScope scope(queue);
  try {
    task();
  } catch (...) {
    logEscapedException(queue->label());
  }
}

// The threads of the work lane, made when work comes and no thread is free for it, and given
// back once they have been idle for kWorkIdle. An idle process holds none. Its executor runs the
// tasks on these threads while sockets, descriptors and timers bound to it wait in the io lane's
// reactor, which always has a thread: no work thread is kept only to watch for them.
class WorkPool {
 public:
  // Tasks there may block (file scans, waits on another queue), so a blocked task never holds up
  // the others: a new thread is made while there are more queued tasks than idle threads, up to
  // kMaxThreads, a bound on tasks blocked at once rather than a size.
  static constexpr unsigned kMaxThreads = 32;
  static constexpr std::chrono::seconds kWorkIdle{2};

  class Executor {
   public:
    explicit Executor(WorkPool* pool) : pool_(pool) {}
    // Timers and descriptors bound to this executor register with the io lane's context.
    asio::execution_context& query(asio::execution::context_t) const noexcept { return pool_->reactor_; }
    static constexpr asio::execution::blocking_t query(asio::execution::blocking_t) noexcept {
      return asio::execution::blocking.never;
    }
    Executor require(asio::execution::blocking_t::never_t) const { return *this; }
    template <class F>
    void execute(F&& f) const {
      pool_->submit(std::forward<F>(f));
    }
    bool operator==(const Executor& other) const noexcept { return pool_ == other.pool_; }
    bool operator!=(const Executor& other) const noexcept { return pool_ != other.pool_; }

   private:
    WorkPool* pool_;
  };

  explicit WorkPool(asio::execution_context& reactor) : reactor_(reactor), guard_(tasks_.get_executor()) {}
  Executor executor() { return Executor(this); }

  template <class F>
  void submit(F&& f) {
    std::lock_guard lock(mutex_);
    asio::post(tasks_, [this, f = std::forward<F>(f)]() mutable {
      started();
      try {
        std::move(f)();
      } catch (...) {
        // A handler bound to the lane without going through a task (a descriptor's) threw.
        logEscapedException(std::string(kQueueLabelPrefix) + ".work");
      }
    });
    ++queued_;
    if (queued_ > idle_ && threads_ < kMaxThreads) {
      ++threads_;
      ++idle_;  // counted idle from now: the next task does not make another thread for this one
      std::thread([this] { serve(); }).detach();
    }
  }

  // Threads the pool holds now.
  unsigned threads() {
    std::lock_guard lock(mutex_);
    return threads_;
  }

 private:
  void started() {
    std::lock_guard lock(mutex_);
    --queued_;
    --idle_;
  }

  void serve() {
    ::pthread_setname_np(::pthread_self(), "qil.work");
    for (;;) {
      if (tasks_.run_one_for(kWorkIdle) > 0) {
        std::lock_guard lock(mutex_);
        ++idle_;
        continue;
      }
      // Idle for kWorkIdle. Leave unless a task came that no other idle thread takes.
      std::lock_guard lock(mutex_);
      if (queued_ >= idle_) continue;
      --idle_;
      --threads_;
      return;
    }
  }

  asio::execution_context& reactor_;
  asio::io_context tasks_;  // only a queue of tasks: nothing waits on its reactor
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::mutex mutex_;
  unsigned threads_ = 0;
  unsigned idle_ = 0;    // threads not running a task
  unsigned queued_ = 0;  // tasks handed over that no thread has begun
};

std::atomic<unsigned> gIoThreads{0};  // 0: not set; the default applies

unsigned ioThreadCount() {
  if (const unsigned set = gIoThreads.load(); set > 0) return set;
  unsigned count = Queue::kDefaultIoThreads;
  if (const char* env = std::getenv("TALLOW_IO_THREADS")) {
    char* end = nullptr;
    const unsigned long value = std::strtoul(env, &end, 10);
    if (end != env && *end == '\0' && value > 0) count = static_cast<unsigned>(std::min<unsigned long>(value, 1024));
  }
  return std::min(count, Queue::usableCpuCount());
}

unsigned ioPoolSize() {
  static const unsigned size = ioThreadCount();
  return size;
}

asio::thread_pool& ioPool() {
  static asio::thread_pool& pool = *new asio::thread_pool(ioPoolSize());
  return pool;
}

WorkPool& workPool() {
  static WorkPool& pool = *new WorkPool(ioPool());
  return pool;
}

// Joins a thread to the pool; `lowest`: at the lowest priority, else at normal priority.
void addBackgroundThread(asio::thread_pool& pool, bool lowest) {
  std::thread([&pool, lowest] {
    // Lowering one's own priority needs no right (raising it back would). The lowest is the
    // idle policy: the app's threads take the core from it the moment they wake. At nice 19 a
    // woken app thread still waited for it now and then (tens of microseconds, which a run of
    // quick requests felt as a fifth more time); the nice value stays for a kernel without it.
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), lowest ? 19 : 0);
    if (lowest) {
      sched_param none{};
      ::pthread_setschedparam(::pthread_self(), SCHED_IDLE, &none);
    }
    ::pthread_setname_np(::pthread_self(), "qil.background");
    pool.attach();
  }).detach();
}

asio::thread_pool& backgroundPool() {
  static asio::thread_pool& pool = [] () -> asio::thread_pool& {
    // One thread: the lane's queues hand their work to each other (events, records, pushes), and
    // memory made on one of its threads and freed on another would make them wait for each
    // other's allocator locks.
    auto& made = *new asio::thread_pool(0);
    addBackgroundThread(made, true);
    return made;
  }();
  return pool;
}

class MainQueue final : public QueueImpl {
 public:
  MainQueue() : QueueImpl(std::string(kQueueLabelPrefix) + ".main"), guard_(io_.get_executor()) {
    std::thread([this] {
      for (;;) {
        try {
          io_.run();
          return;
        } catch (...) {
          // A handler bound to the main queue without going through a task (a socket's or a
          // timer's) threw; the main loop goes on.
          logEscapedException(label());
        }
      }
    }).detach();
  }
  asio::any_io_executor executor() const override { return io_.get_executor(); }

 private:
  mutable asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
};

class SerialQueue final : public QueueImpl {
 public:
  SerialQueue(std::string label, Lane lane, asio::thread_pool& pool)
      : QueueImpl(std::move(label)), lane_(lane), strand_(asio::make_strand(asio::any_io_executor(pool.get_executor()))) {}
  SerialQueue(std::string label, WorkPool& pool)
      : QueueImpl(std::move(label)), lane_(Lane::work), strand_(asio::make_strand(asio::any_io_executor(pool.executor()))) {}
  asio::any_io_executor executor() const override { return strand_; }
  Lane lane() const { return lane_; }

 private:
  const Lane lane_;
  asio::strand<asio::any_io_executor> strand_;
};

class GlobalQueue final : public QueueImpl {
 public:
  GlobalQueue() : QueueImpl(std::string(kQueueLabelPrefix) + ".global") {}
  asio::any_io_executor executor() const override { return workPool().executor(); }

 protected:
  bool concurrent() const override { return true; }
};

Queue::Task wrap(const Queue* queue, Queue::Task task) {
  return [queue, task = std::move(task)] { runTask(queue, task); };
}

}  // namespace

asio::any_io_executor executorOf(const Queue& queue) { return static_cast<const QueueImpl&>(queue).executor(); }

asio::any_io_executor ioExecutor() { return ioPool().get_executor(); }

Queue& Queue::main() {
  static Queue& queue = *new MainQueue();
  return queue;
}

Queue& Queue::global() {
  static Queue& queue = *new GlobalQueue();
  return queue;
}

std::shared_ptr<Queue> Queue::serial(const std::string& labelSuffix, Lane lane) {
  std::string label = std::string(kQueueLabelPrefix) + labelSuffix;
  if (lane == Lane::work) return std::make_shared<SerialQueue>(std::move(label), workPool());
  return std::make_shared<SerialQueue>(std::move(label), lane, lane == Lane::io ? ioPool() : backgroundPool());
}

unsigned Queue::usableCpuCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return std::max(1u, std::thread::hardware_concurrency());
  return std::max(1, CPU_COUNT(&set));
}

void Queue::setIoThreads(unsigned count) { gIoThreads.store(std::clamp(count, 1u, usableCpuCount())); }

unsigned Queue::ioThreads() { return ioPoolSize(); }

unsigned Queue::workThreadsForTesting() { return workPool().threads(); }

void Queue::reportStarved() {
  const auto* serial = dynamic_cast<const SerialQueue*>(this);
  if (serial == nullptr || serial->lane() != Lane::background) return;
  static std::once_flag reinforced;
  std::call_once(reinforced, [] {
    NSLog("%s: background work waited too long for a free core; a thread at normal priority joins it",
          kQueueLabelPrefix);
    addBackgroundThread(backgroundPool(), false);
  });
}

void Queue::async(Task task) { asio::post(executorOf(*this), wrap(this, std::move(task))); }

void Queue::continueWith(Task task) { asio::defer(executorOf(*this), wrap(this, std::move(task))); }

void Queue::after(Duration delay, Task task) {
  auto timer = std::make_shared<asio::steady_timer>(executorOf(*this), delay);
  timer->async_wait([timer, task = wrap(this, std::move(task))](const std::error_code& ec) {
    if (!ec) task();
  });
}

void Queue::sync(Task task) {
  if (isCurrent() || concurrent()) {
    task();
    return;
  }
  std::promise<void> done;
  auto finished = done.get_future();
  async([&] {
    try {
      task();
    } catch (...) {
      logEscapedException(label());
    }
    done.set_value();
  });
  finished.wait();
}

bool Queue::isCurrent() const { return tCurrentQueue == this; }

// ---- Timer ------------------------------------------------------------------------------------

struct Timer::State : std::enable_shared_from_this<Timer::State> {
  explicit State(Queue& q) : queue(q), timer(executorOf(q)) {}

  Queue& queue;
  asio::steady_timer timer;  // touched only on the queue
  std::atomic<std::uint64_t> generation{0};
  std::atomic<bool> scheduled{false};

  void arm(std::uint64_t gen, Queue::Duration delay, Queue::Task task, bool repeat) {
    timer.expires_after(delay);
    timer.async_wait([self = shared_from_this(), gen, delay, task = std::move(task),
                      repeat](const std::error_code& ec) mutable {
      if (ec || self->generation.load() != gen) return;
      if (!repeat) self->scheduled.store(false);
      runTask(&self->queue, task);
      if (repeat && self->generation.load() == gen) self->arm(gen, delay, std::move(task), true);
    });
  }

  void schedule(Queue::Duration delay, Queue::Task task, bool repeat) {
    const std::uint64_t gen = ++generation;
    scheduled.store(true);
    queue.async([self = shared_from_this(), gen, delay, task = std::move(task), repeat]() mutable {
      if (self->generation.load() != gen) return;
      self->arm(gen, delay, std::move(task), repeat);
    });
  }

  void stop() {
    ++generation;
    scheduled.store(false);
    queue.async([self = shared_from_this()] { self->timer.cancel(); });
  }
};

Timer::Timer(Queue& queue) : state_(std::make_shared<State>(queue)) {}
Timer::~Timer() { state_->stop(); }

void Timer::once(Queue::Duration delay, Queue::Task task) { state_->schedule(delay, std::move(task), false); }
void Timer::repeating(Queue::Duration interval, Queue::Task task) {
  state_->schedule(interval, std::move(task), true);
}
void Timer::cancel() { state_->stop(); }
bool Timer::isScheduled() const { return state_->scheduled.load(); }

}  // namespace platform
