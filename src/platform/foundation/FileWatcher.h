// File-system object watches: one watch per file or directory, reporting that it was deleted
// or written. Backed by one inotify instance per watcher; its events are mapped onto two bits:
//   kFileWatchDelete - the watched file or directory itself was deleted;
//   kFileWatchWrite  - a watched file's content was written, or a watched directory gained,
//                      lost or renamed an entry.
// Changes to the content of files inside a watched directory are not the directory's writes.
// When the system's event queue of the instance overflowed, events were lost: one event with
// kFileWatchOverflow (and no watch) says so, and the receiver has to look at what it watches
// afresh.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/dispatch/Queue.h"

namespace platform {

inline constexpr std::uint64_t kFileWatchDelete = 0x1;
inline constexpr std::uint64_t kFileWatchWrite = 0x2;
inline constexpr std::uint64_t kFileWatchOverflow = 0x4;

struct FileWatchEvent {
  int watch = -1;           // the watch that reported it; -1 for an overflow
  std::uint64_t mask = 0;   // kFileWatchDelete and/or kFileWatchWrite
  std::string removedEntry; // a watched directory: the name of the entry deleted from it, else ""
};

class FileWatcher : public std::enable_shared_from_this<FileWatcher> {
 public:
  using Handler = std::function<void(const FileWatchEvent&)>;

  // A watcher whose events are delivered to `handler` on `queue`, in the order they happen.
  // None when the system gives no watch instance (limit reached). The watcher stays alive
  // until close() is called.
  static std::shared_ptr<FileWatcher> make(std::shared_ptr<Queue> queue, Handler handler);
  ~FileWatcher();
  FileWatcher(const FileWatcher&) = delete;
  FileWatcher& operator=(const FileWatcher&) = delete;

  // Watches the file or directory open as `fd` (any descriptor of it, O_PATH included; the
  // descriptor may be closed afterwards). Returns the watch (>= 1) or -1. Two paths of one
  // file (hard links) share a watch; it is released when both are removed.
  int addWatch(int fd);
  // Releases one use of the watch.
  void removeWatch(int watch);
  // Releases every watch at once and then the instance; events not delivered yet are dropped.
  void close();

  // The instance's descriptor (-1 once closed), and the number of watches held.
  int descriptor() const;
  std::size_t watchCount() const;

  struct Reader;  // internal

 private:
  FileWatcher() = default;

  mutable std::mutex mutex_;  // guards the fields below; never held while calling the handler
  int fd_ = -1;
  bool closed_ = false;
  std::map<int, int> uses_;   // watch -> number of addWatch calls not yet removed
  std::shared_ptr<Reader> reader_;
};

}  // namespace platform
