#include "connection/QILKeepAliveService.h"

#include <atomic>

#include "connection/QILAppConnector.h"
#include "runtime/QILApiClient.h"

namespace {
std::atomic<double> gPingIntervalForTesting{0};
}

std::shared_ptr<QILKeepAliveService> QILKeepAliveService::service() {
  static std::shared_ptr<QILKeepAliveService>& instance =
      *new std::shared_ptr<QILKeepAliveService>(new QILKeepAliveService());
  return instance;
}

void QILKeepAliveService::setPingIntervalForTesting(double seconds) { gPingIntervalForTesting.store(seconds); }

void QILKeepAliveService::start(const std::shared_ptr<QILAppConnector>& connector) {
  if (started_) return;
  started_ = true;
  connector_ = connector;
  std::weak_ptr<QILKeepAliveService> weak = weak_from_this();
  platform::NotificationCenter::defaultCenter().addObserver(
      QILConnectorConnectStatusUpdate, connector.get(), [weak](const platform::Notification& notification) {
        if (auto self = weak.lock()) self->onConnectionStatusUpdate(notification);
      });
}

void QILKeepAliveService::onConnectionStatusUpdate(const platform::Notification&) {
  auto connector = connector_.lock();
  if (connector && connector->isConnected()) {
    pingStart();
  } else {
    pingStop();
  }
}

void QILKeepAliveService::pingStart() {
  if (pingTimer) return;
  // A test value counts only above 0: 0.2 gives 0.2 s, while 0 or -1 gives 5 s.
  const double interval = gPingIntervalForTesting.load() > 0 ? gPingIntervalForTesting.load() : kPingIntervalSeconds;
  pingTimer = std::make_unique<platform::Timer>(platform::Queue::main());
  std::weak_ptr<QILKeepAliveService> weak = weak_from_this();
  pingTimer->once(platform::seconds(interval), [weak] {
    if (auto self = weak.lock()) self->ping();
  });
}

void QILKeepAliveService::pingStop() {
  if (!pingTimer) return;
  pingTimer->cancel();
  pingTimer.reset();
}

void QILKeepAliveService::ping() {
  // Clears the fired timer; left set, it would make pingStart() return early when the answer
  // comes.
  pingStop();
  std::weak_ptr<QILKeepAliveService> weak = weak_from_this();
  QILApiClient::sharedApi().requestWithService(
      "qil.default", "p",
      [weak](const QILJson&, QILPayload) {
        if (auto self = weak.lock()) self->pingStart();
      },
      [](const QILOptionalError&) {});
}
