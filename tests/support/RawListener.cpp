/*
 * Keeps one listening socket and a list of the connections taken from it, so that closing the
 * listener leaves those connections open. open() comes first, then accept() for each expected
 * peer; reset() works backwards from the newest connection.
 */
#include "support/RawListener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testsupport {

RawListener::~RawListener() {
  closeListener();
  for (int fd : accepted_) ::close(fd);
}

bool RawListener::open(std::uint16_t port, const std::string& address) {
  closeListener();
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return false;
  // Lets a fixed port be bound again while old connections on it are still in TIME_WAIT.
  int one = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) return false;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 8) != 0) return false;
  // With port 0 the kernel picks the port, so the real number is read back here.
  socklen_t len = sizeof addr;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  return true;
}

void RawListener::closeListener() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool RawListener::accept(std::chrono::milliseconds timeout) {
  if (fd_ < 0) return false;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return false;
  const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return false;
  accepted_.push_back(fd);
  return true;
}

void RawListener::reset() {
  if (accepted_.empty()) return;
  // Lingering switched on with zero seconds makes close() send RST instead of FIN.
  linger l{1, 0};
  ::setsockopt(accepted_.back(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(accepted_.back());
  accepted_.pop_back();
}

}  // namespace testsupport
