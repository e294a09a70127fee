#include "platform/foundation/StringsTable.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string_view>

#include "base/QILUtf8.h"
namespace platform {

namespace {

// ---- text decoding --------------------------------------------------------------------------

bool isHighSurrogate(std::uint32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool isLowSurrogate(std::uint32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

std::optional<std::string> fromUtf16(QILByteView bytes, bool bigEndian) {
  if (bytes.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(bytes.size());
  const auto unit = [&](std::size_t i) -> std::uint32_t {
    return bigEndian ? (std::uint32_t{bytes[i]} << 8) | bytes[i + 1] : (std::uint32_t{bytes[i + 1]} << 8) | bytes[i];
  };
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    const std::uint32_t u = unit(i);
    if (isHighSurrogate(u)) {
      if (i + 2 >= bytes.size() || !isLowSurrogate(unit(i + 2))) return std::nullopt;
      qil_appendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (unit(i + 2) - 0xDC00));
      i += 2;
    } else if (isLowSurrogate(u)) {
      return std::nullopt;
    } else {
      qil_appendUtf8(out, u);
    }
  }
  return out;
}

bool isValidUtf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t n = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + n >= text.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      const auto d = static_cast<unsigned char>(text[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    const std::uint32_t least[] = {0, 0x80, 0x800, 0x10000};
    if (cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

// The table's text as UTF-8.
std::optional<std::string> decodeText(QILByteView bytes) {
  if (bytes.size() >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE) return fromUtf16(bytes.subspan(2), false);
  if (bytes.size() >= 2 && bytes[0] == 0xFE && bytes[1] == 0xFF) return fromUtf16(bytes.subspan(2), true);
  if (bytes.size() >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) bytes = bytes.subspan(3);
  std::string text(bytes.begin(), bytes.end());
  if (!isValidUtf8(text)) return std::nullopt;
  return text;
}

// ---- the old-style form ---------------------------------------------------------------------

class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  std::optional<PlistDictionary> table() {
    if (!skip()) return std::nullopt;
    PlistDictionary result;
    if (at('{')) {
      ++i_;
      if (!entries(result, '}', 1)) return std::nullopt;
      ++i_;  // the closing brace
      if (!skip() || i_ != s_.size()) return std::nullopt;
      return result;
    }
    if (!entries(result, 0, 0)) return std::nullopt;
    return result;
  }

 private:
  bool at(char c) const { return i_ < s_.size() && s_[i_] == c; }

  static bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
  static bool isUnquoted(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
           c == '+' || c == '/' || c == ':' || c == '.' || c == '-';
  }
  static int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Skips white space and comments; false at an unterminated comment.
  bool skip() {
    while (i_ < s_.size()) {
      if (isSpace(s_[i_])) {
        ++i_;
      } else if (s_.compare(i_, 2, "//") == 0) {
        while (i_ < s_.size() && s_[i_] != '\n' && s_[i_] != '\r') ++i_;
      } else if (s_.compare(i_, 2, "/*") == 0) {
        const std::size_t end = s_.find("*/", i_ + 2);
        if (end == std::string_view::npos) return false;
        i_ = end + 2;
      } else {
        break;
      }
    }
    return true;
  }

  // Entries up to the closing character (left unread), or to the end when it is 0.
  bool entries(PlistDictionary& out, char close, std::size_t depth) {
    for (;;) {
      if (!skip()) return false;
      if (close ? at(close) : i_ == s_.size()) return true;
      if (close && i_ == s_.size()) return false;
      std::string key;
      if (!string(key)) return false;
      if (!skip()) return false;
      PlistValue value;
      if (at('=')) {
        ++i_;
        if (!skip() || !this->value(value, depth)) return false;
        if (!skip()) return false;
      } else {
        value = PlistValue(key);
      }
      if (at(';')) {
        ++i_;
      } else if (!(close ? at(close) : i_ == s_.size())) {
        return false;
      }
      out.set(std::move(key), std::move(value));
    }
  }

  bool value(PlistValue& out, std::size_t depth) {
    if (i_ >= s_.size()) return false;
    if (at('{') || at('(')) {
      if (depth + 1 > kPlistMaxDepth) return false;
    }
    if (at('{')) {
      ++i_;
      PlistDictionary dictionary;
      if (!entries(dictionary, '}', depth + 1)) return false;
      ++i_;
      out = PlistValue(std::move(dictionary));
      return true;
    }
    if (at('(')) {
      ++i_;
      PlistValue::Array items;
      if (!skip()) return false;
      while (!at(')')) {
        PlistValue item;
        if (!value(item, depth + 1) || !skip()) return false;
        items.push_back(std::move(item));
        if (at(',')) {
          ++i_;
          if (!skip()) return false;
        } else if (!at(')')) {
          return false;
        }
      }
      ++i_;
      out = PlistValue(std::move(items));
      return true;
    }
    if (at('<')) return data(out);
    std::string text;
    if (!string(text)) return false;
    out = PlistValue(std::move(text));
    return true;
  }

  bool data(PlistValue& out) {
    ++i_;
    QILBytes bytes;
    int high = -1;
    for (;;) {
      if (!skip()) return false;
      if (i_ >= s_.size()) return false;
      if (at('>')) break;
      const int digit = hexDigit(s_[i_]);
      if (digit < 0) return false;
      if (high < 0) {
        high = digit;
      } else {
        bytes.push_back(static_cast<std::uint8_t>(high << 4 | digit));
        high = -1;
      }
      ++i_;
    }
    ++i_;
    if (high >= 0) return false;
    out = PlistValue(std::move(bytes));
    return true;
  }

  bool string(std::string& out) {
    if (at('"') || at('\'')) return quoted(out);
    const std::size_t start = i_;
    while (i_ < s_.size() && isUnquoted(s_[i_])) ++i_;
    if (i_ == start) return false;
    out.assign(s_.substr(start, i_ - start));
    return true;
  }

  // Up to four hex digits after \U: one UTF-16 unit.
  std::uint32_t unicodeUnit() {
    std::uint32_t unit = 0;
    for (int n = 0; n < 4 && i_ < s_.size() && hexDigit(s_[i_]) >= 0; ++n) unit = unit << 4 | hexDigit(s_[i_++]);
    return unit;
  }

  bool quoted(std::string& out) {
    const char quote = s_[i_++];
    out.clear();
    for (;;) {
      if (i_ >= s_.size()) return false;
      const char c = s_[i_++];
      if (c == quote) return true;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (i_ >= s_.size()) return false;
      const char e = s_[i_++];
      switch (e) {
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case 'a': out += '\a'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'v': out += '\v'; break;
        case 'U':
        case 'u': {
          std::uint32_t unit = unicodeUnit();
          if (isHighSurrogate(unit) && (s_.compare(i_, 2, "\\U") == 0 || s_.compare(i_, 2, "\\u") == 0)) {
            const std::size_t back = i_;
            i_ += 2;
            const std::uint32_t low = unicodeUnit();
            if (isLowSurrogate(low)) {
              qil_appendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
              break;
            }
            i_ = back;
          }
          qil_appendUtf8(out, isHighSurrogate(unit) || isLowSurrogate(unit) ? 0xFFFD : unit);
          break;
        }
        default:
          if (e >= '0' && e <= '7') {
            std::uint32_t code = static_cast<std::uint32_t>(e - '0');
            for (int n = 1; n < 3 && i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '7'; ++n) code = code * 8 + (s_[i_++] - '0');
            qil_appendUtf8(out, code & 0xFF);
          } else {
            out += e;  // \" \' \\ and every other character stand for themselves
          }
      }
    }
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

bool looksLikePropertyList(QILByteView bytes) {
  static constexpr std::string_view kBinary = "bplist";
  if (bytes.size() >= kBinary.size() && std::string_view(reinterpret_cast<const char*>(bytes.data()), kBinary.size()) == kBinary) {
    return true;
  }
  std::size_t i = 0;
  if (bytes.size() >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) i = 3;
  while (i < bytes.size() && (bytes[i] == ' ' || bytes[i] == '\t' || bytes[i] == '\n' || bytes[i] == '\r')) ++i;
  return i < bytes.size() && bytes[i] == '<';
}

}  // namespace

std::optional<PlistDictionary> stringsTableFromData(QILByteView bytes) {
  if (bytes.size() > kStringsTableMaxBytes) return std::nullopt;
  const auto text = decodeText(bytes);
  if (!text) return std::nullopt;
  return Parser(*text).table();
}

std::optional<PlistDictionary> dictionaryFromTableData(QILByteView bytes) {
  if (bytes.size() > kStringsTableMaxBytes) return std::nullopt;
  if (looksLikePropertyList(bytes)) {
    auto value = propertyListFromData(bytes);
    if (!value || !value->isDictionary()) return std::nullopt;
    return std::move(*value->asDictionary());
  }
  return stringsTableFromData(bytes);
}

std::optional<PlistDictionary> dictionaryWithContentsOfFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kStringsTableMaxBytes) {
    ::close(fd);
    return std::nullopt;
  }
  QILBytes bytes;
  std::uint8_t buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    bytes.insert(bytes.end(), buffer, buffer + n);
    if (bytes.size() > kStringsTableMaxBytes) {
      ::close(fd);
      return std::nullopt;
    }
  }
  ::close(fd);
  return dictionaryFromTableData(bytes);
}

}  // namespace platform
