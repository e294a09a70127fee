// A thread that has nothing to do with monitoring, for the benchmarks' control runs: while it
// lives it runs at the idle scheduling policy (as the agent's background thread does) and is
// busy `duty` of every millisecond, touching no memory, asleep for the rest. What it costs the
// requests measured beside it is what any such thread costs them on this machine.
#pragma once

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace benchsupport {

class IdleSpinner {
 public:
  explicit IdleSpinner(double duty) : thread_([this, duty] { spin(duty); }) {}
  ~IdleSpinner() {
    stop_.store(true);
    thread_.join();
  }
  IdleSpinner(const IdleSpinner&) = delete;
  IdleSpinner& operator=(const IdleSpinner&) = delete;

 private:
  void spin(double duty) {
    sched_param param{};
    pthread_setschedparam(pthread_self(), SCHED_IDLE, &param);
    const std::chrono::nanoseconds busy(static_cast<long>(duty * 1e6));
    const std::chrono::nanoseconds idle(static_cast<long>((1 - duty) * 1e6));
    volatile unsigned long counter = 0;
    while (!stop_.load(std::memory_order_relaxed)) {
      const auto start = std::chrono::steady_clock::now();
      while (std::chrono::steady_clock::now() - start < busy) {
        for (int i = 0; i < 100; ++i) counter = counter + 1;
      }
      if (idle.count() > 0) std::this_thread::sleep_for(idle);
    }
  }

  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace benchsupport
