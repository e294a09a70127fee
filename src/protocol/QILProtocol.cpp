#include "protocol/QILProtocol.h"

#include <algorithm>
#include <atomic>
#include <string>

#include "base/QILJsonUtil.h"
#include "platform/system/Log.h"
#include "protocol/QILPackageReader.h"
#include "protocol/QILProtocolConstants.h"

namespace {

QILError sessionError(std::int64_t code, const char* reason) { return QILError{kQILErrorDomain, code, reason}; }

std::string queueSuffix() {
  // The first engine's queue is ".qilprotocol"; every further one appends its ordinal.
  static std::atomic<int> engines{0};
  const int ordinal = engines++;
  return ordinal == 0 ? std::string(".qilprotocol") : ".qilprotocol" + std::to_string(ordinal);
}

}  // namespace

std::shared_ptr<QILProtocol> QILProtocol::protocol() { return std::make_shared<QILProtocol>(); }

QILProtocol::QILProtocol()
    : queue_(platform::Queue::serial(queueSuffix(), platform::Queue::Lane::io)), packageTimeout_(kQILProtocolPackageTimeout) {}

void QILProtocol::setSessionReadsTimeOut(bool enabled) {
  performTaskInQueue([this, enabled] { sessionReadsTimeOut_ = enabled; });
}

void QILProtocol::setReplacesInvalidText(bool enabled) {
  performTaskInQueue([this, enabled] {
    textRule_ = enabled ? QILPackage::TextRule::replaceInvalid : QILPackage::TextRule::strict;
  });
}

void QILProtocol::setTakesDataEvents(bool enabled) {
  performTaskInQueue([this, enabled] { takesDataEvents_ = enabled; });
}

void QILProtocol::setPackageTimeoutForTesting(double seconds) {
  performTaskInQueue([this, seconds] { packageTimeout_ = seconds; });
}

void QILProtocol::setDelegate(std::weak_ptr<QILProtocolDelegate> delegate) {
  performTaskInQueue([this, delegate = std::move(delegate)] { delegate_ = delegate; });
}

void QILProtocol::setTagGenerator(std::function<std::uint64_t()> generator) {
  performTaskInQueue([this, generator = std::move(generator)] { tagGenerator_ = generator; });
}

void QILProtocol::performTaskInQueue(std::function<void()> task) {
  // The task holds the engine alive until it has run.
  queue_->async([self = shared_from_this(), task = std::move(task)] { task(); });
}

void QILProtocol::continueInQueue(std::function<void()> task) {
  // Events the socket delivers on this queue are handled at once, in their order.
  if (queue_->isCurrent()) {
    task();
    return;
  }
  queue_->continueWith([self = shared_from_this(), task = std::move(task)] { task(); });
}

std::shared_ptr<platform::AsyncSocket> QILProtocol::socket() const { return mSocket.load().lock(); }

std::shared_ptr<QILSession> QILProtocol::sessionWithTag(std::int64_t tag) const {
  for (const auto& session : sessions) {
    if (static_cast<std::int64_t>(session->tag) == tag) return session;
  }
  return nullptr;
}

std::size_t QILProtocol::sessionCount() const { return sessions.size(); }

// ---- connection ----------------------------------------------------------------------------

void QILProtocol::setSocket(std::shared_ptr<platform::AsyncSocket> socket) {
  performTaskInQueue([this, socket = std::move(socket)] {
    // Compared by identity, not by what is left of it: a previous socket already destroyed
    // still counts as a different connection, whose sessions must fail.
    const std::weak_ptr<platform::AsyncSocket> previous = mSocket.load();
    const std::weak_ptr<platform::AsyncSocket> next = socket;
    mSocket.store(socket);
    if (previous.owner_before(next) || next.owner_before(previous)) {
      // The data events come straight to this queue rather than through the socket's owner
      // and its queue: one thread hop less for every package read and written.
      if (auto old = previous.lock()) old->setDataReceiver({}, nullptr);
      if (socket && takesDataEvents_) socket->setDataReceiver(weak_from_this(), queue_);
      if (!socket) QILPResponse::releaseIdlePayloadBuffer();
      pendingReads_ = 0;
      readsQueued_.clear();
      // Sessions of a connection that is gone can never complete: fail them now rather than
      // keep them (and their callers) waiting for good.
      std::vector<std::shared_ptr<QILSession>> orphans;
      for (const auto& session : sessions) {
        auto own = session->socket.lock();
        if (!own || own != socket) orphans.push_back(session);
      }
      for (const auto& session : orphans) failSession(session, sessionError(kQILErrorCodeConnectionLost, "connection lost"));
    }
    if (socket) keepListening();
  });
}

void QILProtocol::issueRead(double timeout, long tag) {
  auto socket = mSocket.load().lock();
  if (!socket) return;
  ++pendingReads_;
  socket->readData(QILPackageReader::framer(), timeout, tag);
}

void QILProtocol::keepListening() { issueRead(-1, kQILProtocolListenTag); }

// ---- sending -------------------------------------------------------------------------------

std::shared_ptr<QILSession> QILProtocol::requestWithBody(QILJson body, QILPayload payload,
                                                         QILSessionCallback onSendChanged,
                                                         QILSessionCallback onReceiveChanged, QILSessionCallback onSuccess,
                                                         QILSessionCallback onFailed,
                                                         std::shared_ptr<platform::AsyncSocket> overSocket) {
  auto session = QILSession::session();
  session->localToRemote = true;
  session->sendProgressCallback = std::move(onSendChanged);
  session->receiveProgressCallback = std::move(onReceiveChanged);
  session->successCallback = std::move(onSuccess);
  session->failedCallback = std::move(onFailed);
  auto request = QILPRequest::request();
  request->body = std::move(body);
  request->payload = std::move(payload);
  request->session = session;
  session->request = request;
  performTaskInQueue([this, session, overSocket = std::move(overSocket)] {
    if (tagGenerator_) {
      session->setTag(tagGenerator_());
    } else {
      session->setTag();
    }
    auto socket = overSocket ? overSocket : mSocket.load().lock();
    session->socket = socket;
    sessions.push_back(session);
    if (!socket) {
      failSession(session, sessionError(kQILErrorCodeNotConnected, "not connected"));
      return;
    }
    if (const auto size = session->request->payload ? session->request->payload->size() : 0; size > kMaxPayloadSize) {
      failSession(session, QILError{kQILErrorDomain, kQILErrorCodePayloadTooLarge,
                                  "a payload of " + std::to_string(size) + " bytes is over " + payloadLimitText()});
      return;
    }
    startSession(session);
  });
  return session;
}

void QILProtocol::endSession(const std::shared_ptr<QILSession>& session, QILError error) {
  if (!session) return;
  performTaskInQueue([this, session, error = std::move(error)]() mutable {
    if (std::find(sessions.begin(), sessions.end(), session) == sessions.end()) return;
    session->error = std::move(error);
    auto onFailed = std::move(session->failedCallback);
    session->sendProgressCallback = nullptr;
    session->receiveProgressCallback = nullptr;
    session->successCallback = nullptr;
    session->failedCallback = nullptr;
    if (session->status == QILSessionStatusSending && session->localToRemote) {
      // Its packages keep going out; onFinishSendRequest lets it go after the last one.
      endingSessions_.push_back(session);
    } else {
      std::erase(sessions, session);
      readsQueued_.erase(static_cast<long>(session->tag));
      rememberEnded(session->tag);
    }
    if (onFailed) onFailed(session);
  });
}

std::string QILProtocol::payloadLimitText() {
  return "the protocol's limit of " + std::to_string(kMaxPayloadSize) + " bytes (" +
         std::to_string(kMaxPayloadSize >> 30) + " GiB) per message";
}

void QILProtocol::rememberEnded(std::uint64_t tag) {
  if (endedTags_.size() >= kEndedTagsKept) endedTags_.erase(endedTags_.begin());
  endedTags_.push_back(tag);
}

bool QILProtocol::wasEnded(std::int64_t tag) const {
  return std::find(endedTags_.begin(), endedTags_.end(), static_cast<std::uint64_t>(tag)) != endedTags_.end();
}

void QILProtocol::responseSession(std::shared_ptr<QILSession> session, QILJson body, QILPayload payload,
                                  QILSessionCallback onSendChanged, QILSessionCallback onSuccess,
                                  QILSessionCallback onFailed) {
  if (!session) return;
  performTaskInQueue([=, this, body = std::move(body), payload = std::move(payload)]() mutable {
    auto request = QILPRequest::request();
    request->body = body.is_null() ? QILJson::object() : std::move(body);
    request->payload = std::move(payload);
    request->session = session;
    session->request = request;
    session->sendProgressCallback = std::move(onSendChanged);
    session->successCallback = std::move(onSuccess);
    session->failedCallback = std::move(onFailed);
    // The call is answered: its payload is no longer the engine's to hold while the answer is
    // written (whoever still uses it holds it), so a large one can serve the next message.
    if (session->response) session->response->payload.reset();
    if (std::find(sessions.begin(), sessions.end(), session) == sessions.end()) {
      // The connection the call came on is gone; its answer has nowhere to go.
      session->error = sessionError(kQILErrorCodeConnectionLost, "connection lost");
      if (session->failedCallback) session->failedCallback(session);
      return;
    }
    startSession(session);
  });
}

void QILProtocol::startSession(const std::shared_ptr<QILSession>& session) {
  session->request->unpack();
  session->status = QILSessionStatusSending;
  doSendNextPackage(session);
}

// Keeps up to kWriteWindow packages of the session queued on the socket, so that the socket
// never waits for this queue between two packages of a message. The socket writes them in
// order; each completion marks the oldest one sent and tops the window up again.
void QILProtocol::doSendNextPackage(const std::shared_ptr<QILSession>& session) {
  QILPRequest& request = *session->request;
  if (!request.nextPackage()) {
    onFinishSendRequest(session);
    return;
  }
  auto socket = session->socket.lock();
  if (!socket) {
    failSession(session, sessionError(kQILErrorCodeConnectionLost, "connection lost"));
    return;
  }
  const std::size_t sent = request.sentCount();
  while (request.writesIssued < request.packages.size() && request.writesIssued - sent < kWriteWindow) {
    // Written from the payload itself: the chunk is not copied into a buffer of the package.
    QILPackage::WireParts parts = request.packages[request.writesIssued++]->wireParts();
    auto head = std::make_shared<const QILBytes>(std::move(parts.head));
    std::vector<platform::AsyncSocket::WritePiece> pieces{{head, QILByteView(*head)},
                                                          {request.payload, parts.chunk},
                                                          {nullptr, qil_bytes(parts.tail)}};
    socket->writePieces(std::move(pieces), packageTimeout_, static_cast<long>(session->tag));
  }
}

void QILProtocol::socketDidWriteData(platform::AsyncSocket&, long tag) {
  continueInQueue([this, tag] {
    auto session = sessionWithTag(tag);
    if (!session || !session->request || session->status != QILSessionStatusSending) return;
    auto package = session->request->workPackage();
    if (!package) return;
    package->sended = true;
    if (session->sendProgressCallback) session->sendProgressCallback(session);
    doSendNextPackage(session);
  });
}

void QILProtocol::onFinishSendRequest(const std::shared_ptr<QILSession>& session) {
  session->status = QILSessionStatusSent;
  if (auto it = std::find(endingSessions_.begin(), endingSessions_.end(), session); it != endingSessions_.end()) {
    // Ended by its caller while it was written: the whole call is out, nobody waits for the answer.
    endingSessions_.erase(it);
    std::erase(sessions, session);
    rememberEnded(session->tag);
    return;
  }
  if (session->localToRemote) {
    doReceiveResponse(session);
    return;
  }
  if (session->successCallback) session->successCallback(session);
  handleCompleteSession(session);
}

// ---- receiving -----------------------------------------------------------------------------

void QILProtocol::doReceiveResponse(const std::shared_ptr<QILSession>& session) {
  // The answer may have started (or even ended) before the completion of the call's last
  // write was handled: the peer's packages and this side's write events race.
  const bool started = session->response != nullptr;
  if (!started) {
    auto response = QILPResponse::response();
    response->session = session;
    session->response = response;
  }
  session->status = QILSessionStatusReceiving;
  if (started && isComplete(*session->response)) {
    onResponseReceiveFinish(session);
    return;
  }
  if (pendingReads_ < kMaxPendingReads) doReceiveNextPackage(session);
}

bool QILProtocol::isComplete(const QILPResponse& response) {
  return !response.packages.empty() && response.isEndPackage(*response.packages.back());
}

// Keeps as many reads queued for the session as packages of its answer are still to come (at
// least one, at most kReadWindow), so that the socket completes them one after another without
// waiting for this queue in between. A package that arrives on a read of its own session leaves
// one read fewer queued for it; a read is issued only where the count falls short, so once the
// last package is in no read of the session is left ahead of the listening read.
void QILProtocol::doReceiveNextPackage(const std::shared_ptr<QILSession>& session) {
  const long tag = static_cast<long>(session->tag);
  const std::size_t wanted = std::min(expectedPackages(*session->response), kReadWindow);
  std::size_t& queued = readsQueued_[tag];
  while (queued < wanted && (queued == 0 || pendingReads_ < kMaxPendingReads)) {
    issueRead(sessionReadsTimeOut_ ? packageTimeout_ : -1, tag);
    ++queued;
  }
}

// Packages still to come for the answer, by its announced size and the end of the last chunk
// received; at least one.
std::size_t QILProtocol::expectedPackages(const QILPResponse& response) {
  if (response.payloadSize <= 0 || response.packages.empty()) return 1;
  const QILPackage& last = *response.packages.back();
  const std::uint64_t size = static_cast<std::uint64_t>(response.payloadSize);
  const std::uint64_t received =
      last.payloadRange.location == NSNotFound ? 0 : last.payloadRange.location + last.payloadRange.length;
  if (received >= size) return 1;
  const auto chunkSize = static_cast<std::uint64_t>(kQILPackagePayloadSize);
  return static_cast<std::size_t>(std::min<std::uint64_t>((size - received + chunkSize - 1) / chunkSize, kReadWindow));
}

std::size_t QILProtocol::pendingReadsForTesting() const { return pendingReads_; }

std::size_t QILProtocol::readsQueuedForTesting(std::int64_t tag) const {
  const auto it = readsQueued_.find(static_cast<long>(tag));
  return it == readsQueued_.end() ? 0 : it->second;
}

void QILProtocol::socketDidReadData(platform::AsyncSocket& from, QILBytes data, long readTag) {
  continueInQueue([this, socketPtr = &from, data = std::move(data), readTag] {
    auto current = mSocket.load().lock();
    if (!current || current.get() != socketPtr) return;  // a late read of a replaced connection
    if (pendingReads_ > 0) --pendingReads_;
    if (auto it = readsQueued_.find(readTag); it != readsQueued_.end() && --it->second == 0) readsQueued_.erase(it);

    QILByteView chunk;
    auto package = QILPackage::packageWithData(data, chunk, textRule_);
    if (!package) {
      keepListening();
      return;
    }
    auto session = sessionWithTag(package->responseTag);
    if (!session && wasEnded(package->responseTag)) {
      // The answer of a call its caller already gave up on: nobody takes it.
      if (package->isBody) {
        platform::logLine("dropped the late answer of ended call " + std::to_string(package->responseTag) + " (" +
                          std::to_string(package->responsePayloadSize) + " payload bytes)");
      }
      keepListening();
      return;
    }
    if (!session) {
      // The peer opens a call.
      session = QILSession::session();
      session->localToRemote = false;
      auto response = QILPResponse::response();
      response->session = session;
      session->response = response;
      session->setTag(static_cast<std::uint64_t>(package->responseTag));
      session->socket = current;
      session->status = QILSessionStatusReceiving;
      sessions.push_back(session);
    } else if (!session->response) {
      // An answer that starts before this side finished writing its call.
      session->response = QILPResponse::response();
      session->response->session = session;
    }
    didReceivePackage(package, session, chunk);
  });
}

void QILProtocol::didReceivePackage(const std::shared_ptr<QILPackage>& package, const std::shared_ptr<QILSession>& session,
                                    QILByteView chunk) {
  if (session->receiveProgressCallback) session->receiveProgressCallback(session);
  auto& response = *session->response;
  if (package->isBody) {
    if (package->responsePayloadSize > kMaxPayloadSize) {
      // Not taken: its chunks would only pile up. Later packages of the message are dropped.
      rememberEnded(session->tag);
      if (session->localToRemote) {
        failSession(session, QILError{kQILErrorDomain, kQILErrorCodePayloadTooLarge,
                                      "the answer's payload of " + std::to_string(package->responsePayloadSize) +
                                          " bytes is over " + payloadLimitText()});
      } else {
        platform::logLine("dropped a call of the peer: its payload of " + std::to_string(package->responsePayloadSize) +
                          " bytes is over " + payloadLimitText());
        handleFailedSession(session);
      }
      keepListening();
      return;
    }
    response.body = package->body;
    response.bodyError = package->bodyError;
    response.payloadSize = static_cast<std::int64_t>(package->responsePayloadSize);
  }
  response.packages.push_back(package);
  response.appendPayloadChunk(chunk);
  if (response.isEndPackage(*package)) {
    if (!incoming_.empty()) incoming_.erase(session->tag);
    // An answer complete before this side's call is: finished when the call's last write is.
    if (session->localToRemote && session->status != QILSessionStatusReceiving) return;
    onResponseReceiveFinish(session);
  } else {
    if (!sessionReadsTimeOut_) noteIncoming(*session);
    doReceiveNextPackage(session);
  }
}

void QILProtocol::onResponseReceiveFinish(const std::shared_ptr<QILSession>& session) {
  session->response->pack();
  session->status = QILSessionStatusReceived;
  if (session->localToRemote && !session->response->bodyError.empty()) {
    failSession(session, QILError{kQILErrorDomain, kQILErrorCodeUnreadableBody, session->response->bodyError});
  } else if (session->localToRemote) {
    if (session->successCallback) session->successCallback(session);
    handleCompleteSession(session);
  } else if (auto delegate = delegate_.lock()) {
    delegate->protocolDidReceiveRequest(session);
  }
  keepListening();
}

// ---- time-outs and endings -----------------------------------------------------------------

double QILProtocol::shouldTimeoutWrite(platform::AsyncSocket&, long tag, double, std::size_t) {
  performTaskInQueue([this, tag] { handleTimeout(tag); });
  return 0;
}

double QILProtocol::shouldTimeoutRead(platform::AsyncSocket&, long tag, double, std::size_t) {
  performTaskInQueue([this, tag] { handleTimeout(tag); });
  return 0;
}

void QILProtocol::handleTimeout(long tag) {
  auto session = sessionWithTag(tag);
  if (!session) return;
  failSession(session, sessionError(kQILErrorCodeTimeOut, "time out"));
}

void QILProtocol::noteIncoming(const QILSession& session) {
  incoming_[session.tag] = std::chrono::steady_clock::now();
  if (incomingCheckArmed_) return;
  incomingCheckArmed_ = true;
  queue_->after(platform::seconds(packageTimeout_), [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->checkIncoming();
  });
}

// Drops the messages whose last package is older than the package time-out; looks again when
// the oldest of the others would be.
void QILProtocol::checkIncoming() {
  incomingCheckArmed_ = false;
  const auto now = std::chrono::steady_clock::now();
  const auto timeout = platform::seconds(packageTimeout_);
  auto next = std::chrono::steady_clock::time_point::max();
  std::vector<std::shared_ptr<QILSession>> stalled;
  for (auto it = incoming_.begin(); it != incoming_.end();) {
    auto session = sessionWithTag(static_cast<std::int64_t>(it->first));
    if (!session || !session->response || isComplete(*session->response)) {
      it = incoming_.erase(it);
    } else if (now - it->second >= timeout) {
      stalled.push_back(std::move(session));
      it = incoming_.erase(it);
    } else {
      next = std::min(next, it->second + timeout);
      ++it;
    }
  }
  for (const auto& session : stalled) timeOutIncoming(session);
  if (incoming_.empty() || incomingCheckArmed_) return;
  incomingCheckArmed_ = true;
  queue_->after(next - now, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->checkIncoming();
  });
}

void QILProtocol::timeOutIncoming(const std::shared_ptr<QILSession>& session) {
  const QILPResponse& response = *session->response;
  std::uint64_t received = 0;
  for (const auto& package : response.packages) {
    if (package->payloadRange.location != NSNotFound) received += package->payloadRange.length;
  }
  platform::logLine(std::string(session->localToRemote ? "dropped the answer of call " : "dropped call ") +
                    std::to_string(session->tag) + (session->localToRemote ? "" : " of the peer") + ": no package of it for " +
                    platform::format("%g", packageTimeout_) + " s (" + std::to_string(received) + " of " +
                    std::to_string(response.payloadSize) + " payload bytes came); the connection ends");
  // Packages of it still on their way are nobody's.
  rememberEnded(session->tag);
  readsQueued_.erase(static_cast<long>(session->tag));
  auto socket = session->socket.lock();
  failSession(session, sessionError(kQILErrorCodeTimeOut, "time out"));
  if (socket) socket->disconnect();
}

void QILProtocol::failSession(const std::shared_ptr<QILSession>& session, QILError error) {
  session->error = std::move(error);
  handleFailedSession(session);
  if (session->failedCallback) session->failedCallback(session);
}

void QILProtocol::handleCompleteSession(const std::shared_ptr<QILSession>& session) { std::erase(sessions, session); }

void QILProtocol::handleFailedSession(const std::shared_ptr<QILSession>& session) {
  std::erase(sessions, session);
  std::erase(endingSessions_, session);
}
