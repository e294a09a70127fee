// Asynchronous TCP socket: connect or listen, queued reads and writes with tags and time-outs,
// events delivered on a chosen queue.
//
// Reads are served strictly one after another in the order they were issued, and so are
// writes. Bytes that arrive are buffered; a read completes from the buffer as soon as the unit
// it asks for is there. The buffer is made when bytes arrive and given back once it is empty
// and the peer has been quiet for a second: a connection that sends nothing holds none. A
// read's or a write's time-out runs only while it is the one being served; when it fires the
// delegate is asked for an extension, and a time-out that is not extended ends the connection:
// every queued read and write is dropped without further events and the disconnection is
// reported once.
//
// Every operation may be called from any thread. The socket's state lives on an internal strand;
// operations are posted there in call order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/QILTypes.h"
#include "platform/dispatch/Queue.h"
#include "platform/network/SocketSecurity.h"

namespace platform {

class AsyncSocket;

// Error domain and codes of the socket's errors.
inline constexpr const char* kAsyncSocketErrorDomain = "platform.asyncsocket";
enum AsyncSocketError : std::int64_t {
  kAsyncSocketBadConfigError = 1,      // the operation does not fit the socket's state
  kAsyncSocketBadParamError = 2,       // an argument is invalid (empty host, ...)
  kAsyncSocketConnectTimeoutError = 3, // the connection attempt timed out
  kAsyncSocketReadTimeoutError = 4,    // a read timed out and was not extended
  kAsyncSocketWriteTimeoutError = 5,   // a write timed out and was not extended
  kAsyncSocketReadMaxedOutError = 6,   // a read needs more than the read buffer may hold
  kAsyncSocketClosedError = 7,         // the remote peer closed the connection
  kAsyncSocketOtherError = 8,          // refused, reset, unreachable, ...: the system's message
};

// Receiver of a socket's events. Every event arrives on the socket's delegate queue, in order.
// All methods do nothing by default.
class AsyncSocketDelegate {
 public:
  virtual ~AsyncSocketDelegate() = default;

  virtual void socketDidConnect(AsyncSocket&, const std::string& /*host*/, std::uint16_t /*port*/) {}
  // `error` is none after disconnect(), otherwise the reason the connection ended.
  virtual void socketDidDisconnect(AsyncSocket&, const QILOptionalError& /*error*/) {}
  virtual void socketDidWriteData(AsyncSocket&, long /*tag*/) {}
  virtual void socketDidReadData(AsyncSocket&, QILBytes /*data*/, long /*tag*/) {}
  // Time-out questions: the answer is an extension in seconds; zero or less grants none.
  virtual double shouldTimeoutWrite(AsyncSocket&, long /*tag*/, double /*elapsed*/, std::size_t /*bytesDone*/) {
    return 0;
  }
  virtual double shouldTimeoutRead(AsyncSocket&, long /*tag*/, double /*elapsed*/, std::size_t /*bytesDone*/) {
    return 0;
  }
  // A listening socket accepted a connection. The new socket has the listener's delegate and
  // queue; it is closed when nobody keeps it.
  virtual void socketDidAcceptNewSocket(AsyncSocket& /*listener*/, std::shared_ptr<AsyncSocket> /*newSocket*/) {}
};

class AsyncSocket {
 public:
  // Given the bytes buffered for a read, returns the length of the complete unit at their
  // front, or none when more bytes are needed. A length beyond the buffered bytes means "the
  // unit is that long": the read then completes once that many bytes are buffered, without
  // asking again. The framer belongs to one read and may keep state between its calls.
  using Framer = std::function<std::optional<std::size_t>(QILByteView buffered)>;

  static constexpr std::size_t kDefaultMaxReadBufferSize = 128u << 20;

  // The delegate is held weakly; events stop when it is gone. The socket keeps a serial queue
  // given by pointer alive while it has work in flight; a queue given by reference must outlive
  // that work (the main and global queues do).
  static std::shared_ptr<AsyncSocket> make(std::weak_ptr<AsyncSocketDelegate> delegate, Queue& delegateQueue);
  static std::shared_ptr<AsyncSocket> make(std::weak_ptr<AsyncSocketDelegate> delegate,
                                           std::shared_ptr<Queue> delegateQueue);
  // Closes the connection without further events.
  ~AsyncSocket();
  AsyncSocket(const AsyncSocket&) = delete;
  AsyncSocket& operator=(const AsyncSocket&) = delete;

  // Replaces (or, with an empty pointer, clears) the delegate. Events not yet delivered go to
  // the new delegate; the old one receives none after this returns, if it is called on the
  // delegate queue.
  void setDelegate(std::weak_ptr<AsyncSocketDelegate> delegate);
  std::shared_ptr<AsyncSocketDelegate> delegate() const;
  Queue& delegateQueue() const { return delegateQueue_; }

  // Sends the data events (socketDidReadData, socketDidWriteData) to `receiver` on `queue`
  // instead of to the delegate on the delegate queue, so that whoever consumes the data gets
  // it without a detour through another thread; connection events and time-out questions stay
  // with the delegate. Set it before issuing the reads and writes whose events it should get.
  // An empty receiver or queue gives the data events back to the delegate.
  void setDataReceiver(std::weak_ptr<AsyncSocketDelegate> receiver, std::shared_ptr<Queue> queue);

  // Starts connecting (host name or numeric address, IPv4 or IPv6). Returns an error at once
  // when the attempt cannot start; otherwise socketDidConnect or socketDidDisconnect follows.
  // A negative time-out waits as long as the system does.
  QILOptionalError connectToHost(const std::string& host, std::uint16_t port, double timeoutSeconds = -1);
  // Listens on host (empty: every IPv4 interface) and port (0: any free port). Returns when the
  // socket is bound; each accepted connection is reported with socketDidAcceptNewSocket.
  QILOptionalError acceptOn(const std::string& host, std::uint16_t port);
  // Ends the connection; reports socketDidDisconnect with no error, once. Later operations are
  // ignored; a socket is not reused.
  void disconnect();

  // Queues a write; socketDidWriteData(tag) when all bytes are written.
  void writeData(QILPayload data, double timeoutSeconds, long tag);
  void writeData(QILBytes data, double timeoutSeconds, long tag);
  // One piece of a write: bytes that `owner` keeps valid until the write is done (none: bytes
  // in static storage).
  struct WritePiece {
    std::shared_ptr<const void> owner;
    QILByteView bytes;
  };
  // Queues a write of the pieces' bytes one after another, as one message with one completion;
  // they go to the kernel as they are, without being copied into one buffer first.
  void writePieces(std::vector<WritePiece> pieces, double timeoutSeconds, long tag);
  // Queues a read up to and including `terminator` (an empty terminator is ignored).
  void readDataToData(QILBytes terminator, double timeoutSeconds, long tag);
  // Queues a read of the unit that `framer` finds. A negative time-out means none.
  void readData(Framer framer, double timeoutSeconds, long tag);

  // Speaks TLS (or the security layer given) over the connection; set before connecting or
  // listening. A connecting socket reports socketDidConnect once the handshake is complete and
  // the peer is the one the security expects; until then its writes wait. A listener gives each
  // accepted socket a session as `mode` says, told apart by the first byte the peer sends (a TLS
  // record starts with 0x16, a package never does, and a TLS client sends its hello at once, so
  // a peer quiet for half a second speaks plain); its writes wait until that is known, except
  // under Plain, where `security` may be none and TLS peers are only refused with a clear error.
  void setSecurity(std::shared_ptr<SocketSecurity> security, SocketSecurityMode mode = SocketSecurityMode::Required);
  // The connection runs inside the security layer (once its handshake is complete).
  bool isSecure() const;

  // A read that cannot complete while this many bytes are buffered ends the connection with
  // kAsyncSocketReadMaxedOutError.
  void setMaxReadBufferSize(std::size_t bytes);

  bool isConnected() const;
  bool isDisconnected() const;  // neither connecting, connected nor listening
  std::string connectedHost() const;
  std::uint16_t connectedPort() const;
  std::string localHost() const;
  std::uint16_t localPort() const;

  // The error value of this socket's domain.
  static QILError makeError(AsyncSocketError code, std::string failureReason);

 private:
  class Core;
  friend class Core;
  AsyncSocket(std::weak_ptr<AsyncSocketDelegate> delegate, Queue& delegateQueue, std::shared_ptr<Core> core);
  std::weak_ptr<AsyncSocketDelegate> delegateWeak() const;

  Queue& delegateQueue_;
  std::shared_ptr<Core> core_;
  struct DataReceiver {
    std::weak_ptr<AsyncSocketDelegate> receiver;
    std::shared_ptr<Queue> queue;  // none: data events go to the delegate
  };
  DataReceiver dataReceiver() const;

  // Guards only the pointers below: setDelegate and setDataReceiver may race with deliveries.
  mutable std::mutex delegateMutex_;
  std::weak_ptr<AsyncSocketDelegate> delegate_;
  DataReceiver dataReceiver_;
};

}  // namespace platform
