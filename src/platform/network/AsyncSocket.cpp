#include "platform/network/AsyncSocket.h"

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <future>
#include <memory>
#include <utility>
#include <vector>

#include <asio/connect.hpp>
#include <asio/defer.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include "platform/dispatch/QueueExecutor.h"

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;
using asio::ip::tcp;

// Bytes asked of the kernel per receive; large enough that a 64 MiB transfer takes few rounds.
constexpr std::size_t kReceiveChunk = 256 * 1024;
// Room made for the first bytes after a quiet spell when no more than this many have come.
constexpr std::size_t kFirstReceive = 4 * 1024;
// A buffer at least this large is given back as soon as it is empty.
constexpr std::size_t kLargeBuffer = 4 * kReceiveChunk;
// An empty buffer is given back once the peer has sent nothing for about this long (seconds):
// one that streams keeps its buffer, whose memory would otherwise go back and forth.
constexpr double kQuietRelease = 1.0;
// Bytes taken ahead of a read whose unit length is known; more waits in the kernel, so that a
// fast peer cannot fill the buffer while this side works through what it has.
constexpr std::size_t kReadAhead = 1024 * 1024;
// A buffer at least this large (only a unit longer than the read-ahead makes one) is cut back
// once it holds far less.
constexpr std::size_t kHugeBuffer = 4 * kReadAhead;
// At most this many bytes, and this many pieces of queued writes (as many as Asio hands to one
// gathering write; a package written from its payload is three), go to the kernel in one call.
constexpr std::size_t kGatherBytes = 1024 * 1024;
constexpr std::size_t kGatherCount = 64;
// The first byte of a TLS handshake record, and the most plain bytes one record holds.
constexpr std::uint8_t kTlsHandshakeRecord = 0x16;
constexpr std::size_t kTlsRecord = 16 * 1024;
// An accepted peer that sends nothing for this long (seconds) is taken to speak the plain
// protocol; a TLS client's hello comes one round trip after the connection.
constexpr double kQuietPlainPeer = 0.5;

enum class Status { Idle, Connecting, Connected, Listening, Disconnected };
enum class Kind { Read, Write };

// The receive buffer's bytes are written by the kernel before they are read: growing it need
// not zero them first.
template <class T>
struct UninitializedAllocator : std::allocator<T> {
  UninitializedAllocator() = default;
  template <class U>
  UninitializedAllocator(const UninitializedAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* at) noexcept {
    ::new (static_cast<void*>(at)) U;
  }
  template <class U, class... Args>
  void construct(U* at, Args&&... args) {
    ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
  }
};
using ReceiveBuffer = std::vector<std::uint8_t, UninitializedAllocator<std::uint8_t>>;

double secondsSince(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// The unit up to and including `terminator`; remembers how far it has searched, so a long unit
// arriving in many pieces is scanned once.
AsyncSocket::Framer terminatorFramer(QILBytes terminator) {
  return [term = std::move(terminator), searched = std::size_t{0}](QILByteView buffered) mutable
         -> std::optional<std::size_t> {
    const std::size_t n = term.size();
    const std::uint8_t* const begin = buffered.data();
    const std::uint8_t* const end = begin + buffered.size();
    const std::uint8_t* p = begin + (searched >= n - 1 ? searched - (n - 1) : 0);
    while (static_cast<std::size_t>(end - p) >= n) {
      p = static_cast<const std::uint8_t*>(std::memchr(p, term[0], static_cast<std::size_t>(end - p) - n + 1));
      if (p == nullptr) break;
      if (std::memcmp(p, term.data(), n) == 0) return static_cast<std::size_t>(p - begin) + n;
      ++p;
    }
    searched = buffered.size();
    return std::nullopt;
  };
}

}  // namespace

// ---- Core: the socket's state, touched only on its strand -------------------------------------

class AsyncSocket::Core : public std::enable_shared_from_this<AsyncSocket::Core> {
 public:
  struct ReadOp {
    Framer framer;
    double timeout;
    long tag;
    std::size_t need = 0;  // the unit's length, once the framer has told it
    bool timing = false;
    Clock::time_point started{};
  };
  struct WriteOp {
    std::vector<AsyncSocket::WritePiece> pieces;
    std::size_t size;  // of all pieces
    double timeout;
    long tag;
    std::size_t done = 0;
    bool timing = false;
    Clock::time_point started{};
  };
  struct Endpoints {
    std::string connectedHost;
    std::uint16_t connectedPort = 0;
    std::string localHost;
    std::uint16_t localPort = 0;
  };

  Core(Queue& delegateQueue, std::shared_ptr<Queue> keepQueue)
      : delegateQueue_(delegateQueue),
        keepQueue_(std::move(keepQueue)),
        strand_(asio::make_strand(ioExecutor())),
        socket_(strand_),
        acceptor_(strand_),
        connectTimer_(strand_),
        readTimer_(strand_),
        writeTimer_(strand_),
        quietTimer_(strand_) {}

  // Set once, before the core is shared with any handler.
  std::weak_ptr<AsyncSocket> owner_;
  Queue& delegateQueue_;
  std::shared_ptr<Queue> keepQueue_;  // the delegate queue, when the socket shares its ownership
  asio::strand<asio::any_io_executor> strand_;

  // Written by the public operations (state changes that must be seen at once) and the strand.
  std::atomic<Status> status_{Status::Idle};
  std::atomic<std::size_t> maxBuffer_{kDefaultMaxReadBufferSize};
  // Endpoints for the queries on other threads; written on the strand. Never held while
  // calling out.
  mutable std::mutex endpointsMutex_;
  Endpoints endpoints_;

  // A failure or a user disconnect is already under way; handlers stop.
  bool stale() const { return closed_ || status_.load() == Status::Disconnected; }

  // ---- connecting ----

  void startConnect(const std::string& host, std::uint16_t port, double timeout) {
    if (stale()) return;
    if (timeout >= 0) {
      arm(connectTimer_, connectTimerGen_, timeout, [](Core& self, std::uint64_t gen) {
        if (self.stale() || gen != self.connectTimerGen_) return;
        self.fail(makeError(kAsyncSocketConnectTimeoutError, "Connection attempt timed out"));
      });
    }
    // A numeric address (what DNS-SD and launch arguments give) needs no look-up. A name is
    // looked up on the work lane, whose threads are made for the while: an asynchronous look-up
    // would start a resolver thread that stays for the life of the process.
    std::error_code numeric;
    const asio::ip::address address = asio::ip::make_address(host, numeric);
    if (!numeric) {
      onResolved({}, tcp::resolver::results_type::create(tcp::endpoint(address, port), host, std::to_string(port)));
      return;
    }
    Queue::global().async([self = shared_from_this(), host, port] {
      tcp::resolver resolver(self->strand_);
      std::error_code ec;
      auto results = resolver.resolve(host, std::to_string(port), tcp::resolver::numeric_service, ec);
      asio::post(self->strand_, [self, ec, results = std::move(results)] { self->onResolved(ec, results); });
    });
  }

  void onResolved(const std::error_code& ec, const tcp::resolver::results_type& results) {
    if (stale()) return;
    if (ec) return fail(systemError(ec));
    asio::async_connect(socket_, results, [self = shared_from_this()](const std::error_code& ec, const tcp::endpoint&) {
      self->onConnected(ec);
    });
  }

  void onConnected(const std::error_code& ec) {
    if (stale()) return;
    if (ec) return fail(systemError(ec));
    Status expected = Status::Connecting;
    if (!status_.compare_exchange_strong(expected, Status::Connected)) return;  // disconnect pending
    adoptConnection();
    if (security_) {
      // Connected once the handshake is: the connect time-out bounds both.
      tls_ = security_->makeSession();
      if (!tls_) return fail(makeError(kAsyncSocketOtherError, "Cannot start a TLS session"));
      if (!stepHandshake()) return;
      serveWrites();
      startReceive();
      return;
    }
    reportConnected();
    serveReads();
    serveWrites();
  }

  void reportConnected() {
    disarm(connectTimer_, connectTimerGen_);
    const Endpoints ends = endpoints();
    emit([host = ends.connectedHost, port = ends.connectedPort](AsyncSocketDelegate& d, AsyncSocket& s) {
      d.socketDidConnect(s, host, port);
    });
  }

  // Marks the socket connected. Also used on a freshly accepted core before anyone else sees it.
  void adoptConnection() {
    std::error_code ignored;
    socket_.set_option(tcp::no_delay(true), ignored);
    // Receives after a wait for readability take what is there and never block the strand.
    socket_.non_blocking(true, ignored);
    keepFromChildren(socket_.native_handle());
    connected_ = true;
    status_.store(Status::Connected);
    Endpoints ends;
    const tcp::endpoint remote = socket_.remote_endpoint(ignored);
    const tcp::endpoint local = socket_.local_endpoint(ignored);
    ends.connectedHost = remote.address().to_string();
    ends.connectedPort = remote.port();
    ends.localHost = local.address().to_string();
    ends.localPort = local.port();
    std::lock_guard lock(endpointsMutex_);
    endpoints_ = std::move(ends);
  }

  Endpoints endpoints() const {
    std::lock_guard lock(endpointsMutex_);
    return endpoints_;
  }

  // ---- listening ----

  QILOptionalError startListening(const std::string& host, std::uint16_t port) {
    if (stale()) return makeError(kAsyncSocketBadConfigError, "The socket is closed");
    std::error_code ec;
    tcp::endpoint endpoint(tcp::v4(), port);
    if (!host.empty()) {
      const asio::ip::address address = asio::ip::make_address(host, ec);
      if (!ec) {
        endpoint = tcp::endpoint(address, port);
      } else {
        tcp::resolver resolver(strand_);
        const auto results = resolver.resolve(host, std::to_string(port),
                                              tcp::resolver::passive | tcp::resolver::numeric_service, ec);
        if (ec || results.empty()) return listenFailed(makeError(kAsyncSocketBadParamError, "Cannot resolve host \"" + host + "\""));
        endpoint = *results.begin();
      }
    }
    acceptor_.open(endpoint.protocol(), ec);
    if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor_.bind(endpoint, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return listenFailed(systemError(ec));
    keepFromChildren(acceptor_.native_handle());
    const tcp::endpoint local = acceptor_.local_endpoint(ec);
    {
      std::lock_guard lock(endpointsMutex_);
      endpoints_.localHost = local.address().to_string();
      endpoints_.localPort = local.port();
    }
    acceptNext();
    return std::nullopt;
  }

  // Undoes a listen that failed, so that the socket may try again.
  QILOptionalError listenFailed(QILError error) {
    std::error_code ignored;
    acceptor_.close(ignored);
    Status expected = Status::Listening;
    status_.compare_exchange_strong(expected, Status::Idle);
    return error;
  }

  void acceptNext() {
    if (stale()) return;
    auto peer = std::make_shared<Core>(delegateQueue_, keepQueue_);
    peer->maxBuffer_.store(maxBuffer_.load());
    peer->security_ = security_;
    peer->securityMode_ = securityMode_;
    peer->deciding_ = securityConfigured_;
    acceptor_.async_accept(peer->socket_, [self = shared_from_this(), peer](const std::error_code& ec) {
      self->onAccepted(ec, peer);
    });
  }

  void onAccepted(const std::error_code& ec, const std::shared_ptr<Core>& peer) {
    if (stale()) return;
    auto owner = owner_.lock();
    if (!owner) return;
    if (ec) {
      // Out of descriptors and the like: try again shortly rather than spin.
      arm(connectTimer_, connectTimerGen_, 0.05, [](Core& self, std::uint64_t gen) {
        if (!self.stale() && gen == self.connectTimerGen_) self.acceptNext();
      });
      return;
    }
    // Nobody else knows the peer yet, so it may be set up from here; the post below hands it
    // over to its own strand.
    std::shared_ptr<AsyncSocket> handle(new AsyncSocket(owner->delegateWeak(), delegateQueue_, peer));
    peer->owner_ = handle;
    peer->acceptedSide_ = true;
    peer->adoptConnection();
    emit([handle](AsyncSocketDelegate& d, AsyncSocket& s) { d.socketDidAcceptNewSocket(s, handle); });
    asio::post(peer->strand_, [peer] { peer->startDeciding(); });
    acceptNext();
  }

  // ---- reading ----

  void enqueueRead(ReadOp op) {
    if (stale()) return;
    reads_.push_back(std::move(op));
    serveReads();
  }

  // Completes queued reads from the buffer, in order, and keeps bytes coming.
  void serveReads() {
    if (!connected_ || stale()) return;
    std::vector<std::pair<QILBytes, long>> done;
    while (!reads_.empty()) {
      ReadOp& op = reads_.front();
      const std::size_t avail = end_ - start_;
      std::optional<std::size_t> unit;
      if (op.need > 0) {
        if (avail >= op.need) unit = op.need;
      } else {
        try {
          unit = op.framer(QILByteView(buffer_.data() + start_, avail));
        } catch (const std::exception& e) {
          deliverReads(std::move(done));
          return fail(makeError(kAsyncSocketOtherError, std::string("Read framer failed: ") + e.what()));
        } catch (...) {
          deliverReads(std::move(done));
          return fail(makeError(kAsyncSocketOtherError, "Read framer failed"));
        }
        if (unit && *unit > avail) {
          op.need = *unit;
          unit.reset();
        }
      }
      if (!unit) {
        const std::size_t max = maxBuffer_.load();
        if (avail >= max || op.need > max) {
          deliverReads(std::move(done));
          return fail(makeError(kAsyncSocketReadMaxedOutError, "Read buffer limit reached"));
        }
        startTiming(op, readTimer_, readTimerGen_, Kind::Read);
        break;
      }
      QILBytes data(buffer_.begin() + static_cast<std::ptrdiff_t>(start_),
                    buffer_.begin() + static_cast<std::ptrdiff_t>(start_ + *unit));
      start_ += *unit;
      if (start_ == end_) releaseBuffer();
      const long tag = op.tag;
      reads_.pop_front();
      disarm(readTimer_, readTimerGen_);
      done.push_back({std::move(data), tag});
    }
    deliverReads(std::move(done));
    if (eof_ && (!reads_.empty() || start_ == end_)) {
      return fail(makeError(kAsyncSocketClosedError, "Socket closed by remote peer"));
    }
    startReceive();
  }

  // Hands completed reads to the delegate in one task: a burst of units costs the delegate
  // queue one wake-up, not one per unit.
  void deliverReads(std::vector<std::pair<QILBytes, long>> done) {
    if (done.empty()) return;
    emitData([done = std::move(done)](AsyncSocketDelegate& d, AsyncSocket& s) mutable {
      for (auto& [data, tag] : done) d.socketDidReadData(s, std::move(data), tag);
    });
  }

  // Bytes buffered at most before the next receive (see startReceive); never 0.
  std::size_t receiveLimit() const {
    const std::size_t max = std::max<std::size_t>(maxBuffer_.load(), 1);
    if (reads_.empty()) return std::min(kReceiveChunk, max);
    const std::size_t need = reads_.front().need;
    return need > 0 ? std::min(max, std::max(need, kReadAhead)) : max;
  }

  // Empties the buffer; gives its memory back after a large unit.
  void releaseBuffer() {
    // A receive in flight writes at end_: the offsets must stay until it lands.
    if (receiving_) return;
    start_ = end_ = 0;
    if (buffer_.capacity() >= kLargeBuffer) ReceiveBuffer().swap(buffer_);
  }

  // Gives the empty buffer back if the socket is still (or again) waiting for the peer when
  // kQuietRelease has passed.
  void releaseWhenQuiet() {
    if (quietTimerArmed_ || buffer_.capacity() == 0) return;
    quietTimerArmed_ = true;
    arm(quietTimer_, quietTimerGen_, kQuietRelease, [](Core& self, std::uint64_t gen) {
      if (gen != self.quietTimerGen_) return;
      self.quietTimerArmed_ = false;
      if (!self.stale() && self.waitingForBytes_) ReceiveBuffer().swap(self.buffer_);
    });
  }

  // Keeps one receive in flight while there is room. With no read queued, only a little is
  // taken ahead (enough to notice the peer closing); the rest waits in the kernel. A read whose
  // unit length is known takes that unit and a little more; one that must look further to find
  // its unit may fill the whole buffer.
  //
  // With nothing buffered the socket waits for the peer's bytes before it lends the kernel any
  // buffer, and then makes one for what has arrived: a connection that sends nothing costs no
  // receive buffer, and one that has gone quiet gives its buffer back (releaseWhenQuiet).
  void startReceive() {
    if (receiving_ || eof_ || end_ - start_ >= receiveLimit()) return;
    if (start_ == end_) {
      releaseBuffer();
      releaseWhenQuiet();
      receiving_ = true;
      waitingForBytes_ = true;
      socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](const std::error_code& ec) {
        self->onReadable(ec);
      });
      return;
    }
    const std::size_t unread = end_ - start_;
    if (buffer_.size() - end_ < kReceiveChunk || buffer_.capacity() >= kHugeBuffer) {
      // Move the unread bytes to the front only when that costs no more than the bytes
      // consumed since the last move; otherwise grow.
      if (start_ > 0 && start_ >= unread) {
        std::memmove(buffer_.data(), buffer_.data() + start_, unread);
        start_ = 0;
        end_ = unread;
      }
      if (buffer_.size() - end_ < kReceiveChunk) buffer_.resize(end_ + kReceiveChunk);
      // What a large unit left behind is kept in a buffer of its own size.
      if (buffer_.capacity() >= kHugeBuffer && buffer_.capacity() / 4 > end_ + kReceiveChunk) {
        buffer_.resize(end_ + kReceiveChunk);
        buffer_.shrink_to_fit();
      }
    }
    receiving_ = true;
    socket_.async_read_some(asio::buffer(buffer_.data() + end_, buffer_.size() - end_),
                            [self = shared_from_this()](const std::error_code& ec, std::size_t n) {
                              self->onReceived(ec, n);
                            });
  }

  // Bytes (or the peer's end) arrived while nothing was buffered: takes what is there, in a
  // buffer made for it.
  void onReadable(const std::error_code& ec) {
    receiving_ = false;
    waitingForBytes_ = false;
    if (closed_) return ReceiveBuffer().swap(buffer_);
    if (stale()) return;
    if (ec) return fail(systemError(ec));
    const std::size_t limit = receiveLimit();
    buffer_.clear();
    if (buffer_.capacity() > 0) {
      // A buffer kept from before takes up to one receive's worth.
      buffer_.resize(std::min({buffer_.capacity(), limit, kReceiveChunk}));
    } else {
      // A new one is small for a few bytes, one receive's worth for more.
      std::error_code ignored;
      const std::size_t ready = socket_.available(ignored);
      buffer_.resize(std::min(ready <= kFirstReceive ? kFirstReceive : kReceiveChunk, limit));
    }
    std::error_code received;
    const std::size_t n = socket_.read_some(asio::buffer(buffer_.data(), buffer_.size()), received);
    if (received == asio::error::would_block || received == asio::error::try_again) {
      releaseBuffer();
      return startReceive();
    }
    onReceived(received, n);
  }

  void onReceived(const std::error_code& ec, std::size_t n) {
    receiving_ = false;
    if (closed_) return ReceiveBuffer().swap(buffer_);
    if (stale()) return;
    if (ec == asio::error::eof) {
      eof_ = true;
    } else if (ec) {
      return fail(systemError(ec));
    }
    if (!tls_ && !deciding_) {
      end_ += n;
      return serveReads();
    }
    if (!absorbSecured(n)) return;
    if (eof_ && tls_ && !tlsReady_) {
      return fail(makeError(kAsyncSocketClosedError, "The peer closed the connection during the TLS handshake"));
    }
    serveReads();
    serveWrites();
  }

  // ---- the security layer ----

  // An accepted socket of a listener with a security mode looks at the peer's first byte. A TLS
  // client sends its hello at once; one that sends nothing for kQuietPlainPeer speaks the plain
  // protocol and waits for this side to begin. Only a plain listener may write before it knows.
  void startDeciding() {
    if (deciding_ && securityMode_ != SocketSecurityMode::Plain) {
      arm(connectTimer_, connectTimerGen_, kQuietPlainPeer, [](Core& self, std::uint64_t gen) {
        if (self.stale() || gen != self.connectTimerGen_ || !self.deciding_) return;
        self.decide(false);
        self.serveReads();
        self.serveWrites();
      });
    }
    serveReads();
  }

  // The peer's first byte told whether it speaks TLS. False when the connection failed.
  bool decide(bool hello) {
    deciding_ = false;
    disarm(connectTimer_, connectTimerGen_);
    if (hello && !security_) {
      fail(makeError(kAsyncSocketOtherError, "A TLS client connected, but this side speaks only the plain protocol"));
      return false;
    }
    if (!hello && securityMode_ == SocketSecurityMode::Required) {
      fail(makeError(kAsyncSocketOtherError, "A plain client connected, but this side accepts only TLS: refused"));
      return false;
    }
    if (!hello) return true;
    tls_ = security_->makeSession();
    if (!tls_) {
      fail(makeError(kAsyncSocketOtherError, "Cannot start a TLS session"));
      return false;
    }
    return true;
  }

  // Takes the n bytes received at buffer_[end_]: decides, for an accepted socket, whether they
  // start a TLS session; gives them to the session; keeps the plain bytes that come out in their
  // place. False when the connection failed.
  bool absorbSecured(std::size_t n) {
    if (deciding_) {
      if (n == 0) return true;
      if (!decide(buffer_[end_] == kTlsHandshakeRecord)) return false;
    }
    if (!tls_) {
      end_ += n;
      return true;
    }
    tls_->receive(QILByteView(buffer_.data() + end_, n));
    if (!tlsReady_ && !stepHandshake()) return false;
    if (!tlsReady_) return true;
    for (;;) {
      if (buffer_.size() - end_ < kTlsRecord) buffer_.resize(end_ + std::max(kTlsRecord, n));
      const std::size_t room = buffer_.size() - end_;
      std::size_t count = 0;
      bool closed = false;
      if (auto error = tls_->read(buffer_.data() + end_, room, count, closed)) {
        // What came before the bad record is the peer's: the reads it completes still happen.
        end_ += count;
        serveReads();
        sendOutgoingNow();
        fail(std::move(*error));
        return false;
      }
      end_ += count;
      if (closed) eof_ = true;
      if (count < room || closed) return true;
    }
  }

  // Moves the handshake on; reports a client connected once it is complete (its caller then
  // serves the reads and writes: no receive may start while the received bytes are worked on).
  // False when it failed.
  bool stepHandshake() {
    bool done = false;
    if (auto error = tls_->handshake(done)) {
      // The peer learns why from the alert, when it still listens.
      sendOutgoingNow();
      fail(std::move(*error));
      return false;
    }
    if (!done) return true;
    tlsReady_ = true;
    secure_.store(true);
    if (security_ && !acceptedSide_) reportConnected();
    return true;
  }

  // Hands what the session has for the peer to the kernel at once, if it takes it (an alert
  // before closing).
  void sendOutgoingNow() {
    if (writing_) return;
    QILBytes out;
    tls_->takeOutgoing(out);
    std::error_code ignored;
    if (!out.empty()) socket_.write_some(asio::buffer(out), ignored);
  }

  // Writes through the session: the plain bytes of the queued messages, up to kGatherBytes at a
  // time, are encrypted into tlsOut_, which goes out whole before the next batch is made; the
  // messages are credited when it has.
  void serveSecureWrites() {
    std::vector<long> done;
    while (!writes_.empty() && writes_.front().done >= writes_.front().size) {
      done.push_back(writes_.front().tag);
      writes_.pop_front();
      disarm(writeTimer_, writeTimerGen_);
    }
    deliverWrites(std::move(done));
    if (tlsOutAt_ == tlsOut_.size()) {
      tlsOut_.clear();
      tlsOutAt_ = 0;
      tlsOutPlain_ = 0;
      if (tlsReady_) {
        for (const WriteOp& op : writes_) {
          std::size_t skip = op.done;
          for (const WritePiece& piece : op.pieces) {
            if (skip >= piece.bytes.size()) {
              skip -= piece.bytes.size();
              continue;
            }
            const QILByteView rest = QILByteView(piece.bytes).subspan(skip);
            skip = 0;
            if (auto error = tls_->write(rest)) return fail(std::move(*error));
            tlsOutPlain_ += rest.size();
          }
          if (tlsOutPlain_ >= kGatherBytes) break;
        }
      }
      tls_->takeOutgoing(tlsOut_);
      if (tlsOut_.empty()) return;
    }
    if (!writes_.empty()) startTiming(writes_.front(), writeTimer_, writeTimerGen_, Kind::Write);
    writing_ = true;
    socket_.async_write_some(asio::buffer(tlsOut_.data() + tlsOutAt_, tlsOut_.size() - tlsOutAt_),
                             [self = shared_from_this()](const std::error_code& ec, std::size_t n) {
                               self->onSecureWritten(ec, n);
                             });
  }

  void onSecureWritten(const std::error_code& ec, std::size_t n) {
    writing_ = false;
    if (stale()) return;
    if (ec) {
      if (eof_) return fail(makeError(kAsyncSocketClosedError, "Socket closed by remote peer"));
      return fail(systemError(ec));
    }
    tlsOutAt_ += n;
    if (tlsOutAt_ == tlsOut_.size()) creditWritten(tlsOutPlain_);
    serveWrites();
  }

  // ---- writing ----

  void enqueueWrite(WriteOp op) {
    if (stale()) return;
    writes_.push_back(std::move(op));
    serveWrites();
  }

  // Writes the queued messages in order. One write call takes the front message's rest and as
  // many whole messages behind it as fit in kGatherBytes, so a burst of small messages costs one
  // system call and one completion.
  void serveWrites() {
    if (writing_ || !connected_ || stale()) return;
    if (deciding_ && securityMode_ != SocketSecurityMode::Plain) return;  // the peer's first byte tells how
    if (tls_) return serveSecureWrites();
    std::vector<long> done;
    while (!writes_.empty() && writes_.front().done >= writes_.front().size) {
      done.push_back(writes_.front().tag);
      writes_.pop_front();
      disarm(writeTimer_, writeTimerGen_);
    }
    deliverWrites(std::move(done));
    if (writes_.empty()) return;

    startTiming(writes_.front(), writeTimer_, writeTimerGen_, Kind::Write);
    std::vector<asio::const_buffer> buffers;
    std::vector<std::shared_ptr<const void>> keep;
    std::size_t total = 0;
    for (const WriteOp& op : writes_) {
      const std::size_t rest = op.size - op.done;
      if (!buffers.empty() && (total + rest > kGatherBytes || buffers.size() + op.pieces.size() > kGatherCount)) break;
      std::size_t skip = op.done;
      for (const WritePiece& piece : op.pieces) {
        if (skip >= piece.bytes.size()) {
          skip -= piece.bytes.size();
          continue;
        }
        buffers.emplace_back(piece.bytes.data() + skip, piece.bytes.size() - skip);
        skip = 0;
        if (piece.owner) keep.push_back(piece.owner);
      }
      total += rest;
    }
    writing_ = true;
    // The handler keeps the bytes alive until the kernel is done with them.
    socket_.async_write_some(buffers, [self = shared_from_this(), keep = std::move(keep)](const std::error_code& ec,
                                                                                          std::size_t n) {
      self->onWritten(ec, n);
    });
  }

  void deliverWrites(std::vector<long> done) {
    if (done.empty()) return;
    emitData([done = std::move(done)](AsyncSocketDelegate& d, AsyncSocket& s) {
      for (long tag : done) d.socketDidWriteData(s, tag);
    });
  }

  void onWritten(const std::error_code& ec, std::size_t n) {
    writing_ = false;
    if (stale()) return;
    if (ec) {
      if (eof_) return fail(makeError(kAsyncSocketClosedError, "Socket closed by remote peer"));
      return fail(systemError(ec));
    }
    creditWritten(n);
    serveWrites();
  }

  // Spreads the bytes written over the messages in order; serveWrites reports the finished ones.
  void creditWritten(std::size_t n) {
    for (auto it = writes_.begin(); n > 0 && it != writes_.end(); ++it) {
      const std::size_t take = std::min(n, it->size - it->done);
      it->done += take;
      n -= take;
    }
  }

  // Set before the socket connects or listens (or, for an accepted one, before it is shared).
  std::shared_ptr<SocketSecurity> security_;
  SocketSecurityMode securityMode_ = SocketSecurityMode::Required;
  bool securityConfigured_ = false;  // a listener: accepted sockets look at the first byte
  bool acceptedSide_ = false;
  std::atomic<bool> secure_{false};

  // ---- time-outs ----

  // Starts the time-out of the operation now being served, once.
  template <class Op>
  void startTiming(Op& op, asio::steady_timer& timer, std::uint64_t& generation, Kind kind) {
    if (op.timing || op.timeout < 0) return;
    op.timing = true;
    op.started = Clock::now();
    arm(timer, generation, op.timeout, [kind](Core& self, std::uint64_t gen) { self.onTimeout(kind, gen); });
  }

  template <class Fired>
  void arm(asio::steady_timer& timer, std::uint64_t& generation, double seconds, Fired fired) {
    const std::uint64_t gen = ++generation;
    timer.expires_after(platform::seconds(seconds));
    timer.async_wait([self = shared_from_this(), gen, fired](const std::error_code& ec) {
      if (!ec) fired(*self, gen);
    });
  }

  // A wait that already completed is told apart by its generation.
  static void disarm(asio::steady_timer& timer, std::uint64_t& generation) {
    ++generation;
    timer.cancel();
  }

  // The head operation's time-out fired: ask the delegate, on its queue, for an extension.
  void onTimeout(Kind kind, std::uint64_t gen) {
    if (stale() || gen != generationOf(kind)) return;
    long tag;
    double elapsed;
    std::size_t done;
    if (kind == Kind::Read) {
      tag = reads_.front().tag;
      elapsed = secondsSince(reads_.front().started);
      done = end_ - start_;
    } else {
      tag = writes_.front().tag;
      elapsed = secondsSince(writes_.front().started);
      done = writes_.front().done;
    }
    delegateQueue_.async([self = shared_from_this(), kind, gen, tag, elapsed, done] {
      double extension = 0;
      if (auto socket = self->owner_.lock()) {
        if (auto d = socket->delegate()) {
          try {
            extension = kind == Kind::Read ? d->shouldTimeoutRead(*socket, tag, elapsed, done)
                                           : d->shouldTimeoutWrite(*socket, tag, elapsed, done);
          } catch (...) {
            extension = 0;
          }
        }
      }
      asio::post(self->strand_, [self, kind, gen, extension] { self->onTimeoutAnswer(kind, gen, extension); });
    });
  }

  void onTimeoutAnswer(Kind kind, std::uint64_t gen, double extension) {
    // The operation completed while the delegate was asked: nothing to do.
    if (stale() || gen != generationOf(kind)) return;
    if (extension > 0) {
      asio::steady_timer& timer = kind == Kind::Read ? readTimer_ : writeTimer_;
      std::uint64_t& generation = kind == Kind::Read ? readTimerGen_ : writeTimerGen_;
      arm(timer, generation, extension, [kind](Core& self, std::uint64_t g) { self.onTimeout(kind, g); });
      return;
    }
    if (kind == Kind::Read) return fail(makeError(kAsyncSocketReadTimeoutError, "Read operation timed out"));
    fail(makeError(kAsyncSocketWriteTimeoutError, "Write operation timed out"));
  }

  std::uint64_t generationOf(Kind kind) const { return kind == Kind::Read ? readTimerGen_ : writeTimerGen_; }

  // ---- closing ----

  void fail(QILError error) {
    if (stale()) return;
    close(std::move(error), true);
  }

  // Ends everything: queued reads and writes are dropped without events; `notify` reports the
  // disconnection once.
  void close(QILOptionalError error, bool notify) {
    if (closed_) return;
    closed_ = true;
    connected_ = false;
    status_.store(Status::Disconnected);
    disarm(connectTimer_, connectTimerGen_);
    disarm(readTimer_, readTimerGen_);
    disarm(writeTimer_, writeTimerGen_);
    disarm(quietTimer_, quietTimerGen_);
    std::error_code ignored;
    socket_.close(ignored);
    acceptor_.close(ignored);
    reads_.clear();
    writes_.clear();
    start_ = end_ = 0;
    if (!receiving_) ReceiveBuffer().swap(buffer_);  // otherwise freed when the receive returns
    {
      std::lock_guard lock(endpointsMutex_);
      endpoints_ = {};
    }
    if (notify) {
      emit([error = std::move(error)](AsyncSocketDelegate& d, AsyncSocket& s) { d.socketDidDisconnect(s, error); });
    }
  }

  // A process the app starts must not inherit the connection: it would keep it open after
  // this side closed it, and the peer would never learn that the connection ended.
  static void keepFromChildren(int fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }

  static QILError systemError(const std::error_code& ec) { return makeError(kAsyncSocketOtherError, ec.message()); }

  // Delivers an event on the delegate queue to whoever is the delegate then.
  template <class Event>
  void emit(Event event) {
    // Events continue the socket's own work: no other thread needs waking to deliver them.
    delegateQueue_.continueWith([owner = owner_, event = std::move(event)]() mutable {
      auto socket = owner.lock();
      if (!socket) return;
      if (auto d = socket->delegate()) event(*d, *socket);
    });
  }

  // Delivers a data event to the data receiver, on its queue, when there is one; otherwise as
  // emit does.
  template <class Event>
  void emitData(Event event) {
    auto owner = owner_.lock();
    if (!owner) return;
    AsyncSocket::DataReceiver target = owner->dataReceiver();
    if (!target.queue) return emit(std::move(event));
    Queue& queue = *target.queue;
    queue.continueWith([owner = owner_, target = std::move(target), event = std::move(event)]() mutable {
      auto socket = owner.lock();
      if (!socket) return;
      if (auto d = target.receiver.lock()) event(*d, *socket);
    });
  }

 private:
  tcp::socket socket_;
  tcp::acceptor acceptor_;
  asio::steady_timer connectTimer_;
  asio::steady_timer readTimer_;
  asio::steady_timer writeTimer_;
  asio::steady_timer quietTimer_;
  std::uint64_t connectTimerGen_ = 0;
  std::uint64_t readTimerGen_ = 0;
  std::uint64_t writeTimerGen_ = 0;
  std::uint64_t quietTimerGen_ = 0;

  bool closed_ = false;
  bool connected_ = false;
  bool eof_ = false;        // the peer closed its side; buffered bytes may still be read
  bool receiving_ = false;  // one receive in flight at most
  bool waitingForBytes_ = false;  // that receive is a wait for bytes: no buffer is lent to the kernel
  bool quietTimerArmed_ = false;
  bool writing_ = false;    // one write in flight at most
  // The security layer: an accepted socket waits for the first byte to choose; tls_ is the
  // session, ready once its handshake is complete. tlsOut_[tlsOutAt_...] is on its way to the
  // peer and carries tlsOutPlain_ bytes of the queued messages.
  bool deciding_ = false;
  std::unique_ptr<SocketSecuritySession> tls_;
  bool tlsReady_ = false;
  QILBytes tlsOut_;
  std::size_t tlsOutAt_ = 0;
  std::size_t tlsOutPlain_ = 0;
  std::deque<ReadOp> reads_;
  std::deque<WriteOp> writes_;
  // Received bytes not yet read are buffer_[start_, end_); without any the buffer is kept only
  // until the peer has been quiet for kQuietRelease.
  ReceiveBuffer buffer_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
};

// ---- AsyncSocket ------------------------------------------------------------------------------

AsyncSocket::AsyncSocket(std::weak_ptr<AsyncSocketDelegate> delegate, Queue& delegateQueue, std::shared_ptr<Core> core)
    : delegateQueue_(delegateQueue), core_(std::move(core)), delegate_(std::move(delegate)) {}

std::shared_ptr<AsyncSocket> AsyncSocket::make(std::weak_ptr<AsyncSocketDelegate> delegate, Queue& delegateQueue) {
  auto core = std::make_shared<Core>(delegateQueue, nullptr);
  std::shared_ptr<AsyncSocket> socket(new AsyncSocket(std::move(delegate), delegateQueue, core));
  core->owner_ = socket;
  return socket;
}

std::shared_ptr<AsyncSocket> AsyncSocket::make(std::weak_ptr<AsyncSocketDelegate> delegate,
                                               std::shared_ptr<Queue> delegateQueue) {
  Queue& queue = *delegateQueue;
  auto core = std::make_shared<Core>(queue, std::move(delegateQueue));
  std::shared_ptr<AsyncSocket> socket(new AsyncSocket(std::move(delegate), queue, core));
  core->owner_ = socket;
  return socket;
}

AsyncSocket::~AsyncSocket() {
  core_->status_.store(Status::Disconnected);
  asio::post(core_->strand_, [core = core_] { core->close(std::nullopt, false); });
}

void AsyncSocket::setDelegate(std::weak_ptr<AsyncSocketDelegate> delegate) {
  std::lock_guard lock(delegateMutex_);
  delegate_ = std::move(delegate);
}

std::shared_ptr<AsyncSocketDelegate> AsyncSocket::delegate() const {
  std::lock_guard lock(delegateMutex_);
  return delegate_.lock();
}

void AsyncSocket::setDataReceiver(std::weak_ptr<AsyncSocketDelegate> receiver, std::shared_ptr<Queue> queue) {
  std::lock_guard lock(delegateMutex_);
  if (!queue || receiver.expired()) {
    dataReceiver_ = {};
    return;
  }
  dataReceiver_ = {std::move(receiver), std::move(queue)};
}

AsyncSocket::DataReceiver AsyncSocket::dataReceiver() const {
  std::lock_guard lock(delegateMutex_);
  return dataReceiver_;
}

std::weak_ptr<AsyncSocketDelegate> AsyncSocket::delegateWeak() const {
  std::lock_guard lock(delegateMutex_);
  return delegate_;
}

QILOptionalError AsyncSocket::connectToHost(const std::string& host, std::uint16_t port, double timeoutSeconds) {
  if (host.empty()) return makeError(kAsyncSocketBadParamError, "Invalid host: empty");
  if (port == 0) return makeError(kAsyncSocketBadParamError, "Invalid port: 0");
  Status expected = Status::Idle;
  if (!core_->status_.compare_exchange_strong(expected, Status::Connecting)) {
    return makeError(kAsyncSocketBadConfigError, expected == Status::Disconnected
                                                     ? "The socket is closed; make a new one"
                                                     : "The socket is already connecting, connected or listening");
  }
  asio::post(core_->strand_, [core = core_, host, port, timeoutSeconds] { core->startConnect(host, port, timeoutSeconds); });
  return std::nullopt;
}

QILOptionalError AsyncSocket::acceptOn(const std::string& host, std::uint16_t port) {
  Status expected = Status::Idle;
  if (!core_->status_.compare_exchange_strong(expected, Status::Listening)) {
    return makeError(kAsyncSocketBadConfigError, expected == Status::Disconnected
                                                     ? "The socket is closed; make a new one"
                                                     : "The socket is already connecting, connected or listening");
  }
  // Binding happens on the strand; waiting here is safe because the strand never runs the
  // caller's code.
  std::promise<QILOptionalError> bound;
  auto result = bound.get_future();
  asio::post(core_->strand_, [core = core_, host, port, &bound] { bound.set_value(core->startListening(host, port)); });
  return result.get();
}

void AsyncSocket::disconnect() {
  const Status previous = core_->status_.exchange(Status::Disconnected);
  if (previous == Status::Disconnected) return;
  // A socket that never started has nothing to report.
  const bool notify = previous != Status::Idle;
  asio::post(core_->strand_, [core = core_, notify] { core->close(std::nullopt, notify); });
}

void AsyncSocket::writeData(QILPayload data, double timeoutSeconds, long tag) {
  std::vector<WritePiece> pieces;
  if (data && !data->empty()) pieces.push_back({data, QILByteView(*data)});
  writePieces(std::move(pieces), timeoutSeconds, tag);
}

void AsyncSocket::writePieces(std::vector<WritePiece> pieces, double timeoutSeconds, long tag) {
  if (core_->status_.load() == Status::Disconnected) return;
  std::erase_if(pieces, [](const WritePiece& piece) { return piece.bytes.empty(); });
  std::size_t size = 0;
  for (const WritePiece& piece : pieces) size += piece.bytes.size();
  asio::defer(core_->strand_, [core = core_, op = Core::WriteOp{std::move(pieces), size, timeoutSeconds, tag}]() mutable {
    core->enqueueWrite(std::move(op));
  });
}

void AsyncSocket::writeData(QILBytes data, double timeoutSeconds, long tag) {
  writeData(qilMakePayload(std::move(data)), timeoutSeconds, tag);
}

void AsyncSocket::readDataToData(QILBytes terminator, double timeoutSeconds, long tag) {
  if (terminator.empty()) return;
  readData(terminatorFramer(std::move(terminator)), timeoutSeconds, tag);
}

void AsyncSocket::readData(Framer framer, double timeoutSeconds, long tag) {
  if (!framer || core_->status_.load() == Status::Disconnected) return;
  asio::defer(core_->strand_, [core = core_, op = Core::ReadOp{std::move(framer), timeoutSeconds, tag}]() mutable {
    core->enqueueRead(std::move(op));
  });
}

void AsyncSocket::setMaxReadBufferSize(std::size_t bytes) {
  core_->maxBuffer_.store(bytes);
  // Reading may have paused at the old limit.
  asio::post(core_->strand_, [core = core_] { core->serveReads(); });
}

void AsyncSocket::setSecurity(std::shared_ptr<SocketSecurity> security, SocketSecurityMode mode) {
  // Read on the strand only after connectToHost or acceptOn posts there.
  core_->security_ = std::move(security);
  core_->securityMode_ = mode;
  core_->securityConfigured_ = true;
}

bool AsyncSocket::isSecure() const { return core_->secure_.load(); }

bool AsyncSocket::isConnected() const { return core_->status_.load() == Status::Connected; }

bool AsyncSocket::isDisconnected() const {
  const Status s = core_->status_.load();
  return s == Status::Idle || s == Status::Disconnected;
}

std::string AsyncSocket::connectedHost() const { return core_->endpoints().connectedHost; }
std::uint16_t AsyncSocket::connectedPort() const { return core_->endpoints().connectedPort; }
std::string AsyncSocket::localHost() const { return core_->endpoints().localHost; }
std::uint16_t AsyncSocket::localPort() const { return core_->endpoints().localPort; }

QILError AsyncSocket::makeError(AsyncSocketError code, std::string failureReason) {
  return QILError{kAsyncSocketErrorDomain, code, std::move(failureReason)};
}

}  // namespace platform
