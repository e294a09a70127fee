// Notifications by name, delivered synchronously on the posting thread.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/QILTypes.h"

namespace platform {

struct Notification {
  std::string name;
  const void* object = nullptr;  // the sender, compared by identity
  QILJson userInfo;              // null: no user information
};

class NotificationCenter {
 public:
  using Observer = std::function<void(const Notification&)>;
  using Token = std::uint64_t;

  static NotificationCenter& defaultCenter();

  // Observes notifications of that name; with an object, only those it sends.
  Token addObserver(std::string name, const void* object, Observer observer);
  void removeObserver(Token token);

  // Calls every matching observer on this thread, in registration order. An observer added
  // while a post runs is first called by the next post; one removed is not called again.
  void post(const std::string& name, const void* object = nullptr, QILJson userInfo = nullptr);

 private:
  struct Entry {
    Token token;
    std::string name;
    const void* object;
    std::shared_ptr<Observer> observer;
  };
  std::mutex mutex_;  // guards entries_ only; never held while an observer runs
  std::vector<Entry> entries_;
  Token nextToken_ = 1;
};

}  // namespace platform
