// The inspectors' readers of outside input on arbitrary bytes: controller-tree dictionaries
// (JSON), locale names and time zone settings as the environment gives them.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/QILJsonUtil.h"
#include "inspectors/QILControllerHierarchy.h"
#include "platform/foundation/Locale.h"
#include "platform/foundation/TimeZone.h"

namespace {

bool isLower(const std::string& text) {
  for (char c : text)
    if (c < 'a' || c > 'z') return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  // A tree read from a dictionary writes a dictionary that reads back to the same tree.
  const QILJson value = qil_jsonObject(QILByteView(data, size));
  if (const auto node = QILControllerHierarchy::controllerWithDic(value)) {
    const QILJson once = node->dicPresentation();
    const auto again = QILControllerHierarchy::controllerWithDic(once);
    if (!again || again->dicPresentation() != once) __builtin_trap();
    (void)node->description();
  } else if (value.is_object()) {
    __builtin_trap();
  }

  // A locale is the neutral one or a well-formed identifier of its codes.
  const platform::Locale locale = platform::Locale::localeWithPOSIXName(text);
  if (locale.languageCode.size() < 2 || locale.languageCode.size() > 3 || !isLower(locale.languageCode)) __builtin_trap();
  if (locale.identifier != platform::kLocaleIdentifierPOSIX &&
      locale.identifier != (locale.countryCode.empty() ? locale.languageCode
                                                       : locale.languageCode + "_" + locale.countryCode))
    __builtin_trap();

  // Any TZ value names some zone.
  if (platform::localTimeZoneName(text.c_str(), "/nonexistent", "/nonexistent").empty()) __builtin_trap();
  return 0;
}
