// The platform log (timestamped notices on standard error) and line output on standard output.
#pragma once

#include <cstdarg>
#include <string>
#include <string_view>

namespace platform {

// printf-style formatting into a string; the one formatter behind every logging function of
// the agent. A null format gives the empty text.
std::string vformat(const char* format, va_list args) __attribute__((format(printf, 1, 0)));
std::string format(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Writes "<date> <process>[<pid>] <message>" and a line end to standard error.
void NSLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
void logLine(std::string_view message);
// Sends the platform log to the descriptor (kept open by the caller) instead of standard
// error; -1 goes back to standard error.
void setLogDescriptor(int fd);

// Writes the text and a line end to standard output and flushes it, so that a pipe on the
// other end sees the line at once.
void puts(std::string_view text);

}  // namespace platform
