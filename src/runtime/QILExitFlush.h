// What the agent still owes the host when the process ends. Every sender of pushes (console
// text, network records, log entries, file events) registers how to send what it holds and
// how to tell that nothing of it is left; at exit the organizer runs `deliver`, which sends
// everything and waits, for a bounded time, until the host has acknowledged it.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

class QILExitFlush {
 public:
  struct Sender {
    std::string name;
    // Hands what was recorded so far to the sender's own queues (may block briefly on them).
    std::function<void()> settle;
    // Starts sending what is pending, as a new record would.
    std::function<void()> send;
    // True while something recorded is not yet acknowledged by the host. Called from the exiting
    // thread, never from the sender's queues.
    std::function<bool()> undelivered;
  };

  // Registers a sender for the life of the process; any thread.
  static void addSender(Sender sender);

  struct Outcome {
    bool delivered = false;  // nothing was left when it returned
    std::chrono::milliseconds waited{0};
    std::string left;  // names of the senders with something left, comma separated
  };
  // Settles every sender, then sends and waits until nothing is left, the bound is over, or no
  // host works (`isWorking` false after `connecting` is false: nothing can be sent then).
  // `connecting` says that a connection is being made, which is worth waiting for.
  static Outcome deliver(std::chrono::milliseconds bound, const std::function<bool()>& isWorking,
                         const std::function<bool()>& connecting);

  // Forgets every sender (tests).
  static void resetForTesting();
};
