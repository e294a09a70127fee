#include "platform/webkit/JSText.h"

#include <cstdint>

#include "base/QILUtf8.h"
namespace platform {
namespace {

constexpr std::uint32_t kReplacement = 0xFFFD;

// The code point at `i` (advancing past it). Surrogates encoded on their own decode as
// themselves; malformed bytes decode as U+FFFD one byte at a time.
std::uint32_t decode(std::string_view s, std::size_t& i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  std::size_t length = 0;
  std::uint32_t cp = 0;
  std::uint32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    length = 2;
    cp = b0 & 0x1F;
    min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    length = 3;
    cp = b0 & 0x0F;
    min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    length = 4;
    cp = b0 & 0x07;
    min = 0x10000;
  } else {
    ++i;
    return kReplacement;
  }
  if (i + length > s.size()) {
    ++i;
    return kReplacement;
  }
  for (std::size_t k = 1; k < length; ++k) {
    const unsigned char b = byte(i + k);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return kReplacement;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF) {
    ++i;
    return kReplacement;
  }
  i += length;
  return cp;
}

bool isHigh(std::uint32_t cp) { return cp >= 0xD800 && cp <= 0xDBFF; }
bool isLow(std::uint32_t cp) { return cp >= 0xDC00 && cp <= 0xDFFF; }

}  // namespace

std::string utf8ToJSText(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size();) {
    std::uint32_t cp = decode(utf8, i);
    if (isHigh(cp) || isLow(cp)) cp = kReplacement;  // not UTF-8
    if (cp >= 0x10000) {
      cp -= 0x10000;
      qil_appendUtf8(out, 0xD800 + (cp >> 10));
      qil_appendUtf8(out, 0xDC00 + (cp & 0x3FF));
    } else {
      qil_appendUtf8(out, cp);
    }
  }
  return out;
}

std::string jsTextToUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    std::uint32_t cp = decode(text, i);
    if (isHigh(cp)) {
      std::size_t next = i;
      const std::uint32_t low = next < text.size() ? decode(text, next) : 0;
      if (isLow(low)) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        i = next;
      } else {
        cp = kReplacement;
      }
    } else if (isLow(cp)) {
      cp = kReplacement;
    }
    qil_appendUtf8(out, cp);
  }
  return out;
}

}  // namespace platform
