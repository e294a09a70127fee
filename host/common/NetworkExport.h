// The apps' HTTP transactions (NetworkStore.h) in forms other tools read: a cURL command line
// that replays a request, and an HTTP Archive (HAR 1.2) of a capture.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/QILTypes.h"

namespace host {

// The text as one POSIX shell word: in single quotes, each ' written as '\''. Every byte but
// NUL passes through unchanged (a shell argument cannot hold NUL).
std::string shellQuote(std::string_view text);

// A command line that sends the request again: curl with the method, every header field and
// the body, every argument quoted (shellQuote), URL globbing off. A body without NUL bytes goes
// inline (--data-binary 'bytes'); one with NUL bytes is piped in as base64
// (printf %s 'BASE64' | base64 -d | curl ... --data-binary @-).
std::string curlCommand(const QILJson& transaction, const std::optional<QILBytes>& requestBody);

// A HAR 1.2 document ({"log": {...}}) of the transactions (with headers, as
// NetworkStore::details gives them), oldest first. `bodyOf(id, request)` gives a kept or
// fetched body, or none.
using HarBodySource = std::function<std::optional<QILBytes>(std::int64_t id, bool request)>;
QILJson harLog(const std::vector<QILJson>& transactions, const HarBodySource& bodyOf, const std::string& version);

// Text as it is when it is valid UTF-8; none otherwise.
bool isUtf8(std::string_view bytes);

}  // namespace host
