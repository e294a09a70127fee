#include "core/QILConsole.h"

#include <cstdarg>
#include <cstdio>
#include <string>

#include "platform/Log.h"

void qilConsoleLog(const char* format, ...) {
  static constexpr char kPrefix[] = "[🌿Tallowmere]: ";
  std::string line = kPrefix;
  if (format != nullptr) {
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    const int size = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (size > 0) {
      const std::size_t prefixLength = line.size();
      line.resize(prefixLength + static_cast<std::size_t>(size));
      // vsnprintf writes the terminating NUL one past the text: std::string keeps room for it.
      std::vsnprintf(line.data() + prefixLength, static_cast<std::size_t>(size) + 1, format, args);
    }
    va_end(args);
  }
  // Holding the stream's (recursive) lock keeps the text and its line end together when other
  // threads write at the same time.
  flockfile(stdout);
  platform::puts(line);
  funlockfile(stdout);
}

void qilDebugLog(const char*, ...) {}
