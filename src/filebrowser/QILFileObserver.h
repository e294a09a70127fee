// Watches one folder (or file) of the sandbox or of an app-group container, with everything
// below it, and reports each change as a QILFileActivityItem: a file written (edit), a file or
// folder deleted (remove), a new entry in a watched folder (add).
//
// Watch events arrive on `queue` and are recorded there; bursts of one kind on one path fold
// into one event. When the system dropped watch events (its event queue overflowed), the
// observer watches everything afresh, scans the folder again and reports the differences from
// its picture as the usual activities. The handler queue builds the tree, turns the recorded events into
// activities and pushes them. The lists, the tree and the watcher are shared by both queues
// and by stop(); one mutex guards them and is never held while calling out.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "filebrowser/QILFileActivityItem.h"
#include "filebrowser/QILFileItem.h"
#include "filebrowser/QILFileRoot.h"

namespace platform {
class FileWatcher;
class Queue;
struct FileWatchEvent;
}  // namespace platform

// Event bits of a watch, and their readable names.
inline constexpr std::uint64_t kQILFileEventDelete = 0x1;
inline constexpr std::uint64_t kQILFileEventWrite = 0x2;
inline constexpr std::uint64_t kQILFileEventExtend = 0x4;
inline constexpr std::uint64_t kQILFileEventAttrib = 0x8;
inline constexpr std::uint64_t kQILFileEventLink = 0x10;
inline constexpr std::uint64_t kQILFileEventRename = 0x20;
inline constexpr std::uint64_t kQILFileEventRevoke = 0x40;
inline constexpr std::uint64_t kQILFileEventFunlock = 0x100;

// One open watch.
struct QILFileObserverItem {
  int fd = -1;  // the watch in the observer's watcher
  std::string path;
  bool isDir = false;
};

// One recorded event of a watch, not handled yet.
struct QILFileEvent {
  std::shared_ptr<QILFileObserverItem> observeItem;
  std::uint64_t event = 0;
  double date = 0;  // seconds since 1970 of the latest report
};

class QILFileObserver : public std::enable_shared_from_this<QILFileObserver> {
 public:
  // Where activities go; the default pushes each to the host.
  using ActivitySink = std::function<void(const QILFileActivityItem&)>;

  // `watchQueue`: where watch events are delivered and recorded; none: a serial queue of the
  // observer's own.
  static std::shared_ptr<QILFileObserver> observer(ActivitySink sink = nullptr,
                                                   std::shared_ptr<platform::Queue> watchQueue = nullptr);
  ~QILFileObserver();
  QILFileObserver(const QILFileObserver&) = delete;
  QILFileObserver& operator=(const QILFileObserver&) = delete;

  // App-group identifier; none or empty: the sandbox root. Set before startWithPath.
  std::optional<std::string> containerName;

  // Starts watching the folder or file at the relative path (any earlier watching is reset).
  // The tree and the watches are made on the handler queue.
  void startWithPath(const std::string& workPath);
  // Stops watching: every watch is released before it returns.
  void stop();
  void reset();

  // "DELETE, WRITE", in the order of the bits.
  static std::string readbleTextWithEvent(std::uint64_t mask);

  std::string workPath() const;
  // Open watches (diagnostics).
  std::size_t observeCount() const;
  // Waits until the handler queue has run what was queued on it so far (tests, diagnostics).
  void waitForHandlerQueue() const;
  // The tree dictionary of the observer's picture of the folder, made on the handler queue;
  // null when there is none.
  QILJson treePresentation() const;

 private:
  explicit QILFileObserver(ActivitySink sink);
  void prepare(std::shared_ptr<platform::Queue> watchQueue);

  void scanWorkPath(std::uint64_t generation);
  void watchTree(const QILFileRoot& root, const std::string& workPath, std::uint64_t generation);
  void rescanAfterOverflow(std::uint64_t generation);
  void addObserverItem(const std::string& path, bool isDir, std::uint64_t generation);
  void removeObserverItem(const std::string& path, bool isDir);
  void watchEvent(const platform::FileWatchEvent& event, std::uint64_t generation);
  void handleItemEvent(std::uint64_t mask, const std::shared_ptr<QILFileObserverItem>& item);  // mutex held
  void prepareHandleEvent();  // mutex held
  void clearEventTimer();     // mutex held
  void performInHandlerQueue(std::function<void()> task) const;
  void handlingEvent();
  std::optional<QILFileActivityItem> handleFileEvent(const QILFileEvent& event, std::uint64_t generation);
  void postActivityEvent(const QILFileActivityItem& activity, std::uint64_t generation);
  bool isCurrent(std::uint64_t generation) const;
  void indexItem(const std::shared_ptr<QILFileObserverItem>& item);    // mutex held
  void unindexItem(const std::shared_ptr<QILFileObserverItem>& item);  // mutex held

  std::shared_ptr<platform::Queue> queue;         // watch events and their recording
  std::shared_ptr<platform::Queue> handlerQueue;  // tree, handling, pushes
  ActivitySink sink_;

  mutable std::mutex mutex_;
  std::string workPath_;
  std::vector<std::shared_ptr<QILFileObserverItem>> observeList;
  // observeList by watch and by path, for the event path (a watch per entry of a large tree)
  std::unordered_map<int, std::vector<std::shared_ptr<QILFileObserverItem>>> byWatch_;
  std::unordered_map<std::string, std::vector<std::shared_ptr<QILFileObserverItem>>> byPath_;
  std::vector<std::shared_ptr<QILFileEvent>> eventList;
  std::shared_ptr<QILFileItem> rootFileItem;  // changed in place only on the handler queue
  std::shared_ptr<const QILFileRoot> root_;
  std::shared_ptr<platform::FileWatcher> watcher_;
  bool eventTimer = false;          // a handling run is queued
  bool rescanPending_ = false;      // watch events were lost: the next handling run rescans
  std::uint64_t generation_ = 0;    // bumped by every start and stop
};
