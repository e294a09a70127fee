#include "host/api/ApiServer.h"

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

namespace host {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadAhead = 16u << 10;  // bytes a worker reads from the socket at a time

void closeSocket(int fd) {
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

// Whether the socket is ready for `events` within `timeout` (an error or a hang-up counts as
// ready: the read or write that follows tells).
bool waitFor(int fd, short events, std::chrono::milliseconds timeout) {
  pollfd ready{fd, events, 0};
  for (;;) {
    const int n = ::poll(&ready, 1, static_cast<int>(std::max<std::chrono::milliseconds::rep>(timeout.count(), 0)));
    if (n >= 0) return n > 0;
    if (errno != EINTR) return false;
  }
}

std::chrono::milliseconds millisOf(time_t sec, time_t usec) {
  return std::chrono::milliseconds(static_cast<std::int64_t>(sec) * 1000 + static_cast<std::int64_t>(usec) / 1000);
}

// Where a request head in `bytes` ends (past its empty line), or npos. As httplib reads a head:
// a line ends with CRLF (one that ends with LF alone is skipped), and an empty line ends the head.
std::size_t headEnd(std::string_view bytes, std::size_t from = 0) {
  const std::size_t at = bytes.find("\n\r\n", from);
  return at == std::string_view::npos ? at : at + 3;
}

void addressOf(int fd, bool peer, std::string& ip, int& port) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  auto* raw = reinterpret_cast<sockaddr*>(&address);
  if ((peer ? ::getpeername(fd, raw, &length) : ::getsockname(fd, raw, &length)) != 0) return;
  char host[NI_MAXHOST];
  char service[NI_MAXSERV];
  if (::getnameinfo(raw, length, host, sizeof host, service, sizeof service, NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
    ip = host;
    port = std::atoi(service);
  }
}

// A short answer of the server's own before it closes a connection (as much as the socket
// takes at once).
void answerAndClose(int fd, std::string_view status, std::string_view message) {
  const std::string body = "{\"error\": \"" + std::string(message) + "\"}\n";
  const std::string answer = "HTTP/1.1 " + std::string(status) +
                             "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n" + body;
  (void)::send(fd, answer.data(), answer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  closeSocket(fd);
}

// httplib's accepting thread hands each connection on at once: it only joins the waiting ones.
class HandOnAtOnce final : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override { fn(); }
  void shutdown() override {}
};

// A connection between the waiting thread and the workers.
struct Connection {
  int fd = -1;
  std::string buffered;   // read from the socket, not yet taken by httplib: a head, maybe more
  std::size_t served = 0;  // requests answered on it
};

// What httplib reads a request from and writes its answer to: the connection's bytes already
// read first, then the socket.
class ConnectionStream final : public httplib::Stream {
 public:
  ConnectionStream(Connection& connection, std::chrono::milliseconds readTime, std::chrono::milliseconds writeTime)
      : connection_(connection), readTime_(readTime), writeTime_(writeTime) {}

  bool is_readable() const override {
    return offset_ < connection_.buffered.size() || waitFor(connection_.fd, POLLIN, readTime_);
  }

  bool is_writable() const override {
    if (!waitFor(connection_.fd, POLLOUT, writeTime_)) return false;
    // Writable, and still there: a peer that has closed is readable with nothing to read.
    if (!waitFor(connection_.fd, POLLIN, std::chrono::milliseconds(0))) return true;
    char byte = 0;
    return ::recv(connection_.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
  }

  ssize_t read(char* out, size_t size) override {
    std::string& buffered = connection_.buffered;
    if (offset_ == buffered.size()) {
      buffered.clear();
      offset_ = 0;
      if (!waitFor(connection_.fd, POLLIN, readTime_)) return -1;
      if (size >= kReadAhead) return receive(out, size);
      buffered.resize(kReadAhead);
      const ssize_t n = receive(buffered.data(), buffered.size());
      buffered.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
      if (n <= 0) return n;
    }
    const std::size_t n = std::min(size, buffered.size() - offset_);
    std::memcpy(out, buffered.data() + offset_, n);
    offset_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* data, size_t size) override {
    if (!waitFor(connection_.fd, POLLOUT, writeTime_)) return -1;
    for (;;) {
      const ssize_t n = ::send(connection_.fd, data, size, MSG_NOSIGNAL);
      if (n >= 0 || errno != EINTR) return n;
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { addressOf(connection_.fd, true, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { addressOf(connection_.fd, false, ip, port); }
  socket_t socket() const override { return connection_.fd; }

  // Once the request is answered: what was read past it (the next request) stays buffered.
  void keepUnread() {
    connection_.buffered.erase(0, offset_);
    offset_ = 0;
    // An idle connection keeps no buffer.
    if (connection_.buffered.empty()) std::string().swap(connection_.buffered);
  }

 private:
  ssize_t receive(char* out, std::size_t size) {
    for (;;) {
      const ssize_t n = ::recv(connection_.fd, out, size, 0);
      if (n >= 0 || errno != EINTR) return n;
    }
  }

  Connection& connection_;
  std::chrono::milliseconds readTime_, writeTime_;
  std::size_t offset_ = 0;
};

}  // namespace

struct ApiServer::Connections {
  Connections(ApiServer& s, const Limits& l) : server(s), limits(l), workers(l.workers) {
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
      limits.maxWaiting = std::min<std::size_t>(limits.maxWaiting, std::max<rlim_t>(files.rlim_cur / 4, 16));
    }
    epoll = ::epoll_create1(EPOLL_CLOEXEC);
    wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = wake;
    ::epoll_ctl(epoll, EPOLL_CTL_ADD, wake, &event);
    scratch.resize(kReadAhead);
    waiter = std::thread([this] { runWaiter(); });
  }

  ~Connections() {
    stop();
    ::close(wake);
    ::close(epoll);
  }

  ApiServer& server;
  Limits limits;

  int epoll = -1;
  int wake = -1;  // an eventfd: something came in, or the end
  std::thread waiter;
  std::mutex inboxMutex;  // guards inbox and stopped; nothing is called under it
  std::vector<Connection> inbox;
  bool stopped = false;
  std::once_flag ended;
  httplib::ThreadPool workers;

  // The waiting thread's own: connections by socket, and the order they began to wait in
  // (which is the order of their deadlines). An entry of `order` whose serial is not its
  // connection's is left over from an earlier wait and skipped.
  struct Waiting {
    Connection connection;
    Clock::time_point deadline;
    std::uint64_t serial = 0;
  };
  std::unordered_map<int, Waiting> waiting;
  std::deque<std::pair<std::uint64_t, int>> order;
  std::uint64_t serials = 0;
  std::size_t waitingBytes = 0;
  std::vector<char> scratch;

  bool stopping() const { return server.svr_sock_ == INVALID_SOCKET; }

  // Any thread: the connection waits for its next request.
  void admit(Connection connection) {
    bool taken = false;
    {
      std::lock_guard lock(inboxMutex);
      if (!stopped) {
        inbox.push_back(std::move(connection));
        taken = true;
      }
    }
    if (!taken) {
      closeSocket(connection.fd);
      return;
    }
    const std::uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
  }

  void stop() {
    std::call_once(ended, [this] {
      {
        std::lock_guard lock(inboxMutex);
        stopped = true;
      }
      const std::uint64_t one = 1;
      (void)!::write(wake, &one, sizeof one);
      if (waiter.joinable()) waiter.join();
      workers.shutdown();
    });
  }

  void runWaiter() {
    std::vector<epoll_event> events(256);
    for (;;) {
      const int n = ::epoll_wait(epoll, events.data(), static_cast<int>(events.size()), millisToDeadline());
      if (n < 0 && errno != EINTR) break;
      for (int i = 0; i < n; ++i) {
        if (events[static_cast<std::size_t>(i)].data.fd == wake) {
          std::uint64_t count = 0;
          (void)!::read(wake, &count, sizeof count);
        } else {
          readHead(events[static_cast<std::size_t>(i)].data.fd);
        }
      }
      std::vector<Connection> arrived;
      bool end = false;
      {
        std::lock_guard lock(inboxMutex);
        arrived.swap(inbox);
        end = stopped;
      }
      if (end) {
        for (const Connection& connection : arrived) closeSocket(connection.fd);
        break;
      }
      for (Connection& connection : arrived) wait(std::move(connection));
      expire();
      keepWithinBounds();
    }
    for (const auto& [fd, entry] : waiting) closeSocket(fd);
    waiting.clear();
  }

  int millisToDeadline() {
    dropStale();
    if (order.empty()) return -1;
    const auto left = waiting.at(order.front().second).deadline - Clock::now();
    return static_cast<int>(std::max<std::int64_t>(
        std::chrono::ceil<std::chrono::milliseconds>(left).count(), 0));
  }

  void dropStale() {
    while (!order.empty()) {
      const auto it = waiting.find(order.front().second);
      if (it != waiting.end() && it->second.serial == order.front().first) return;
      order.pop_front();
    }
  }

  void wait(Connection connection) {
    // A next request that came with the previous one is served at once.
    if (headEnd(connection.buffered) != std::string_view::npos) return serve(std::move(connection));
    if (connection.buffered.size() >= limits.maxHeadBytes) return tooLarge(connection.fd);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = connection.fd;
    if (::epoll_ctl(epoll, EPOLL_CTL_ADD, connection.fd, &event) != 0) return closeSocket(connection.fd);
    const std::uint64_t serial = ++serials;
    const int fd = connection.fd;
    waitingBytes += connection.buffered.size();
    order.emplace_back(serial, fd);
    waiting[fd] = Waiting{std::move(connection), Clock::now() + limits.headTime, serial};
  }

  // The connection stops waiting: out of the poll set and the accounts.
  Connection take(std::unordered_map<int, Waiting>::iterator it) {
    ::epoll_ctl(epoll, EPOLL_CTL_DEL, it->first, nullptr);
    Connection connection = std::move(it->second.connection);
    waitingBytes -= connection.buffered.size();
    waiting.erase(it);
    return connection;
  }

  void readHead(int fd) {
    const auto it = waiting.find(fd);
    if (it == waiting.end()) return;
    std::string& buffered = it->second.connection.buffered;
    for (;;) {
      const std::size_t room = std::min(limits.maxHeadBytes - buffered.size(), scratch.size());
      const ssize_t n = ::recv(fd, scratch.data(), room, MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n <= 0) return closeSocket(take(it).fd);  // gone before its head was whole
      const std::size_t from = buffered.size() >= 2 ? buffered.size() - 2 : 0;
      buffered.append(scratch.data(), static_cast<std::size_t>(n));
      waitingBytes += static_cast<std::size_t>(n);
      if (headEnd(buffered, from) != std::string_view::npos) return serve(take(it));
      if (buffered.size() >= limits.maxHeadBytes) return tooLarge(take(it).fd);
    }
  }

  void tooLarge(int fd) {
    answerAndClose(fd, "431 Request Header Fields Too Large",
                   "the request head is over " + std::to_string(limits.maxHeadBytes >> 10) + " KiB");
  }

  void expire() {
    const auto now = Clock::now();
    for (dropStale(); !order.empty(); dropStale()) {
      const auto it = waiting.find(order.front().second);
      if (it->second.deadline > now) return;
      order.pop_front();
      Connection connection = take(it);
      if (connection.buffered.empty()) {
        closeSocket(connection.fd);
      } else {
        answerAndClose(connection.fd, "408 Request Timeout",
                       "the request head did not come within " + std::to_string(limits.headTime.count()) + " ms");
      }
    }
  }

  // The connections that have waited longest go first.
  void keepWithinBounds() {
    for (dropStale(); !order.empty() && (waiting.size() > limits.maxWaiting || waitingBytes > limits.maxWaitingBytes);
         dropStale()) {
      const auto it = waiting.find(order.front().second);
      order.pop_front();
      closeSocket(take(it).fd);
    }
  }

  void serve(Connection connection) {
    auto shared = std::make_shared<Connection>(std::move(connection));
    workers.enqueue([this, shared] { answer(std::move(*shared)); });
  }

  // On a worker: one request and its answer.
  void answer(Connection connection) {
    if (stopping()) return closeSocket(connection.fd);
    ConnectionStream stream(connection, millisOf(server.read_timeout_sec_, server.read_timeout_usec_),
                            millisOf(server.write_timeout_sec_, server.write_timeout_usec_));
    const bool last = connection.served + 1 >= server.keep_alive_max_count_;
    bool closed = false;
    const bool ok = server.process_request(stream, last, closed, nullptr);
    stream.keepUnread();
    ++connection.served;
    if (!ok || closed || last || stopping()) return closeSocket(connection.fd);
    admit(std::move(connection));
  }
};

ApiServer::ApiServer(const Limits& limits) : connections_(std::make_unique<Connections>(*this, limits)) {
  new_task_queue = [] { return new HandOnAtOnce; };
}

ApiServer::~ApiServer() { stopConnections(); }

void ApiServer::widenBacklog() {
  const socket_t sock = svr_sock_;
  if (sock != INVALID_SOCKET) ::listen(sock, SOMAXCONN);
}

void ApiServer::stopConnections() { connections_->stop(); }

bool ApiServer::process_and_close_socket(socket_t sock) {
  connections_->admit(Connection{sock, {}, 0});
  return true;
}

}  // namespace host
