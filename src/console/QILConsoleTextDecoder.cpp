#include "console/QILConsoleTextDecoder.h"

#include <cstdint>
#include <cstring>
#include <string_view>

namespace {

enum class Scan { complete, truncated, invalid };

struct ScanResult {
  Scan scan;
  // complete: the length; truncated: where the unfinished character starts; invalid: where
  // the first byte that is not UTF-8 is.
  std::size_t at;
};

// Strict UTF-8 (RFC 3629): no overlong forms, no surrogates, nothing above U+10FFFF.
ScanResult scanUtf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    // Console output is mostly ASCII: skip it eight bytes at a time.
    while (i + 8 <= n) {
      std::uint64_t word;
      std::memcpy(&word, p + i, sizeof word);
      if (word & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= n) break;
    const unsigned char lead = p[i];
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return {Scan::invalid, i};
    }
    for (std::size_t k = 1; k < length; ++k) {
      if (i + k >= n) return {Scan::truncated, i};
      const unsigned char b = p[i + k];
      const bool fits = k == 1 ? (b >= low && b <= high) : (b >= 0x80 && b <= 0xBF);
      if (!fits) return {Scan::invalid, i};
    }
    i += length;
  }
  return {Scan::complete, n};
}

// The start of the unfinished character at the end of the bytes, if they end in one.
std::size_t unfinishedTail(std::string_view s) {
  const std::size_t from = s.size() > 3 ? s.size() - 3 : 0;
  for (std::size_t i = s.size(); i > from; --i) {
    const auto b = static_cast<unsigned char>(s[i - 1]);
    if ((b & 0xC0) != 0x80) {  // the last byte that is not a continuation byte
      const ScanResult r = scanUtf8(s.substr(i - 1));
      return r.scan == Scan::truncated ? i - 1 : s.size();
    }
  }
  return s.size();
}

}  // namespace

std::optional<std::string> QILConsoleTextDecoder::decode(QILByteView bytes) {
  return decode(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::optional<std::string> QILConsoleTextDecoder::decode(std::string incoming) {
  std::string data;
  if (!carry_.empty()) {
    data = carry_ + incoming;
    carry_.clear();
    // The carried bytes start a character; when the new bytes do not finish it, it was never
    // text, and the new bytes stand on their own.
    const ScanResult r = scanUtf8(data);
    if (r.scan == Scan::invalid && r.at == 0) data = std::move(incoming);
  } else {
    data = std::move(incoming);
  }
  const ScanResult r = scanUtf8(data);
  switch (r.scan) {
    case Scan::complete:
      return data;
    case Scan::truncated:
      carry_ = data.substr(r.at);
      data.resize(r.at);
      return data;
    case Scan::invalid:
      break;
  }
  const std::size_t tail = unfinishedTail(data);
  carry_ = data.substr(tail);
  return std::nullopt;
}
