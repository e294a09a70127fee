// What the notification capture reads from outside: push payloads (any JSON, from the system on
// the app's behalf) into items, and item dictionaries back into items. An item's dictionary has
// every text key as a text and the number and time keys in their forms; reading it back gives
// the same dictionary.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "notification/QILNotificationItem.h"
#include "notification/QILNotificationService.h"

namespace {

void checkDictionary(const QILJson& dic) {
  if (!dic.is_object()) __builtin_trap();
  for (const char* key : {"identifier", "body", "title", "subtitle", "badge", "sound", "launchImageName",
                          "categoryIdentifier", "triggerType", "triggerDetail", "nextTriggerTimeinterval",
                          "fireTimeinterval", "actionIdentifier", "source"}) {
    if (!dic.contains(key) || !dic[key].is_string()) __builtin_trap();
  }
  if (!dic["triggerRepeat"].is_number_integer()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const QILJson parsed = QILJson::parse(text, nullptr, false);
  if (parsed.is_discarded()) return 0;
  const QILJson pushed = QILNotificationService::itemWithRemoteUserInfo(parsed).dicPresentation();
  checkDictionary(pushed);
  if (pushed["triggerType"] != "4") __builtin_trap();
  const QILJson read = QILNotificationItem::itemWithData(parsed).dicPresentation();
  checkDictionary(read);
  if (QILNotificationItem::itemWithData(read).dicPresentation() != read) __builtin_trap();
  const QILNotificationItem item = QILNotificationItem::itemWithData(parsed);
  for (const char* key : {"Title", "Date", "UserInfo", "Trigger", "Repeat", "FireDate", "other"}) {
    (void)item.readbleTextWithKey(key);
  }
  return 0;
}
