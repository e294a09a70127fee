// The agent's own notices on standard output.
#pragma once

// Writes one line to standard output: "[🌿Tallowmere]: " followed by the formatted text.
// The format is printf's; pass objects as texts ("%s" with c_str()).
void qilConsoleLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Debug traces: discarded.
void qilDebugLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
