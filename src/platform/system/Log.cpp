#include "platform/system/Log.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <string>

namespace platform {
namespace {

std::string processName() {
  char buf[256] = {0};
  if (FILE* f = std::fopen("/proc/self/comm", "r")) {
    if (std::fgets(buf, sizeof buf, f) == nullptr) buf[0] = '\0';
    std::fclose(f);
  }
  std::string name(buf);
  while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
  return name.empty() ? "app" : name;
}

}  // namespace

namespace {
std::atomic<int> logDescriptor{-1};
}  // namespace

void setLogDescriptor(int fd) { logDescriptor.store(fd); }

void logLine(std::string_view message) {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const std::time_t secs = system_clock::to_time_t(now);
  const int millis = static_cast<int>(duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char stamp[64];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
  static const std::string& name = *new std::string(processName());
  std::string line = std::string(stamp) + "." + (millis < 100 ? (millis < 10 ? "00" : "0") : "") +
                     std::to_string(millis) + " " + name + "[" + std::to_string(::getpid()) + "] ";
  line.append(message);
  line.push_back('\n');
  // One write call keeps concurrent notices from interleaving.
  int fd = logDescriptor.load();
  if (fd < 0) {
    std::fflush(stderr);
    fd = STDERR_FILENO;
  }
  ssize_t ignored = ::write(fd, line.data(), line.size());
  (void)ignored;
}

std::string vformat(const char* format, va_list args) {
  std::string text;
  if (format == nullptr) return text;
  va_list copy;
  va_copy(copy, args);
  const int size = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (size > 0) {
    text.resize(static_cast<std::size_t>(size));
    // vsnprintf writes the terminating NUL one past the text: std::string keeps room for it.
    std::vsnprintf(text.data(), text.size() + 1, format, args);
  }
  return text;
}

std::string format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = vformat(format, args);
  va_end(args);
  return text;
}

void NSLog(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string text = vformat(format, args);
  va_end(args);
  logLine(text);
}

void puts(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace platform
