// What `tallow-host notifications` makes of what an app sends: the settings answer, pending
// request items and received items, whatever JSON they are. Each line is one line, with no
// control characters.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "host/cli/NotificationFormat.h"

namespace {

void checkLine(const std::string& line) {
  for (const char c : line) {
    if (static_cast<unsigned char>(c) < 0x20) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const QILJson parsed = QILJson::parse(text, nullptr, false);
  if (parsed.is_discarded()) return 0;
  checkLine(host::pendingLine(parsed));
  checkLine(host::receivedLine(parsed));
  (void)host::notificationTime(parsed);
  (void)host::triggerKindName(parsed);
  const std::string settings = host::settingsText(parsed);
  for (const char c : settings) {
    if (static_cast<unsigned char>(c) < 0x20 && c != '\n') __builtin_trap();
  }
  if (parsed.is_object() && parsed.contains("list") && parsed["list"].is_array()) {
    for (const QILJson& item : parsed["list"]) checkLine(host::receivedLine(item));
  }
  return 0;
}
