// What a person gives tallow-host run: a --capture list, a program name turned into a bundle id,
// the bundle's Info.plist made from them. Parsing never crashes, a capture list reads back the
// same from its own text, every default name is a valid one, and no name breaks out of its
// plist string.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "host/cli/RunSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (const std::optional<host::RunCapture> capture = host::parseRunCapture(text)) {
    const std::optional<host::RunCapture> again = host::parseRunCapture(capture->text());
    if (!again || again->network != capture->network || again->console != capture->console) std::abort();
  }
  const std::string name = host::defaultRunName(text);
  if (!host::isValidRunName(name)) std::abort();
  const std::string plist = host::runInfoPlist(text, text);
  // The name's own characters never open or close an element: every '<' is the template's.
  const std::string empty = host::runInfoPlist("", "");
  if (std::count(plist.begin(), plist.end(), '<') != std::count(empty.begin(), empty.end(), '<')) std::abort();
  return 0;
}
