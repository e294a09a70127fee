#include "connection/QILHostAddressRetry.h"

#include <chrono>
#include <mutex>
#include <utility>

#include "platform/dispatch/Queue.h"

namespace {

std::mutex gScheduleMutex;
std::optional<QILHostAddressRetry::Schedule> gScheduleForTesting;

double steadySeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

QILHostAddressRetry::Schedule QILHostAddressRetry::schedule() {
  std::lock_guard lock(gScheduleMutex);
  return gScheduleForTesting.value_or(Schedule{});
}

void QILHostAddressRetry::setScheduleForTesting(std::optional<Schedule> schedule) {
  std::lock_guard lock(gScheduleMutex);
  gScheduleForTesting = schedule;
}

std::shared_ptr<QILHostAddressRetry> QILHostAddressRetry::make() {
  // One timer for the retry's life: arming it again drops what it was waiting for.
  auto timer = std::make_shared<platform::Timer>(platform::Queue::main());
  return make(schedule(), steadySeconds, [timer](double delaySeconds, std::function<void()> fire) {
    timer->once(platform::seconds(delaySeconds), std::move(fire));
  });
}

std::shared_ptr<QILHostAddressRetry> QILHostAddressRetry::make(Schedule schedule, Clock clock, Scheduler scheduler) {
  return std::shared_ptr<QILHostAddressRetry>(
      new QILHostAddressRetry(schedule, std::move(clock), std::move(scheduler)));
}

QILHostAddressRetry::QILHostAddressRetry(Schedule schedule, Clock clock, Scheduler scheduler)
    : schedule_(schedule), clock_(std::move(clock)), scheduler_(std::move(scheduler)) {}

void QILHostAddressRetry::start(Attempt attempt) {
  if (isRetrying() || !attempt) return;
  attempt_ = std::move(attempt);
  attempts_ = 0;
  startedAt_ = clock_();
  ++generation_;
  armNext();
}

void QILHostAddressRetry::stop() {
  if (!isRetrying()) return;
  attempt_ = nullptr;
  ++generation_;
}

// The interval follows the time since the start, not the number of attempts: an attempt that
// took long (a connection that timed out) does not stretch the fast period.
void QILHostAddressRetry::armNext() {
  const double delay = schedule_.delayAfter(clock_() - startedAt_);
  std::weak_ptr<QILHostAddressRetry> weak = weak_from_this();
  scheduler_(delay, [weak, generation = generation_] {
    if (auto self = weak.lock()) self->fire(generation);
  });
}

void QILHostAddressRetry::fire(std::uint64_t generation) {
  if (generation != generation_ || !isRetrying()) return;
  ++attempts_;
  // The attempt may stop the retry (a connection made at once), or stop and start it again.
  Attempt attempt = attempt_;
  attempt();
  if (generation == generation_) armNext();
}
