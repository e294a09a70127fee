#include "console/QILConsoleObserver.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace {

// Bytes taken from the pipe per read: one chunk at most.
constexpr std::size_t kReadSize = 64 * 1024;
// The pipe's capacity; a larger pipe lets the app write on while the reader echoes.
constexpr int kPipeCapacity = 1 << 20;
// After stop, how long the pipe may stay quiet before the reader gives up on writers that
// still hold its write end (a child process that inherited the descriptor).
constexpr int kStopGraceMilliseconds = 50;

void closeIfOpen(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Writes all bytes, waiting when the descriptor is non-blocking and full. Gives up on errors:
// the previous destination is gone, which the app's own writes would have met as well.
void writeAll(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n > 0) {
      data += n;
      size -= static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, -1);
      continue;
    }
    return;
  }
}

}  // namespace

QILConsoleObserver& QILConsoleObserver::sharedObserver() {
  static QILConsoleObserver& observer = *new QILConsoleObserver();
  return observer;
}

void QILConsoleObserver::setActionService(std::weak_ptr<QILConsoleLogReceiver> service) {
  std::lock_guard lock(serviceLock_);
  mConsoleService = std::move(service);
}

bool QILConsoleObserver::isMocking() const {
  std::lock_guard lock(lock_);
  return bMocking;
}

void QILConsoleObserver::start() {
  std::lock_guard lock(lock_);
  if (bMocking) return;
  // What the streams hold from before the capture goes where it was meant to go.
  std::fflush(stdout);
  std::fflush(stderr);
  for (const int fd : {STDERR_FILENO, STDOUT_FILENO}) {
    if (auto mocker = mockFileDescriptor(fd)) logMockers.push_back(std::move(mocker));
  }
  bMocking = true;
}

void QILConsoleObserver::stop() {
  std::lock_guard lock(lock_);
  // What the streams hold from the capture still goes through the pipes.
  std::fflush(stdout);
  std::fflush(stderr);
  for (auto& mocker : logMockers) {
    ::dup2(mocker->backupFd, mocker->oldFd);
    const std::uint64_t one = 1;
    ssize_t ignored = ::write(mocker->stopFd, &one, sizeof one);
    (void)ignored;
    if (mocker->readThread.joinable()) mocker->readThread.join();
    closeIfOpen(mocker->backupFd);
    closeIfOpen(mocker->readFileHandle);
    closeIfOpen(mocker->stopFd);
  }
  logMockers.clear();
  bMocking = false;
}

std::unique_ptr<QILConsoleMocker> QILConsoleObserver::mockFileDescriptor(int fd) {
  auto mocker = std::make_unique<QILConsoleMocker>();
  mocker->oldFd = fd;
  // The backup stays out of the standard numbers and out of child processes.
  mocker->backupFd = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (mocker->backupFd < 0) return nullptr;  // the descriptor is not open: nothing to capture
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
    closeIfOpen(mocker->backupFd);
    return nullptr;
  }
  mocker->readFileHandle = pipeFds[0];
  int writeFd = pipeFds[1];
  ::fcntl(writeFd, F_SETPIPE_SZ, kPipeCapacity);  // best effort; the default capacity works too
  ::fcntl(mocker->readFileHandle, F_SETFL, ::fcntl(mocker->readFileHandle, F_GETFL) | O_NONBLOCK);
  mocker->stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (mocker->stopFd < 0 || ::dup2(writeFd, fd) < 0) {
    closeIfOpen(writeFd);
    closeIfOpen(mocker->readFileHandle);
    closeIfOpen(mocker->stopFd);
    closeIfOpen(mocker->backupFd);
    return nullptr;
  }
  // From here the descriptor itself is the pipe's only write end in this process.
  closeIfOpen(writeFd);
  QILConsoleMocker* m = mocker.get();
  mocker->readThread = std::thread([this, m] { readFdThreadEntry(*m); });
  ::pthread_setname_np(mocker->readThread.native_handle(), fd == STDERR_FILENO ? "qil.stderr" : "qil.stdout");
  return mocker;
}

void QILConsoleObserver::readFdThreadEntry(QILConsoleMocker& mocker) {
  std::vector<std::uint8_t> buffer(kReadSize);
  // Returns false once the pipe has no writer left or fails.
  const auto readOnce = [&]() -> bool {
    const ssize_t n = ::read(mocker.readFileHandle, buffer.data(), buffer.size());
    if (n > 0) {
      redirectReadCompletion(mocker, buffer.data(), static_cast<std::size_t>(n));
      return true;
    }
    if (n == 0) return false;
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
  };

  pollfd fds[2] = {{mocker.readFileHandle, POLLIN, 0}, {mocker.stopFd, POLLIN, 0}};
  for (;;) {
    const int ready = ::poll(fds, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Data first: the stop request is taken only once the pipe is empty.
    if (fds[0].revents != 0) {
      if (!readOnce()) return;
      if (fds[0].revents & POLLIN) continue;
    }
    if (fds[1].revents != 0) break;
  }
  // Asked to stop: the descriptor writes to its previous destination again. Take what the
  // pipe still holds, and what a writer caught inside a write call adds, until the last
  // writer is gone or the pipe stays quiet.
  for (;;) {
    pollfd p{mocker.readFileHandle, POLLIN, 0};
    const int ready = ::poll(&p, 1, kStopGraceMilliseconds);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 || !readOnce()) return;
  }
}

void QILConsoleObserver::redirectReadCompletion(QILConsoleMocker& mocker, const std::uint8_t* bytes, std::size_t size) {
  std::optional<std::string> text = mocker.decoder.decode(QILByteView(bytes, size));
  if (text && !text->empty()) {
    std::shared_ptr<QILConsoleLogReceiver> service;
    {
      std::lock_guard lock(serviceLock_);
      service = mConsoleService.lock();
    }
    if (service) {
      try {
        service->onReceiveNewLog(std::move(*text));
      } catch (...) {
        // The output still reaches its previous destination below.
      }
    }
  }
  // The previous destination gets the bytes as they were written, after the hand-over.
  writeAll(mocker.backupFd, bytes, size);
}
