// Keeps trying one host once the connection to it has ended: an attempt every 2 s during the
// first minute, then every 10 s, until it is stopped. It only keeps the time; what an attempt
// does (and whether one is due at all, say while a connection is still being made) is the
// caller's. Runs on the main queue, as the connection policy that drives it; the clock and the
// timer can be replaced, so that the schedule can be followed without waiting for it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

class QILHostAddressRetry : public std::enable_shared_from_this<QILHostAddressRetry> {
 public:
  struct Schedule {
    double fastIntervalSeconds = 2;
    double fastPeriodSeconds = 60;
    double slowIntervalSeconds = 10;

    // The wait before the next attempt, `elapsedSeconds` after the retrying began.
    double delayAfter(double elapsedSeconds) const {
      return elapsedSeconds < fastPeriodSeconds ? fastIntervalSeconds : slowIntervalSeconds;
    }
  };
  // Monotonic time in seconds.
  using Clock = std::function<double()>;
  // Runs `fire` once, `delaySeconds` from now. A stopped retry ignores what fires late.
  using Scheduler = std::function<void(double delaySeconds, std::function<void()> fire)>;
  using Attempt = std::function<void()>;

  // On the main queue's timers and the steady clock, with `schedule()`.
  static std::shared_ptr<QILHostAddressRetry> make();
  static std::shared_ptr<QILHostAddressRetry> make(Schedule schedule, Clock clock, Scheduler scheduler);

  // Starts retrying: `attempt` runs one interval from now and at every interval after it. While
  // already retrying, nothing changes (the first loss keeps its place in the schedule).
  void start(Attempt attempt);
  // Ends the retrying; the next start begins again with the short interval.
  void stop();
  bool isRetrying() const { return attempt_ != nullptr; }
  // Attempts made since the last start.
  std::uint64_t attempts() const { return attempts_; }

  // The schedule `make()` uses: the default one, or the one a test set (none restores it).
  static Schedule schedule();
  static void setScheduleForTesting(std::optional<Schedule> schedule);

 private:
  QILHostAddressRetry(Schedule schedule, Clock clock, Scheduler scheduler);
  void armNext();
  void fire(std::uint64_t generation);

  Schedule schedule_;
  Clock clock_;
  Scheduler scheduler_;
  Attempt attempt_;
  double startedAt_ = 0;
  std::uint64_t attempts_ = 0;
  // Changes with every start and stop, so that a timer armed before either does nothing.
  std::uint64_t generation_ = 0;
};
