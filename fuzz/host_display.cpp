// What tallow-host makes of what an app sends before it reaches a file name or a terminal: the
// reduction of a logged file's name, the listings of trees, file changes and log entries, and
// the string tables shown side by side.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "host/common/ClientFormat.h"
#include "host/common/InspectorValues.h"
#include "host/store/EventStore.h"

namespace {

bool hasControlCharacter(const std::string& text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // A safe name is one plain, bounded component, and reducing it again changes nothing.
  const std::string safe = host::safeFileName(text);
  if (safe.empty() || safe.size() > host::kMaxSafeNameBytes || safe.find('/') != std::string::npos ||
      safe.find('\\') != std::string::npos || safe.find("..") != std::string::npos || hasControlCharacter(safe) ||
      host::safeFileName(safe) != safe) {
    __builtin_trap();
  }

  // Shown text never carries a control character of the app's, and a listing line never breaks.
  if (hasControlCharacter(host::printable(text))) __builtin_trap();
  const QILJson json = QILJson::parse(text, nullptr, false);
  if (json.is_discarded()) return 0;
  const std::string listing = host::treeListing(json);
  for (unsigned char c : listing) {
    if ((c < 0x20 && c != '\n') || c == 0x7f) __builtin_trap();
  }
  if (hasControlCharacter(host::fileUpdateText(json))) __builtin_trap();
  if (hasControlCharacter(host::logEntryText(json, size, "", false))) __builtin_trap();
  (void)host::logEntryText(json, std::nullopt, "saved", true);
  (void)host::remotePathProblem(text);
  // A string table: the app's keys and texts never break a row, nor bring a control character.
  std::vector<std::string> languages;
  if (json.is_object()) {
    for (const auto& [language, table] : json.items()) languages.push_back(language);
  }
  languages.push_back("absent");
  const std::string table = host::stringTableText("bundle", "file", languages, json);
  for (unsigned char c : table) {
    if ((c < 0x20 && c != '\n') || c == 0x7f) __builtin_trap();
  }
  std::string problem;
  for (const char* type : {"int", "real", "bool", "date", "data", "array", "dict"}) {
    (void)host::plistValueFromText(type, std::string(text), problem);
  }
  return 0;
}
