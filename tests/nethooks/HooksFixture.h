// The app side of the network hook tests: delegate classes of an app, a log of what their own
// code ran, and a fixture whose observer and recorder catch what the hooks report.
//
// The hooks are installed once per process, on the first "start": every class a test needs is
// registered before it (installation()), and the method counts of every class are taken right
// before and after that first start.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "nethooks/URLLoadingStandIn.h"
#include "network/NetworkFixture.h"
#include "network/QILNetworkActionService.h"
#include "network/QILNetworkHooks.h"
#include "network/QILNetworkObserver.h"

namespace hookstest {

// What the app's own delegate code ran, as "Class:selector" entries.
class AppLog {
 public:
  void add(std::string entry);
  std::vector<std::string> entries();
  std::size_t count(const std::string& entry);
  void clear();

 private:
  std::mutex mutex_;
  std::vector<std::string> entries_;
};
AppLog& appLog();

// Own methods of every class and metaclass, by class name ("meta:" for class methods).
std::map<std::string, std::size_t> methodCounts();

struct Installation {
  std::map<std::string, std::size_t> before;  // right before the first start
  std::map<std::string, std::size_t> after;   // right after it
};
// Registers the stand-in and the app's classes, and records the counts around the first start
// that `start` runs. Later calls return what the first recorded.
const Installation& installation(const std::function<void()>& start);

platform::Selector sel(const char* name);
platform::Id make(const char* className);
// A session of the stand-in with the delegate, and a suspended data task of it.
platform::Id sessionWithDelegate(const platform::Id& delegate);

class HooksTest : public networktest::RecorderFixture {
 protected:
  void SetUp() override;
  void TearDown() override;

  // "start" and "stop" of the network service over this test's observer and recorder.
  void start();
  void stop();

  // Waits for the observer queue, then the recorder.
  void settleAll();
  // The transaction states of the records of one request, in push order.
  std::vector<int> statesFor(const std::string& requestID);
  std::vector<QILJson> recordsFor(const std::string& requestID);
  // Waits until the request has at least `count` records, then settles.
  std::vector<int> waitStates(const std::string& requestID, std::size_t count);
  static std::string idOf(const platform::Id& object) {
    return QILNetworkObserver::requestIDForConnectionOrTask(object);
  }

  std::shared_ptr<QILNetworkObserver> observer;
  std::shared_ptr<QILNetworkActionService> service;
};

inline QILBytes bytes(const std::string& text) { return QILBytes(text.begin(), text.end()); }
inline std::string text(const QILBytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

}  // namespace hookstest
