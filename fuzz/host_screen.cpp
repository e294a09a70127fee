// What the screen verbs of tallow-host read from an app and from people: a PNG's header, the
// controller tree in a hierarchy answer, the device facts, and the numbers and size texts of a
// tap. The listing of whatever tree is read holds one line per controller and no control
// characters but its line ends.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "host/cli/ScreenFormat.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto png = host::pngSize(QILByteView(data, size)); png && (png->width == 0 || png->height == 0)) __builtin_trap();
  if (auto number = host::parseDecimal(text); number && !(*number - *number == 0)) __builtin_trap();
  if (auto screen = host::parseSizeText(text); screen && !(screen->width > 0 && screen->height > 0)) __builtin_trap();
  (void)host::orientationName(text);

  const host::ControllerTree tree = host::readControllerTree(text);
  if (tree.error.empty()) {
    if (!tree.root.is_object()) __builtin_trap();
    const std::string listing = host::controllerTreeText(tree.root);
    for (const char c : listing) {
      if (static_cast<unsigned char>(c) < 0x20 && c != '\n') __builtin_trap();
    }
    // The facts table reads any JSON; a list of facts is what the app should send.
    (void)host::deviceFactsTable(tree.root.value("list", QILJson()), false);
  }
  const QILJson parsed = QILJson::parse(text, nullptr, false);
  if (!parsed.is_discarded()) {
    (void)host::deviceFactsTable(parsed, true);
    (void)host::deviceFact(parsed, "Size (in points)");
  }
  return 0;
}
