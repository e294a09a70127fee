// The protocol engine: moves sessions over the one connection. It writes the packages of this
// side's calls and answers, reads packages and routes each to its session by tag, opens a
// session for every call the peer makes, hands complete calls to its delegate, and fails
// sessions whose packages time out. All its work runs on its own serial queue.
//
// The engine is symmetric: the agent and the host both run one per connection side.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/QILTypes.h"
#include "platform/network/AsyncSocket.h"
#include "platform/dispatch/Queue.h"
#include "protocol/QILSession.h"

// Errors of sessions that end without an answer because the connection is gone.
inline constexpr std::int64_t kQILErrorCodeConnectionLost = -1001;  // "connection lost"
inline constexpr std::int64_t kQILErrorCodeNotConnected = -1002;    // "not connected"
// Error of a session that its caller ended before the answer came (endSession).
inline constexpr std::int64_t kQILErrorCodeEnded = -1003;           // "ended by its caller"
// Error of a session whose payload (its own or its answer's) is over kQILMaxPayloadSize.
inline constexpr std::int64_t kQILErrorCodePayloadTooLarge = -1004;  // "payload too large"
// An answer whose body could not be read (it nests too deep); the reason says why.
inline constexpr std::int64_t kQILErrorCodeUnreadableBody = -1005;

class QILProtocolDelegate {
 public:
  virtual ~QILProtocolDelegate() = default;
  // A call from the peer is complete; the session waits for the answer (responseSession).
  virtual void protocolDidReceiveRequest(const std::shared_ptr<QILSession>& session) = 0;
};

class QILProtocol : public platform::AsyncSocketDelegate, public std::enable_shared_from_this<QILProtocol> {
 public:
  // At most this many reads are kept queued on a connection; past it a finished call adds no
  // read of its own and its answer is read by the reads already queued.
  static constexpr std::size_t kMaxPendingReads = 64;
  // Packages of one message queued on the socket at a time.
  static constexpr std::size_t kWriteWindow = 32;
  // Reads queued ahead for one answer whose size says more packages follow.
  static constexpr std::size_t kReadWindow = 32;
  // Largest payload of one message, either way. A larger one is not sent (its session fails
  // with kQILErrorCodePayloadTooLarge) and a message that announces one is not taken: its
  // session fails, or, for a call of the peer, is dropped.
  static constexpr std::uint64_t kMaxPayloadSize = std::uint64_t{1} << 30;
  // "the protocol's limit of 1073741824 bytes (1 GiB) per message", for messages about it.
  static std::string payloadLimitText();
  // Sessions ended by their caller whose tags are remembered, so that their late packages are
  // dropped rather than taken for calls of the peer.
  static constexpr std::size_t kEndedTagsKept = 256;

  static std::shared_ptr<QILProtocol> protocol();

  void setDelegate(std::weak_ptr<QILProtocolDelegate> delegate);

  // Opens a session of this side: sends the body and payload, then reads the answer.
  // `overSocket` null: the engine's current socket. Returns at once, with the session as a
  // handle for endSession; its fields belong to the engine's queue.
  std::shared_ptr<QILSession> requestWithBody(QILJson body, QILPayload payload, QILSessionCallback onSendChanged,
                       QILSessionCallback onReceiveChanged, QILSessionCallback onSuccess, QILSessionCallback onFailed,
                       std::shared_ptr<platform::AsyncSocket> overSocket = nullptr);

  // Sends the answer of a call the peer made, on that call's session and tag. Returns at once.
  void responseSession(std::shared_ptr<QILSession> session, QILJson body, QILPayload payload,
                       QILSessionCallback onSendChanged, QILSessionCallback onSuccess, QILSessionCallback onFailed);

  // Ends a session of this side before its answer has come (its caller gave up): its failure
  // callback runs with `error` and the engine lets go of it. A call still being written is
  // written to its end first, so that the peer is not left waiting for the rest of a message;
  // its callbacks are gone by then. Packages of the answer that arrive later are dropped with a
  // log line. Nothing happens when the session has already ended. Returns at once.
  void endSession(const std::shared_ptr<QILSession>& session, QILError error);

  // Gives the engine its connection (null: none). Sessions still running on a previous
  // connection fail with "connection lost". A new socket gets the listening read, and its data
  // events (reads and writes completed) come straight to the engine's queue; its owner keeps
  // the connection events and the time-out questions, which it forwards as before.
  void setSocket(std::shared_ptr<platform::AsyncSocket> socket);
  std::shared_ptr<platform::AsyncSocket> socket() const;

  void performTaskInQueue(std::function<void()> task);
  platform::Queue& queue() const { return *queue_; }

  // Makes the tags of this side's sessions (the default is QILSession::setTag). A host gives
  // its engine tags the agent never makes, so that its calls never meet an agent call's tag.
  void setTagGenerator(std::function<std::uint64_t()> generator);

  // Whether session reads time out (the default). A read's time-out runs while the read is at
  // the head of the socket's queue, whether or not its session is still open, so a side that
  // does not ping its peer would lose the connection after any quiet spell. A host turns them
  // off and bounds each of its calls itself.
  //
  // Without them the package time-out applies to each message under way instead: when it
  // passes without a further package of a message that has begun to arrive (a call of the
  // peer or an answer), the message is dropped with a log line, its session fails with the
  // time-out error and the connection ends, as a timed-out read ends it. A quiet peer is no
  // fault; a peer that stops in the middle of a message is, whatever else it still sends.
  void setSessionReadsTimeOut(bool enabled);
  // Whether a body whose texts are not UTF-8 is taken with each ill-formed byte sequence read as
  // U+FFFD (a host keeps whatever an agent sends) or its package is rejected (the default).
  void setReplacesInvalidText(bool enabled);
  // Whether the data events of the sockets it is given come straight to this engine's queue
  // (the default) or through the socket's delegate, for an owner that looks at them first.
  // Set it before setSocket.
  void setTakesDataEvents(bool enabled);

  // Time-out of package writes and session reads; kQILProtocolPackageTimeout unless a test
  // shortens it.
  void setPackageTimeoutForTesting(double seconds);

  // Open sessions; call on the engine's queue.
  std::shared_ptr<QILSession> sessionWithTag(std::int64_t tag) const;
  std::size_t sessionCount() const;
  // Reads issued on the current connection that have not completed yet, in all and for one
  // session tag; call on the engine's queue.
  std::size_t pendingReadsForTesting() const;
  std::size_t readsQueuedForTesting(std::int64_t tag) const;

  // Socket events, delivered by the socket's owner.
  void socketDidWriteData(platform::AsyncSocket& socket, long tag) override;
  void socketDidReadData(platform::AsyncSocket& socket, QILBytes data, long tag) override;
  double shouldTimeoutWrite(platform::AsyncSocket& socket, long tag, double elapsed, std::size_t bytesDone) override;
  double shouldTimeoutRead(platform::AsyncSocket& socket, long tag, double elapsed, std::size_t bytesDone) override;

  QILProtocol();

 private:
  // performTaskInQueue for socket events: they continue the socket's work on the same worker.
  void continueInQueue(std::function<void()> task);
  void keepListening();
  void startSession(const std::shared_ptr<QILSession>& session);
  void doSendNextPackage(const std::shared_ptr<QILSession>& session);
  void onFinishSendRequest(const std::shared_ptr<QILSession>& session);
  void doReceiveResponse(const std::shared_ptr<QILSession>& session);
  void doReceiveNextPackage(const std::shared_ptr<QILSession>& session);
  static std::size_t expectedPackages(const QILPResponse& response);
  // `chunk`: the package's payload chunk, still in the bytes of its read.
  void didReceivePackage(const std::shared_ptr<QILPackage>& package, const std::shared_ptr<QILSession>& session,
                         QILByteView chunk);
  void onResponseReceiveFinish(const std::shared_ptr<QILSession>& session);
  static bool isComplete(const QILPResponse& response);
  void handleCompleteSession(const std::shared_ptr<QILSession>& session);
  void handleFailedSession(const std::shared_ptr<QILSession>& session);
  void failSession(const std::shared_ptr<QILSession>& session, QILError error);
  void issueRead(double timeout, long tag);
  void handleTimeout(long tag);
  // The time-out of messages under way when session reads have none (setSessionReadsTimeOut).
  void noteIncoming(const QILSession& session);
  void checkIncoming();
  void timeOutIncoming(const std::shared_ptr<QILSession>& session);
  void rememberEnded(std::uint64_t tag);
  bool wasEnded(std::int64_t tag) const;

  // Everything below is touched only on queue_.
  std::shared_ptr<platform::Queue> queue_;
  std::weak_ptr<QILProtocolDelegate> delegate_;
  std::atomic<std::weak_ptr<platform::AsyncSocket>> mSocket;  // also read by socket() from any thread
  std::vector<std::shared_ptr<QILSession>> sessions;
  std::size_t pendingReads_ = 0;
  std::unordered_map<long, std::size_t> readsQueued_;  // reads queued per read tag
  std::function<std::uint64_t()> tagGenerator_;
  std::vector<std::uint64_t> endedTags_;  // oldest first, at most kEndedTagsKept
  std::vector<std::shared_ptr<QILSession>> endingSessions_;  // ended while their call is written
  // Messages under way by session tag, with when their last package came (only while session
  // reads do not time out); checkIncoming runs while there are any.
  std::unordered_map<std::uint64_t, std::chrono::steady_clock::time_point> incoming_;
  bool incomingCheckArmed_ = false;
  double packageTimeout_;
  bool sessionReadsTimeOut_ = true;
  bool takesDataEvents_ = true;
  QILPackage::TextRule textRule_ = QILPackage::TextRule::strict;
};
