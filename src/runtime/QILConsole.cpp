#include "runtime/QILConsole.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "platform/system/Log.h"

namespace {
// Standard output while not set; a file, or the null device, once set.
std::atomic<FILE*> noticeFile{nullptr};
}  // namespace

void qilSetConsoleLogFile(const char* path) {
  FILE* file = std::fopen(path != nullptr && *path != '\0' ? path : "/dev/null", "ae");
  if (file == nullptr) file = std::fopen("/dev/null", "we");
  if (file == nullptr) return;
  noticeFile.store(file);
  platform::setLogDescriptor(fileno(file));
}

void qilConsoleLog(const char* format, ...) {
  static constexpr char kPrefix[] = "[🌿Tallowmere]: ";
  std::string line = kPrefix;
  va_list args;
  va_start(args, format);
  line += platform::vformat(format, args);
  va_end(args);
  // Holding the stream's (recursive) lock keeps the text and its line end together when other
  // threads write at the same time.
  if (FILE* file = noticeFile.load()) {
    line += '\n';
    flockfile(file);
    std::fwrite(line.data(), 1, line.size(), file);
    std::fflush(file);
    funlockfile(file);
    return;
  }
  flockfile(stdout);
  platform::puts(line);
  funlockfile(stdout);
}

void qilDebugLog(const char*, ...) {}
