// A session is one exchange on the connection: one message goes out (`request`), one comes back
// (`response`), both marked with the same tag. The words are fixed to directions: `request` is
// always what this side sends, `response` always what it receives.
//
// Make every object here with its factory (or std::make_shared): packages and messages refer
// back to their owners through weak pointers.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "base/QILTypes.h"
#include "protocol/QILPackage.h"

namespace platform {
class AsyncSocket;
}

class QILSession;
using QILSessionCallback = std::function<void(std::shared_ptr<QILSession>)>;

// Status of a session.
enum QILSessionStatus : std::uint64_t {
  QILSessionStatusNew = 0,        // nothing sent or received yet
  QILSessionStatusSending = 1,    // sending `request`
  QILSessionStatusSent = 2,       // `request` completely written
  QILSessionStatusReceiving = 3,  // receiving `response`
  QILSessionStatusReceived = 4,   // `response` completely received
};

// The outgoing message.
class QILPRequest : public std::enable_shared_from_this<QILPRequest> {
 public:
  static std::shared_ptr<QILPRequest> request();

  QILJson body;
  QILPayload payload;                  // null: no payload
  std::weak_ptr<QILSession> session;   // not owned
  std::vector<std::shared_ptr<QILPackage>> packages;

  // Cuts the message into packages: the first is the body package; payload chunks of at most
  // kQILPackagePayloadSize bytes follow, one per package. Packages refer to the payload; none
  // copies it.
  void unpack();
  // The first package not yet marked sent, or null when all are sent. Packages are marked
  // sent in order, as their writes complete.
  std::shared_ptr<QILPackage> nextPackage() const;
  // The oldest package whose write has not completed: the same as nextPackage.
  std::shared_ptr<QILPackage> workPackage() const { return nextPackage(); }
  // How many packages, from the first, have been handed to the socket (the engine keeps a few
  // writes queued ahead of the one completing).
  std::size_t writesIssued = 0;
  // Packages marked sent, from the first.
  std::size_t sentCount() const { return firstUnsent(); }
  // Packages sent before the first unsent one, divided by their number; 0 without packages.
  float progress() const;

 private:
  std::size_t firstUnsent() const;
  mutable std::size_t sentCursor_ = 0;  // every package before it is known to be sent
};

// The incoming message.
class QILPResponse {
 public:
  static std::shared_ptr<QILPResponse> response();

  std::weak_ptr<QILSession> session;   // not owned
  QILJson body;
  std::string bodyError;               // the body package's bodyError: the body could not be read
  std::int64_t payloadSize = 0;        // "size" of the body package
  QILPayload payload;                  // put together by pack; null when there is none
  std::vector<std::shared_ptr<QILPackage>> packages;  // arrival order

  // The first body package received, or null.
  std::shared_ptr<QILPackage> bodyPackage() const;
  // Whether the message is complete with `package` (already appended to `packages`).
  bool isEndPackage(const QILPackage& package) const;
  // Moves the package's payload chunk to the end of the payload being put together. The
  // engine calls it as packages arrive, so that a large message is held once, in one buffer
  // sized by the body's "size".
  void takePayloadChunk(QILPackage& package);
  // The same for a chunk still in the received bytes (QILPackage::packageWithData's view).
  void appendPayloadChunk(QILByteView chunk);
  // Joins the chunks taken so far and those still in `packages`, in arrival order, into
  // `payload`. An empty result leaves `payload` as it is.
  //
  // The buffer of a large payload is kept for the next large message once every holder of the
  // payload has let it go (one buffer at a time, up to kMaxIdlePayloadBuffer bytes): filling
  // memory that is already mapped spares the kernel zeroing every page of a fresh one. A kept
  // buffer that no message takes within kIdlePayloadBufferLifetime goes back to the system.
  void pack();
  static constexpr std::size_t kMaxIdlePayloadBuffer = std::size_t{1} << 30;
  static constexpr double kIdlePayloadBufferLifetime = 10.0;  // seconds
  // Gives the kept buffer back to the system (when the connection ends).
  static void releaseIdlePayloadBuffer();
  // The same one buffer for a large payload that comes from elsewhere (a file read, a body
  // received over HTTP) and is then sent: an empty buffer with room for `capacity` bytes, the
  // kept one when it is large enough; and the payload made of it, whose buffer is kept in turn
  // once its last holder lets it go.
  static QILBytes takePayloadBuffer(std::size_t capacity);
  static QILPayload recyclingPayload(QILBytes bytes);
  // (packages received x kQILPackagePayloadSize) / payloadSize within 0...1; 0 without a size.
  float progress() const;

 private:
  QILBytes assembling_;
};

class QILSession : public std::enable_shared_from_this<QILSession> {
 public:
  static std::shared_ptr<QILSession> session();

  bool localToRemote = false;
  bool isLocalToRemote() const { return localToRemote; }
  std::shared_ptr<QILPRequest> request;
  std::shared_ptr<QILPResponse> response;
  std::uint64_t tag = 0;
  QILSessionCallback sendProgressCallback;
  QILSessionCallback receiveProgressCallback;
  QILSessionCallback successCallback;
  QILSessionCallback failedCallback;
  QILOptionalError error;
  std::weak_ptr<platform::AsyncSocket> socket;  // not owned
  std::uint64_t status = QILSessionStatusNew;

  // Gives the session a fresh tag (below 2^31): ((seconds since 1970 as 32 bits) + a random
  // 32-bit number, modulo 2^32) >> 1. Not checked against other sessions.
  void setTag();
  // Stores a given tag (a session the peer opened keeps the peer's tag).
  void setTag(std::uint64_t newTag) { tag = newTag; }
  // The tag formula, for given time and random number.
  static std::uint64_t makeTag(std::uint32_t seconds, std::uint32_t random);

  // Progress of the whole exchange within 0...1.
  float progress() const;
  // Share of the exchange given to sending: 0.5 when `request` has a payload, 0.1 otherwise.
  float requestProgressPercent() const;
};
