// The request and response heads of libcurl transfers as the hooks read them: the input is
// read as a request head block, and line by line as response heads. Nothing may crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "network/QILHTTPHead.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto head = QILHTTPRequestHead::parse(text)) (void)head->fields.fields().size();
  QILHTTPResponseHeadReader reader;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    if (auto head = reader.feed(text.substr(start, end - start + (end < text.size() ? 1 : 0)))) {
      (void)head->response(platform::URL::URLWithString("http://127.0.0.1/")).archivedData();
    }
    start = end + 1;
  }
  return 0;
}
