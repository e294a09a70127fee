// The console service ("qil.console"): switches console capture on and off and streams the
// captured text to the host as "qil.logger"/"console" pushes of at most 100 chunks.
//
// Chunks wait in the pending list (owned by the receive queue) while no host is connected and
// move from there into the current batch (owned by the send queue). One push is under way at a
// time: a batch the host acknowledged is dropped, a failed one is sent again, topped up, before
// anything newer. The pending list is bounded by bytes; past the bound the oldest chunks give
// way to one marker chunk that counts the bytes dropped.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "console/QILConsoleObserver.h"
#include "runtime/QILService.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/dispatch/Queue.h"

class QILConsoleActionService : public QILServiceBase<QILConsoleActionService>,
                                public QILConsoleLogReceiver,
                                public std::enable_shared_from_this<QILConsoleActionService> {
 public:
  // Chunks in one push.
  static constexpr std::size_t kBatchLimit = 100;
  // Default bound of the pending list, in bytes of text.
  static constexpr std::size_t kDefaultPendingByteLimit = 8u << 20;

  // Where batches go: by default the host through the API client, while the organizer reports
  // a working connection. `push` must call exactly one of its two callbacks, on any thread.
  struct Uplink {
    std::function<bool()> isWorking;
    std::function<void(const QILJson& body, std::function<void()> onSuccess, std::function<void()> onFailed)> push;
  };

  static const QILServiceClass& clazz();

  QILConsoleActionService();
  explicit QILConsoleActionService(Uplink uplink);
  ~QILConsoleActionService() override;

  // Registers with console capture and observes QILOrganizerWorkStatusUpdate.
  void onServiceInit() override;

  void onRequestStart(const std::shared_ptr<QILRequest>& request);
  void onRequestStop(const std::shared_ptr<QILRequest>& request);

  // A chunk of captured text; any thread.
  void onReceiveNewLog(std::string text) override;
  // Moves pending chunks into the batch and pushes it, if a host is connected; any thread.
  void tryUploadLog();
  // Observer of QILOrganizerWorkStatusUpdate.
  void onAppWorkStateUpdate();
  // True while a captured chunk waits or is being pushed; waits for both queues (never call it
  // on them).
  bool hasUndelivered();

  // The bound of the pending list in bytes (at least the newest chunk is always kept).
  void setPendingByteLimit(std::size_t bytes);
  std::size_t pendingByteLimit() const { return pendingByteLimit_.load(); }

  // The text of the chunk that stands for `bytes` dropped bytes.
  static std::string droppedMarker(std::size_t bytes);

 private:
  void performInReceiveQueue(std::function<void()> block);
  void performInSendQueue(std::function<void()> block);

  // Receive queue.
  void appendPending(std::string text);
  void trimPending();
  std::vector<std::string> takePending(std::size_t count);
  void clearPending();
  // Send queue.
  void fillBatch();
  void pushLog();
  void onPushAnswered(bool success);

  const Uplink uplink_;
  std::shared_ptr<platform::Queue> queue;      // receive queue
  std::shared_ptr<platform::Queue> sendQueue;  // send queue
  platform::NotificationCenter::Token workStatusToken_ = 0;
  std::atomic<std::size_t> pendingByteLimit_{kDefaultPendingByteLimit};

  // Receive queue only.
  std::deque<std::string> messages;  // the pending list
  std::size_t pendingBytes_ = 0;     // bytes of text in `messages`
  bool markerAtFront_ = false;       // messages.front() is the dropped-output marker
  std::size_t droppedBytes_ = 0;     // bytes the marker at the front stands for
  std::uint64_t receiveEpoch_ = 0;   // counts the stops the receive queue has seen

  // Send queue only.
  std::vector<std::string> sendingMessages;  // the current batch
  bool busy_ = false;                        // a top-up or a push is under way
  bool lookAgain_ = false;                   // chunks may have come in during a top-up
  std::uint64_t sendEpoch_ = 0;              // counts the stops the send queue has seen
};
