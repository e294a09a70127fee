// Point texts from the host (a touch's "point"): parsing never crashes, the lenient form agrees
// with the strict one, and a parsed point is finite and reads back the same from its own text.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/ui/Geometry.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::optional<platform::Point> strict = platform::parsePoint(text);
  const platform::Point lenient = platform::pointFromString(text);
  if (!strict) {
    if (lenient != platform::Point{}) std::abort();
    return 0;
  }
  if (lenient != *strict || !std::isfinite(strict->x) || !std::isfinite(strict->y)) std::abort();
  const std::optional<platform::Point> again = platform::parsePoint(platform::stringFromPoint(*strict));
  if (!again || *again != *strict) std::abort();
  return 0;
}
