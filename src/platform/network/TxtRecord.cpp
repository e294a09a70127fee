#include "platform/network/TxtRecord.h"

#include <algorithm>
#include <set>

namespace platform {
namespace {

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string foldedKey(std::string key) {
  std::transform(key.begin(), key.end(), key.begin(), lowerAscii);
  return key;
}

}  // namespace

std::optional<TxtDictionary> TxtRecord::decode(QILByteView data) {
  TxtDictionary out;
  std::set<std::string> seen;  // keys folded to lower case
  std::size_t pos = 0;
  while (pos < data.size()) {
    const std::size_t length = data[pos++];
    if (length > data.size() - pos) return std::nullopt;
    const auto string = data.subspan(pos, length);
    pos += length;
    if (string.empty()) continue;
    const auto eq = std::find(string.begin(), string.end(), static_cast<std::uint8_t>('='));
    std::string key(string.begin(), eq);
    if (key.empty()) continue;
    if (!seen.insert(foldedKey(key)).second) continue;
    QILBytes value;
    if (eq != string.end()) value.assign(eq + 1, string.end());
    out.emplace(std::move(key), std::move(value));
  }
  return out;
}

std::optional<QILBytes> TxtRecord::encode(const TxtDictionary& dictionary) {
  QILBytes out;
  for (const auto& [key, value] : dictionary) {
    if (key.empty()) return std::nullopt;
    for (char c : key) {
      if (c < 0x20 || c > 0x7e || c == '=') return std::nullopt;
    }
    const std::size_t length = key.size() + 1 + value.size();
    if (length > kMaxStringLength) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(length));
    out.insert(out.end(), key.begin(), key.end());
    out.push_back('=');
    out.insert(out.end(), value.begin(), value.end());
  }
  if (out.empty()) out.push_back(0);
  return out;
}

std::optional<std::string> TxtRecord::text(const TxtDictionary& dictionary, const std::string& key) {
  auto it = dictionary.find(key);
  if (it == dictionary.end()) return std::nullopt;
  return std::string(it->second.begin(), it->second.end());
}

}  // namespace platform
