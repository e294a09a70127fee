#include "host/serve/PendingCall.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace host {

PendingCall::PendingCall(std::string label, std::chrono::milliseconds timeout)
    : label_(std::move(label)), deadline_(Clock::now() + timeout), timeout_(timeout) {}

bool PendingCall::settleLocked(Snapshot&& final) {
  if (state_.state != State::running) return false;
  final.progress = final.state == State::answered ? 1.0f : state_.progress;
  state_ = std::move(final);
  settled_.notify_all();
  return true;
}

PendingCall::Snapshot PendingCall::timedOutLocked() const {
  Snapshot final;
  final.state = State::failed;
  final.failure = Failure::timedOut;
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%g", static_cast<double>(timeout_.count()) / 1000.0);
  final.message = "no answer from " + label_ + " within " + seconds + " s";
  return final;
}

void PendingCall::expireLocked() {
  if (state_.state != State::running || Clock::now() < deadline_) return;
  settleLocked(timedOutLocked());
}

void PendingCall::expire() {
  std::lock_guard lock(mutex_);
  settleLocked(timedOutLocked());
}

void PendingCall::answer(QILJson body, QILPayload payload) {
  SettledBlock block;
  Snapshot copy;
  {
    std::lock_guard lock(mutex_);
    Snapshot final;
    final.state = State::answered;
    final.body = std::move(body);
    final.payload = std::move(payload);
    if (!settleLocked(std::move(final))) return;
    block = std::move(onSettled_);
    copy = state_;
  }
  if (block) block(copy);
}

void PendingCall::fail(Failure failure, std::string message) {
  SettledBlock block;
  Snapshot copy;
  {
    std::lock_guard lock(mutex_);
    Snapshot final;
    final.state = State::failed;
    final.failure = failure;
    final.message = std::move(message);
    if (!settleLocked(std::move(final))) return;
    block = std::move(onSettled_);
    copy = state_;
  }
  if (block) block(copy);
}

void PendingCall::setProgress(float progress) {
  std::lock_guard lock(mutex_);
  if (state_.state != State::running || !std::isfinite(progress)) return;
  state_.progress = std::min(1.0f, std::max(0.0f, progress));
}

void PendingCall::onSettled(SettledBlock block) {
  Snapshot copy;
  {
    std::lock_guard lock(mutex_);
    if (state_.state == State::running) {
      onSettled_ = std::move(block);
      return;
    }
    copy = state_;
  }
  if (block && copy.failure != Failure::timedOut) block(copy);
}

PendingCall::Snapshot PendingCall::snapshot() {
  std::lock_guard lock(mutex_);
  expireLocked();
  return state_;
}

PendingCall::Snapshot PendingCall::waitFor(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  settled_.wait_until(lock, std::min(deadline_, Clock::now() + limit), [&] { return state_.state != State::running; });
  expireLocked();
  return state_;
}

PendingCall::Snapshot PendingCall::wait() {
  std::unique_lock lock(mutex_);
  settled_.wait_until(lock, deadline_, [&] { return state_.state != State::running; });
  expireLocked();
  return state_;
}

}  // namespace host
