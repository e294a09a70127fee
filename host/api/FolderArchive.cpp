#include "host/api/FolderArchive.h"

#include <algorithm>
#include <cstring>

#include "base/QILJsonUtil.h"

namespace host {
namespace {

constexpr std::size_t kBlock = 512;

// A value of the tree: every value comes as a text, some as numbers or booleans.
std::string textOf(const QILJson& item, const char* key) {
  const auto it = item.find(key);
  if (it == item.end()) return {};
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number() || it->is_boolean()) return it->dump();
  return {};
}

std::uint64_t countOf(const QILJson& item, const char* key) {
  const std::string text = textOf(item, key);
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  return end != text.c_str() && value > 0 && value < 1.8e19 ? static_cast<std::uint64_t>(value) : 0;
}

bool isDirectory(const QILJson& item) {
  const std::string flag = textOf(item, "isDir");
  return flag == "1" || flag == "true";
}

const QILJson* findFolder(const QILJson& item, const std::string& folder, int depth = 0) {
  if (!item.is_object() || depth > 256) return nullptr;
  if (textOf(item, "path") == folder) return isDirectory(item) ? &item : nullptr;
  const auto children = item.find("subItems");
  if (children == item.end() || !children->is_array()) return nullptr;
  for (const auto& child : *children) {
    if (const QILJson* found = findFolder(child, folder, depth + 1)) return found;
  }
  return nullptr;
}

// Octal digits of `value` filling a field of `width` bytes (the last a NUL).
void octal(char* field, std::size_t width, std::uint64_t value) {
  std::memset(field, '0', width - 1);
  field[width - 1] = '\0';
  for (std::size_t i = width - 1; i-- > 0 && value;) {
    field[i] = static_cast<char>('0' + (value & 7));
    value >>= 3;
  }
}

std::string block(std::string_view name, char type, std::uint64_t size, std::int64_t mtime, bool dir) {
  char h[kBlock] = {};
  std::memcpy(h, name.data(), std::min<std::size_t>(name.size(), 100));
  octal(h + 100, 8, dir ? 0755 : 0644);
  octal(h + 108, 8, 0);
  octal(h + 116, 8, 0);
  octal(h + 124, 12, size);
  octal(h + 136, 12, static_cast<std::uint64_t>(std::max<std::int64_t>(mtime, 0)));
  h[156] = type;
  std::memcpy(h + 257, "ustar", 6);
  std::memcpy(h + 263, "00", 2);
  std::memset(h + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  octal(h + 148, 7, sum);
  h[155] = ' ';
  return std::string(h, kBlock);
}

std::string padding(std::uint64_t size) { return std::string((kBlock - size % kBlock) % kBlock, '\0'); }

// One pax record: "LEN key=value\n", LEN counting itself.
std::string paxRecord(const std::string& key, const std::string& value) {
  const std::size_t rest = key.size() + value.size() + 3;  // ' ', '=', '\n'
  std::size_t length = rest + std::to_string(rest).size();
  if (std::to_string(length).size() != std::to_string(rest).size()) ++length;
  return std::to_string(length) + ' ' + key + '=' + value + '\n';
}

}  // namespace

std::optional<std::string> cleanArchiveName(std::string_view path) {
  std::string out;
  std::size_t at = 0;
  while (at <= path.size()) {
    const std::size_t end = std::min(path.find('/', at), path.size());
    const std::string_view part = path.substr(at, end - at);
    at = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == ".." || part.find('\0') != std::string_view::npos) return std::nullopt;
    if (!out.empty()) out += '/';
    out += part;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::variant<std::vector<ArchiveEntry>, std::string> archiveEntries(const QILJson& tree, const std::string& folder,
                                                                    std::size_t& skipped) {
  skipped = 0;
  const QILJson* top = findFolder(tree, folder);
  if (!top) return "the app has no folder \"" + folder + "\"";
  // Names are relative to the folder's parent: the archive holds the folder itself.
  const std::size_t cut = folder.rfind('/') == std::string::npos ? 0 : folder.rfind('/') + 1;
  std::vector<ArchiveEntry> out;
  std::uint64_t bytes = 0;
  std::vector<std::pair<const QILJson*, int>> stack{{top, 0}};
  while (!stack.empty()) {
    auto [item, depth] = stack.back();
    stack.pop_back();
    if (!item->is_object()) continue;
    const std::string path = textOf(*item, "path");
    const bool dir = isDirectory(*item);
    // The whole sandbox goes in a folder of that name.
    const std::string base = folder.empty() ? "sandbox/" + path : path.size() >= cut ? path.substr(cut) : path;
    const auto name = cleanArchiveName(base);
    if (!name) {
      ++skipped;
      continue;  // (with what it holds)
    }
    ArchiveEntry entry{path, *name, dir, dir ? 0 : countOf(*item, "fileSize"),
                       static_cast<std::int64_t>(countOf(*item, "updateTime"))};
    if (!folder.empty() && item != top && path.rfind(folder + "/", 0) != 0) {
      ++skipped;  // not inside the folder, whatever its name says
      continue;
    }
    if (out.size() >= kMaxArchiveEntries) return "the folder holds more than " + std::to_string(kMaxArchiveEntries) + " entries";
    bytes += entry.size;
    if (bytes > kMaxArchiveBytes) {
      return "the folder holds more than " + std::to_string(kMaxArchiveBytes >> 20) + " MiB; an archive is at most that";
    }
    out.push_back(std::move(entry));
    const auto children = item->find("subItems");
    if (!dir || children == item->end() || !children->is_array() || depth >= 256) continue;
    for (auto it = children->rbegin(); it != children->rend(); ++it) stack.emplace_back(&*it, depth + 1);
  }
  return out;
}

std::string tarHeader(const std::string& name, bool isDir, std::uint64_t size, std::int64_t mtime) {
  const std::string stored = isDir ? name + '/' : name;
  std::string out;
  if (stored.size() > 100) {
    const std::string records = paxRecord("path", stored);
    out += block("PaxHeader", 'x', records.size(), mtime, false) + records + padding(records.size());
  }
  return out + block(stored, isDir ? '5' : '0', isDir ? 0 : size, mtime, isDir);
}

std::variant<QILJson, ApiProblem> fetchFileTree(const ServiceCaller& call, const std::string& container) {
  CallRequest request;
  request.service = "qil.sandbox";
  request.action = "sandbox";
  request.userinfo = QILJson::object();
  if (!container.empty()) request.userinfo["container"] = container;
  request.timeout = 60;
  ServiceResult result = call(request);
  if (auto* problem = std::get_if<ApiProblem>(&result)) return std::move(*problem);
  const QILJson& body = std::get<ServiceAnswer>(result).body;
  const std::string content = body.is_object() && body.contains("content") && body["content"].is_string()
                                  ? body["content"].get<std::string>()
                                  : std::string();
  QILJson tree = content.empty() ? QILJson() : qil_parseJson(content).value;
  if (!tree.is_object()) return ApiProblem{502, "the app sent no file tree"};
  return tree;
}

bool writeArchive(const ServiceCaller& call, const std::string& container, const std::vector<ArchiveEntry>& entries,
                  const std::function<bool(std::string_view)>& write) {
  std::uint64_t bytes = 0;
  for (const auto& entry : entries) {
    if (entry.isDir) {
      if (!write(tarHeader(entry.name, true, 0, entry.mtime))) return false;
      continue;
    }
    CallRequest read;
    read.service = "qil.sandbox";
    read.action = "readfile";
    read.userinfo = {{"path", entry.path}};
    if (!container.empty()) read.userinfo["container"] = container;
    read.timeout = 120;
    ServiceResult result = call(read);
    const auto* answer = std::get_if<ServiceAnswer>(&result);
    const auto success = answer && answer->body.is_object() ? answer->body.find("success") : QILJson::const_iterator();
    if (!answer || !answer->body.is_object() || success == answer->body.end() || *success != true) continue;
    const std::size_t size = answer->payload ? answer->payload->size() : 0;
    if (bytes + size > kMaxArchiveBytes) break;  // grown since the tree was read: the archive ends here
    bytes += size;
    if (!write(tarHeader(entry.name, false, size, entry.mtime))) return false;
    if (size && !write(std::string_view(reinterpret_cast<const char*>(answer->payload->data()), size))) return false;
    if (!write(padding(size))) return false;
  }
  return write(std::string(2 * kBlock, '\0'));
}

}  // namespace host
