// Relative paths from the host: whatever the text, an accepted path has only plain components
// (no "..", no "/", no NUL, never empty or ".") and is refused when it is absolute.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "filebrowser/QILFileBrowserUtil.h"
#include "filebrowser/QILFileRoot.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view path(reinterpret_cast<const char*>(data), size);
  const auto components = QILFileRoot::components(path);
  if (!components) {
    // Only these are refused.
    const bool absolute = !path.empty() && path.front() == '/';
    const bool nul = path.find('\0') != std::string_view::npos;
    const bool parent = ("/" + std::string(path) + "/").find("/../") != std::string::npos;
    if (!absolute && !nul && !parent) __builtin_trap();
    return 0;
  }
  if (!path.empty() && path.front() == '/') __builtin_trap();
  std::string rejoined;
  for (const std::string& c : *components) {
    if (c.empty() || c == "." || c == ".." || c.find('/') != std::string::npos || c.find('\0') != std::string::npos) {
      __builtin_trap();
    }
    rejoined = qil_joinPath(rejoined, c);
  }
  // Joining the components gives a path that splits into the same components.
  if (QILFileRoot::components(rejoined) != components) __builtin_trap();
  if (!components->empty() && qil_lastPathComponent(rejoined) != components->back()) __builtin_trap();
  return 0;
}
