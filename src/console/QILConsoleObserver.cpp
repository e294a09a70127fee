#include "console/QILConsoleObserver.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "platform/system/FileIO.h"

namespace {

// Bytes taken from the pipe per read: one chunk at most.
constexpr std::size_t kReadSize = 64 * 1024;
// The pipe's capacity; a larger pipe lets the app write on while the reader echoes.
constexpr int kPipeCapacity = 1 << 20;
void closeIfOpen(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Hands bytes on to the previous destination. That is the app's own stream, whose descriptor may
// be non-blocking (the flag belongs to the open file, shared with whoever else holds it): a full
// one is waited on, as the app's own writes would block. Gives up on errors: the previous
// destination is gone, which the app's own writes would have met as well.
void echo(int fd, const std::uint8_t* data, std::size_t size) {
  platform::writeAll(fd, QILByteView(data, size), platform::WhenFull::wait);
}

// Whether the previous destination takes pages spliced from a pipe: another pipe, or a file
// written at its position. A terminal, a socket or a file opened for appending is written to.
bool takesSplice(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  if (S_ISFIFO(st.st_mode)) return true;
  const int flags = ::fcntl(fd, F_GETFL);
  return S_ISREG(st.st_mode) && flags >= 0 && (flags & O_APPEND) == 0;
}

void closeRelay(QILConsoleMocker& mocker) {
  closeIfOpen(mocker.relayReadFd);
  closeIfOpen(mocker.relayWriteFd);
  closeIfOpen(mocker.copyReadFd);
  closeIfOpen(mocker.copyWriteFd);
}

// Reads `size` bytes from a pipe that holds them.
std::string readHeld(int fd, std::size_t size) {
  std::string bytes(size, '\0');
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::read(fd, bytes.data() + done, size - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  bytes.resize(done);
  return bytes;
}

// Moves `size` bytes from the mocker's relay pipe on to the previous destination,
// waiting while it is full. Where splicing fails after all, the bytes are read and written
// instead, and the mocker writes from then on.
void spliceOn(QILConsoleMocker& mocker, std::size_t size) {
  while (size > 0) {
    const ssize_t n =
        ::splice(mocker.relayReadFd, nullptr, mocker.backupFd, nullptr, size, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n > 0) {
      size -= static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{mocker.backupFd, POLLOUT, 0};
      ::poll(&p, 1, -1);  // an interrupted or failed wait ends in the next splice
      continue;
    }
    break;
  }
  if (size == 0) return;
  std::uint8_t rest[4096];
  while (size > 0) {
    const ssize_t n = ::read(mocker.relayReadFd, rest, std::min(size, sizeof rest));
    if (n <= 0) break;
    echo(mocker.backupFd, rest, static_cast<std::size_t>(n));
    size -= static_cast<std::size_t>(n);
  }
  closeRelay(mocker);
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
  reapForwarders();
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
  // The app's descriptors are its own again before anything waits for a reader.
  for (auto& mocker : logMockers) ::dup2(mocker->backupFd, mocker->oldFd);
  std::vector<std::future<bool>> ended;
  for (auto& mocker : logMockers) {
    ended.push_back(mocker->captureEnded.get_future());
    mocker->stopAsked.store(true, std::memory_order_release);
    const std::uint64_t one = 1;
    ssize_t ignored = ::write(mocker->stopFd, &one, sizeof one);
    (void)ignored;
  }
  for (std::size_t i = 0; i < logMockers.size(); ++i) {
    auto& mocker = logMockers[i];
    // Bounded: the reader takes only what the pipe held when it was asked to stop.
    const bool forwarding = ended[i].get();
    closeIfOpen(mocker->stopFd);
    if (forwarding) {
      // The forwarder owns the pipe's read end and the backup from here and closes them.
      forwarders_.push_back(std::move(mocker));
      continue;
    }
    if (mocker->readThread.joinable()) mocker->readThread.join();
    closeIfOpen(mocker->backupFd);
    closeIfOpen(mocker->readFileHandle);
    closeRelay(*mocker);
  }
  logMockers.clear();
  bMocking = false;
  reapForwarders();
}

void QILConsoleObserver::reapForwarders() {
  std::erase_if(forwarders_, [](std::unique_ptr<QILConsoleMocker>& mocker) {
    if (!mocker->forwardingDone.load()) return false;
    if (mocker->readThread.joinable()) mocker->readThread.join();
    return true;
  });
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
  int relayFds[2], copyFds[2];
  if (takesSplice(mocker->backupFd) && ::pipe2(relayFds, O_CLOEXEC | O_NONBLOCK) == 0) {
    mocker->relayReadFd = relayFds[0];
    mocker->relayWriteFd = relayFds[1];
    if (::pipe2(copyFds, O_CLOEXEC | O_NONBLOCK) == 0) {
      mocker->copyReadFd = copyFds[0];
      mocker->copyWriteFd = copyFds[1];
    } else {
      closeRelay(*mocker);
    }
  }
  if (mocker->stopFd < 0 || ::dup2(writeFd, fd) < 0) {
    closeIfOpen(writeFd);
    closeIfOpen(mocker->readFileHandle);
    closeIfOpen(mocker->stopFd);
    closeIfOpen(mocker->backupFd);
    closeRelay(*mocker);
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
  // Hands on and echoes what one read returns, at most `limit` bytes. Returns the number of
  // bytes read, 0 when the pipe is empty for now, -1 once it has no writer left or fails.
  const auto readOnce = [&](std::size_t limit) -> ssize_t {
    limit = std::min(limit, buffer.size());
    if (mocker.relayWriteFd >= 0) {
      const ssize_t moved =
          ::splice(mocker.readFileHandle, nullptr, mocker.relayWriteFd, nullptr, limit, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (moved > 0) {
        const auto size = static_cast<std::size_t>(moved);
        // The copy pipe is as large as the relay and empty: it takes all of it.
        const ssize_t teed = ::tee(mocker.relayReadFd, mocker.copyWriteFd, size, SPLICE_F_NONBLOCK);
        if (teed == moved) {
          handOver(mocker, readHeld(mocker.copyReadFd, size));
          spliceOn(mocker, size);
          return moved;
        }
        // Were it ever short, the relay's bytes are read and written after all.
        std::string bytes = readHeld(mocker.relayReadFd, size);
        closeRelay(mocker);
        handOver(mocker, bytes);
        echo(mocker.backupFd, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
        return moved;
      }
      if (moved == 0) return -1;  // no writer left
      if (errno == EAGAIN || errno == EINTR) return 0;
      closeRelay(mocker);  // pages cannot be moved: read and write instead
    }
    const ssize_t n = ::read(mocker.readFileHandle, buffer.data(), limit);
    if (n > 0) {
      redirectReadCompletion(mocker, buffer.data(), static_cast<std::size_t>(n));
      return n;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return 0;
    return -1;
  };

  pollfd fds[2] = {{mocker.readFileHandle, POLLIN, 0}, {mocker.stopFd, POLLIN, 0}};
  for (;;) {
    const int ready = ::poll(fds, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      mocker.captureEnded.set_value(false);
      return;
    }
    // The stop request comes first: a writer that never pauses must not hold stop up.
    if (fds[1].revents != 0 && mocker.stopAsked.load(std::memory_order_acquire)) break;
    if (fds[0].revents != 0 && readOnce(buffer.size()) < 0) {
      mocker.captureEnded.set_value(false);
      return;
    }
  }

  // Asked to stop: the descriptor writes to its previous destination again, so what the pipe
  // holds now was written during the capture. Hand exactly that on, and nothing that a writer
  // outside the process adds meanwhile.
  int held = 0;
  if (::ioctl(mocker.readFileHandle, FIONREAD, &held) != 0) held = 0;
  for (std::size_t left = static_cast<std::size_t>(held); left > 0;) {
    const ssize_t n = readOnce(left);
    if (n <= 0) break;
    left -= static_cast<std::size_t>(n);
  }

  // Writers left (children that inherited the descriptor) keep the pipe: closing its read end
  // would kill them with SIGPIPE. Their output goes on to the previous destination only.
  pollfd probe{mocker.readFileHandle, POLLIN, 0};
  while (::poll(&probe, 1, 0) < 0 && errno == EINTR) {
  }
  const bool writersLeft = (probe.revents & POLLIN) != 0 || (probe.revents & (POLLHUP | POLLERR)) == 0;
  mocker.captureEnded.set_value(writersLeft);
  if (!writersLeft) return;

  ::pthread_setname_np(::pthread_self(), mocker.oldFd == STDERR_FILENO ? "qil.fwd.stderr" : "qil.fwd.stdout");
  for (;;) {
    pollfd p{mocker.readFileHandle, POLLIN, 0};
    if (::poll(&p, 1, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    const ssize_t n = ::read(mocker.readFileHandle, buffer.data(), buffer.size());
    if (n > 0) {
      echo(mocker.backupFd, buffer.data(), static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    break;  // the last writer has closed the pipe
  }
  closeIfOpen(mocker.readFileHandle);
  closeIfOpen(mocker.backupFd);
  closeRelay(mocker);
  mocker.forwardingDone.store(true);
}

void QILConsoleObserver::redirectReadCompletion(QILConsoleMocker& mocker, const std::uint8_t* bytes, std::size_t size) {
  handOver(mocker, std::string(reinterpret_cast<const char*>(bytes), size));
  // The previous destination gets the bytes as they were written, after the hand-over.
  echo(mocker.backupFd, bytes, size);
}

void QILConsoleObserver::handOver(QILConsoleMocker& mocker, std::string bytes) {
  std::optional<std::string> text = mocker.decoder.decode(std::move(bytes));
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
        // The output still reaches its previous destination all the same.
      }
    }
  }
}
