#include "platform/foundation/FileWatcher.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#include <asio/posix/stream_descriptor.hpp>

#include "platform/dispatch/QueueExecutor.h"

namespace platform {

namespace {

constexpr std::uint32_t kWatchMask =
    IN_MODIFY | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_EXCL_UNLINK;

// One inotify event as the two bits: events about the watched object itself carry no name;
// events about an entry of a watched directory carry the entry's name.
FileWatchEvent translate(const inotify_event& event) {
  FileWatchEvent out;
  out.watch = event.wd;
  if (event.len == 0) {
    if (event.mask & IN_DELETE_SELF) out.mask |= kFileWatchDelete;
    if (event.mask & IN_MODIFY) out.mask |= kFileWatchWrite;
  } else {
    if (event.mask & (IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO)) out.mask |= kFileWatchWrite;
    if (event.mask & IN_DELETE) out.removedEntry = event.name;  // NUL-padded by the kernel
  }
  return out;
}

}  // namespace

// Reads the instance on the delivery queue. The pending wait owns the reader; closing cancels
// the wait and closes the descriptor on that queue, so no read races the close.
struct FileWatcher::Reader : std::enable_shared_from_this<FileWatcher::Reader> {
  Reader(std::shared_ptr<Queue> q, int fd, Handler h)
      : queue(std::move(q)), descriptor(executorOf(*queue), fd), handler(std::move(h)) {}

  void arm() {
    descriptor.async_wait(asio::posix::descriptor_base::wait_read, [self = shared_from_this()](const std::error_code& ec) {
      if (ec || self->closed.load()) return;
      self->drain();
      if (!self->closed.load()) self->arm();
    });
  }

  void drain() {
    alignas(inotify_event) char buffer[16 * 1024];
    for (;;) {
      const ssize_t n = ::read(descriptor.native_handle(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      std::vector<FileWatchEvent> events;
      for (ssize_t offset = 0; offset + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
        offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        if (event->mask & IN_Q_OVERFLOW) {
          // Events were dropped by the system: the receiver has to look afresh.
          events.push_back(FileWatchEvent{-1, kFileWatchOverflow, {}});
          continue;
        }
        if (event->wd < 0 || (event->mask & IN_IGNORED)) continue;
        FileWatchEvent translated = translate(*event);
        if (translated.mask != 0) events.push_back(std::move(translated));
      }
      for (const FileWatchEvent& event : events) {
        if (closed.load()) return;
        handler(event);
      }
    }
  }

  void close() {
    closed.store(true);
    queue->async([self = shared_from_this()] {
      std::error_code ignored;
      self->descriptor.cancel(ignored);
      self->descriptor.close(ignored);
    });
  }

  std::shared_ptr<Queue> queue;
  asio::posix::stream_descriptor descriptor;  // touched only on queue
  Handler handler;
  std::atomic<bool> closed{false};
};

std::shared_ptr<FileWatcher> FileWatcher::make(std::shared_ptr<Queue> queue, Handler handler) {
  if (!queue) return nullptr;
  const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return nullptr;
  std::shared_ptr<FileWatcher> watcher(new FileWatcher());
  watcher->fd_ = fd;
  try {
    watcher->reader_ = std::make_shared<Reader>(std::move(queue), fd, std::move(handler));
  } catch (...) {
    ::close(fd);
    return nullptr;
  }
  watcher->reader_->queue->async([reader = watcher->reader_] { reader->arm(); });
  return watcher;
}

FileWatcher::~FileWatcher() { close(); }

int FileWatcher::addWatch(int fd) {
  if (fd < 0) return -1;
  // The descriptor's own /proc entry names exactly the object it was opened on, whatever the
  // path it was found by looks like now.
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  std::lock_guard lock(mutex_);
  if (closed_) return -1;
  const int watch = inotify_add_watch(fd_, path.c_str(), kWatchMask);
  if (watch < 0) return -1;
  ++uses_[watch];
  return watch;
}

void FileWatcher::removeWatch(int watch) {
  std::lock_guard lock(mutex_);
  const auto it = uses_.find(watch);
  if (closed_ || it == uses_.end()) return;
  if (--it->second > 0) return;
  uses_.erase(it);
  inotify_rm_watch(fd_, watch);  // fails harmlessly when the object is already gone
}

void FileWatcher::close() {
  std::shared_ptr<Reader> reader;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
    for (const auto& [watch, uses] : uses_) inotify_rm_watch(fd_, watch);
    uses_.clear();
    fd_ = -1;
    reader = std::move(reader_);
  }
  if (reader) reader->close();
}

int FileWatcher::descriptor() const {
  std::lock_guard lock(mutex_);
  return fd_;
}

std::size_t FileWatcher::watchCount() const {
  std::lock_guard lock(mutex_);
  return uses_.size();
}

}  // namespace platform
