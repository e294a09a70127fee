#include "platform/webkit/HtmlDocument.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>

#include "base/QILUtf8.h"

namespace platform {
namespace {

char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

bool startsWithNoCase(std::string_view text, std::size_t at, std::string_view prefix) {
  if (at + prefix.size() > text.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (lower(text[at + i]) != prefix[i]) return false;
  }
  return true;
}

// The first "</name" (any case) at or after `from` that is followed by a blank, "/" or ">".
std::size_t findEndTag(std::string_view html, std::size_t from, std::string_view name) {
  for (std::size_t at = html.find("</", from); at != std::string_view::npos; at = html.find("</", at + 2)) {
    if (!startsWithNoCase(html, at + 2, name)) continue;
    const std::size_t after = at + 2 + name.size();
    if (after >= html.size() || html[after] == '>' || html[after] == '/' ||
        std::isspace(static_cast<unsigned char>(html[after]))) {
      return at;
    }
  }
  return std::string_view::npos;
}

void appendUtf8(std::string& out, std::uint32_t cp) {
  if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  qil_appendUtf8(out, cp);
}

// Character references: the five named ones and numeric ones; anything else stays as written.
std::string decodeEntities(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '&') {
      out += text[i];
      continue;
    }
    const std::size_t semi = text.find(';', i + 1);
    if (semi == std::string_view::npos || semi - i > 12) {
      out += '&';
      continue;
    }
    const std::string_view name = text.substr(i + 1, semi - i - 1);
    std::optional<std::uint32_t> cp;
    if (name == "amp") cp = '&';
    else if (name == "lt") cp = '<';
    else if (name == "gt") cp = '>';
    else if (name == "quot") cp = '"';
    else if (name == "apos") cp = '\'';
    else if (name.size() > 1 && name[0] == '#') {
      const bool hex = name[1] == 'x' || name[1] == 'X';
      const std::string_view digits = name.substr(hex ? 2 : 1);
      std::uint32_t value = 0;
      bool ok = !digits.empty();
      for (const char d : digits) {
        int v = -1;
        if (d >= '0' && d <= '9') v = d - '0';
        else if (hex && d >= 'a' && d <= 'f') v = d - 'a' + 10;
        else if (hex && d >= 'A' && d <= 'F') v = d - 'A' + 10;
        if (v < 0 || value > 0x10FFFF) {
          ok = false;
          break;
        }
        value = value * (hex ? 16 : 10) + static_cast<std::uint32_t>(v);
      }
      if (ok) cp = value;
    }
    if (!cp) {
      out += '&';
      continue;
    }
    appendUtf8(out, *cp);
    i = semi;
  }
  return out;
}

std::string collapseSpace(std::string_view text) {
  std::string out;
  bool space = false;
  for (const char c : text) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      space = !out.empty();
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

struct Tag {
  std::string name;  // lower case
  std::vector<std::pair<std::string, std::string>> attributes;  // names lower case
  std::size_t end = 0;                                           // just past ">"
  bool valid = false;

  const std::string* attribute(std::string_view key) const {
    for (const auto& [name, value] : attributes) {
      if (name == key) return &value;
    }
    return nullptr;
  }
};

// The start tag at `at` (which holds "<").
Tag readTag(std::string_view html, std::size_t at) {
  Tag tag;
  std::size_t i = at + 1;
  while (i < html.size() && (std::isalnum(static_cast<unsigned char>(html[i])) || html[i] == '-')) {
    tag.name += lower(html[i]);
    ++i;
  }
  if (tag.name.empty()) return tag;
  while (i < html.size()) {
    while (i < html.size() && (std::isspace(static_cast<unsigned char>(html[i])) || html[i] == '/')) ++i;
    if (i >= html.size()) return tag;
    if (html[i] == '>') {
      tag.end = i + 1;
      tag.valid = true;
      return tag;
    }
    std::string name;
    while (i < html.size() && !std::isspace(static_cast<unsigned char>(html[i])) && html[i] != '=' &&
           html[i] != '>' && html[i] != '/') {
      name += lower(html[i]);
      ++i;
    }
    if (name.empty()) {
      ++i;  // a stray "=": skip it
      continue;
    }
    while (i < html.size() && std::isspace(static_cast<unsigned char>(html[i]))) ++i;
    std::string value;
    if (i < html.size() && html[i] == '=') {
      ++i;
      while (i < html.size() && std::isspace(static_cast<unsigned char>(html[i]))) ++i;
      if (i < html.size() && (html[i] == '"' || html[i] == '\'')) {
        const char quote = html[i];
        const std::size_t close = html.find(quote, i + 1);
        if (close == std::string_view::npos) return tag;
        value = decodeEntities(html.substr(i + 1, close - i - 1));
        i = close + 1;
      } else {
        const std::size_t start = i;
        while (i < html.size() && !std::isspace(static_cast<unsigned char>(html[i])) && html[i] != '>') ++i;
        value = decodeEntities(html.substr(start, i - start));
      }
    }
    tag.attributes.emplace_back(std::move(name), std::move(value));
  }
  return tag;
}

bool isJavaScriptType(const std::string* type) {
  if (!type) return true;
  std::string t;
  for (const char c : *type) {
    if (!std::isspace(static_cast<unsigned char>(c))) t += lower(c);
  }
  if (const std::size_t semi = t.find(';'); semi != std::string::npos) t.resize(semi);
  return t.empty() || t == "text/javascript" || t == "application/javascript" || t == "text/ecmascript" ||
         t == "application/ecmascript" || t == "application/x-javascript";
}

}  // namespace

HtmlDocument parseHtmlDocument(std::string_view html) {
  HtmlDocument document;
  bool haveTitle = false;
  std::size_t line = 1;
  std::size_t counted = 0;  // bytes whose line ends are in `line`
  const auto lineAt = [&](std::size_t at) {
    line += static_cast<std::size_t>(std::count(html.begin() + static_cast<std::ptrdiff_t>(counted),
                                                html.begin() + static_cast<std::ptrdiff_t>(at), '\n'));
    counted = at;
    return line;
  };
  std::size_t i = 0;
  while (i < html.size()) {
    const std::size_t lt = html.find('<', i);
    if (lt == std::string_view::npos) break;
    if (html.compare(lt, 4, "<!--") == 0) {
      const std::size_t close = html.find("-->", lt + 4);
      if (close == std::string_view::npos) break;
      i = close + 3;
      continue;
    }
    if (lt + 1 < html.size() && (html[lt + 1] == '!' || html[lt + 1] == '?' || html[lt + 1] == '/')) {
      const std::size_t close = html.find('>', lt + 1);
      if (close == std::string_view::npos) break;
      i = close + 1;
      continue;
    }
    const Tag tag = readTag(html, lt);
    if (!tag.valid) {
      if (tag.name.empty()) {
        i = lt + 1;  // a "<" that starts no tag is text
        continue;
      }
      break;  // a tag that never closes ends the document
    }
    i = tag.end;
    if (tag.name == "script" || tag.name == "title" || tag.name == "style" || tag.name == "textarea") {
      // Their content is text up to their end tag, markup or not.
      const std::size_t close = findEndTag(html, tag.end, tag.name);
      const std::size_t contentEnd = close == std::string_view::npos ? html.size() : close;
      const std::string_view content = html.substr(tag.end, contentEnd - tag.end);
      if (tag.name == "script") {
        if (isJavaScriptType(tag.attribute("type")) && document.scripts.size() < kHtmlMaxScripts) {
          HtmlScript script;
          script.line = lineAt(tag.end);
          if (const std::string* src = tag.attribute("src")) {
            script.src = *src;
          } else {
            script.text = std::string(content);
          }
          document.scripts.push_back(std::move(script));
        }
      } else if (tag.name == "title" && !haveTitle) {
        document.title = collapseSpace(decodeEntities(content));
        haveTitle = true;
      }
      if (close == std::string_view::npos) break;
      const std::size_t gt = html.find('>', close);
      i = gt == std::string_view::npos ? html.size() : gt + 1;
    } else if (tag.name == "iframe" || tag.name == "frame") {
      const std::string* src = tag.attribute("src");
      if (src && document.frames.size() < kHtmlMaxFrames) document.frames.push_back(*src);
    }
  }
  return document;
}

std::optional<std::string> resolveSameBundlePath(const std::string& baseDirectory, std::string_view src) {
  std::string_view path = src;
  if (const std::size_t cut = path.find_first_of("?#"); cut != std::string_view::npos) path = path.substr(0, cut);
  // A scheme ("http:", "data:", "file:") leaves the bundle; so does an absolute path.
  const std::size_t colon = path.find(':');
  if (colon != std::string_view::npos && path.find('/') > colon) return std::nullopt;
  if (path.empty() || path.front() == '/' || path.front() == '\\') return std::nullopt;
  if (path.find('\0') != std::string_view::npos) return std::nullopt;
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view part = path.substr(start, slash - start);
    if (part == "..") {
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = slash + 1;
  }
  if (parts.empty()) return std::nullopt;
  std::string out = baseDirectory;
  for (const std::string_view part : parts) {
    if (out.empty() || out.back() != '/') out += '/';
    out.append(part);
  }
  return out;
}

}  // namespace platform
