// Waiting for something another thread or process brings about: poll until it holds.
#pragma once

#include <chrono>
#include <thread>

namespace testsupport {

// Asks `condition` until it returns true or `timeout` has passed, sleeping `poll` in between;
// returns whether it held. The condition is asked once more when the time is up, so a slow
// poll never turns a late success into a failure.
template <class Condition>
bool eventually(Condition&& condition, std::chrono::steady_clock::duration timeout,
                std::chrono::steady_clock::duration poll = std::chrono::milliseconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(poll);
  }
}

}  // namespace testsupport
