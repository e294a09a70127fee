// Response heads from servers: reading never crashes, and what reads has a status of three
// digits and a length that is -1 or more.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/urlloading/HTTPResponseHead.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto head = platform::HTTPResponseHead::parse(input, platform::URL::URLWithString("http://fuzz.example/"));
  if (!head) return 0;
  if (head->response.statusCode < 0 || head->response.statusCode > 999) std::abort();
  if (head->response.expectedContentLength < -1) std::abort();
  return 0;
}
