#include "host/cli/ScreenFormat.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "base/QILJsonUtil.h"
#include "host/common/ClientFormat.h"

namespace host {
namespace {

std::uint32_t bigEndian32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

std::string stringOf(const QILJson& object, const char* key) {
  if (!object.is_object()) return "";
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string shortest(double value) {
  std::array<char, 64> buffer{};
  const auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  return ec == std::errc() ? std::string(buffer.data(), end) : std::string("0");
}

void appendController(const QILJson& node, int depth, bool presented, std::string& out) {
  if (!node.is_object()) return;
  const bool visible = stringOf(node, "visible") == "1";
  out += visible ? "* " : "  ";
  out.append(static_cast<std::size_t>(depth) * 2, ' ');
  if (presented) out += "presented ";
  const std::string className = stringOf(node, "className");
  out += className.empty() ? std::string("?") : printable(className);
  if (const std::string title = stringOf(node, "title"); !title.empty()) out += " \"" + printable(title) + "\"";
  if (const std::string kind = controllerKindName(node.value("type", QILJson())); !kind.empty()) {
    out += " [" + kind + "]";
  }
  if (const std::string address = stringOf(node, "address"); !address.empty()) out += " " + printable(address);
  out += "\n";
  if (auto children = node.find("children"); children != node.end() && children->is_array()) {
    for (const QILJson& child : *children) appendController(child, depth + 1, false, out);
  }
  if (auto child = node.find("presentedChild"); child != node.end()) appendController(*child, depth + 1, true, out);
}

}  // namespace

std::optional<PngSize> pngSize(QILByteView bytes) {
  static constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  // The signature, then the IHDR chunk: its length (13), its type, the width and the height.
  if (bytes.size() < 8 + 8 + 13 + 4) return std::nullopt;
  if (std::memcmp(bytes.data(), kSignature, sizeof kSignature) != 0) return std::nullopt;
  if (bigEndian32(bytes.data() + 8) != 13 || std::memcmp(bytes.data() + 12, "IHDR", 4) != 0) return std::nullopt;
  const std::uint32_t width = bigEndian32(bytes.data() + 16);
  const std::uint32_t height = bigEndian32(bytes.data() + 20);
  constexpr std::uint32_t kLimit = 0x7fffffffu;
  if (width == 0 || height == 0 || width > kLimit || height > kLimit) return std::nullopt;
  return PngSize{width, height};
}

std::string orientationName(std::string_view number) {
  static constexpr const char* kNames[] = {"Portrait", "PortraitUpsideDown", "LandscapeLeft",
                                           "LandscapeRight", "FaceUp", "FaceDown"};
  if (number.size() == 1 && number[0] >= '1' && number[0] <= '6') return kNames[number[0] - '1'];
  return "Unknown";
}

std::optional<double> parseDecimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  // Digits, a point, a sign and an exponent only: no hexadecimal, no "inf" or "nan".
  for (const char c : text) {
    if (!std::strchr("0123456789.-+eE", c) || c == '\0') return std::nullopt;
  }
  const std::size_t start = text.front() == '+' ? 1 : 0;
  if (start == 1 && (text.size() == 1 || text[1] == '-' || text[1] == '+')) return std::nullopt;
  double value = 0;
  const char* first = text.data() + start;
  const char* last = text.data() + text.size();
  const auto [end, ec] = std::from_chars(first, last, value, std::chars_format::general);
  if (ec != std::errc() || end != last || !std::isfinite(value)) return std::nullopt;
  return value;
}

std::optional<ScreenSize> parseSizeText(std::string_view text) {
  const std::size_t at = text.find(" x ");
  if (at == std::string_view::npos) return std::nullopt;
  const auto width = parseDecimal(text.substr(0, at));
  const auto height = parseDecimal(text.substr(at + 3));
  if (!width || !height || *width <= 0 || *height <= 0) return std::nullopt;
  return ScreenSize{*width, *height};
}

std::string relativePointText(double x, double y) { return "{" + shortest(x) + ", " + shortest(y) + "}"; }

std::optional<std::string> deviceFact(const QILJson& list, std::string_view name) {
  if (!list.is_array()) return std::nullopt;
  for (const QILJson& row : list) {
    if (row.is_object() && stringOf(row, "name") == name) return stringOf(row, "value");
  }
  return std::nullopt;
}

std::string deviceFactsTable(const QILJson& list, bool colour) {
  std::string out;
  if (!list.is_array()) return out;
  std::size_t width = 0;
  for (const QILJson& row : list) {
    if (row.is_object() && row.contains("name")) width = std::max(width, printable(stringOf(row, "name")).size());
  }
  for (const QILJson& row : list) {
    if (!row.is_object() || !row.contains("name")) continue;
    const std::string name = printable(stringOf(row, "name"));
    out += name;
    out.append(width - name.size() + 2, ' ');
    out += printable(stringOf(row, "value"));
    out += "\n";
    if (const std::string tip = stringOf(row, "tip"); !tip.empty()) {
      out.append(width + 2, ' ');
      out += colour ? "\x1b[2m" + printable(tip) + "\x1b[0m" : printable(tip);
      out += "\n";
    }
  }
  return out;
}

ControllerTree readControllerTree(std::string_view content) {
  ControllerTree tree;
  if (content.empty()) {
    tree.error = "the app has no controller to describe (no key window, or no root controller)";
    return tree;
  }
  QILJsonParseResult parsed = qil_parseJson(content);
  if (!parsed.error.empty()) {
    tree.error = "the app's controller hierarchy is not valid JSON: " + parsed.error;
  } else if (!parsed.value.is_object()) {
    tree.error = "the app's controller hierarchy is no JSON object";
  } else {
    tree.root = std::move(parsed.value);
  }
  return tree;
}

std::string controllerTreeText(const QILJson& root) {
  std::string out;
  appendController(root, 0, false, out);
  return out;
}

std::string controllerKindName(const QILJson& kind) {
  if (!kind.is_number_integer() && !kind.is_number_unsigned()) return "";
  switch (kind.get<std::int64_t>()) {
    case 1: return "Navigation";
    case 2: return "TabBar";
    case 3: return "PageView";
    default: return "";
  }
}

}  // namespace host
