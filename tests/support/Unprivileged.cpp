/*
 * Runs a test body as an ordinary user when the tests run as root. A forked child gives up root,
 * runs the body while collecting its assertion results, and sends them as JSON through a pipe; the
 * parent reads until the pipe closes or time runs out, reaps the child, and reports the results as
 * its own. Changes the body makes to memory stay in the child, so only assertions come back. Files
 * the body needs must be handed to that user beforehand.
 */
#include "support/Unprivileged.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iostream>
#include <optional>

#include "base/QILTypes.h"

namespace testsupport {
namespace {

std::string systemError(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Gives up root for good. Returns what went wrong, or "" when done.
std::string dropPrivileges() {
  // The order matters: groups and gid can be changed only while still root, so the uid goes last.
  if (setgroups(0, nullptr) != 0) return systemError("setgroups");
  if (setgid(kUnprivilegedId) != 0) return systemError("setgid");
  if (setuid(kUnprivilegedId) != 0) return systemError("setuid");
  // Proves the drop is permanent: if a saved root id remained, setuid(0) would succeed.
  if (setuid(0) == 0 || geteuid() == 0 || getegid() == 0) return "root could be taken back";
  return "";
}

// A pipe may take only part of a long report, so this continues from the last byte written. On an
// error it gives up, and the parent then finds the report unreadable.
void writeAll(int fd, const std::string& bytes) {
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// The child's part: never returns. Its results go to `out` as one JSON array.
[[noreturn]] void runChild(const std::function<void()>& body, int out) {
  QILJson reported = QILJson::array();
  {
    ::testing::TestPartResultArray results;
    {
      // Every assertion of the body, on any of its threads, lands in `results`.
      ::testing::ScopedFakeTestPartResultReporter intercept(
          ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &results);
      const std::string dropped = dropPrivileges();
      if (!dropped.empty()) {
        ADD_FAILURE() << "cannot become user " << kUnprivilegedId << ": " << dropped;
      } else {
        try {
          body();
        } catch (const std::exception& e) {
          ADD_FAILURE() << "the body threw: " << e.what();
        } catch (...) {
          ADD_FAILURE() << "the body threw something that is not an exception";
        }
      }
    }
    for (int i = 0; i < results.size(); ++i) {
      const ::testing::TestPartResult& result = results.GetTestPartResult(i);
      reported.push_back({{"type", static_cast<int>(result.type())},
                          {"file", result.file_name() ? result.file_name() : ""},
                          {"line", result.line_number()},
                          {"message", result.message()}});
    }
  }
  // Messages may hold bytes that are not UTF-8; without the replace handler dump() would throw on
  // them.
  writeAll(out, reported.dump(-1, ' ', false, QILJson::error_handler_t::replace));
  // No exit handlers and no flush of stdio buffers copied from the parent: they are its own.
  _exit(0);
}

}  // namespace

void runUnprivileged(const std::function<void()>& body, std::chrono::milliseconds timeout) {
  // Without root there is nothing to give up, so the body runs in this process, where the timeout
  // does not apply.
  if (geteuid() != 0) {
    body();
    return;
  }
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0) << systemError("pipe");
  // What this process has buffered is written once, by this process.
  std::fflush(nullptr);
  std::cout.flush();
  std::cerr.flush();
  const pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    runChild(body, fds[1]);
  }
  // The parent must drop its copy of the write end, or read() would never see end of file after
  // the child exits.
  close(fds[1]);
  if (child < 0) {
    close(fds[0]);
    FAIL() << systemError("fork");
  }

  // Everything the child reports, until it closes its end (or the time is up).
  std::string text;
  bool timedOut = false;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    using std::chrono::duration_cast, std::chrono::milliseconds;
    // Recomputed on each pass, so a child that keeps sending small pieces cannot extend the
    // deadline.
    const auto left = duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    pollfd readable{fds[0], POLLIN, 0};
    const int ready = poll(&readable, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      // Only a zero from poll means time ran out; after a poll error the child's exit status
      // decides below.
      timedOut = ready == 0;
      break;
    }
    char buffer[4096];
    const ssize_t n = read(fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  // The kill must precede the wait, which would otherwise block for as long as the body hangs.
  if (timedOut) kill(child, SIGKILL);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }

  if (timedOut) {
    ADD_FAILURE() << "the unprivileged check did not finish within " << timeout.count() << " ms";
    return;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    ADD_FAILURE() << "the unprivileged check ended abnormally ("
                  << (WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                                          : "exit status " + std::to_string(WEXITSTATUS(status)))
                  << ")";
    return;
  }
  // With exceptions off, bad or empty text yields a discarded value, which is not an array.
  const QILJson reported = QILJson::parse(text, nullptr, false);
  if (!reported.is_array()) {
    ADD_FAILURE() << "the unprivileged check sent an unreadable report: " << text;
    return;
  }
  // Failures in the order they happened; a fatal one ended the body, and ends the check here.
  std::optional<std::string> skipped;
  std::optional<QILJson> fatal;
  for (const QILJson& result : reported) {
    const auto type = static_cast<::testing::TestPartResult::Type>(result.value("type", 0));
    const std::string file = result.value("file", "");
    const std::string message = result.value("message", "");
    // Skips and fatal failures are only remembered, because their macros return from this function
    // and would lose the remaining results.
    if (type == ::testing::TestPartResult::kSkip) skipped = message;
    if (type == ::testing::TestPartResult::kFatalFailure) fatal = result;
    if (type != ::testing::TestPartResult::kNonFatalFailure) continue;
    ADD_FAILURE_AT(file.empty() ? "unknown file" : file.c_str(), result.value("line", -1))
        << "(as user " << kUnprivilegedId << ") " << message;
  }
  // Checked before the skip, so a body that did both counts as failed.
  if (fatal) {
    const std::string file = fatal->value("file", "");
    GTEST_FAIL_AT(file.empty() ? "unknown file" : file.c_str(), fatal->value("line", -1))
        << "(as user " << kUnprivilegedId << ") " << fatal->value("message", "");
  }
  if (skipped) GTEST_SKIP() << *skipped;
}

void handOver(const std::string& path) {
  if (geteuid() != 0) return;
  namespace fs = std::filesystem;
  auto give = [](const fs::path& p) {
    // lchown changes a symbolic link itself, not its target. The assertion returns from this
    // lambda only, so one failure does not stop the walk.
    ASSERT_EQ(lchown(p.c_str(), kUnprivilegedId, kUnprivilegedId), 0) << systemError(p.c_str());
  };
  give(path);
  std::error_code error;
  // symlink_status does not follow links, so a path that is a link to a directory is not walked
  // into.
  if (!fs::is_directory(fs::symlink_status(path, error))) return;
  for (auto it = fs::recursive_directory_iterator(path, error); !error && it != fs::recursive_directory_iterator();
       it.increment(error)) {
    give(it->path());
  }
  // An error while opening or advancing the iterator ends the loop early and is reported here.
  ASSERT_FALSE(error) << "cannot hand over " << path << ": " << error.message();
}

}  // namespace testsupport
