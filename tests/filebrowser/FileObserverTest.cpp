// Watching a folder: the activity each kind of change produces, the observer's picture of the
// folder, and the release of every watch when watching stops.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>

#include <gtest/gtest.h>

#include "FileBrowserFixture.h"
#include "filebrowser/QILFileObserver.h"
#include "platform/dispatch/Queue.h"
#include "support/Eventually.h"

namespace {

using namespace std::chrono_literals;
namespace fs = fbtest::fs;

// Collects the activities an observer reports.
class Recorder {
 public:
  QILFileObserver::ActivitySink sink() {
    return [this](const QILFileActivityItem& activity) {
      std::lock_guard lock(m_);
      activities_.push_back(activity);
      cv_.notify_all();
    };
  }
  // Waits for the count-th activity of that type on the path and returns it (none after the
  // time-out).
  std::optional<QILFileActivityItem> waitFor(const std::string& path, std::uint64_t type, std::size_t count = 1,
                                             std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lock(m_);
    std::optional<QILFileActivityItem> found;
    cv_.wait_for(lock, timeout, [&] {
      std::size_t seen = 0;
      for (const auto& a : activities_) {
        if (a.path == path && a.type == type && ++seen == count) found = a;
      }
      return found.has_value();
    });
    return found;
  }
  void clear() {
    std::lock_guard lock(m_);
    activities_.clear();
  }
  std::vector<QILFileActivityItem> all() {
    std::lock_guard lock(m_);
    return activities_;
  }
  std::string describe() {
    std::string text;
    for (const auto& a : all()) text += std::to_string(a.type) + " " + a.path + (a.isDir ? "/" : "") + "; ";
    return text;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<QILFileActivityItem> activities_;
};

class FileObserverTest : public fbtest::SandboxFixture {
 public:
  void SetUp() override {
    SandboxFixture::SetUp();
    write("watched/file.txt", "one");
    write("watched/sub/inner.txt", "inner");
    write("watched/.hidden", "h");
    write("watched/sentinel", "s");
    write("elsewhere/other.txt", "o");
  }
  void TearDown() override {
    if (observer) {
      observer->stop();
      // A run already under way may still report: let it end while the recorder exists.
      observer->waitForHandlerQueue();
    }
    SandboxFixture::TearDown();
  }

  // Starts an observer and waits until its tree and watches exist.
  void start(const std::string& workPath) {
    observer = QILFileObserver::observer(recorder.sink());
    observer->startWithPath(workPath);
    observer->waitForHandlerQueue();
  }

  // Writes one byte at the front of an existing file: one write, no truncation, so exactly one
  // change to report.
  void modify(const std::string& relative) {
    const int fd = open(inHome(relative).c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << relative;
    EXPECT_EQ(pwrite(fd, "#", 1, 0), 1);
    close(fd);
  }

  // Makes a new empty file: it appears in one step, with no write after it.
  void create(const std::string& relative) {
    const int fd = open(inHome(relative).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << relative;
    close(fd);
  }

  // Writes the sentinel and waits for its edit: every change made before it has been handled
  // by then, so the activities recorded so far are all there will be.
  void settle() {
    ++settled;
    modify("watched/sentinel");
    ASSERT_TRUE(recorder.waitFor("watched/sentinel", QILFileActivityItem::kEdit, settled)) << recorder.describe();
  }

  // The activities before the sentinel's.
  std::vector<QILFileActivityItem> changes() {
    std::vector<QILFileActivityItem> out;
    for (const auto& a : recorder.all()) {
      if (a.path != "watched/sentinel") out.push_back(a);
    }
    return out;
  }

  std::shared_ptr<QILFileObserver> observer;
  Recorder recorder;
  std::size_t settled = 0;
};

TEST_F(FileObserverTest, EachKindOfChangeReportsItsActivity) {
  struct Case {
    const char* name;
    std::function<void(FileObserverTest&)> change;
    const char* path;
    std::uint64_t type;
    bool isDir;
  };
  const Case cases[] = {
      {"write to a file", [](FileObserverTest& t) { t.modify("watched/file.txt"); }, "watched/file.txt",
       QILFileActivityItem::kEdit, false},
      {"write to a hidden file", [](FileObserverTest& t) { t.modify("watched/.hidden"); }, "watched/.hidden",
       QILFileActivityItem::kEdit, false},
      {"write deeper down", [](FileObserverTest& t) { t.modify("watched/sub/inner.txt"); }, "watched/sub/inner.txt",
       QILFileActivityItem::kEdit, false},
      {"delete a file", [](FileObserverTest& t) { fs::remove(t.inHome("watched/file.txt")); }, "watched/file.txt",
       QILFileActivityItem::kRemove, false},
      {"new file", [](FileObserverTest& t) { t.create("watched/new.txt"); }, "watched/new.txt",
       QILFileActivityItem::kAdd, false},
      {"new folder", [](FileObserverTest& t) { fs::create_directory(t.inHome("watched/folder")); }, "watched/folder",
       QILFileActivityItem::kAdd, true},
      {"new file deeper down", [](FileObserverTest& t) { t.create("watched/sub/new.txt"); }, "watched/sub/new.txt",
       QILFileActivityItem::kAdd, false},
      {"rename", [](FileObserverTest& t) { fs::rename(t.inHome("watched/file.txt"), t.inHome("watched/renamed.txt")); },
       "watched/renamed.txt", QILFileActivityItem::kAdd, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(inHome("watched"));
    SetUp();
    start("watched");
    c.change(*this);
    const auto activity = recorder.waitFor(c.path, c.type);
    ASSERT_TRUE(activity) << recorder.describe();
    EXPECT_EQ(activity->isDir, c.isDir);
    EXPECT_NEAR(activity->date, std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(), 10);
    settle();
    // One activity for one change: nothing for the folder that holds the file, nothing twice.
    EXPECT_EQ(changes().size(), 1u) << recorder.describe();
    TearDown();
    recorder.clear();
    settled = 0;
  }
}

TEST_F(FileObserverTest, PictureFollowsAddsAndRemovals) {
  start("watched");
  ASSERT_TRUE(observer->treePresentation().is_object());
  EXPECT_EQ(observer->treePresentation()["path"], "watched");

  fs::create_directory(inHome("watched/folder"));
  ASSERT_TRUE(recorder.waitFor("watched/folder", QILFileActivityItem::kAdd));
  // The new folder is watched on its own: a file made in it is reported by its watch.
  create("watched/folder/in.txt");
  ASSERT_TRUE(recorder.waitFor("watched/folder/in.txt", QILFileActivityItem::kAdd)) << recorder.describe();
  // And the new file itself is watched once it is known.
  modify("watched/folder/in.txt");
  ASSERT_TRUE(recorder.waitFor("watched/folder/in.txt", QILFileActivityItem::kEdit)) << recorder.describe();

  fs::remove(inHome("watched/file.txt"));
  ASSERT_TRUE(recorder.waitFor("watched/file.txt", QILFileActivityItem::kRemove));
  settle();
  const std::string tree = observer->treePresentation().dump();
  EXPECT_EQ(tree.find("\"watched/file.txt\""), std::string::npos) << tree;
  EXPECT_NE(tree.find("\"watched/folder/in.txt\""), std::string::npos) << tree;

  // A folder removed with its content: every entry and the folder itself are reported.
  fs::remove_all(inHome("watched/sub"));
  ASSERT_TRUE(recorder.waitFor("watched/sub", QILFileActivityItem::kRemove)) << recorder.describe();
  ASSERT_TRUE(recorder.waitFor("watched/sub/inner.txt", QILFileActivityItem::kRemove)) << recorder.describe();
  for (const auto& a : recorder.all()) {
    if (a.path == "watched/sub") {
      EXPECT_TRUE(a.isDir);
    }
  }
}

TEST_F(FileObserverTest, DeletingAFileHeldOpenIsReportedAtOnce) {
  start("watched");
  const int held = open(inHome("watched/file.txt").c_str(), O_RDONLY);
  ASSERT_GE(held, 0);
  fs::remove(inHome("watched/file.txt"));
  const auto removed = recorder.waitFor("watched/file.txt", QILFileActivityItem::kRemove);
  close(held);
  ASSERT_TRUE(removed) << recorder.describe();
  settle();
  // The file's own report, once the last descriptor is gone, finds its watch removed.
  int removals = 0;
  for (const auto& a : changes()) removals += a.type == QILFileActivityItem::kRemove;
  EXPECT_EQ(removals, 1) << recorder.describe();
}

TEST_F(FileObserverTest, AFileAsWorkPathIsWatchedAlone) {
  start("watched/file.txt");
  EXPECT_EQ(observer->observeCount(), 1u);
  EXPECT_TRUE(observer->treePresentation().is_null());  // a file has no folder tree
  modify("watched/file.txt");
  ASSERT_TRUE(recorder.waitFor("watched/file.txt", QILFileActivityItem::kEdit)) << recorder.describe();
  modify("watched/sentinel");
  write("watched/new.txt", "not watched either");
  modify("watched/file.txt");
  // Nothing but the file's own edits.
  ASSERT_TRUE(recorder.waitFor("watched/file.txt", QILFileActivityItem::kEdit, 2)) << recorder.describe();
  for (const auto& a : recorder.all()) EXPECT_EQ(a.path, "watched/file.txt");
}

// A change that arrives while the previous one is being handled is reported on its own: it must
// not be folded into the event already handled.
TEST_F(FileObserverTest, AChangeDuringHandlingIsNotLost) {
  // Shared with the handler: its last run may still pass the gate after the test has seen
  // what it waited for.
  struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool entered = false;
    bool open = false;
    void release() {
      std::lock_guard lock(m);
      open = true;
      cv.notify_all();
    }
  };
  const auto gate = std::make_shared<Gate>();
  const auto record = recorder.sink();
  observer = QILFileObserver::observer([gate, record](const QILFileActivityItem& activity) {
    record(activity);
    std::unique_lock lock(gate->m);
    if (gate->entered) return;
    gate->entered = true;  // hold the first run here, inside its handling
    gate->cv.notify_all();
    gate->cv.wait(lock, [&] { return gate->open; });
  });
  struct ReleaseAtEnd {
    std::shared_ptr<Gate> gate;
    ~ReleaseAtEnd() { gate->release(); }
  } releaseAtEnd{gate};
  observer->startWithPath("watched");
  observer->waitForHandlerQueue();

  modify("watched/file.txt");
  {
    std::unique_lock lock(gate->m);
    ASSERT_TRUE(gate->cv.wait_for(lock, 5s, [&] { return gate->entered; })) << recorder.describe();
  }
  // The change to be recorded during the handling. Its watch event has been recorded once the
  // watcher has read a later event: the watcher reads its events in order on one queue and
  // hands each read batch to the observer before it reads again. The later event is on another
  // path, so that it is never folded into the first one.
  modify("watched/file.txt");
  ASSERT_TRUE(testsupport::eventually([] { return fbtest::unreadWatchEventBytes() == 0; }, 5s));
  modify("watched/sentinel");
  ASSERT_TRUE(testsupport::eventually([] { return fbtest::unreadWatchEventBytes() == 0; }, 5s));
  EXPECT_EQ(recorder.all().size(), 1u) << "the first run was not held: " << recorder.describe();
  gate->release();
  EXPECT_TRUE(recorder.waitFor("watched/file.txt", QILFileActivityItem::kEdit, 2)) << recorder.describe();
  EXPECT_TRUE(recorder.waitFor("watched/sentinel", QILFileActivityItem::kEdit)) << recorder.describe();
}

TEST_F(FileObserverTest, MissingWorkPathWatchesNothing) {
  start("no/such/folder");
  EXPECT_EQ(observer->observeCount(), 0u);
  EXPECT_TRUE(observer->treePresentation().is_null());
  EXPECT_EQ(fbtest::inotifyWatchCount(), 0);
}

TEST_F(FileObserverTest, WatchesEveryEntryAndReleasesThemAllOnStop) {
  start("watched");
  // The folder, file.txt, sub, sub/inner.txt, .hidden and sentinel.
  EXPECT_EQ(observer->observeCount(), 6u);
  EXPECT_EQ(fbtest::inotifyWatchCount(), 6);

  // Starting again resets: the second work path alone is watched.
  observer->startWithPath("elsewhere");
  observer->waitForHandlerQueue();
  EXPECT_EQ(observer->workPath(), "elsewhere");
  EXPECT_EQ(observer->observeCount(), 2u);
  EXPECT_EQ(fbtest::inotifyWatchCount(), 2);
  modify("watched/file.txt");
  modify("elsewhere/other.txt");
  ASSERT_TRUE(recorder.waitFor("elsewhere/other.txt", QILFileActivityItem::kEdit)) << recorder.describe();
  for (const auto& a : recorder.all()) EXPECT_EQ(a.path, "elsewhere/other.txt");

  observer->stop();
  EXPECT_EQ(observer->observeCount(), 0u);
  EXPECT_EQ(fbtest::inotifyWatchCount(), 0);
  EXPECT_TRUE(observer->treePresentation().is_null());
  const std::size_t before = recorder.all().size();
  modify("elsewhere/other.txt");
  fs::remove(inHome("elsewhere/other.txt"));
  observer->waitForHandlerQueue();
  EXPECT_EQ(recorder.all().size(), before);
}

// Through the service: one observer at a time, and "start" false releases everything.
TEST_F(FileObserverTest, ActivityStartKeepsOneObserverAndStopReleasesIt) {
  auto service = std::static_pointer_cast<QILFileBrowserActionService>(
      QILDispatcher::sharedDispatcher().sharedServiceWithClazz(QILFileBrowserActionService::clazz()));
  EXPECT_EQ(fbtest::callSandbox("activityStart", {{"start", true}, {"workpath", "watched"}}).body, QILJson());
  auto first = service->activityObserver;
  ASSERT_TRUE(first);
  first->waitForHandlerQueue();
  EXPECT_EQ(fbtest::inotifyWatchCount(), 6);

  fbtest::callSandbox("activityStart", {{"start", true}, {"workpath", "elsewhere"}});
  auto second = service->activityObserver;
  ASSERT_TRUE(second);
  EXPECT_NE(second, first);
  EXPECT_EQ(first->observeCount(), 0u);
  second->waitForHandlerQueue();
  EXPECT_EQ(second->workPath(), "elsewhere");
  EXPECT_EQ(fbtest::inotifyWatchCount(), 2);

  // A group container as the root.
  testsupport::writeFile(*QILFileUtil::getGroupContainerPath(kGroup) + "g.txt", "g");
  fbtest::callSandbox("activityStart", {{"start", true}, {"container", kGroup}});
  service->activityObserver->waitForHandlerQueue();
  EXPECT_EQ(service->activityObserver->observeCount(), 2u);  // the container and g.txt
  EXPECT_EQ(service->activityObserver->treePresentation()["subItems"][0]["path"], "g.txt");

  EXPECT_EQ(fbtest::callSandbox("activityStart", {{"start", false}}).body, QILJson());
  EXPECT_FALSE(service->activityObserver);
  EXPECT_EQ(fbtest::inotifyWatchCount(), 0);
}

// The system drops watch events once its queue for the watcher is full. The watch queue is
// held while a burst fills the system's queue, so the changes made after it are lost as
// events: the observer sees the overflow, scans the folder again, reports what differs from
// its picture as the usual activities, and watches everything anew.
TEST_F(FileObserverTest, LostWatchEventsAreFoundByANewScan) {
  write("watched/junk/.keep", "");
  write("watched/gone.txt", "bye");
  const int limit = std::stoi(testsupport::readFile("/proc/sys/fs/inotify/max_queued_events"));
  ASSERT_GT(limit, 0);

  const auto watchQueue = platform::Queue::serial(".test.watch");
  std::promise<void> held;
  std::promise<void> release;
  watchQueue->async([&held, done = release.get_future().share()] {
    held.set_value();
    done.wait();
  });
  struct ReleaseAtEnd {
    std::promise<void>& release;
    bool released = false;
    void operator()() {
      if (!std::exchange(released, true)) release.set_value();
    }
    ~ReleaseAtEnd() { (*this)(); }
  } releaseQueue{release};
  held.get_future().wait();

  observer = QILFileObserver::observer(recorder.sink(), watchQueue);
  observer->startWithPath("watched");
  observer->waitForHandlerQueue();
  const std::size_t watched = observer->observeCount();

  // A create and a removal of one name alternate, so that no event folds into the one before.
  const std::string junk = inHome("watched/junk/x");
  for (int i = 0; i < limit / 2 + 64; ++i) {
    const int fd = open(junk.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
    ASSERT_EQ(unlink(junk.c_str()), 0);
  }
  write("watched/file.txt", "changed and longer");
  fs::remove(inHome("watched/gone.txt"));
  create("watched/new.txt");
  write("watched/newdir/deep.txt", "d");
  releaseQueue();

  EXPECT_TRUE(recorder.waitFor("watched/file.txt", QILFileActivityItem::kEdit, 1, 30s)) << recorder.describe();
  EXPECT_TRUE(recorder.waitFor("watched/gone.txt", QILFileActivityItem::kRemove, 1, 5s)) << recorder.describe();
  const auto added = recorder.waitFor("watched/new.txt", QILFileActivityItem::kAdd, 1, 5s);
  EXPECT_TRUE(added && !added->isDir) << recorder.describe();
  const auto folder = recorder.waitFor("watched/newdir", QILFileActivityItem::kAdd, 1, 5s);
  EXPECT_TRUE(folder && folder->isDir) << recorder.describe();
  EXPECT_TRUE(recorder.waitFor("watched/newdir/deep.txt", QILFileActivityItem::kAdd, 1, 5s)) << recorder.describe();

  // The picture is the folder as it is now, and every entry of it is watched again: the new
  // ones included, and no watch is left over for the entry that went.
  observer->waitForHandlerQueue();
  const std::string tree = observer->treePresentation().dump();
  EXPECT_NE(tree.find("deep.txt"), std::string::npos);
  EXPECT_EQ(tree.find("gone.txt"), std::string::npos);
  EXPECT_EQ(observer->observeCount(), watched + 2);  // + new.txt, newdir, newdir/deep.txt, - gone.txt
  EXPECT_TRUE(testsupport::eventually([&] { return fbtest::inotifyWatchCount() == static_cast<int>(watched) + 2; }, 5s));
  modify("watched/newdir/deep.txt");
  EXPECT_TRUE(recorder.waitFor("watched/newdir/deep.txt", QILFileActivityItem::kEdit)) << recorder.describe();
  for (const auto& a : recorder.all()) EXPECT_TRUE(a.path.rfind("watched/junk", 0) != 0) << a.path;
}

TEST(FileObserverTextTest, ReadableEventNames) {
  struct Case {
    std::uint64_t mask;
    const char* text;
  };
  for (const Case& c : {Case{0x1, "DELETE"}, Case{0x3, "DELETE, WRITE"}, Case{0x0, ""},
                        Case{0x1ff, "DELETE, WRITE, EXTEND, ATTRIB, LINK, RENAME, REVOKE, FUNLOCK"},
                        Case{0x22, "WRITE, RENAME"}}) {
    EXPECT_EQ(QILFileObserver::readbleTextWithEvent(c.mask), c.text);
  }
}

}  // namespace
