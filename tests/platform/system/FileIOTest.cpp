#include "platform/system/FileIO.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace platform {
namespace {

// A pipe whose write end is non-blocking and small, so that a write larger than it fills it.
struct NonBlockingPipe {
  int read = -1;
  int write = -1;
  NonBlockingPipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read = fds[0];
    write = fds[1];
    ::fcntl(write, F_SETPIPE_SZ, 4096);
    ::fcntl(write, F_SETFL, ::fcntl(write, F_GETFL) | O_NONBLOCK);
  }
  ~NonBlockingPipe() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
  }
};

QILBytes pattern(std::size_t size) {
  QILBytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 31 + i / 251);
  return bytes;
}

TEST(WriteAll, FullNonBlockingDescriptorFailsUnlessToldToWait) {
  const QILBytes bytes = pattern(1 << 20);
  {
    NonBlockingPipe pipe;
    errno = 0;
    EXPECT_FALSE(writeAll(pipe.write, bytes));
    EXPECT_EQ(errno, EAGAIN);
  }

  // Waiting: every byte arrives, in order, while the reader makes room a little at a time.
  NonBlockingPipe pipe;
  QILBytes received;
  std::thread reader([&] {
    std::uint8_t buffer[1000];
    for (;;) {
      const ssize_t n = ::read(pipe.read, buffer, sizeof buffer);
      if (n <= 0) break;
      received.insert(received.end(), buffer, buffer + n);
    }
  });
  const bool written = writeAll(pipe.write, bytes, WhenFull::wait);
  ::close(pipe.write);
  pipe.write = -1;
  reader.join();
  EXPECT_TRUE(written);
  EXPECT_EQ(received.size(), bytes.size());
  EXPECT_TRUE(received == bytes);
}

TEST(WriteAll, FailureIsReportedWithItsErrorInEitherMode) {
  const int readOnly = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(readOnly, 0);
  const QILBytes bytes = pattern(16);
  for (const WhenFull mode : {WhenFull::fail, WhenFull::wait}) {
    errno = 0;
    EXPECT_FALSE(writeAll(readOnly, bytes, mode));
    EXPECT_EQ(errno, EBADF);
  }
  ::close(readOnly);
}

}  // namespace
}  // namespace platform
