#include "console/QILConsoleActionService.h"

#include <utility>

#include "runtime/QILWorkStatus.h"
#include "platform/system/Log.h"
#include "runtime/QILApiClient.h"
#include "runtime/QILExitFlush.h"

const QILServiceClass& QILConsoleActionService::clazz() {
  static const QILServiceClass& clazz = *new QILServiceClass(
      QILServiceClassBuilder<QILConsoleActionService>("qil.console")
          .action("start", "onRequestStart:", &QILConsoleActionService::onRequestStart)
          .action("stop", "onRequestStop:", &QILConsoleActionService::onRequestStop)
          .build());
  return clazz;
}

namespace {

QILConsoleActionService::Uplink hostUplink() {
  return {
      [] { return QILWorkStatus::isWorking(); },
      [](const QILJson& body, std::function<void()> onSuccess, std::function<void()> onFailed) {
        QILApiClient::sharedApi().requestWithService(
            "qil.logger", "console", body, [onSuccess](const QILJson&, QILPayload) { onSuccess(); },
            [onFailed](const QILOptionalError&) { onFailed(); });
      },
  };
}

}  // namespace

QILConsoleActionService::QILConsoleActionService() : QILConsoleActionService(hostUplink()) {}

QILConsoleActionService::QILConsoleActionService(Uplink uplink)
    : uplink_(std::move(uplink)),
      queue(platform::Queue::serial(".service.logger")),
      sendQueue(platform::Queue::serial(".service.loggerpush")) {}

QILConsoleActionService::~QILConsoleActionService() {
  if (workStatusToken_ != 0) platform::NotificationCenter::defaultCenter().removeObserver(workStatusToken_);
}

void QILConsoleActionService::onServiceInit() {
  QILService::onServiceInit();
  QILConsoleObserver::sharedObserver().setActionService(weak_from_this());
  workStatusToken_ = platform::NotificationCenter::defaultCenter().addObserver(
      QILOrganizerWorkStatusUpdate, nullptr, [weak = weak_from_this()](const platform::Notification&) {
        if (auto self = weak.lock()) self->onAppWorkStateUpdate();
      });
  // At exit: the capture gives the descriptors back once the pipes are drained (so that the
  // program's last output reaches its destination), then what it read goes out.
  std::weak_ptr<QILConsoleActionService> weak = weak_from_this();
  QILExitFlush::addSender({"console",
                           [weak] {
                             if (!weak.lock()) return;
                             QILConsoleObserver::sharedObserver().stop();
                           },
                           [weak] {
                             if (auto self = weak.lock()) self->tryUploadLog();
                           },
                           [weak] {
                             auto self = weak.lock();
                             return self && self->hasUndelivered();
                           }});
}

bool QILConsoleActionService::hasUndelivered() {
  bool pending = false;
  queue->sync([&] { pending = !messages.empty(); });
  bool sending = false;
  sendQueue->sync([&] { sending = busy_ || !sendingMessages.empty(); });
  return pending || sending;
}

// MARK: actions

void QILConsoleActionService::onRequestStart(const std::shared_ptr<QILRequest>& request) {
  QILConsoleObserver::sharedObserver().start();
  request->finish();
}

void QILConsoleActionService::onRequestStop(const std::shared_ptr<QILRequest>& request) {
  // Once capture is off, every chunk it read has been handed over: the clearing below comes
  // after all of them on the receive queue.
  QILConsoleObserver::sharedObserver().stop();
  // The batch is cleared first, so that chunks taken from the pending list before the stop
  // are recognised as stale when they reach the send queue (see fillBatch).
  performInSendQueue([this] {
    sendingMessages.clear();
    ++sendEpoch_;
  });
  performInReceiveQueue([this] { clearPending(); });
  request->finish();
}

// MARK: receiving

void QILConsoleActionService::onReceiveNewLog(std::string text) {
  performInReceiveQueue([this, text = std::move(text)]() mutable { appendPending(std::move(text)); });
  tryUploadLog();
}

void QILConsoleActionService::setPendingByteLimit(std::size_t bytes) {
  pendingByteLimit_.store(bytes);
  performInReceiveQueue([this] { trimPending(); });
}

std::string QILConsoleActionService::droppedMarker(std::size_t bytes) {
  return platform::format("[🌿Tallowmere]: %zu bytes of console output dropped\n", bytes);
}

void QILConsoleActionService::appendPending(std::string text) {
  pendingBytes_ += text.size();
  messages.push_back(std::move(text));
  trimPending();
}

// Drops the oldest chunks while the list is over its bound, keeping the newest chunk, and puts
// one marker in their place (the marker already at the front, if any, counts on).
void QILConsoleActionService::trimPending() {
  const std::size_t limit = pendingByteLimit_.load();
  if (pendingBytes_ <= limit) return;
  std::size_t dropped = 0;
  if (markerAtFront_) {
    pendingBytes_ -= messages.front().size();
    messages.pop_front();
    markerAtFront_ = false;
  }
  while (messages.size() > 1 && pendingBytes_ > limit) {
    dropped += messages.front().size();
    pendingBytes_ -= messages.front().size();
    messages.pop_front();
  }
  if (dropped == 0 && droppedBytes_ == 0) return;
  droppedBytes_ += dropped;
  std::string marker = droppedMarker(droppedBytes_);
  pendingBytes_ += marker.size();
  messages.push_front(std::move(marker));
  markerAtFront_ = true;
}

std::vector<std::string> QILConsoleActionService::takePending(std::size_t count) {
  std::vector<std::string> taken;
  count = std::min(count, messages.size());
  taken.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    pendingBytes_ -= messages.front().size();
    taken.push_back(std::move(messages.front()));
    messages.pop_front();
  }
  if (count > 0 && markerAtFront_) {
    markerAtFront_ = false;
    droppedBytes_ = 0;
  }
  return taken;
}

void QILConsoleActionService::clearPending() {
  messages.clear();
  pendingBytes_ = 0;
  markerAtFront_ = false;
  droppedBytes_ = 0;
  ++receiveEpoch_;
}

// MARK: sending

void QILConsoleActionService::onAppWorkStateUpdate() { tryUploadLog(); }

void QILConsoleActionService::tryUploadLog() {
  if (!uplink_.isWorking()) return;  // chunks stay pending until the connection works again
  performInSendQueue([this] { fillBatch(); });
}

// Tops the batch up from the front of the pending list, then pushes it. Taking chunks off the
// pending list and removing them is one step on the receive queue; appending them is one step
// on the send queue. A stop between the two steps is told by the epochs: chunks taken before
// it are not appended after it.
void QILConsoleActionService::fillBatch() {
  if (busy_) {
    // The step under way may have taken from the pending list before the chunk that led here
    // was appended: it looks again when it ends.
    lookAgain_ = true;
    return;
  }
  const std::size_t room = kBatchLimit - std::min(kBatchLimit, sendingMessages.size());
  if (room == 0) {
    pushLog();
    return;
  }
  busy_ = true;
  auto self = shared_from_this();
  performInReceiveQueue([self, room] {
    std::vector<std::string> taken = self->takePending(room);
    const std::uint64_t epoch = self->receiveEpoch_;
    self->performInSendQueue([self, taken = std::move(taken), epoch]() mutable {
      self->busy_ = false;
      if (epoch == self->sendEpoch_) {
        for (auto& text : taken) self->sendingMessages.push_back(std::move(text));
      }
      const bool again = std::exchange(self->lookAgain_, false);
      if (!self->sendingMessages.empty()) {
        self->pushLog();  // its answer continues the cycle
      } else if (again) {
        self->fillBatch();
      }
    });
  });
}

// Pushes a copy of the batch; the next step starts when the host has answered.
void QILConsoleActionService::pushLog() {
  if (busy_ || sendingMessages.empty()) return;
  busy_ = true;
  QILJson body = QILJson::object();
  body["list"] = sendingMessages;
  std::weak_ptr<QILConsoleActionService> weak = weak_from_this();
  uplink_.push(
      body,
      [weak] {
        if (auto self = weak.lock()) self->onPushAnswered(true);
      },
      [weak] {
        if (auto self = weak.lock()) self->onPushAnswered(false);
      });
}

// The host acknowledged the batch (it is dropped) or the push failed (it is kept and, topped
// up, sent again at once while the connection works).
void QILConsoleActionService::onPushAnswered(bool success) {
  performInSendQueue([this, success] {
    busy_ = false;
    if (success) sendingMessages.clear();
  });
  tryUploadLog();
}

void QILConsoleActionService::performInReceiveQueue(std::function<void()> block) {
  queue->async([self = shared_from_this(), block = std::move(block)] { block(); });
}

void QILConsoleActionService::performInSendQueue(std::function<void()> block) {
  sendQueue->async([self = shared_from_this(), block = std::move(block)] { block(); });
}
