// The host address retry's schedule, followed on a clock that moves only when a timer the test
// runs fires: a minute of short intervals takes no time at all.
#include "connection/QILHostAddressRetry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace {

using Schedule = QILHostAddressRetry::Schedule;

// A clock and the timers armed on it; running the next timer moves the clock to its time.
class ManualTime {
 public:
  double now = 5000;  // any start: the schedule counts from the retry's own start

  QILHostAddressRetry::Clock clock() {
    return [this] { return now; };
  }
  QILHostAddressRetry::Scheduler scheduler() {
    return [this](double delay, std::function<void()> fire) { timers_.push_back({now + delay, std::move(fire)}); };
  }
  std::size_t armed() const { return timers_.size(); }
  // Runs the earliest timer; false when none is armed.
  bool runNext() {
    if (timers_.empty()) return false;
    auto next = std::min_element(timers_.begin(), timers_.end(),
                                 [](const Armed& a, const Armed& b) { return a.at < b.at; });
    Armed armed = std::move(*next);
    timers_.erase(next);
    now = std::max(now, armed.at);
    armed.fire();
    return true;
  }

 private:
  struct Armed {
    double at;
    std::function<void()> fire;
  };
  std::vector<Armed> timers_;
};

// Records the attempts as offsets from the retry's start.
class RetryPolicyTest : public ::testing::Test {
 protected:
  std::shared_ptr<QILHostAddressRetry> make(Schedule schedule = {}) {
    return QILHostAddressRetry::make(schedule, time_.clock(), time_.scheduler());
  }
  QILHostAddressRetry::Attempt recorder() {
    return [this] { attempts_.push_back(time_.now - start_); };
  }
  void startAt(QILHostAddressRetry& retry) {
    start_ = time_.now;
    retry.start(recorder());
  }
  void runAttempts(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) ASSERT_TRUE(time_.runNext());
  }

  ManualTime time_;
  double start_ = 0;
  std::vector<double> attempts_;
};

struct ScheduleCase {
  const char* name;
  Schedule schedule;
  std::vector<double> offsets;  // of the first attempts, from the start
};

class RetryPolicyScheduleTest : public RetryPolicyTest, public ::testing::WithParamInterface<ScheduleCase> {};

std::vector<double> defaultOffsets() {
  std::vector<double> offsets;
  for (int s = 2; s <= 60; s += 2) offsets.push_back(s);  // every 2 s for a minute
  for (int s = 70; s <= 100; s += 10) offsets.push_back(s);  // then every 10 s
  return offsets;
}

TEST_P(RetryPolicyScheduleTest, AttemptsFollowIt) {
  const ScheduleCase& c = GetParam();
  auto retry = make(c.schedule);
  startAt(*retry);
  EXPECT_TRUE(attempts_.empty()) << "an attempt at the start: the connection just ended";
  runAttempts(c.offsets.size());
  EXPECT_EQ(attempts_, c.offsets);
  EXPECT_EQ(retry->attempts(), c.offsets.size());
  EXPECT_EQ(time_.armed(), 1u) << "one attempt armed at a time";
}

INSTANTIATE_TEST_SUITE_P(Cases, RetryPolicyScheduleTest,
                         ::testing::Values(ScheduleCase{"twoSecondsForAMinuteThenTen", Schedule{}, defaultOffsets()},
                                           ScheduleCase{"shortened", Schedule{0.25, 1, 0.5}, {0.25, 0.5, 0.75, 1, 1.5, 2, 2.5}}),
                         [](const auto& info) { return std::string(info.param.name); });

// A stop drops the attempt already armed; the next start begins with the short interval again,
// however long the previous retrying went on.
TEST_F(RetryPolicyTest, StopEndsItAndAStartBeginsTheScheduleAgain) {
  auto retry = make();
  startAt(*retry);
  runAttempts(31);  // into the long intervals: 2, 4, ..., 60, 70
  ASSERT_EQ(attempts_.back(), 70);
  retry->stop();
  EXPECT_FALSE(retry->isRetrying());
  ASSERT_TRUE(time_.runNext());  // the timer armed before the stop
  EXPECT_EQ(attempts_.size(), 31u);

  attempts_.clear();
  startAt(*retry);
  EXPECT_EQ(retry->attempts(), 0u);
  runAttempts(2);
  EXPECT_EQ(attempts_, (std::vector<double>{2, 4}));
}

// A second loss while retrying (a failed attempt reports one) keeps the first one's place.
TEST_F(RetryPolicyTest, AStartWhileRetryingChangesNothing) {
  auto retry = make();
  startAt(*retry);
  runAttempts(3);
  int others = 0;
  retry->start([&] { ++others; });
  EXPECT_EQ(time_.armed(), 1u);
  runAttempts(2);
  EXPECT_EQ(others, 0);
  EXPECT_EQ(attempts_, (std::vector<double>{2, 4, 6, 8, 10}));
}

// The attempt itself may end the retrying (a connection made at once) or start it over.
TEST_F(RetryPolicyTest, AnAttemptMayStopOrRestartIt) {
  auto retry = make();
  QILHostAddressRetry* self = retry.get();
  int made = 0;
  retry->start([&] {
    ++made;
    self->stop();
  });
  ASSERT_TRUE(time_.runNext());
  EXPECT_EQ(made, 1);
  EXPECT_FALSE(retry->isRetrying());
  EXPECT_FALSE(time_.runNext()) << "a timer armed after the attempt stopped the retry";

  start_ = time_.now;
  retry->start([&] {
    attempts_.push_back(time_.now - start_);
    if (attempts_.size() == 2) {
      self->stop();
      start_ = time_.now;
      self->start(recorder());
    }
  });
  runAttempts(3);
  EXPECT_EQ(attempts_, (std::vector<double>{2, 4, 2})) << "the restart begins a schedule of its own";
  EXPECT_EQ(time_.armed(), 1u);
}

// A retry that goes away with a timer still armed: the timer does nothing.
TEST_F(RetryPolicyTest, ATimerOutlivingItsRetryDoesNothing) {
  auto retry = make();
  startAt(*retry);
  retry.reset();
  EXPECT_TRUE(time_.runNext());
  EXPECT_TRUE(attempts_.empty());
}

}  // namespace
