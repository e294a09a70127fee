#include "host/common/ClientFormat.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

namespace host {
namespace {

std::string stringValue(const QILJson& object, const char* key) {
  if (!object.is_object()) return "";
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return "";
  return it->is_string() ? it->get<std::string>() : it->dump(-1, ' ', false, QILJson::error_handler_t::replace);
}

// Characters on screen, roughly: UTF-8 continuation bytes do not count.
std::size_t displayWidth(std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// A number the tree sends as text ("%.5f" / "%d"); none when it is not one.
std::optional<double> numberText(const std::string& text) {
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

bool isFolder(const QILJson& item) { return stringValue(item, "isDir") == "1"; }

struct Line {
  std::string name;  // indented, printable
  bool file = false;
  std::string size;
  std::string time;
};

void collect(const QILJson& item, int depth, std::vector<Line>& lines) {
  if (!item.is_object()) return;
  Line line;
  line.name = std::string(static_cast<std::size_t>(depth) * 2, ' ') + printable(stringValue(item, "name"));
  if (isFolder(item)) {
    if (line.name.empty() || line.name.back() != '/') line.name += '/';
  } else {
    line.file = true;
    const std::string size = stringValue(item, "fileSize");
    const auto bytes = numberText(size);
    line.size = bytes ? std::to_string(static_cast<long long>(*bytes)) : printable(size);
    const std::string time = stringValue(item, "updateTime");
    const auto seconds = numberText(time);
    line.time = seconds ? localTimeText(*seconds) : printable(time);
  }
  lines.push_back(std::move(line));
  auto children = item.find("subItems");
  if (children == item.end() || !children->is_array()) return;
  for (const QILJson& child : *children) collect(child, depth + 1, lines);
}

}  // namespace

std::string appVersionText(const QILJson& app) {
  const auto field = [&](const char* key) {
    auto it = app.is_object() ? app.find(key) : app.end();
    return app.is_object() && it != app.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  const std::string version = field("appVersion"), build = field("buildVersion");
  if (build.empty()) return version;
  return version.empty() ? "(" + build + ")" : version + " (" + build + ")";
}

std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\\': out += "\\\\"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char escape[8];
          std::snprintf(escape, sizeof escape, "\\x%02x", c);
          out += escape;
        } else {
          out += ch;
        }
    }
  }
  return out;
}

std::string localTimeText(double seconds) {
  const std::time_t whole = static_cast<std::time_t>(std::floor(seconds));
  std::tm local{};
  if (!localtime_r(&whole, &local)) return "?";
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

std::string treeListing(const QILJson& tree) {
  std::vector<Line> lines;
  collect(tree, 0, lines);
  // Sizes and times line up after the longest name (up to a point).
  std::size_t nameWidth = 0, sizeWidth = 0;
  for (const Line& line : lines) {
    if (!line.file) continue;
    nameWidth = std::max(nameWidth, std::min<std::size_t>(displayWidth(line.name), 48));
    sizeWidth = std::max(sizeWidth, line.size.size());
  }
  std::string out;
  for (const Line& line : lines) {
    out += line.name;
    if (line.file) {
      const std::size_t width = displayWidth(line.name);
      out += std::string(width < nameWidth ? nameWidth - width : 0, ' ');
      out += "  " + std::string(sizeWidth - line.size.size(), ' ') + line.size + "  " + line.time;
      // A file without size or time leaves no trailing blanks.
      while (!out.empty() && out.back() == ' ') out.pop_back();
    }
    out += '\n';
  }
  return out;
}

std::string fileUpdateText(const QILJson& activity) {
  const QILJson type = activity.is_object() ? activity.value("type", QILJson()) : QILJson();
  std::string kind = "change";
  if (type.is_number_integer()) {
    switch (type.get<std::int64_t>()) {
      case 0: kind = "add"; break;
      case 1: kind = "edit"; break;
      case 2: kind = "remove"; break;
      default: break;
    }
  }
  std::string path = printable(stringValue(activity, "path"));
  const QILJson isDir = activity.is_object() ? activity.value("isDir", QILJson()) : QILJson();
  if (isDir == true && (path.empty() || path.back() != '/')) path += '/';
  kind.resize(std::max<std::size_t>(kind.size(), 6), ' ');
  return kind + "  " + path;
}

std::string logEntryText(const QILJson& entry, std::optional<std::uint64_t> payloadSize, const std::string& savedPath,
                         bool colour) {
  const std::string type = stringValue(entry, "type");
  const std::string message = printable(stringValue(entry, "text"));
  if (type == "file") {
    std::string line = "[file] " + printable(stringValue(entry, "filename"));
    if (!payloadSize) {
      line += " (no bytes)";
    } else {
      line += " (" + std::to_string(*payloadSize) + " bytes";
      line += savedPath.empty() ? ", not saved)" : ", saved as " + printable(savedPath) + ")";
    }
    if (!message.empty()) line += ": " + message;
    return line;
  }
  if (type == "color") {
    // "%f|%f|%f|%f": red, green, blue, alpha between 0 and 1.
    const std::string text = stringValue(entry, "color");
    double parts[4] = {0, 0, 0, 1};
    int count = 0;
    const char* at = text.c_str();
    while (count < 4 && *at) {
      char* end = nullptr;
      const double value = std::strtod(at, &end);
      if (end == at || !std::isfinite(value)) break;
      parts[count++] = std::clamp(value, 0.0, 1.0);
      at = end;
      if (*at == '|') ++at;
    }
    if (count == 4 && *at == '\0') {
      int rgba[4];
      for (int i = 0; i < 4; ++i) rgba[i] = static_cast<int>(std::lround(parts[i] * 255));
      if (colour) {
        char escape[32];
        std::snprintf(escape, sizeof escape, "\033[38;2;%d;%d;%dm", rgba[0], rgba[1], rgba[2]);
        return std::string(escape) + "[log] " + message + "\033[0m";
      }
      char name[16];
      if (rgba[3] == 255) {
        std::snprintf(name, sizeof name, "#%02x%02x%02x", rgba[0], rgba[1], rgba[2]);
      } else {
        std::snprintf(name, sizeof name, "#%02x%02x%02x%02x", rgba[0], rgba[1], rgba[2], rgba[3]);
      }
      return std::string("[log ") + name + "] " + message;
    }
    return "[log] " + message;
  }
  if (type == "text") return "[log] " + message;
  return "[log " + printable(type) + "] " + message;
}

std::string remotePathProblem(std::string_view path) {
  if (!path.empty() && path.front() == '/') return "it starts with \"/\"";
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    if (path.substr(start, end - start) == "..") return "it has a \"..\" component";
    start = end + 1;
  }
  if (path.find('\0') != std::string_view::npos) return "it has a NUL character";
  return "";
}

}  // namespace host
