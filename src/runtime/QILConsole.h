// The agent's own notices on standard output.
#pragma once

// Writes one line to standard output: "[🌿Tallowmere]: " followed by the formatted text.
// The format is printf's; pass objects as texts ("%s" with c_str()).
void qilConsoleLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Sends the notices to the file (appended) instead of standard output, or drops them with
// none, so that a program inspected from outside keeps its output as it was. Call it at
// start-up, before anything logs; the file stays open for the life of the process.
void qilSetConsoleLogFile(const char* path);

// Debug traces: discarded.
void qilDebugLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
