#include "platform/system/FileIO.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

bool writeAll(int fd, QILByteView bytes, WhenFull whenFull) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && whenFull == WhenFull::wait) {
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, -1);  // an interrupted or failed wait ends in the next write
      continue;
    }
    if (n <= 0) return false;
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace platform
