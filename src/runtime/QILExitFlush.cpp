#include "runtime/QILExitFlush.h"

#include <mutex>
#include <thread>
#include <vector>

#include "runtime/QILApiClient.h"

namespace {

struct Registry {
  std::mutex mutex;  // never held while a sender is called
  std::vector<QILExitFlush::Sender> senders;
};

Registry& registry() {
  static Registry& made = *new Registry;
  return made;
}

std::vector<QILExitFlush::Sender> senders() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  return r.senders;
}

}  // namespace

void QILExitFlush::addSender(Sender sender) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.senders.push_back(std::move(sender));
}

void QILExitFlush::resetForTesting() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.senders.clear();
}

QILExitFlush::Outcome QILExitFlush::deliver(std::chrono::milliseconds bound, const std::function<bool()>& isWorking,
                                            const std::function<bool()>& connecting) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline = start + bound;
  const std::vector<Sender> list = senders();
  for (const Sender& sender : list) {
    if (sender.settle) sender.settle();
  }
  Outcome outcome;
  // The senders' own answers start their next pushes; sending again on every pass only covers
  // what was waiting for a connection that has come since.
  auto left = [&] {
    std::string names;
    for (const Sender& sender : list) {
      if (sender.undelivered && sender.undelivered()) names += (names.empty() ? "" : ",") + sender.name;
    }
    if (QILApiClient::sharedApi().outstandingRequestCount() > 0) names += (names.empty() ? "" : ",") + std::string("pushes");
    return names;
  };
  for (;;) {
    const bool working = isWorking();
    if (!working && !connecting()) {
      outcome.left = left();
      break;
    }
    if (working) {
      for (const Sender& sender : list) {
        if (sender.send) sender.send();
      }
      outcome.left = left();
      if (outcome.left.empty()) break;
    }
    if (Clock::now() >= deadline) {
      if (!working) outcome.left = left();
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  outcome.delivered = outcome.left.empty();
  outcome.waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  return outcome;
}
