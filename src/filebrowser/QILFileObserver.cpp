#include "filebrowser/QILFileObserver.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <utility>

#include "filebrowser/QILFileBrowserUtil.h"
#include "filebrowser/QILFileUtil.h"
#include "platform/foundation/FileWatcher.h"
#include "platform/system/Log.h"
#include "platform/dispatch/Queue.h"
#include "runtime/QILApiClient.h"

namespace {

double now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The kind of a listed entry, the entry itself (a link is not a directory).
bool entryIsDirectory(int dirFd, const QILDirEntry& entry) {
  if (entry.type != DT_UNKNOWN) return entry.type == DT_DIR;
  struct stat st {};
  return fstatat(dirFd, entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

// Every item of a tree below its top, parents before their entries.
void flatten(const QILFileItem& item, std::vector<const QILFileItem*>& into) {
  if (!item.subItems) return;
  for (const auto& child : *item.subItems) {
    if (!child) continue;
    into.push_back(child.get());
    flatten(*child, into);
  }
}

// What changed from one picture of a folder to a later one, as activities: removals first (in
// the old picture's order), then additions (parents before their entries), then edits of files
// whose size or modification time differ. An item that changed kind is removed and added.
std::vector<QILFileActivityItem> treeDifferences(const QILFileItem* before, const QILFileItem* after, double date) {
  using Key = std::pair<std::string, bool>;
  std::vector<const QILFileItem*> old, fresh;
  if (before) {
    old.push_back(before);
    flatten(*before, old);
  }
  if (after) {
    fresh.push_back(after);
    flatten(*after, fresh);
  }
  std::map<Key, const QILFileItem*> oldByKey, nowByKey;
  for (const QILFileItem* item : old) oldByKey.emplace(Key{item->path, item->isDir}, item);
  for (const QILFileItem* item : fresh) nowByKey.emplace(Key{item->path, item->isDir}, item);

  std::vector<QILFileActivityItem> out;
  for (const QILFileItem* item : old) {
    if (!nowByKey.contains(Key{item->path, item->isDir}))
      out.push_back(QILFileActivityItem{item->path, QILFileActivityItem::kRemove, item->isDir, date});
  }
  for (const QILFileItem* item : fresh) {
    if (!oldByKey.contains(Key{item->path, item->isDir}))
      out.push_back(QILFileActivityItem{item->path, QILFileActivityItem::kAdd, item->isDir, date});
  }
  for (const QILFileItem* item : fresh) {
    if (item->isDir) continue;
    const auto it = oldByKey.find(Key{item->path, false});
    if (it == oldByKey.end()) continue;
    if (it->second->fileSize != item->fileSize || it->second->updateTime != item->updateTime)
      out.push_back(QILFileActivityItem{item->path, QILFileActivityItem::kEdit, false, date});
  }
  return out;
}

void pushToHost(const QILFileActivityItem& activity) {
  QILApiClient::sharedApi().requestWithService(
      "qil.filebrowser", "fileUpdate", activity.dicPresentation(), [](const QILJson&, QILPayload) {},
      [](const QILOptionalError&) {});
}

}  // namespace

std::shared_ptr<QILFileObserver> QILFileObserver::observer(ActivitySink sink, std::shared_ptr<platform::Queue> watchQueue) {
  std::shared_ptr<QILFileObserver> observer(new QILFileObserver(std::move(sink)));
  observer->prepare(std::move(watchQueue));
  return observer;
}

QILFileObserver::QILFileObserver(ActivitySink sink) : sink_(sink ? std::move(sink) : ActivitySink(pushToHost)) {}

QILFileObserver::~QILFileObserver() { reset(); }

void QILFileObserver::prepare(std::shared_ptr<platform::Queue> watchQueue) {
  queue = watchQueue ? std::move(watchQueue) : platform::Queue::serial(".service.fileobserver");
  handlerQueue = platform::Queue::serial(".service.fileobserver.handler");
}

std::string QILFileObserver::readbleTextWithEvent(std::uint64_t mask) {
  static const std::pair<std::uint64_t, const char*> kNames[] = {
      {kQILFileEventDelete, "DELETE"}, {kQILFileEventWrite, "WRITE"},   {kQILFileEventExtend, "EXTEND"},
      {kQILFileEventAttrib, "ATTRIB"}, {kQILFileEventLink, "LINK"},     {kQILFileEventRename, "RENAME"},
      {kQILFileEventRevoke, "REVOKE"}, {kQILFileEventFunlock, "FUNLOCK"}};
  std::string text;
  for (const auto& [bit, name] : kNames) {
    if ((mask & bit) == 0) continue;
    if (!text.empty()) text += ", ";
    text += name;
  }
  return text;
}

bool QILFileObserver::isCurrent(std::uint64_t generation) const {
  std::lock_guard lock(mutex_);
  return generation == generation_;
}

void QILFileObserver::performInHandlerQueue(std::function<void()> task) const { handlerQueue->async(std::move(task)); }

void QILFileObserver::startWithPath(const std::string& workPath) {
  reset();
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mutex_);
    workPath_ = workPath;
    generation = ++generation_;
    std::weak_ptr<QILFileObserver> weakSelf = weak_from_this();
    // Watch events hold the observer weakly: once it is gone they are dropped.
    watcher_ = platform::FileWatcher::make(queue, [weakSelf, generation](const platform::FileWatchEvent& event) {
      if (auto self = weakSelf.lock()) self->watchEvent(event, generation);
    });
  }
  performInHandlerQueue([self = shared_from_this(), generation] { self->scanWorkPath(generation); });
}

void QILFileObserver::stop() { reset(); }

void QILFileObserver::reset() {
  std::shared_ptr<platform::FileWatcher> watcher;
  std::shared_ptr<QILFileItem> tree;
  std::vector<std::shared_ptr<QILFileEvent>> events;
  {
    std::lock_guard lock(mutex_);
    ++generation_;
    watcher = std::move(watcher_);
    tree = std::move(rootFileItem);
    events.swap(eventList);
    rescanPending_ = false;
    observeList.clear();
    byWatch_.clear();
    byPath_.clear();
    root_.reset();
  }
  // Closing the watcher releases every watch at once.
  if (watcher) watcher->close();
}

std::string QILFileObserver::workPath() const {
  std::lock_guard lock(mutex_);
  return workPath_;
}

std::size_t QILFileObserver::observeCount() const {
  std::lock_guard lock(mutex_);
  return observeList.size();
}

void QILFileObserver::waitForHandlerQueue() const { handlerQueue->sync([] {}); }

QILJson QILFileObserver::treePresentation() const {
  QILJson result;
  handlerQueue->sync([&] {
    std::shared_ptr<QILFileItem> tree;
    {
      std::lock_guard lock(mutex_);
      tree = rootFileItem;
    }
    if (tree) result = tree->dicPresentation();
  });
  return result;
}

// ---- Building the picture and the watches (handler queue) -------------------------------------

void QILFileObserver::scanWorkPath(std::uint64_t generation) {
  std::optional<std::string> rootPath;
  std::string workPath;
  {
    std::lock_guard lock(mutex_);
    if (generation != generation_) return;
    workPath = workPath_;
  }
  if (containerName && !containerName->empty()) {
    rootPath = QILFileUtil::getGroupContainerPath(*containerName);
  } else {
    rootPath = QILFileUtil::appPath();
  }
  std::shared_ptr<const QILFileRoot> root;
  if (rootPath) {
    if (auto opened = QILFileRoot::rootAtPath(*rootPath)) root = std::make_shared<const QILFileRoot>(std::move(*opened));
  }
  std::shared_ptr<QILFileItem> tree = root ? QILFileBrowserUtil::scanFolder(workPath, *root) : nullptr;
  {
    std::lock_guard lock(mutex_);
    if (generation != generation_) return;
    root_ = root;
    rootFileItem = tree;
  }
  if (!root) return;
  watchTree(*root, workPath, generation);
}

void QILFileObserver::watchTree(const QILFileRoot& root, const std::string& workPath, std::uint64_t generation) {
  const auto target = root.stat(workPath);
  if (!target) return;
  const bool isDir = S_ISDIR(target->st_mode);
  addObserverItem(workPath, isDir, generation);
  if (!isDir) return;

  // Everything below, depth first, hidden entries included; the walk does not enter links,
  // but a link is watched as what it leads to (beneath the root).
  std::function<void(QILUniqueFd, const std::string&)> walk = [&](QILUniqueFd dir, const std::string& path) {
    if (!dir || !isCurrent(generation)) return;
    auto entries = qil_listDirectoryAt(dir.get());
    if (!entries) return;
    for (const QILDirEntry& entry : *entries) {
      const std::string childPath = qil_joinPath(path, entry.name);
      const auto resolved = root.stat(childPath);
      addObserverItem(childPath, resolved && S_ISDIR(resolved->st_mode), generation);
      if (entryIsDirectory(dir.get(), entry)) {
        walk(QILUniqueFd(openat(dir.get(), entry.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)),
             childPath);
      }
    }
  };
  walk(root.open(workPath, O_RDONLY | O_DIRECTORY), workPath);
}

void QILFileObserver::addObserverItem(const std::string& path, bool isDir, std::uint64_t generation) {
  std::shared_ptr<const QILFileRoot> root;
  std::shared_ptr<platform::FileWatcher> watcher;
  {
    std::lock_guard lock(mutex_);
    if (generation != generation_) return;
    root = root_;
    watcher = watcher_;
  }
  if (!root || !watcher) return;
  // Opened beneath the root, for the watch only; a path that cannot be opened stays unwatched.
  QILUniqueFd fd = root->open(path, O_PATH);
  if (!fd) return;
  const int watch = watcher->addWatch(fd.get());
  if (watch < 1) return;
  auto item = std::make_shared<QILFileObserverItem>();
  item->fd = watch;
  item->path = path;
  item->isDir = isDir;
  {
    std::lock_guard lock(mutex_);
    if (generation == generation_) {
      indexItem(item);
      observeList.push_back(std::move(item));
      return;
    }
  }
  watcher->removeWatch(watch);
}

void QILFileObserver::removeObserverItem(const std::string& path, bool isDir) {
  std::shared_ptr<QILFileObserverItem> removed;
  std::shared_ptr<platform::FileWatcher> watcher;
  {
    std::lock_guard lock(mutex_);
    const auto it = std::find_if(observeList.rbegin(), observeList.rend(), [&](const auto& item) {
      return item->path == path && item->isDir == isDir;
    });
    if (it == observeList.rend()) return;
    removed = *it;
    observeList.erase(std::next(it).base());
    unindexItem(removed);
    watcher = watcher_;
  }
  if (watcher) watcher->removeWatch(removed->fd);
}

void QILFileObserver::indexItem(const std::shared_ptr<QILFileObserverItem>& item) {
  byWatch_[item->fd].push_back(item);
  byPath_[item->path].push_back(item);
}

void QILFileObserver::unindexItem(const std::shared_ptr<QILFileObserverItem>& item) {
  if (auto it = byWatch_.find(item->fd); it != byWatch_.end()) {
    std::erase(it->second, item);
    if (it->second.empty()) byWatch_.erase(it);
  }
  if (auto it = byPath_.find(item->path); it != byPath_.end()) {
    std::erase(it->second, item);
    if (it->second.empty()) byPath_.erase(it);
  }
}

// ---- Recording (queue) ------------------------------------------------------------------------

void QILFileObserver::watchEvent(const platform::FileWatchEvent& event, std::uint64_t generation) {
  std::lock_guard lock(mutex_);
  if (generation != generation_) return;
  if (event.mask & platform::kFileWatchOverflow) {
    rescanPending_ = true;
    prepareHandleEvent();
    return;
  }
  const auto watched = byWatch_.find(event.watch);
  if (watched == byWatch_.end()) return;
  const std::vector<std::shared_ptr<QILFileObserverItem>> reporting = watched->second;
  for (const auto& item : reporting) {
    handleItemEvent(event.mask, item);
    // An entry deleted from a watched folder is a deletion of the entry's own watch too, even
    // while the file is still held open somewhere and its own report is delayed.
    if (!item->isDir || event.removedEntry.empty()) continue;
    const auto child = byPath_.find(qil_joinPath(item->path, event.removedEntry));
    if (child != byPath_.end() && !child->second.empty()) handleItemEvent(kQILFileEventDelete, child->second.back());
  }
}

void QILFileObserver::handleItemEvent(std::uint64_t mask, const std::shared_ptr<QILFileObserverItem>& item) {
  const auto existing = std::find_if(eventList.rbegin(), eventList.rend(), [&](const auto& recorded) {
    return recorded->observeItem->path == item->path && recorded->event == mask;
  });
  if (existing != eventList.rend()) {
    (*existing)->date = now();
  } else {
    auto event = std::make_shared<QILFileEvent>();
    event->observeItem = item;
    event->event = mask;
    event->date = now();
    eventList.push_back(std::move(event));
  }
  prepareHandleEvent();
}

void QILFileObserver::prepareHandleEvent() {
  // Arming while a run is queued changes nothing: that run takes every event recorded before
  // it starts. Otherwise one run is queued, to start as soon as the handler queue is free; the
  // run owns the observer until it has started.
  if (eventTimer) return;
  eventTimer = true;
  performInHandlerQueue([self = shared_from_this()] { self->handlingEvent(); });
}

void QILFileObserver::clearEventTimer() { eventTimer = false; }

// ---- Handling (handler queue) -----------------------------------------------------------------

void QILFileObserver::handlingEvent() {
  std::vector<std::shared_ptr<QILFileEvent>> snapshot;
  std::uint64_t generation = 0;
  bool rescan = false;
  {
    // The run takes the recorded events out of the list: a change that arrives while they are
    // handled is recorded anew instead of being folded into an event already handled.
    std::lock_guard lock(mutex_);
    clearEventTimer();
    snapshot.swap(eventList);
    rescan = std::exchange(rescanPending_, false);
    generation = generation_;
  }
  for (const auto& event : snapshot) {
    if (!isCurrent(generation)) return;
    if (auto activity = handleFileEvent(*event, generation)) postActivityEvent(*activity, generation);
  }
  // After the events that did arrive, so that the picture they leave is what the scan compares.
  if (rescan) rescanAfterOverflow(generation);
}

void QILFileObserver::rescanAfterOverflow(std::uint64_t generation) {
  std::shared_ptr<QILFileItem> before;
  std::shared_ptr<const QILFileRoot> root;
  std::shared_ptr<platform::FileWatcher> watcher;
  std::vector<std::shared_ptr<QILFileObserverItem>> released;
  std::string workPath;
  {
    std::lock_guard lock(mutex_);
    if (generation != generation_) return;
    before = rootFileItem;
    root = root_;
    watcher = watcher_;
    workPath = workPath_;
    released.swap(observeList);
    byWatch_.clear();
    byPath_.clear();
  }
  platform::NSLog("File activity: watch events of \"%s\" were lost (the event queue overflowed); scanning it again",
                  workPath.c_str());
  if (!root) return;
  // Every watch anew: one whose file was replaced while events were lost would stay silent.
  if (watcher) {
    for (const auto& item : released) watcher->removeWatch(item->fd);
  }
  watchTree(*root, workPath, generation);

  const double date = now();
  std::vector<QILFileActivityItem> activities;
  std::shared_ptr<QILFileItem> after;
  const auto target = root->stat(workPath);
  if (target && S_ISDIR(target->st_mode)) {
    after = QILFileBrowserUtil::scanFolder(workPath, *root);
    activities = treeDifferences(before.get(), after.get(), date);
  } else if (!before) {
    // A file watched alone: the observer keeps no picture of it, so whatever may have happened
    // to it is reported as what it is now.
    if (target) {
      activities.push_back(QILFileActivityItem{workPath, QILFileActivityItem::kEdit, false, date});
    } else if (!released.empty()) {
      activities.push_back(QILFileActivityItem{workPath, QILFileActivityItem::kRemove, false, date});
    }
  } else {
    activities = treeDifferences(before.get(), nullptr, date);
  }
  {
    std::lock_guard lock(mutex_);
    if (generation != generation_) return;
    rootFileItem = after;
  }
  platform::NSLog("File activity: %zu change(s) of \"%s\" found by the new scan", activities.size(), workPath.c_str());
  for (const auto& activity : activities) postActivityEvent(activity, generation);
}

std::optional<QILFileActivityItem> QILFileObserver::handleFileEvent(const QILFileEvent& event, std::uint64_t generation) {
  const QILFileObserverItem& watch = *event.observeItem;
  const std::string& path = watch.path;
  std::shared_ptr<QILFileItem> tree;
  std::shared_ptr<const QILFileRoot> root;
  {
    std::lock_guard lock(mutex_);
    tree = rootFileItem;
    root = root_;
  }

  if (event.event & kQILFileEventDelete) {
    QILFileActivityItem activity{path, QILFileActivityItem::kRemove, watch.isDir, event.date};
    removeObserverItem(path, watch.isDir);
    if (auto found = QILFileBrowserUtil::searchFileItemWithPath(path, tree, watch.isDir)) {
      if (auto parent = found->parent.lock(); parent && parent->subItems) std::erase(*parent->subItems, found);
    }
    return activity;
  }
  if (!watch.isDir) return QILFileActivityItem{path, QILFileActivityItem::kEdit, false, event.date};

  // A folder was written to: an entry was added, removed or renamed inside it. The first entry
  // that the picture does not know is the new one.
  if (!root) return std::nullopt;
  auto folder = QILFileBrowserUtil::searchFileItemWithPath(path, tree, true);
  QILUniqueFd dir = root->open(path, O_RDONLY | O_DIRECTORY);
  if (!dir) return std::nullopt;
  const auto entries = qil_listDirectoryAt(dir.get());
  if (!entries || entries->empty()) return std::nullopt;
  const QILDirEntry* added = nullptr;
  bool addedIsDir = false;
  for (const QILDirEntry& entry : *entries) {
    const bool isDir = entryIsDirectory(dir.get(), entry);
    const bool known = folder && folder->subItems &&
                       std::any_of(folder->subItems->begin(), folder->subItems->end(), [&](const auto& child) {
                         return child->name == entry.name && child->isDir == isDir;
                       });
    if (!known) {
      added = &entry;
      addedIsDir = isDir;
      break;
    }
  }
  if (added == nullptr) return std::nullopt;
  const std::string addedPath = qil_joinPath(path, added->name);
  addObserverItem(addedPath, addedIsDir, generation);
  auto scanned = addedIsDir ? QILFileBrowserUtil::scanFolder(addedPath, *root)
                            : QILFileBrowserUtil::scanFileAtPath(addedPath, *root);
  if (!scanned && !addedIsDir) {
    // A link that leads to a folder or nowhere: listed as an entry of its own, as a folder
    // scan lists it, so that the next write to this folder knows it.
    scanned = std::make_shared<QILFileItem>();
    scanned->name = added->name;
    scanned->path = addedPath;
  }
  if (scanned && folder) {
    scanned->parent = folder;
    if (!folder->subItems) folder->subItems.emplace();
    folder->subItems->push_back(std::move(scanned));
  }
  return QILFileActivityItem{addedPath, QILFileActivityItem::kAdd, addedIsDir, event.date};
}

void QILFileObserver::postActivityEvent(const QILFileActivityItem& activity, std::uint64_t generation) {
  if (!isCurrent(generation)) return;
  sink_(activity);
}
