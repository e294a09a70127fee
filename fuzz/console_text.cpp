// Captured console bytes cut into pipe reads at arbitrary points. The first byte of the input
// chooses the cut points; the rest is what the app wrote.
//  - no crash, at most three bytes carried between reads;
//  - every text handed on is valid UTF-8 (checked by the JSON encoder, which refuses anything else);
//  - when the written bytes are valid UTF-8, the texts joined give them back, however they were cut.
#include <cstddef>
#include <cstdint>
#include <string>

#include "console/QILConsoleTextDecoder.h"
#include "base/QILTypes.h"

namespace {

bool validUtf8(const std::string& text) {
  try {
    (void)QILJson(text).dump();
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const unsigned seed = data[0];
  const QILByteView written(data + 1, size - 1);

  QILConsoleTextDecoder decoder;
  std::string joined;
  std::size_t at = 0;
  unsigned state = seed;
  while (at < written.size()) {
    state = state * 1103515245u + 12345u;
    const std::size_t length = std::min<std::size_t>(written.size() - at, 1 + (state >> 16) % 7);
    const auto text = decoder.decode(written.subspan(at, length));
    at += length;
    if (decoder.carriedBytes() > 3) __builtin_trap();
    if (!text) continue;
    if (!validUtf8(*text)) __builtin_trap();
    joined += *text;
  }
  const std::string whole(reinterpret_cast<const char*>(written.data()), written.size());
  if (validUtf8(whole)) {
    if (joined != whole || decoder.carriedBytes() != 0) __builtin_trap();
  }
  return 0;
}
