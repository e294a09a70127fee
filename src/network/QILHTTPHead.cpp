/*
 * Turns raw HTTP head text into structured values. A request head is parsed in one call from a
 * complete block, while a response head is fed in line by line, so the reader keeps the partial
 * head between calls and hands it over at the blank line. Both paths put header lines through the
 * same field helper. A finished response head can then be converted to a platform response, which
 * derives the MIME type, charset and expected length from its fields.
 */
#include "network/QILHTTPHead.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace {

// The result is a view into the caller's text, so that text must outlive it. Stripping CR and LF
// here lets callers split on LF alone and recognise a bare CRLF as an empty line.
std::string_view trim(std::string_view text) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

std::string lower(std::string_view text) {
  std::string out(text);
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which
  // bytes above 127 can be as plain char.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool isToken(std::string_view text) {
  if (text.empty()) return false;
  return std::all_of(text.begin(), text.end(), [](unsigned char c) {
    return std::isalnum(c) != 0 || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
  });
}

// "Name: value" into the fields; a repeated name gathers its values.
void addField(platform::HTTPHeaderFields& fields, std::string_view line) {
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return;
  const std::string_view name = trim(line.substr(0, colon));
  // A line starting with a colon, such as ":path: /a", yields an empty name and is dropped here.
  if (!isToken(name)) return;
  const std::string value(trim(line.substr(colon + 1)));
  // Values join in arrival order: "a" then "b" is stored as "a, b".
  if (auto earlier = fields.valueForHTTPHeaderField(name)) {
    fields.setValue(*earlier + ", " + value, name);
  } else {
    fields.setValue(value, name);
  }
}

}  // namespace

std::optional<QILHTTPRequestHead> QILHTTPRequestHead::parse(std::string_view block) {
  std::size_t end = block.find('\n');
  const std::string_view requestLine = trim(block.substr(0, end));
  // Splitting at the first and last space keeps inner spaces in the target: "GET /a b HTTP/1.1"
  // gives "/a b". With fewer than two spaces there is no request head.
  const std::size_t first = requestLine.find(' ');
  const std::size_t last = requestLine.rfind(' ');
  if (first == std::string_view::npos || last == first) return std::nullopt;
  QILHTTPRequestHead head;
  head.method = std::string(requestLine.substr(0, first));
  head.target = std::string(trim(requestLine.substr(first + 1, last - first - 1)));
  head.version = std::string(requestLine.substr(last + 1));
  if (!isToken(head.method) || head.target.empty() || !head.version.starts_with("HTTP/")) return std::nullopt;
  // Here end is the newline closing the previous line. Running out of text ends the loop too, so a
  // block without its final blank line still parses.
  while (end != std::string_view::npos) {
    const std::size_t start = end + 1;
    end = block.find('\n', start);
    const std::string_view line = trim(block.substr(start, end == std::string_view::npos ? end : end - start));
    if (line.empty()) break;
    addField(head.fields, line);
  }
  return head;
}

std::optional<QILHTTPResponseHeadReader::Head> QILHTTPResponseHeadReader::feed(std::string_view line) {
  const std::string_view text = trim(line);
  // Tested before inHead_, so a status line starts a new head at any point and discards fields
  // gathered for an unfinished one.
  if (text.starts_with("HTTP/")) {
    // "HTTP/1.1 200 OK", "HTTP/2 200"
    const std::size_t space = text.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    std::string_view code = text.substr(space + 1, 3);
    int status = 0;
    const auto [ptr, error] = std::from_chars(code.data(), code.data() + code.size(), status);
    if (error != std::errc() || ptr != code.data() + code.size() || code.size() != 3) return std::nullopt;
    inHead_ = true;
    head_ = Head{};
    head_.statusCode = status;
    return std::nullopt;
  }
  // Lines after the blank line, such as trailers, are ignored until another status line arrives.
  if (!inHead_) return std::nullopt;
  if (text.empty()) {
    inHead_ = false;
    // The moved-from head_ is not read again before the next status line resets it.
    return std::move(head_);
  }
  addField(head_.fields, text);
  return std::nullopt;
}

platform::HTTPURLResponse QILHTTPResponseHeadReader::Head::response(const std::optional<platform::URL>& url) const {
  platform::HTTPURLResponse response;
  response.url = url;
  response.statusCode = statusCode;
  response.allHeaderFields = fields;
  if (auto type = fields.valueForHTTPHeaderField("Content-Type")) {
    const std::string_view value = *type;
    const std::size_t semicolon = value.find(';');
    const std::string mime = lower(trim(value.substr(0, semicolon)));
    if (!mime.empty()) response.MIMEType = mime;
    // Each pass starts on a semicolon; without one the loop is skipped. For text/html;
    // charset="UTF-8" the results are "text/html" and "utf-8".
    for (std::size_t at = semicolon; at != std::string_view::npos;) {
      const std::size_t next = value.find(';', at + 1);
      const std::string_view parameter = trim(value.substr(at + 1, next == std::string_view::npos ? next : next - at - 1));
      const std::size_t equals = parameter.find('=');
      if (equals != std::string_view::npos && lower(trim(parameter.substr(0, equals))) == "charset") {
        std::string_view charset = trim(parameter.substr(equals + 1));
        if (charset.size() >= 2 && charset.front() == '"' && charset.back() == '"') {
          charset = charset.substr(1, charset.size() - 2);
        }
        if (!charset.empty()) response.textEncodingName = lower(charset);
      }
      at = next;
    }
  }
  if (auto length = fields.valueForHTTPHeaderField("Content-Length")) {
    const std::string_view value = trim(*length);
    std::int64_t parsed = -1;
    const auto [ptr, error] = std::from_chars(value.data(), value.data() + value.size(), parsed);
    // The whole value must be a non-negative number that fits: "12" gives 12, while "12, 12" stops
    // at the comma and gives -1.
    response.expectedContentLength = (error == std::errc() && ptr == value.data() + value.size() && parsed >= 0) ? parsed : -1;
  }
  return response;
}
