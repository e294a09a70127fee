// One call of the host to an agent's service, from the moment it is sent until it is answered,
// fails or runs out of time. Any thread may wait for it or look at it; it settles once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

#include "base/QILTypes.h"

namespace host {

class PendingCall {
 public:
  enum class State { running, answered, failed };
  enum class Failure { none, timedOut, disconnected, notConnected, tooLarge };

  struct Snapshot {
    State state = State::running;
    float progress = 0;  // 0...1 of the whole exchange
    QILJson body;
    QILPayload payload;
    Failure failure = Failure::none;
    std::string message;  // why it failed
  };

  using Clock = std::chrono::steady_clock;
  using SettledBlock = std::function<void(const Snapshot&)>;

  // A call that times out after `timeout` unless it is settled before.
  PendingCall(std::string label, std::chrono::milliseconds timeout);

  const std::string& label() const { return label_; }

  // Settling; only the first counts. The settled callback runs on the settling thread.
  void answer(QILJson body, QILPayload payload);
  void fail(Failure failure, std::string message);
  void setProgress(float progress);
  // Settles the call as timed out now, as its time-out passing does.
  void expire();
  // Called once when the call is answered or fails (not when it merely runs out of time).
  void onSettled(SettledBlock block);

  // The call as it stands; a call past its time-out is settled as timed out first.
  Snapshot snapshot();
  // Waits until the call is settled or has timed out; returns its final state.
  Snapshot wait();
  // Waits at most `limit` for that; returns the call as it stands then.
  Snapshot waitFor(std::chrono::milliseconds limit);

 private:
  bool settleLocked(Snapshot&& final);
  void expireLocked();
  Snapshot timedOutLocked() const;

  const std::string label_;
  const Clock::time_point deadline_;
  const std::chrono::milliseconds timeout_;
  std::mutex mutex_;
  std::condition_variable settled_;
  Snapshot state_;
  SettledBlock onSettled_;
};

}  // namespace host
