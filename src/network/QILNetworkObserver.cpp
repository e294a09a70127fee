#include "network/QILNetworkObserver.h"

#include <algorithm>
#include <mutex>
#include <random>

#include "network/QILNetworkHooks.h"
#include "platform/system/Log.h"

using platform::Id;

// The Objective-C runtime compares association keys by address, so reading and writing must both
// use this array, not another string with equal text.
const char kQILRequestIDKey[] = "kQILRequestIDKey";

namespace {

// Reserving for a response's announced length is capped: the length comes from the server.
constexpr std::int64_t kMaxReserve = 16 << 20;

// A length of zero or below, as when the server announces none, reserves nothing. A length of 4096
// reserves 4096 bytes; 50,000,000 reserves only 16,777,216, and the buffer grows past that as
// bytes arrive.
QILBytes bufferFor(std::int64_t expectedLength) {
  QILBytes buffer;
  if (expectedLength > 0) buffer.reserve(static_cast<std::size_t>(std::min(expectedLength, kMaxReserve)));
  return buffer;
}

std::string delegateName(const Id& delegate) { return platform::class_getName(platform::object_getClass(delegate)); }

}  // namespace

// MARK: making

QILNetworkObserver& QILNetworkObserver::sharedObserver() {
  // The pointer is allocated once and never deleted, so the observer outlives static destruction
  // and late callbacks can still reach it.
  static const std::shared_ptr<QILNetworkObserver>* const observer =
      new std::shared_ptr<QILNetworkObserver>(make(QILNetworkRecorder::sharedPointer()));
  return **observer;
}

// The handlers capture shared_from_this(), which throws unless a shared_ptr already owns the
// object, so an observer has to be created through here and not on the stack.
std::shared_ptr<QILNetworkObserver> QILNetworkObserver::make(std::shared_ptr<QILNetworkRecorder> recorder) {
  return std::shared_ptr<QILNetworkObserver>(new QILNetworkObserver(std::move(recorder)));
}

// The queue is serial: blocks run one at a time in the order posted. That is what lets the state
// map go without a lock, provided it is touched only from this queue.
QILNetworkObserver::QILNetworkObserver(std::shared_ptr<QILNetworkRecorder> recorder)
    : recorder_(std::move(recorder)), queue(platform::Queue::serial(".service.networkobserver", platform::Queue::Lane::background), QILNetworkRecorder::kGather) {}

bool QILNetworkObserver::isEnabled() { return sharedObserver().enabled(); }

// The wrappers go in before the switch is turned on. Installation happens once per process, so a
// later call merely turns monitoring on again.
void QILNetworkObserver::start() {
  QILNetworkHooks::injectIntoAllNSURLConnectionDelegateClasses();
  setEnabled(true);
}

// MARK: identifiers

std::string QILNetworkObserver::nextRequestID() {
  // Each thread has its own generator, so concurrent callers share no generator state and need no
  // lock here.
  thread_local std::mt19937_64 generator{std::random_device{}()};
  std::uint64_t high = generator();
  std::uint64_t low = generator();
  // Only the last group of the high half and the first group of the low half are altered: a high
  // half ending in ABCD ends in 4BCD, and a low half starting with F starts with B, since its top
  // two bits become 10.
  high = (high & ~0xF000ULL) | 0x4000ULL;                              // version 4
  low = (low & ~(0xC000ULL << 48)) | (0x8000ULL << 48);                // RFC 4122 variant
  // 8-4-4-4-12 upper-case hex digits, written out directly: every request makes one.
  static constexpr char kDigits[] = "0123456789ABCDEF";
  // The text starts as 36 hyphens. Digits overwrite all but positions 8, 13, 18 and 23, which the
  // bare increments of the index below step over.
  std::string text(36, '-');
  std::size_t at = 0;
  // Writes the lowest hex digits of the value, highest first, and ignores the bits above them, so
  // callers need not mask. For 0x12AB and 4 digits the shifts 12, 8, 4 and 0 give 1, 2, A, B.
  auto put = [&](std::uint64_t bits, int digits) {
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) text[at++] = kDigits[(bits >> shift) & 0xF];
  };
  put(high >> 32, 8);
  ++at;
  put(high >> 16, 4);
  ++at;
  put(high, 4);
  ++at;
  put(low >> 48, 4);
  ++at;
  put(low, 12);
  return text;
}

// The identifier is attached on first request and returned unchanged from then on, which is how
// separate callbacks meet in one state. A null object gets the empty string and nothing is
// attached.
std::string QILNetworkObserver::requestIDForConnectionOrTask(const Id& connectionOrTask) {
  if (connectionOrTask == nullptr) return "";
  // The app's thread and the delegate queue may both ask first (a connection that fails at once):
  // the look-up and the making of an identifier are one step, so that both get the same one.
  static std::mutex making;
  std::lock_guard lock(making);
  std::any attached = platform::objc_getAssociatedObject(connectionOrTask, kQILRequestIDKey);
  // The pointer form of any_cast yields null, without throwing, when nothing is attached or the
  // value is not a string; a new identifier is then made.
  if (const std::string* requestID = std::any_cast<std::string>(&attached)) return *requestID;
  std::string requestID = nextRequestID();
  setRequestID(requestID, connectionOrTask);
  return requestID;
}

// Replaces any identifier already attached. It takes no lock because the look-up calls it while
// holding its own non-recursive mutex; locking that mutex here would deadlock.
void QILNetworkObserver::setRequestID(const std::string& requestID, const Id& connectionOrTask) {
  platform::objc_setAssociatedObject(connectionOrTask, kQILRequestIDKey, requestID);
}

// MARK: queue and states

namespace {

// The block, run later on the observer queue, with the recorder's events dated when it was
// handed over: the queue takes its blocks in batches, and the start and end of a quick request
// often share one.
std::function<void()> datedNow(std::function<void()> block) {
  return [at = QILNetworkRecorder::eventTime(), block = std::move(block)] {
    const QILNetworkRecorder::EventTimeScope scope(at);
    block();
  };
}

}  // namespace

void QILNetworkObserver::performBlock(std::function<void()> block) {
  if (!enabled()) return;
  queue.post(datedNow(std::move(block)));
}

void QILNetworkObserver::performOrderedBlock(std::function<void()> block) { queue.post(datedNow(std::move(block))); }

// Creates an empty state when the identifier is unknown, so a handler may be the first to see a
// request. Call it on the queue, and don't use the reference once the state has been removed.
QILNetworkInternalRequestState& QILNetworkObserver::requestStateForRequestID(const std::string& requestID) {
  return requestStatesForRequestIDs[requestID];
}

void QILNetworkObserver::removeRequestStateForRequestID(const std::string& requestID) {
  requestStatesForRequestIDs.erase(requestID);
}

std::size_t QILNetworkObserver::requestStateCount() {
  std::size_t count = 0;
  // Counting on the queue keeps the map from being read while a block changes it, and lets blocks
  // posted earlier take effect first.
  queue.sync([&] { count = requestStatesForRequestIDs.size(); });
  return count;
}

// MARK: connection handlers

void QILNetworkObserver::connectionWillSendRequest(const Id& connection, const platform::URLRequest& request,
                                                   const std::optional<platform::HTTPURLResponse>& redirectResponse,
                                                   const Id& delegate) {
  // The delegate's class name is taken now, so the block doesn't have to hold the delegate. After
  // a redirect the same connection arrives again: its identifier stays and the newer request
  // replaces the stored one.
  performBlock([self = shared_from_this(), connection, request, redirectResponse, name = delegateName(delegate)] {
    const std::string requestID = requestIDForConnectionOrTask(connection);
    self->requestStateForRequestID(requestID).request = request;
    self->recorder_->recordRequestWillBeSentWithRequestID(requestID, request, redirectResponse);
    self->recorder_->recordMechanism(platform::format("NSURLConnection (delegate: %s)", name.c_str()), requestID);
  });
}

void QILNetworkObserver::connectionDidReceiveResponse(const Id& connection, const platform::HTTPURLResponse& response,
                                                      const Id& /*delegate*/) {
  performBlock([self = shared_from_this(), connection, response] {
    const std::string requestID = requestIDForConnectionOrTask(connection);
    // Each response starts a fresh buffer, dropping bytes gathered for an earlier response of the
    // same connection. Without a response there is no buffer, and data is then counted but not
    // kept.
    self->requestStateForRequestID(requestID).dataAccumulator = bufferFor(response.expectedContentLength);
    self->recorder_->recordResponseReceivedWithRequestID(requestID, response);
  });
}

void QILNetworkObserver::connectionDidSendBodyData(const Id& connection, std::int64_t bytesWritten,
                                                   std::int64_t totalBytesWritten, std::int64_t /*expected*/,
                                                   const Id& /*delegate*/) {
  performBlock([self = shared_from_this(), connection, bytesWritten, totalBytesWritten] {
    const std::string requestID = requestIDForConnectionOrTask(connection);
    self->recorder_->recordDataSentWithRequestID(requestID, bytesWritten, totalBytesWritten);
  });
}

void QILNetworkObserver::connectionDidReceiveData(const Id& connection, QILByteView data, const Id& /*delegate*/) {
  // Checked here as well as in performBlock, because the capture below copies the bytes before
  // performBlock is entered; this spares that copy while monitoring is off.
  if (!enabled()) return;
  // The view does not own its bytes, so the block carries its own copy for when it runs later.
  performBlock([self = shared_from_this(), connection, copy = QILBytes(data.begin(), data.end())] {
    const std::string requestID = requestIDForConnectionOrTask(connection);
    QILNetworkInternalRequestState& state = self->requestStateForRequestID(requestID);
    if (state.dataAccumulator) state.dataAccumulator->insert(state.dataAccumulator->end(), copy.begin(), copy.end());
    self->recorder_->recordDataReceivedWithRequestID(requestID, static_cast<std::int64_t>(copy.size()));
  });
}

void QILNetworkObserver::connectionDidFinishLoading(const Id& connection, const Id& /*delegate*/) {
  performBlock([self = shared_from_this(), connection] {
    const std::string requestID = requestIDForConnectionOrTask(connection);
    QILNetworkInternalRequestState& state = self->requestStateForRequestID(requestID);
    // The buffer is moved, not copied, leaving the state unusable for further data; it is erased
    // right after. With no response seen, the body is null rather than empty.
    QILPayload body = state.dataAccumulator ? qilMakePayload(std::move(*state.dataAccumulator)) : nullptr;
    self->recorder_->recordLoadingFinishedWithRequestID(requestID, std::move(body));
    self->removeRequestStateForRequestID(requestID);
  });
}

void QILNetworkObserver::connectionDidFailWithError(const Id& connection, const QILError& error,
                                                    const Id& /*delegate*/) {
  performBlock([self = shared_from_this(), connection, error] {
    self->failConnection(requestIDForConnectionOrTask(connection), error);
  });
}

// Must run on the queue. The look-up may create an empty state for an unknown identifier, which
// the removal clears again. A connection that already finished has lost its state, so cancelling
// it afterwards records no failure.
void QILNetworkObserver::failConnection(const std::string& requestID, const QILError& error) {
  // A failure of a connection whose request was never seen is not recorded.
  if (requestStateForRequestID(requestID).request) recorder_->recordLoadingFailedWithRequestID(requestID, error);
  removeRequestStateForRequestID(requestID);
}

void QILNetworkObserver::connectionWillCancel(const Id& connection) {
  performBlock([self = shared_from_this(), connection] {
    // Cancelling is recorded as a failure with the platform's cancelled code. The null delegate is
    // acceptable because the failure handler does not use it.
    const QILError cancelled{platform::NSURLErrorDomain, platform::NSURLErrorCancelled, "cancelled"};
    // As the failure handler does: its work goes through the queue once more.
    self->connectionDidFailWithError(connection, cancelled, nullptr);
  });
}

// MARK: session handlers

void QILNetworkObserver::URLSessionTaskWillPerformHTTPRedirection(
    const Id& /*session*/, const Id& task, const platform::HTTPURLResponse& response,
    const platform::URLRequest& newRequest, const platform::URLSessionRedirectCompletion& /*completionHandler*/,
    const Id& /*delegate*/) {
  // The new request is recorded under the task's existing identifier, keeping the redirect in the
  // same transaction. The stored request is left as it was, and the completion handler is not
  // called from here.
  performBlock([self = shared_from_this(), task, response, newRequest] {
    self->recorder_->recordRequestWillBeSentWithRequestID(requestIDForConnectionOrTask(task), newRequest, response);
  });
}

void QILNetworkObserver::URLSessionDataTaskDidReceiveResponse(
    const Id& /*session*/, const Id& dataTask, const platform::HTTPURLResponse& response,
    const platform::URLSessionResponseCompletion& /*completionHandler*/, const Id& delegate) {
  performBlock([self = shared_from_this(), dataTask, response, name = delegateName(delegate)] {
    const std::string requestID = requestIDForConnectionOrTask(dataTask);
    self->requestStateForRequestID(requestID).dataAccumulator = bufferFor(response.expectedContentLength);
    self->recorder_->recordMechanism(platform::format("NSURLSessionDataTask (delegate: %s)", name.c_str()), requestID);
    self->recorder_->recordResponseReceivedWithRequestID(requestID, response);
  });
}

void QILNetworkObserver::URLSessionDataTaskDidBecomeDownloadTask(const Id& /*session*/, const Id& dataTask,
                                                                 const Id& downloadTask, const Id& /*delegate*/) {
  // The download task inherits the data task's identifier, so its later events reach the same
  // state. If a response already opened a buffer there, the first write does not record the
  // response again.
  performBlock([dataTask, downloadTask] { setRequestID(requestIDForConnectionOrTask(dataTask), downloadTask); });
}

void QILNetworkObserver::URLSessionTaskDidSendBodyData(const Id& /*session*/, const Id& task, std::int64_t bytesSent,
                                                       std::int64_t totalBytesSent, std::int64_t /*expected*/,
                                                       const Id& /*delegate*/) {
  performBlock([self = shared_from_this(), task, bytesSent, totalBytesSent] {
    self->recorder_->recordDataSentWithRequestID(requestIDForConnectionOrTask(task), bytesSent, totalBytesSent);
  });
}

void QILNetworkObserver::URLSessionDataTaskDidReceiveData(const Id& /*session*/, const Id& dataTask,
                                                          QILByteView data, const Id& delegate) {
  // Identifiers are attached the same way to connections and tasks, so the connection handler
  // serves data tasks unchanged.
  connectionDidReceiveData(dataTask, data, delegate);
}

void QILNetworkObserver::URLSessionTaskDidCompleteWithError(const Id& /*session*/, const Id& task,
                                                            const QILOptionalError& error, const Id& /*delegate*/) {
  // An error is recorded even if no request was stored, unlike for connections, and the partial
  // body is discarded with the state. For a download, the file's content must already have been
  // appended by now, since the buffer is handed over here.
  performBlock([self = shared_from_this(), task, error] {
    const std::string requestID = requestIDForConnectionOrTask(task);
    if (error) {
      self->recorder_->recordLoadingFailedWithRequestID(requestID, *error);
    } else {
      QILNetworkInternalRequestState& state = self->requestStateForRequestID(requestID);
      QILPayload body = state.dataAccumulator ? qilMakePayload(std::move(*state.dataAccumulator)) : nullptr;
      self->recorder_->recordLoadingFinishedWithRequestID(requestID, std::move(body));
    }
    self->removeRequestStateForRequestID(requestID);
  });
}

void QILNetworkObserver::URLSessionDownloadTaskDidWriteData(const Id& /*session*/, const Id& downloadTask,
                                                            std::int64_t bytesWritten, std::int64_t /*totalWritten*/,
                                                            std::int64_t totalBytesExpectedToWrite,
                                                            const Id& delegate) {
  performBlock([self = shared_from_this(), downloadTask, bytesWritten, totalBytesExpectedToWrite,
                name = delegateName(delegate)] {
    const std::string requestID = requestIDForConnectionOrTask(downloadTask);
    QILNetworkInternalRequestState& state = self->requestStateForRequestID(requestID);
    // A missing buffer marks the first write. With writes of 1000 and 500 bytes, both are counted
    // below, but the response and mechanism are recorded only with the first. The response is
    // asked of the task because this callback does not carry one.
    if (!state.dataAccumulator) {
      // The first write of this download.
      state.dataAccumulator = bufferFor(std::max<std::int64_t>(totalBytesExpectedToWrite, 0));
      static const platform::Selector responseSelector = platform::NSSelectorFromString("response");
      self->recorder_->recordResponseReceivedWithRequestID(
          requestID, platform::objc_msgSend<std::optional<platform::HTTPURLResponse>>(downloadTask, responseSelector));
      self->recorder_->recordMechanism(platform::format("NSURLSessionDownloadTask (delegate: %s)", name.c_str()),
                                       requestID);
    }
    self->recorder_->recordDataReceivedWithRequestID(requestID, bytesWritten);
  });
}

void QILNetworkObserver::URLSessionTaskDidFinishDownloadingToURL(const Id& /*session*/, const Id& task,
                                                                 const platform::URL& /*location*/,
                                                                 const std::optional<QILBytes>& data,
                                                                 const Id& /*delegate*/) {
  // Avoids copying the file's content into the block while monitoring is off.
  if (!enabled()) return;
  performBlock([self = shared_from_this(), task, data] {
    QILNetworkInternalRequestState& state = self->requestStateForRequestID(requestIDForConnectionOrTask(task));
    // The write callbacks bring only byte counts, so this is where the body itself arrives. If the
    // file could not be read, or no buffer was opened earlier, nothing is appended.
    if (state.dataAccumulator && data) state.dataAccumulator->insert(state.dataAccumulator->end(), data->begin(), data->end());
  });
}

void QILNetworkObserver::URLSessionTaskWillResume(const Id& task) {
  performBlock([self = shared_from_this(), task] {
    const std::string requestID = requestIDForConnectionOrTask(task);
    QILNetworkInternalRequestState& state = self->requestStateForRequestID(requestID);
    // A task resumed again after a suspension does not start a second transaction.
    if (state.request) return;
    static const platform::Selector currentRequest = platform::NSSelectorFromString("currentRequest");
    state.request = platform::objc_msgSend<std::optional<platform::URLRequest>>(task, currentRequest);
    const std::shared_ptr<QILNetworkUploadBody> upload = QILNetworkHooks::takeUploadBody(task);
    if (!state.request) return;
    if (!upload) {
      self->recorder_->recordRequestWillBeSentWithRequestID(requestID, *state.request, std::nullopt);
      return;
    }
    // An upload task sends the body it was made with, never its request's own.
    platform::URLRequest sent = *state.request;
    sent.HTTPBody = upload->takeBytes();
    self->recorder_->recordRequestWillBeSentWithRequestID(requestID, sent, std::nullopt);
  });
}

void QILNetworkObserver::URLSessionTaskDidCompleteThroughCallback(const std::string& requestID) {
  // Posted without consulting the switch, so a state created while monitoring was on is still
  // released after it is turned off. Nothing is recorded here; this only erases the state.
  queue.post([self = shared_from_this(), requestID] { self->removeRequestStateForRequestID(requestID); });
}
