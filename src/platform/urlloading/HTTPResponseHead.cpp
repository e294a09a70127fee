#include "platform/urlloading/HTTPResponseHead.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "platform/urlloading/TextUtil.h"

namespace platform {

namespace {

bool equalsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && lowered(a) == lowered(b);
}

// "HTTP/1.1 200 OK" -> 200.
std::optional<std::int64_t> statusOf(std::string_view line) {
  line = trimmed(line);
  if (line.substr(0, 5) != "HTTP/") return std::nullopt;
  const std::size_t space = line.find(' ');
  if (space == std::string_view::npos || space == 5) return std::nullopt;
  std::string_view code = line.substr(space + 1, 3);
  if (code.size() != 3 || !std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  if (line.size() > space + 4 && line[space + 4] != ' ') return std::nullopt;
  return (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
}

}  // namespace

std::optional<HTTPResponseHead> HTTPResponseHead::parse(std::string_view head, std::optional<URL> url) {
  HTTPResponseHead out;
  out.response.url = std::move(url);
  bool first = true;
  while (!head.empty()) {
    const std::size_t end = head.find('\n');
    std::string_view line = head.substr(0, end);
    head = end == std::string_view::npos ? std::string_view() : head.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (first) {
      const auto status = statusOf(line);
      if (!status) return std::nullopt;
      out.response.statusCode = *status;
      first = false;
      continue;
    }
    if (line.empty()) break;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) continue;
    const std::string_view name = trimmed(line.substr(0, colon));
    const std::string_view value = trimmed(line.substr(colon + 1));
    if (name.empty()) continue;
    if (equalsNoCase(name, "Set-Cookie")) out.setCookieValues.emplace_back(value);
    auto& fields = out.response.allHeaderFields;
    if (auto earlier = fields.valueForHTTPHeaderField(name)) {
      fields.setValue(*earlier + ", " + std::string(value), name);
    } else {
      fields.setValue(std::string(value), name);
    }
  }
  if (first) return std::nullopt;

  const auto& fields = out.response.allHeaderFields;
  if (auto type = fields.valueForHTTPHeaderField("Content-Type")) {
    std::string_view text = *type;
    const std::size_t semicolon = text.find(';');
    std::string mime = lowered(trimmed(text.substr(0, semicolon)));
    if (!mime.empty()) out.response.MIMEType = mime;
    std::string_view params = semicolon == std::string_view::npos ? std::string_view() : text.substr(semicolon + 1);
    while (!params.empty()) {
      const std::size_t next = params.find(';');
      std::string_view param = trimmed(params.substr(0, next));
      params = next == std::string_view::npos ? std::string_view() : params.substr(next + 1);
      const std::size_t equals = param.find('=');
      if (equals == std::string_view::npos || !equalsNoCase(trimmed(param.substr(0, equals)), "charset")) continue;
      std::string_view charset = trimmed(param.substr(equals + 1));
      if (charset.size() >= 2 && charset.front() == '"' && charset.back() == '"')
        charset = charset.substr(1, charset.size() - 2);
      if (!charset.empty()) out.response.textEncodingName = lowered(charset);
    }
  }
  if (auto length = fields.valueForHTTPHeaderField("Content-Length")) {
    std::int64_t value = -1;
    const std::string_view text = trimmed(*length);
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    out.response.expectedContentLength =
        (error == std::errc() && end == text.data() + text.size() && value >= 0) ? value : -1;
  }
  return out;
}

}  // namespace platform
