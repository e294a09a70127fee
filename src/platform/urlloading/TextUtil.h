// Small text helpers for the protocol texts URL loading reads and writes (header field names,
// cookie attributes): ASCII only, never locale-dependent.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// The text with A-Z turned into a-z; other bytes as they are.
inline std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The text without leading and trailing spaces, tabs and line ends.
inline std::string_view trimmed(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace platform
