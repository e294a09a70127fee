// The heads of HTTP messages as libcurl shows them to an app's callbacks: the request head it
// sent (one block: request line, header lines, blank line) and the response head it received
// (one line per call of the header callback). Both come from the network, so both are parsed
// defensively: anything that does not look like a head gives none and is never fatal.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/urlloading/URLTypes.h"

struct QILHTTPRequestHead {
  std::string method;
  std::string target;   // as written on the request line
  std::string version;  // "HTTP/1.1", "HTTP/2", ...
  platform::HTTPHeaderFields fields;

  // None when the block does not start with a request line ("METHOD SP target SP HTTP/...").
  // Header lines without a colon are skipped; the block may lack its final blank line.
  static std::optional<QILHTTPRequestHead> parse(std::string_view block);
};

// Gathers the lines of one response head at a time.
class QILHTTPResponseHeadReader {
 public:
  struct Head {
    std::int64_t statusCode = 0;
    platform::HTTPHeaderFields fields;

    bool informational() const { return statusCode >= 100 && statusCode < 200; }
    // The response value for the URL: MIME type and text encoding from Content-Type,
    // expected length from Content-Length (-1 when missing or not a number).
    platform::HTTPURLResponse response(const std::optional<platform::URL>& url) const;
  };

  // One line as the header callback passes it (its CRLF included or not). A status line starts
  // a head; the blank line ends it and gives the head. Lines outside a head (trailers, noise)
  // are ignored. A field given more than once keeps every value, joined by ", ".
  std::optional<Head> feed(std::string_view line);
  bool inHead() const { return inHead_; }

 private:
  bool inHead_ = false;
  Head head_;
};
