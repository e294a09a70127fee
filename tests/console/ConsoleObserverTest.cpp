// Console capture in the test process itself: descriptors 1 and 2 point at pipes of the test
// (the previous destination), the capture hands text to a recording receiver.
#include <dirent.h>
#include <signal.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "console/QILConsoleObserver.h"
#include "console/StdStreamsSink.h"
#include "platform/system/FileIO.h"
#include "support/Eventually.h"

using namespace std::chrono_literals;

namespace {

class RecordingReceiver : public QILConsoleLogReceiver {
 public:
  void onReceiveNewLog(std::string text) override {
    std::lock_guard lock(mutex_);
    chunks_.push_back(std::move(text));
    cv_.notify_all();
  }
  std::vector<std::string> chunks() const {
    std::lock_guard lock(mutex_);
    return chunks_;
  }
  std::string joined() const {
    std::string all;
    for (const auto& c : chunks()) all += c;
    return all;
  }
  bool waitFor(const std::string& needle, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] {
      std::string all;
      for (const auto& c : chunks_) all += c;
      return all.find(needle) != std::string::npos;
    });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> chunks_;
};

std::size_t count(const std::string& haystack, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + needle.size())) ++n;
  return n;
}

void writeTo(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    ASSERT_GT(n, 0);
    done += static_cast<std::size_t>(n);
  }
}

// Reader threads of the capture alive in this process.
int readerThreads() {
  int n = 0;
  if (DIR* dir = ::opendir("/proc/self/task")) {
    while (dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
      std::string name;
      std::getline(comm, name);
      if (name.rfind("qil.std", 0) == 0) ++n;
    }
    ::closedir(dir);
  }
  return n;
}

// Forwarder threads that pass on what children still write to an ended capture's pipe.
int forwarderThreads() {
  int n = 0;
  if (DIR* dir = ::opendir("/proc/self/task")) {
    while (dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
      std::string name;
      std::getline(comm, name);
      if (name.rfind("qil.fwd", 0) == 0) ++n;
    }
    ::closedir(dir);
  }
  return n;
}

// A shell started while the capture is on: it inherits descriptors 1 and 2 as they are then
// (the capture's pipes), with SIGPIPE at its default action. Its standard input is a pipe the
// test writes to, so that the script can wait for the test without timing.
class ChildShell {
 public:
  explicit ChildShell(const std::string& script) {
    int in[2];
    if (::pipe2(in, O_CLOEXEC) != 0) std::abort();
    input_ = in[1];
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
    if (::posix_spawn(&pid_, "/bin/sh", &actions, &attr, const_cast<char* const*>(argv), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(in[0]);
  }
  ~ChildShell() {
    closeInput();
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      wait();
    }
  }
  ChildShell(const ChildShell&) = delete;
  ChildShell& operator=(const ChildShell&) = delete;

  bool started() const { return pid_ > 0; }
  void say(const std::string& text) { writeTo(input_, text); }
  void closeInput() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
  }
  bool running() {
    if (exited_) return false;
    const pid_t r = ::waitpid(pid_, &status_, WNOHANG);
    if (r == pid_) exited_ = true;
    return !exited_;
  }
  void kill(int signal) { ::kill(pid_, signal); }
  // Waits for the end and returns the wait status.
  int wait() {
    while (!exited_) {
      if (::waitpid(pid_, &status_, 0) == pid_ || errno != EINTR) exited_ = true;
    }
    return status_;
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int status_ = 0;
  bool exited_ = false;
};

class ConsoleObserverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sink_ = std::make_unique<consoletest::StdStreamsSink>();
    receiver_ = std::make_shared<RecordingReceiver>();
    observer().setActionService(receiver_);
  }
  void TearDown() override {
    observer().stop();
    observer().setActionService({});
    sink_.reset();
  }
  static QILConsoleObserver& observer() { return QILConsoleObserver::sharedObserver(); }

  std::unique_ptr<consoletest::StdStreamsSink> sink_;
  std::shared_ptr<RecordingReceiver> receiver_;
};

class ConsoleObserverStreamTest : public ConsoleObserverTest, public ::testing::WithParamInterface<int> {};

TEST_P(ConsoleObserverStreamTest, ALineReachesTheReceiverAndStillItsPreviousDestination) {
  const int fd = GetParam();
  observer().start();
  ASSERT_TRUE(observer().isMocking());
  writeTo(fd, "captured line\n");
  ASSERT_TRUE(receiver_->waitFor("captured line\n"));
  ASSERT_TRUE(sink_->waitFor(fd, "captured line\n"));
  EXPECT_EQ(count(sink_->text(fd), "captured line"), 1u);
  EXPECT_EQ(sink_->text(3 - fd).find("captured line"), std::string::npos) << "echoed to the other descriptor";
}

INSTANTIATE_TEST_SUITE_P(Descriptors, ConsoleObserverStreamTest, ::testing::Values(1, 2),
                         [](const auto& info) { return info.param == 1 ? std::string("stdout") : std::string("stderr"); });

TEST_F(ConsoleObserverTest, StartingTwiceCapturesEachDescriptorOnce) {
  observer().start();
  observer().start();
  writeTo(1, "first\n");
  writeTo(2, "second\n");
  ASSERT_TRUE(sink_->waitFor(1, "first\n"));
  ASSERT_TRUE(sink_->waitFor(2, "second\n"));
  // The echo follows the hand-over, so both are with the receiver by now.
  EXPECT_EQ(count(receiver_->joined(), "first\n"), 1u);
  EXPECT_EQ(count(receiver_->joined(), "second\n"), 1u);
  EXPECT_EQ(count(sink_->text(1), "first\n"), 1u);
  EXPECT_EQ(readerThreads(), 2);
}

TEST_F(ConsoleObserverTest, StopGivesTheDescriptorsBackAndEndsTheReaders) {
  const int savedOut = ::dup(1), savedErr = ::dup(2);
  observer().start();
  EXPECT_FALSE(consoletest::StdStreamsSink::sameFile(1, savedOut));
  writeTo(1, "during\n");
  ASSERT_TRUE(receiver_->waitFor("during\n"));
  observer().stop();
  EXPECT_FALSE(observer().isMocking());
  EXPECT_TRUE(consoletest::StdStreamsSink::sameFile(1, savedOut));
  EXPECT_TRUE(consoletest::StdStreamsSink::sameFile(2, savedErr));
  // A reader has handed its last bytes over when stop returns; its thread ends just after.
  EXPECT_TRUE(testsupport::eventually([] { return readerThreads() == 0; }, 10s));
  writeTo(1, "after out\n");
  writeTo(2, "after err\n");
  ASSERT_TRUE(sink_->waitFor(1, "after out\n"));
  ASSERT_TRUE(sink_->waitFor(2, "after err\n"));
  EXPECT_EQ(receiver_->joined().find("after"), std::string::npos);
  // Stop when already stopped changes nothing.
  observer().stop();
  EXPECT_TRUE(consoletest::StdStreamsSink::sameFile(1, savedOut));
  ::close(savedOut);
  ::close(savedErr);
}

TEST_F(ConsoleObserverTest, StartStopStartCapturesAfresh) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    observer().start();
    const std::string line = "round " + std::to_string(round) + "\n";
    writeTo(1, line);
    ASSERT_TRUE(receiver_->waitFor(line));
    observer().stop();
    writeTo(1, "off " + line);
    ASSERT_TRUE(sink_->waitFor(1, "off " + line));
  }
  EXPECT_EQ(receiver_->joined(), "round 0\nround 1\nround 2\n");
}

// Everything written before stop returns has been handed over, even what still sat in the pipe.
TEST_F(ConsoleObserverTest, StopHandsOverWhatThePipeStillHolds) {
  observer().start();
  std::string block;
  for (int i = 0; block.size() < 200000; ++i) block += "line " + std::to_string(i) + "\n";
  writeTo(1, block);
  observer().stop();
  const std::string handedOver = receiver_->joined();
  EXPECT_TRUE(handedOver == block) << handedOver.size() << " of " << block.size() << " bytes handed over";
  ASSERT_TRUE(sink_->waitForSize(1, block.size()));
  EXPECT_TRUE(sink_->text(1) == block);
}

// A character cut by a read boundary reaches the receiver whole.
TEST_F(ConsoleObserverTest, ACharacterSplitAcrossTwoReadsArrivesWhole) {
  observer().start();
  const std::string euro = "\xE2\x82\xAC";
  writeTo(1, "price " + euro.substr(0, 2));
  // The echo shows that the first two bytes have been read on their own.
  ASSERT_TRUE(sink_->waitFor(1, "price " + euro.substr(0, 2)));
  writeTo(1, euro.substr(2) + "5\n");
  ASSERT_TRUE(receiver_->waitFor("price " + euro + "5\n"));
  const auto chunks = receiver_->chunks();
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0], "price ");
  EXPECT_EQ(chunks[1], euro + "5\n");
}

TEST_F(ConsoleObserverTest, BytesThatAreNotUtf8OnlyReachThePreviousDestination) {
  observer().start();
  writeTo(1, "bad \xFF\xFE\n");
  ASSERT_TRUE(sink_->waitFor(1, "bad \xFF\xFE\n"));
  writeTo(1, "good\n");
  ASSERT_TRUE(receiver_->waitFor("good\n"));
  EXPECT_EQ(receiver_->joined(), "good\n");
}

TEST_F(ConsoleObserverTest, WithoutAReceiverOutputStillReachesThePreviousDestination) {
  observer().setActionService({});
  observer().start();
  writeTo(2, "nobody listens\n");
  ASSERT_TRUE(sink_->waitFor(2, "nobody listens\n"));
  // A receiver that has gone away counts as none.
  auto shortLived = std::make_shared<RecordingReceiver>();
  observer().setActionService(shortLived);
  shortLived.reset();
  writeTo(1, "still echoed\n");
  EXPECT_TRUE(sink_->waitFor(1, "still echoed\n"));
  EXPECT_TRUE(receiver_->chunks().empty());
}

// Output buffered by the C streams goes where it was meant to when capture starts and stops.
TEST_F(ConsoleObserverTest, BufferedStreamOutputIsFlushedAtTheSwitches) {
  std::fputs("before start ", stdout);  // buffered: stdout is a pipe
  observer().start();
  std::fputs("while capturing ", stdout);
  observer().stop();
  ASSERT_TRUE(sink_->waitFor(1, "before start while capturing "));
  EXPECT_EQ(receiver_->joined(), "while capturing ");
}

}  // namespace

namespace {

// A child started during the capture inherited the pipe as its standard output. Stop gives
// the descriptors back at once; the child is not killed by SIGPIPE when it writes afterwards,
// and what it writes then reaches the previous destination only.
TEST_F(ConsoleObserverTest, AChildThatInheritedThePipeOutlivesTheCapture) {
  const int savedOut = ::dup(1);
  observer().start();
  ChildShell child("echo early; read go; echo late");
  ASSERT_TRUE(child.started());
  ASSERT_TRUE(receiver_->waitFor("early\n"));
  observer().stop();
  EXPECT_TRUE(consoletest::StdStreamsSink::sameFile(1, savedOut));
  ::close(savedOut);
  EXPECT_TRUE(child.running());

  child.say("\n");
  const int status = child.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "child ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_TRUE(sink_->waitFor(1, "late\n"));
  EXPECT_EQ(sink_->text(1), "early\nlate\n");
  EXPECT_EQ(receiver_->joined(), "early\n");
  // The child has closed the pipe: the forwarder ends and lets go of the previous destination.
  EXPECT_TRUE(testsupport::eventually([] { return forwarderThreads() == 0; }, 10s));
}

// A child that writes without pause holds the pipe never empty: stop still returns, the
// child goes on, and every line reaches the previous destination exactly once, in order,
// with what was handed over before stop as its beginning.
TEST_F(ConsoleObserverTest, StopReturnsWhileAChildKeepsWriting) {
  observer().start();
  ChildShell child("i=0; while :; do i=$((i+1)); echo $i; done");
  ASSERT_TRUE(child.started());
  ASSERT_TRUE(receiver_->waitFor("\n100\n"));
  auto stopped = std::async(std::launch::async, [] { observer().stop(); });
  const bool returned = testsupport::eventually(
      [&] { return stopped.wait_for(0s) == std::future_status::ready; }, 20s);
  EXPECT_TRUE(returned) << "stop waits for a writer that never pauses";
  if (returned) {
    EXPECT_FALSE(observer().isMocking());
    // The child keeps writing after stop, into the pipe that is forwarded.
    const std::size_t atStop = sink_->text(1).size();
    EXPECT_TRUE(sink_->waitForSize(1, atStop + 4096));
    EXPECT_TRUE(child.running());
  }
  child.kill(SIGTERM);
  const int status = child.wait();
  stopped.wait();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM)
      << "child ended otherwise: " << status;
  ASSERT_TRUE(testsupport::eventually([] { return forwarderThreads() == 0; }, 10s));

  const std::string shown = sink_->text(1);
  std::string expected;
  for (int i = 1; expected.size() < shown.size(); ++i) expected += std::to_string(i) + "\n";
  EXPECT_TRUE(shown == expected) << "lines lost, doubled or out of order in " << shown.size() << " bytes";
  const std::string handedOver = receiver_->joined();
  EXPECT_TRUE(handedOver.size() <= shown.size() && shown.compare(0, handedOver.size(), handedOver) == 0)
      << "what was handed over is not the beginning of what was shown";
}

}  // namespace

namespace {

// What descriptor 1 pointed at before the capture, of each kind the echo treats its own way:
// pipes and files written at their position take the bytes spliced, the others written.
enum class Destination { pipe, fullNonBlockingPipe, file, appendedFile, socket };

// Points descriptor 1 at a destination of the kind for the lifetime of the object and collects
// what reaches it.
class StdoutDestination {
 public:
  explicit StdoutDestination(Destination kind) {
    std::fflush(stdout);
    saved_ = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
    int fds[2] = {-1, -1};
    switch (kind) {
      case Destination::pipe:
      case Destination::fullNonBlockingPipe:
        if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
        if (kind == Destination::fullNonBlockingPipe) {
          // One page, never waited for by the app's own writes: the echo meets it full.
          ::fcntl(fds[1], F_SETPIPE_SZ, 4096);
          ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
        }
        break;
      case Destination::socket:
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
        std::swap(fds[0], fds[1]);
        break;
      case Destination::file:
      case Destination::appendedFile: {
        char name[] = "/tmp/console-destination-XXXXXX";
        file_ = ::mkostemp(name, O_CLOEXEC | (kind == Destination::appendedFile ? O_APPEND : 0));
        if (file_ < 0) std::abort();
        ::unlink(name);
        fds[1] = ::fcntl(file_, F_DUPFD_CLOEXEC, 3);
        break;
      }
    }
    ::dup2(fds[1], 1);
    ::close(fds[1]);
    if (fds[0] >= 0) {
      reader_ = std::thread([this, fd = fds[0]] {
        char buffer[65536];
        for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) != 0;) {
          if (n > 0) collected_.append(buffer, static_cast<std::size_t>(n));
          else if (errno != EINTR) break;
        }
        ::close(fd);
      });
    }
  }
  ~StdoutDestination() {
    restore();
    if (file_ >= 0) ::close(file_);
  }

  // Gives descriptor 1 back and returns everything that reached the destination.
  std::string restore() {
    if (saved_ >= 0) {
      std::fflush(stdout);
      ::dup2(saved_, 1);
      ::close(saved_);
      saved_ = -1;
      if (reader_.joinable()) reader_.join();  // the last write end is gone
      if (file_ >= 0) {
        struct stat st {};
        ::fstat(file_, &st);
        collected_.resize(static_cast<std::size_t>(st.st_size));
        if (::pread(file_, collected_.data(), collected_.size(), 0) != st.st_size) collected_.clear();
      }
    }
    return collected_;
  }

 private:
  int saved_ = -1;
  int file_ = -1;
  std::thread reader_;
  std::string collected_;
};

class ConsoleObserverDestinationTest : public ConsoleObserverTest, public ::testing::WithParamInterface<Destination> {};

// Many writes of lines with multi-byte characters, far more than the pipes hold: the receiver
// gets every byte once, in order, and so does the destination, after the capture as before it.
TEST_P(ConsoleObserverDestinationTest, EveryByteReachesTheReceiverAndTheDestinationInOrder) {
  StdoutDestination destination(GetParam());
  // The destination may be non-blocking: these writes wait for room as the capture's echo does.
  const auto say = [](std::string_view text) {
    ASSERT_TRUE(platform::writeAll(1, QILByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                                   platform::WhenFull::wait));
  };
  say("before\n");
  observer().start();
  std::string captured;
  for (int i = 0; captured.size() < (3u << 20); ++i) {
    std::string line = "line " + std::to_string(i) + " \xE2\x82\xAC " + std::string(static_cast<std::size_t>(i % 200), 'x') + "\n";
    writeTo(1, line);
    captured += line;
  }
  observer().stop();
  say("after\n");
  const std::string shown = destination.restore();
  EXPECT_TRUE(receiver_->joined() == captured) << receiver_->joined().size() << " of " << captured.size() << " bytes handed over";
  EXPECT_TRUE(shown == "before\n" + captured + "after\n") << shown.size() << " bytes shown, not " << captured.size() + 13;
}

INSTANTIATE_TEST_SUITE_P(Kinds, ConsoleObserverDestinationTest,
                         ::testing::Values(Destination::pipe, Destination::fullNonBlockingPipe, Destination::file,
                                           Destination::appendedFile, Destination::socket),
                         [](const ::testing::TestParamInfo<Destination>& info) {
                           switch (info.param) {
                             case Destination::pipe: return "Pipe";
                             case Destination::fullNonBlockingPipe: return "FullNonBlockingPipe";
                             case Destination::file: return "File";
                             case Destination::appendedFile: return "AppendedFile";
                             case Destination::socket: return "Socket";
                           }
                           return "Unknown";
                         });

}  // namespace
