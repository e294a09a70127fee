#include "network/QILNetworkRecorder.h"

#include <fstream>
#include <system_error>
#include <utility>

#include "runtime/QILWorkStatus.h"
#include "platform/urlloading/HTTPCookieStorage.h"
#include "platform/system/Log.h"
#include "platform/foundation/Sandbox.h"
#include "network/QILCurlHook.h"
#include "runtime/QILApiClient.h"
#include "runtime/QILExitFlush.h"

namespace {

thread_local std::optional<double> tEventTime;  // set by an EventTimeScope

double now() { return QILNetworkRecorder::eventTime(); }

QILNetworkRecorder::Uplink hostUplink() {
  return {
      [] { return QILWorkStatus::isWorking(); },
      [](const QILJson& body, std::function<void()> onSuccess, std::function<void()> onFailed) {
        QILApiClient::sharedApi().requestWithService(
            "qil.network", "transactionUpdate", body, [onSuccess](const QILJson&, QILPayload) { onSuccess(); },
            [onFailed](const QILOptionalError&) { onFailed(); });
      },
  };
}

// The size of the value as JSON, near enough for the queue's bound (escapes are not counted):
// writing every record out only to measure it would cost more than making it.
std::size_t approximateJsonSize(const QILJson& value) {
  std::size_t size = 2;
  switch (value.type()) {
    case QILJson::value_t::object:
      for (const auto& [key, member] : value.items()) size += key.size() + 4 + approximateJsonSize(member);
      return size;
    case QILJson::value_t::array:
      for (const QILJson& member : value) size += 1 + approximateJsonSize(member);
      return size;
    case QILJson::value_t::string:
      return size + value.get_ref<const QILJson::string_t&>().size();
    default:
      return 8;
  }
}

}  // namespace

// MARK: making

QILNetworkRecorder& QILNetworkRecorder::defaultRecorder() { return *sharedPointer(); }

std::shared_ptr<QILNetworkRecorder> QILNetworkRecorder::sharedPointer() {
  static const std::shared_ptr<QILNetworkRecorder>* const recorder = [] {
    auto* made = new std::shared_ptr<QILNetworkRecorder>(make(hostUplink()));
    // At exit: the transfers the libcurl hooks took down are recorded, then the records go out.
    std::weak_ptr<QILNetworkRecorder> weak = *made;
    QILExitFlush::addSender({"network",
                             [weak] {
                               QILCurlHook::flush();
                               if (auto self = weak.lock()) self->settle();
                             },
                             [weak] {
                               if (auto self = weak.lock()) self->dispatchTransferRecords();
                             },
                             [weak] {
                               auto self = weak.lock();
                               return self && self->queuedRecordCount() > 0;
                             }});
    return made;
  }();
  return *recorder;
}

std::shared_ptr<QILNetworkRecorder> QILNetworkRecorder::make(Uplink uplink, std::optional<std::string> workPath) {
  std::shared_ptr<QILNetworkRecorder> recorder(new QILNetworkRecorder(std::move(uplink), std::move(workPath)));
  recorder->observeWorkStatus();
  return recorder;
}

QILNetworkRecorder::QILNetworkRecorder(Uplink uplink, std::optional<std::string> workPath)
    : uplink_(std::move(uplink)),
      workPath_(std::move(workPath)),
      queue(platform::Queue::serial(".service.networkrecorder", platform::Queue::Lane::background), kGather),
      sendQueue(platform::Queue::serial(".service.networkpush", platform::Queue::Lane::background), kGather),
      bodyCache_(workPath_ ? *workPath_ : platform::Sandbox::temporaryDirectory() + "/qilNetwork") {}

QILNetworkRecorder::~QILNetworkRecorder() {
  if (workStatusToken_ != 0) platform::NotificationCenter::defaultCenter().removeObserver(workStatusToken_);
}

void QILNetworkRecorder::observeWorkStatus() {
  // Records that waited while no host was connected go out once one is.
  workStatusToken_ = platform::NotificationCenter::defaultCenter().addObserver(
      QILOrganizerWorkStatusUpdate, nullptr, [weak = weak_from_this()](const platform::Notification&) {
        if (auto self = weak.lock()) self->dispatchTransferRecords();
      });
}

// MARK: events

QILNetworkRecorder::EventTimeScope::EventTimeScope(double at) : previous_(tEventTime) { tEventTime = at; }
QILNetworkRecorder::EventTimeScope::~EventTimeScope() { tEventTime = previous_; }

double QILNetworkRecorder::eventTime() {
  if (tEventTime) return *tEventTime;
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void QILNetworkRecorder::recordRequestWillBeSentWithRequestID(
    const std::string& requestID, const platform::URLRequest& request,
    const std::optional<platform::HTTPURLResponse>& redirectResponse) {
  const double startTime = now();
  if (redirectResponse) {
    // These close the transaction of the previous hop.
    recordResponseReceivedWithRequestID(requestID, redirectResponse);
    recordLoadingFinishedWithRequestID(requestID, nullptr);
  }
  queue.post([self = shared_from_this(), requestID, request, startTime]() mutable {
    platform::URLRequest copy = std::move(request);
    if (copy.url) {
      const auto cookies = platform::HTTPCookieStorage::sharedHTTPCookieStorage().cookiesForURL(*copy.url);
      const platform::HTTPHeaderFields cookieFields = platform::requestHeaderFieldsWithCookies(cookies);
      for (const auto& [name, value] : cookieFields.fields()) {
        copy.allHTTPHeaderFields.setValue(value, name);
      }
    }
    Kept& kept = self->orderedTransactions.emplace_front(Kept{self->nextSerial_++, QILNetworkTransaction{}});
    self->transactionsBySerial_.emplace(kept.serial, self->orderedTransactions.begin());
    kept.transaction.requestID = requestID;
    kept.transaction.request = std::move(copy);
    kept.transaction.startTime = startTime;
    // The map holds the newest transaction of an identifier; an earlier one (a redirect's
    // previous hop) stays in the list until its final record is delivered.
    self->networkTransactionsForRequestIdentifiers[requestID] = &kept;
    kept.transaction.transactionState = QILNetworkTransactionStateStarted;
    self->postRecord(kept, startTime);
  });
}

void QILNetworkRecorder::recordMechanism(const std::string& mechanism, const std::string& requestID) {
  queue.post([self = shared_from_this(), mechanism, requestID] {
    if (Kept* kept = self->current(requestID)) kept->transaction.requestMechanism = mechanism;
  });
}

void QILNetworkRecorder::recordResponseReceivedWithRequestID(const std::string& requestID,
                                                             const std::optional<platform::HTTPURLResponse>& response) {
  const double at = now();
  queue.post([self = shared_from_this(), requestID, response, at] {
    Kept* kept = self->current(requestID);
    if (kept == nullptr) return;
    kept->transaction.response = response;
    kept->transaction.transactionState = QILNetworkTransactionStateResponseReceived;
    kept->transaction.latency = at - kept->transaction.startTime;
    self->postRecord(*kept, at);
  });
}

void QILNetworkRecorder::recordDataSentWithRequestID(const std::string& requestID, std::int64_t /*bytesSent*/,
                                                     std::int64_t totalBytesSent) {
  const double at = now();
  queue.post([self = shared_from_this(), requestID, totalBytesSent, at] {
    Kept* kept = self->current(requestID);
    if (kept == nullptr) return;
    kept->transaction.transactionState = QILNetworkTransactionStateSendingBody;
    kept->transaction.sentDataLength = totalBytesSent;
    self->postRecord(*kept, at);
  });
}

void QILNetworkRecorder::recordDataReceivedWithRequestID(const std::string& requestID, std::int64_t dataLength) {
  const double at = now();
  queue.post([self = shared_from_this(), requestID, dataLength, at] {
    Kept* kept = self->current(requestID);
    if (kept == nullptr) return;
    kept->transaction.transactionState = QILNetworkTransactionStateReceivingData;
    kept->transaction.receivedDataLength += dataLength;
    self->postRecord(*kept, at);
  });
}

void QILNetworkRecorder::recordLoadingFinishedWithRequestID(const std::string& requestID, QILPayload responseBody) {
  const double at = now();
  queue.post([self = shared_from_this(), requestID, responseBody = std::move(responseBody), at] {
    Kept* kept = self->current(requestID);
    if (kept == nullptr) return;
    kept->transaction.transactionState = QILNetworkTransactionStateFinished;
    kept->transaction.duration = at - kept->transaction.startTime;
    // The file is written before the record that announces the end is queued.
    if (responseBody != nullptr && !responseBody->empty()) self->cacheResponseBody(responseBody, requestID);
    self->postRecord(*kept, at);
  });
}

void QILNetworkRecorder::recordLoadingFailedWithRequestID(const std::string& requestID, const QILError& error) {
  const double at = now();
  queue.post([self = shared_from_this(), requestID, error, at] {
    Kept* kept = self->current(requestID);
    if (kept == nullptr) return;
    kept->transaction.transactionState = QILNetworkTransactionStateFailed;
    kept->transaction.duration = at - kept->transaction.startTime;
    kept->transaction.error = error;
    self->postRecord(*kept, at);
  });
}

// MARK: recorder queue

QILNetworkRecorder::Kept* QILNetworkRecorder::current(const std::string& requestID) {
  auto it = networkTransactionsForRequestIdentifiers.find(requestID);
  return it != networkTransactionsForRequestIdentifiers.end() ? it->second : nullptr;
}

void QILNetworkRecorder::postRecord(const Kept& kept, double at) {
  auto queued = std::make_shared<Queued>();
  queued->record.requestID = kept.transaction.requestID;
  queued->record.transactionState = kept.transaction.transactionState;
  queued->record.date = at;
  queued->record.transactionData = kept.transaction.transferRecordData();
  queued->record.transferState = QILNetworkTransferStateWaiting;
  queued->serial = kept.serial;
  queued->presentation = queued->record.dicPresentation(std::move(queued->record.transactionData));
  queued->bytes = approximateJsonSize(queued->presentation);
  sendQueue.post([self = shared_from_this(), queued = std::move(queued)]() mutable {
    self->addRecordToQueue(std::move(queued));
  });
}

void QILNetworkRecorder::removeTransaction(std::uint64_t serial) {
  // A delivered final record removes the transaction it was made from. When a redirect made
  // two transactions share an identifier, that is the finished previous hop, and the map (which
  // holds the next hop) is left alone.
  const auto found = transactionsBySerial_.find(serial);
  if (found == transactionsBySerial_.end()) return;
  const auto it = found->second;
  auto mapped = networkTransactionsForRequestIdentifiers.find(it->transaction.requestID);
  if (mapped != networkTransactionsForRequestIdentifiers.end() && mapped->second == &*it) {
    networkTransactionsForRequestIdentifiers.erase(mapped);
  }
  transactionsBySerial_.erase(found);
  orderedTransactions.erase(it);
}

// MARK: kept activity

void QILNetworkRecorder::clearRecordedActivity() {
  queue.async([self = shared_from_this()] {
    self->orderedTransactions.clear();
    self->transactionsBySerial_.clear();
    self->networkTransactionsForRequestIdentifiers.clear();
  });
  sendQueue.async([self = shared_from_this()] {
    self->orderedTransferRecords.clear();
    self->queuedBytes_ = 0;
    self->settledCount_ = 0;
  });
}

void QILNetworkRecorder::clearTransactionWithId(const std::string& requestID) {
  queue.async([self = shared_from_this(), requestID] {
    if (Kept* kept = self->current(requestID)) self->removeTransaction(kept->serial);
  });
}

std::optional<QILNetworkTransaction> QILNetworkRecorder::transactionWithId(const std::string& requestID) {
  std::optional<QILNetworkTransaction> result;
  queue.sync([&] {
    if (Kept* kept = current(requestID)) result = kept->transaction;
  });
  return result;
}

std::vector<std::string> QILNetworkRecorder::orderedTransactionIDs() {
  std::vector<std::string> ids;
  queue.sync([&] {
    for (const Kept& kept : orderedTransactions) ids.push_back(kept.transaction.requestID);
  });
  return ids;
}

void QILNetworkRecorder::settle() {
  // The recorder queue hands its records to the push queue as it makes them.
  queue.sync([] {});
  sendQueue.sync([] {});
}

std::size_t QILNetworkRecorder::queuedRecordCount() {
  std::size_t count = 0;
  sendQueue.sync([&] { count = orderedTransferRecords.size(); });
  return count;
}

// MARK: body cache

std::string QILNetworkRecorder::workPath() const { return bodyCache_.directory(); }

std::string QILNetworkRecorder::transactionResponseBodyPath(const std::string& requestID) const {
  return bodyCache_.pathFor(requestID);
}

void QILNetworkRecorder::cacheResponseBody(const QILPayload& body, const std::string& requestID) {
  // Identifiers are made by the observer (UUID texts); anything else that is no plain file name
  // is not kept, so that no identifier can name a file outside the cache.
  bodyCache_.store(requestID, body, bodyCacheByteLimit_.load(), bodyMemoryByteLimit_.load());
}

std::optional<QILBytes> QILNetworkRecorder::cachedResponseBodyForTransaction(const std::string& requestID) {
  if (!QILNetworkBodyCache::isValidIdentifier(requestID)) return std::nullopt;
  std::optional<QILNetworkBodyCache::Found> found;
  queue.sync([&] { found = bodyCache_.find(requestID); });
  if (!found) return std::nullopt;
  if (found->memory) return *found->memory;
  // Read outside the queue: the file is whole (written under another name, then renamed), and
  // one removed meanwhile is simply no longer cached.
  std::ifstream in(found->path, std::ios::binary);
  if (!in) return std::nullopt;
  QILBytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

void QILNetworkRecorder::clearContext(std::function<void()> done) {
  // Runs on the recorder queue, which is where bodies are kept: a body kept after clearContext
  // was called is never removed by it, and none is written into a half-removed directory.
  queue.async([self = shared_from_this(), done = std::move(done)] {
    self->bodyCache_.clear();
    if (done) done();
  });
}

// MARK: push queue

void QILNetworkRecorder::addRecordToQueue(QueuedPtr queued) {
  queuedBytes_ += queued->bytes;
  orderedTransferRecords.push_back(std::move(queued));
  enforceQueuedBound();
  // One dispatch cycle for the whole batch, after its last record.
  if (dispatchScheduled_) return;
  dispatchScheduled_ = true;
  sendQueue.async([self = shared_from_this()] {
    self->dispatchScheduled_ = false;
    self->dispatchOnSendQueue();
  });
}

void QILNetworkRecorder::enforceQueuedBound() {
  // While pushes keep failing (or no host is connected) records pile up. Past the bound the
  // oldest waiting records give way, and one marker record at the front says how many went; a
  // dropped final record also drops its transaction. Records in flight and the newest record
  // always stay.
  const std::size_t limit = queuedByteLimit_.load();
  if (queuedBytes_ <= limit) return;
  Queued* marker = nullptr;
  if (!orderedTransferRecords.empty() && orderedTransferRecords.front()->marker &&
      orderedTransferRecords.front()->record.transferState == QILNetworkTransferStateWaiting) {
    marker = orderedTransferRecords.front().get();
  }
  std::uint64_t dropped = 0;
  std::vector<std::uint64_t> finishedSerials;
  for (auto it = orderedTransferRecords.begin();
       queuedBytes_ > limit && it != orderedTransferRecords.end() && std::next(it) != orderedTransferRecords.end();) {
    Queued& candidate = **it;
    if (candidate.marker || candidate.record.transferState != QILNetworkTransferStateWaiting) {
      ++it;
      continue;
    }
    if (candidate.record.transactionState == QILNetworkTransactionStateFinished ||
        candidate.record.transactionState == QILNetworkTransactionStateFailed) {
      finishedSerials.push_back(candidate.serial);
    }
    queuedBytes_ -= candidate.bytes;
    ++dropped;
    it = orderedTransferRecords.erase(it);
  }
  if (dropped == 0) return;
  if (marker == nullptr) {
    auto made = std::make_shared<Queued>();
    made->marker = true;
    marker = made.get();
    orderedTransferRecords.push_front(std::move(made));
  }
  queuedBytes_ -= marker->bytes;
  marker->droppedCount += dropped;
  refreshMarker(*marker);
  queuedBytes_ += marker->bytes;
  if (!finishedSerials.empty()) {
    queue.post([self = shared_from_this(), serials = std::move(finishedSerials)] {
      for (std::uint64_t serial : serials) self->removeTransaction(serial);
    });
  }
}

void QILNetworkRecorder::refreshMarker(Queued& marker) {
  // The marker is a record without a request identifier whose data says how many records went:
  // {"transactionState": "0", "date": ..., "transactionData": {"requestID": "",
  //  "transactionState": "0", "droppedRecordCount": "<n>"}}.
  marker.record.requestID.reset();
  marker.record.transactionState = QILNetworkTransactionStateUnstarted;
  marker.record.date = now();
  marker.record.transactionData = QILJson{
      {"requestID", ""}, {"transactionState", "0"}, {"droppedRecordCount", std::to_string(marker.droppedCount)}};
  marker.presentation = marker.record.dicPresentation(std::move(marker.record.transactionData));
  marker.bytes = approximateJsonSize(marker.presentation);
}

void QILNetworkRecorder::dispatchTransferRecords() {
  sendQueue.async([self = shared_from_this()] { self->dispatchOnSendQueue(); });
}

void QILNetworkRecorder::dispatchOnSendQueue() {
  clearRecordQueue();
  // Without a host, records wait (and the bound above holds); QILOrganizerWorkStatusUpdate
  // starts a cycle again.
  if (uplink_.isWorking && !uplink_.isWorking()) return;
  std::vector<QueuedPtr> batch = fetchNextSendingRecords();
  if (batch.empty()) return;
  // The records' dictionaries are lent to the push, which copies what it keeps, and taken back
  // after it: a failed push sends them again.
  QILJson body = QILJson::object();
  QILJson& list = body["list"] = QILJson::array();
  list.get_ref<QILJson::array_t&>().reserve(batch.size());
  for (const QueuedPtr& queued : batch) {
    list.push_back(std::move(queued->presentation));
    queued->record.transferState = QILNetworkTransferStateSending;
  }
  std::weak_ptr<QILNetworkRecorder> weak = weak_from_this();
  auto answered = [weak, batch](bool success) {
    auto self = weak.lock();
    if (!self) return;
    self->sendQueue.async([self, batch, success] {
      self->updateRecords(batch, success ? QILNetworkTransferStateSuccess : QILNetworkTransferStateFailed);
      if (success) {
        self->dispatchOnSendQueue();
      } else {
        // Records of necessary states go out again, after a pause: with a host that refuses
        // every push, an immediate retry would loop without end.
        self->sendQueue.after(std::chrono::milliseconds(self->retryDelayMs_.load()),
                               [self] { self->dispatchOnSendQueue(); });
      }
    });
  };
  uplink_.push(body, [answered] { answered(true); }, [answered] { answered(false); });
  for (std::size_t i = 0; i < batch.size(); ++i) batch[i]->presentation = std::move(list[i]);
}

std::vector<QILNetworkRecorder::QueuedPtr> QILNetworkRecorder::fetchNextSendingRecords() {
  std::vector<QueuedPtr> batch;
  for (const QueuedPtr& queued : orderedTransferRecords) {
    if (batch.size() == kBatchLimit) break;
    if (queued->record.transferState == QILNetworkTransferStateWaiting) batch.push_back(queued);
  }
  return batch;
}

void QILNetworkRecorder::updateRecords(const std::vector<QueuedPtr>& records, std::uint64_t transferState) {
  for (const QueuedPtr& queued : records) {
    if (queued->record.isFinished()) continue;
    queued->record.transferState = transferState;
    ++settledCount_;
  }
}

void QILNetworkRecorder::clearRecordQueue() {
  // Only answered records change here, and they are mostly the oldest: the walk ends after the
  // last of them, and what stays keeps its order.
  if (settledCount_ == 0) return;
  std::size_t settledLeft = settledCount_;
  settledCount_ = 0;
  std::vector<std::uint64_t> finishedSerials;
  auto settle = [&](const QueuedPtr& queued) {
    QILNetworkTransferRecord& record = queued->record;
    if (record.isFinished()) --settledLeft;
    bool remove = false;
    if (record.isSuccess()) {
      remove = true;
    } else if (record.isFailed()) {
      // The marker counts as necessary: the host should learn that records were dropped.
      if (record.isNecessary() || queued->marker) {
        record.transferState = QILNetworkTransferStateWaiting;
      } else {
        remove = true;
      }
    }
    if (remove) {
      queuedBytes_ -= queued->bytes;
      if (!queued->marker && (record.transactionState == QILNetworkTransactionStateFinished ||
                              record.transactionState == QILNetworkTransactionStateFailed)) {
        finishedSerials.push_back(queued->serial);
      }
    }
    return remove;
  };
  auto kept = orderedTransferRecords.begin();
  auto at = orderedTransferRecords.begin();
  for (; at != orderedTransferRecords.end() && settledLeft > 0; ++at) {
    if (settle(*at)) continue;
    if (kept != at) *kept = std::move(*at);
    ++kept;
  }
  orderedTransferRecords.erase(kept, at);
  if (!finishedSerials.empty()) {
    queue.post([self = shared_from_this(), serials = std::move(finishedSerials)] {
      for (std::uint64_t serial : serials) self->removeTransaction(serial);
    });
  }
}
