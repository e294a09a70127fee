// The head of an HTTP response as a server sends it (status line and header lines), read into
// the response value of URL loading. The head is outside input: anything that is no status line
// of the form "HTTP/<version> <three digits>[ <reason>]" gives none; header lines without a
// colon are skipped.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/urlloading/URLTypes.h"

namespace platform {

struct HTTPResponseHead {
  HTTPURLResponse response;
  // The values of every "Set-Cookie" line, one each, in order (the response's own field holds
  // them joined with ", ", as the platform gives them to the app).
  std::vector<std::string> setCookieValues;

  // `head`: the status line and the header lines, each ended by CRLF or LF; an empty line ends
  // the head (anything after it is ignored). Repeated fields are joined with ", ". The MIME type
  // and text encoding come from "Content-Type" (lower case), the expected length from
  // "Content-Length" (-1 when missing or not a number).
  static std::optional<HTTPResponseHead> parse(std::string_view head, std::optional<URL> url);
};

}  // namespace platform
