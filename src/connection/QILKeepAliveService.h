// Keep-alive: while the connector is connected, pings the host ("qil.default"/"p") 5 s after
// the connection is made and 5 s after each answer. A failed ping ends the pinging until the
// next connection. Runs on the main queue.
#pragma once

#include <memory>

#include "platform/foundation/NotificationCenter.h"
#include "platform/dispatch/Queue.h"

class QILAppConnector;

class QILKeepAliveService : public std::enable_shared_from_this<QILKeepAliveService> {
 public:
  static constexpr double kPingIntervalSeconds = 5;

  static std::shared_ptr<QILKeepAliveService> service();

  // Observes the status notification of that connector. Called once at start-up.
  void start(const std::shared_ptr<QILAppConnector>& connector);
  void onConnectionStatusUpdate(const platform::Notification& notification);
  void pingStart();
  void pingStop();
  void ping();

  // Shortens the ping interval in tests; 0 or less restores the default.
  static void setPingIntervalForTesting(double seconds);

 private:
  QILKeepAliveService() = default;
  std::weak_ptr<QILAppConnector> connector_;
  std::unique_ptr<platform::Timer> pingTimer;
  bool started_ = false;
};
