// Points the test process's standard output and standard error at pipes that the test reads,
// so that a test can see what reaches the "previous destination" of a capture. Restores both
// descriptors when destroyed, and passes on what was collected if the test failed.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace consoletest {

class StdStreamsSink {
 public:
  StdStreamsSink() {
    std::fflush(stdout);
    std::fflush(stderr);
    for (int fd : {1, 2}) {
      Stream& s = stream(fd);
      s.saved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
      int p[2];
      if (::pipe2(p, O_CLOEXEC) != 0) std::abort();
      ::dup2(p[1], fd);
      ::close(p[1]);
      s.readFd = p[0];
      s.thread = std::thread([this, &s] { collect(s); });
    }
  }

  ~StdStreamsSink() {
    std::fflush(stdout);
    std::fflush(stderr);
    for (int fd : {1, 2}) {
      Stream& s = stream(fd);
      // The pipe's last write end goes away: the collector sees the end and stops.
      ::dup2(s.saved, fd);
      ::close(s.saved);
      s.thread.join();
      ::close(s.readFd);
    }
    if (::testing::Test::HasFailure()) {
      std::fprintf(stdout, "--- standard output of the test ---\n%s\n--- standard error ---\n%s\n",
                   text(1).c_str(), text(2).c_str());
    }
  }

  StdStreamsSink(const StdStreamsSink&) = delete;
  StdStreamsSink& operator=(const StdStreamsSink&) = delete;

  // Everything that reached descriptor 1 or 2 so far.
  std::string text(int fd) const {
    std::lock_guard lock(mutex_);
    return stream(fd).data;
  }

  // Waits until what reached the descriptor contains the text.
  bool waitFor(int fd, const std::string& needle, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return stream(fd).data.find(needle) != std::string::npos; });
  }

  // Waits until at least this many bytes reached the descriptor.
  bool waitForSize(int fd, std::size_t size, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return stream(fd).data.size() >= size; });
  }

  // The identity of the file behind the descriptor while the sink is installed.
  static bool sameFile(int a, int b) {
    struct stat sa{}, sb{};
    if (::fstat(a, &sa) != 0 || ::fstat(b, &sb) != 0) return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  }

 private:
  struct Stream {
    int saved = -1;
    int readFd = -1;
    std::thread thread;
    std::string data;
  };

  Stream& stream(int fd) { return fd == 1 ? out_ : err_; }
  const Stream& stream(int fd) const { return fd == 1 ? out_ : err_; }

  void collect(Stream& s) {
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::read(s.readFd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      std::lock_guard lock(mutex_);
      s.data.append(buffer, static_cast<std::size_t>(n));
      cv_.notify_all();
    }
  }

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  Stream out_;
  Stream err_;
};

}  // namespace consoletest
