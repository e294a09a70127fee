// PNG bytes (an image view's data, a screenshot the host reads back): decoding never crashes and
// gives RGBA of the size it claims; what decodes encodes and decodes again to the same pixels.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/ui/Canvas.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::uint8_t> bytes(data, data + size);
  const std::optional<platform::Image> image = platform::decodePng(bytes);
  if (!image) return 0;
  if (image->isEmpty() || image->rgba.size() != static_cast<std::size_t>(image->width) * image->height * 4) std::abort();
  const auto encoded = platform::encodePng(*image);
  if (!encoded) std::abort();
  const auto again = platform::decodePng(*encoded);
  if (!again || again->width != image->width || again->height != image->height || again->rgba != image->rgba) std::abort();
  return 0;
}
