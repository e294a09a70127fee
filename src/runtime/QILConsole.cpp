#include "runtime/QILConsole.h"

#include <cstdarg>
#include <cstdio>
#include <string>

#include "platform/system/Log.h"

void qilConsoleLog(const char* format, ...) {
  static constexpr char kPrefix[] = "[🌿Tallowmere]: ";
  std::string line = kPrefix;
  va_list args;
  va_start(args, format);
  line += platform::vformat(format, args);
  va_end(args);
  // Holding the stream's (recursive) lock keeps the text and its line end together when other
  // threads write at the same time.
  flockfile(stdout);
  platform::puts(line);
  funlockfile(stdout);
}

void qilDebugLog(const char*, ...) {}
