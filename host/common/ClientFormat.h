// How the client commands show what apps send: file trees, file changes and log entries, each
// as text for people. Whatever an app sends is shown with its control characters escaped, so
// that it can neither steer the terminal nor break a line in two.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/QILTypes.h"

namespace host {

// The text with control characters as escapes ("\n", "\t", "\x1b", ...); the rest as it is.
std::string printable(std::string_view text);

// A time in seconds since 1970 as local "YYYY-MM-DD HH:MM:SS".
std::string localTimeText(double seconds);

// An app's version as people read it: "1.2.0 (42)" from an app description's "appVersion" and
// "buildVersion"; one of them alone when the other is empty ("(42)" for a build alone), ""
// when both are.
std::string appVersionText(const QILJson& app);

// A tree dictionary as an indented listing, one line per item: two spaces per level, the
// name (folders with a trailing "/"), and for files the size in bytes and the modification
// time. Every line ends with "\n".
std::string treeListing(const QILJson& tree);

// A file change push ({"path", "type", "isDir", "date"}) as "add     Documents/new.txt"
// (folders with a trailing "/").
std::string fileUpdateText(const QILJson& activity);

// A log entry push ("type" "text", "color" or "file") as one line without the line end.
// `savedPath`: where the host saved a file entry's bytes ("" when it did not). `colour`: show a
// colour entry in its colour (ANSI escapes) rather than naming it.
std::string logEntryText(const QILJson& entry, std::optional<std::uint64_t> payloadSize, const std::string& savedPath,
                         bool colour);

// Why a path given for an app's files is refused ("" when it is fine): it must be relative
// and stay inside its root, so no leading "/" and no ".." component.
std::string remotePathProblem(std::string_view path);

}  // namespace host
