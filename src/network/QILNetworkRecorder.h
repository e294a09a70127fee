// The network recorder: keeps the transactions of the observed HTTP traffic, caches response
// bodies on disk and streams every change of a transaction to the host as "qil.network" /
// "transactionUpdate" pushes of at most 20 records.
//
// Queues. The recorder queue owns the transactions (the list, newest first, and the map of the
// current transaction of each identifier) and the body cache's bookkeeping; the push queue owns
// the queued records and every change of their transfer state. The seven record operations may
// be called from any thread: each takes its date on the calling thread and does the rest on the
// recorder queue, in call order; records are made there and appended on the push queue in the
// same order. Both queues take their work in batches (kGather): a request's half-dozen events
// cost the app's threads no wake-up of another thread, and one push carries many records.
//
// Delivery. A record waits, is sent in a push, and is then dropped (acknowledged) or, when the
// push failed, sent again if its transaction state is necessary (Started, Response Received,
// Finished, Failed) and given up otherwise. Once a transaction's final record is delivered or
// given up, the transaction is dropped from memory; its cached body stays on disk.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/QILTypes.h"
#include "network/QILNetworkBodyCache.h"
#include "network/QILNetworkTransaction.h"
#include "network/QILNetworkTransferRecord.h"
#include "platform/dispatch/BatchQueue.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/dispatch/Queue.h"
#include "platform/urlloading/URLTypes.h"

class QILNetworkRecorder : public std::enable_shared_from_this<QILNetworkRecorder> {
 public:
  // Records in one push.
  static constexpr std::size_t kBatchLimit = 20;
  // Default bound of the queued records, in bytes of their dictionaries' JSON.
  static constexpr std::size_t kDefaultQueuedByteLimit = 8u << 20;
  // Default bound of the body cache (memory and disk).
  static constexpr std::uint64_t kDefaultBodyCacheByteLimit = 256u << 20;
  // Default bound of the bodies the cache keeps in memory before writing them to their files.
  static constexpr std::uint64_t kDefaultBodyMemoryByteLimit = 8u << 20;
  // Default bound of the body an upload task's recorded request carries (the task's own request
  // has none; see QILNetworkUploadBody). Not the cache's bound: a response body stays here until
  // the host asks for it, while a request travels whole in its Started record, Base64 of its
  // archive, which waits among the queued records (kDefaultQueuedByteLimit) and goes out in one
  // push. A quarter of that bound leaves room for the records of other requests. A body past it
  // is left out whole, as a response body past the cache's bound is not kept.
  static constexpr std::uint64_t kDefaultRequestBodyByteLimit = kDefaultQueuedByteLimit / 4;
  // Wait before sending again the records of a failed push.
  static constexpr std::chrono::milliseconds kDefaultRetryDelay{1000};
  // The longest an event or a record waits for others to join its batch, on each queue.
  static constexpr std::chrono::milliseconds kGather{10};

  // Where pushes go: by default the host through the API client, while the organizer reports a
  // working connection. `push` must call exactly one of its two callbacks, on any thread, and
  // copy what it needs of the body before it returns.
  struct Uplink {
    std::function<bool()> isWorking;
    std::function<void(const QILJson& body, std::function<void()> onSuccess, std::function<void()> onFailed)> push;
  };

  // The shared recorder: pushes to the host, caches bodies in the sandbox's tmp/qilNetwork.
  static QILNetworkRecorder& defaultRecorder();
  static std::shared_ptr<QILNetworkRecorder> sharedPointer();

  // A recorder of its own (tests); `workPath` none: the sandbox's tmp/qilNetwork.
  static std::shared_ptr<QILNetworkRecorder> make(Uplink uplink, std::optional<std::string> workPath = std::nullopt);
  ~QILNetworkRecorder();

  // MARK: events (any thread)
  // Events recorded on this thread while a scope lives happened at `at` (seconds since 1970),
  // not when they are recorded: for hooks that take events down at once and record them later.
  class EventTimeScope {
   public:
    explicit EventTimeScope(double at);
    ~EventTimeScope();
    EventTimeScope(const EventTimeScope&) = delete;
    EventTimeScope& operator=(const EventTimeScope&) = delete;

   private:
    std::optional<double> previous_;
  };
  // The time an event recorded now on this thread is given.
  static double eventTime();

  void recordRequestWillBeSentWithRequestID(const std::string& requestID, const platform::URLRequest& request,
                                            const std::optional<platform::HTTPURLResponse>& redirectResponse);
  void recordMechanism(const std::string& mechanism, const std::string& requestID);
  void recordResponseReceivedWithRequestID(const std::string& requestID,
                                           const std::optional<platform::HTTPURLResponse>& response);
  void recordDataSentWithRequestID(const std::string& requestID, std::int64_t bytesSent, std::int64_t totalBytesSent);
  void recordDataReceivedWithRequestID(const std::string& requestID, std::int64_t dataLength);
  void recordLoadingFinishedWithRequestID(const std::string& requestID, QILPayload responseBody);
  void recordLoadingFailedWithRequestID(const std::string& requestID, const QILError& error);

  // MARK: kept activity
  // Forgets every transaction and queued record (cached bodies stay).
  void clearRecordedActivity();
  // Forgets the current transaction of the identifier.
  void clearTransactionWithId(const std::string& requestID);
  // A copy of the current transaction of the identifier; waits for the recorder queue.
  std::optional<QILNetworkTransaction> transactionWithId(const std::string& requestID);
  // Identifiers of the kept transactions, newest first; waits for the recorder queue.
  std::vector<std::string> orderedTransactionIDs();
  // Records waiting or in flight; waits for the push queue.
  std::size_t queuedRecordCount();
  // Returns once every event recorded before the call is a queued record (or dropped with its
  // transaction); waits for both queues.
  void settle();

  // MARK: body cache
  std::string workPath() const;
  std::string transactionResponseBodyPath(const std::string& requestID) const;
  // The cached body of the identifier, or none. Sees every body of a record already handed over.
  std::optional<QILBytes> cachedResponseBodyForTransaction(const std::string& requestID);
  // Empties the cache directory, in order with the bodies being written; `done` (optional) runs
  // after, on the recorder queue.
  void clearContext(std::function<void()> done = nullptr);

  // MARK: bounds (any thread)
  void setQueuedByteLimit(std::size_t bytes) { queuedByteLimit_.store(bytes); }
  void setBodyCacheByteLimit(std::uint64_t bytes) { bodyCacheByteLimit_.store(bytes); }
  void setBodyMemoryByteLimit(std::uint64_t bytes) { bodyMemoryByteLimit_.store(bytes); }
  void setRetryDelay(std::chrono::milliseconds delay) { retryDelayMs_.store(delay.count()); }
  void setRequestBodyByteLimit(std::uint64_t bytes) { requestBodyByteLimit_.store(bytes); }
  std::uint64_t requestBodyByteLimit() const { return requestBodyByteLimit_.load(); }

  // Starts a dispatch cycle (also run on every new record and on QILOrganizerWorkStatusUpdate).
  void dispatchTransferRecords();

 private:
  struct Kept {
    std::uint64_t serial;
    QILNetworkTransaction transaction;
  };
  struct Queued {
    QILNetworkTransferRecord record;  // its transaction data moved into `presentation`
    QILJson presentation;             // the record's dictionary, as pushed
    std::uint64_t serial = 0;  // the transaction the record was made from; 0 for the marker
    std::size_t bytes = 0;     // size of the record's dictionary as JSON
    bool marker = false;       // stands for records dropped by the bound
    std::uint64_t droppedCount = 0;
  };
  using QueuedPtr = std::shared_ptr<Queued>;

  QILNetworkRecorder(Uplink uplink, std::optional<std::string> workPath);
  void observeWorkStatus();

  // Recorder queue.
  Kept* current(const std::string& requestID);
  // `at`: when the event happened.
  void postRecord(const Kept& kept, double at);
  void cacheResponseBody(const QILPayload& body, const std::string& requestID);
  void removeTransaction(std::uint64_t serial);

  // Push queue.
  void addRecordToQueue(QueuedPtr queued);
  void enforceQueuedBound();
  void dispatchOnSendQueue();
  std::vector<QueuedPtr> fetchNextSendingRecords();
  void updateRecords(const std::vector<QueuedPtr>& records, std::uint64_t transferState);
  void clearRecordQueue();
  void refreshMarker(Queued& marker);

  const Uplink uplink_;
  const std::optional<std::string> workPath_;
  platform::BatchQueue queue;      // recorder queue
  platform::BatchQueue sendQueue;  // push queue
  platform::NotificationCenter::Token workStatusToken_ = 0;
  std::atomic<std::size_t> queuedByteLimit_{kDefaultQueuedByteLimit};
  std::atomic<std::uint64_t> bodyCacheByteLimit_{kDefaultBodyCacheByteLimit};
  std::atomic<std::uint64_t> bodyMemoryByteLimit_{kDefaultBodyMemoryByteLimit};
  std::atomic<std::int64_t> retryDelayMs_{kDefaultRetryDelay.count()};
  std::atomic<std::uint64_t> requestBodyByteLimit_{kDefaultRequestBodyByteLimit};

  // Recorder queue only.
  std::list<Kept> orderedTransactions;  // newest first
  std::unordered_map<std::uint64_t, std::list<Kept>::iterator> transactionsBySerial_;
  std::unordered_map<std::string, Kept*> networkTransactionsForRequestIdentifiers;
  std::uint64_t nextSerial_ = 1;
  QILNetworkBodyCache bodyCache_;

  // Push queue only.
  std::deque<QueuedPtr> orderedTransferRecords;
  std::size_t queuedBytes_ = 0;
  bool dispatchScheduled_ = false;  // one dispatch cycle after the records of a batch
  std::size_t settledCount_ = 0;    // records answered (success or failure) since the last cleaning
};
