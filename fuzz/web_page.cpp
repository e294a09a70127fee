// Pages the app's web views load: reading a document never crashes, keeps to its limits, and
// no script or frame source resolves outside the page's directory.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/webkit/HtmlDocument.h"

namespace {

void checkInside(std::string_view src) {
  const auto path = platform::resolveSameBundlePath("/bundle/www", src);
  if (!path) return;
  if (path->rfind("/bundle/www/", 0) != 0) std::abort();
  if (path->find("/../") != std::string::npos || path->find("/./") != std::string::npos) std::abort();
  if (path->size() >= 3 && path->compare(path->size() - 3, 3, "/..") == 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view html(reinterpret_cast<const char*>(data), size);
  const platform::HtmlDocument document = platform::parseHtmlDocument(html);
  if (document.scripts.size() > platform::kHtmlMaxScripts || document.frames.size() > platform::kHtmlMaxFrames) {
    std::abort();
  }
  std::size_t lastLine = 1;
  for (const platform::HtmlScript& script : document.scripts) {
    if (script.line < lastLine) std::abort();
    lastLine = script.line;
    if (script.text.size() > size) std::abort();
    if (script.src) checkInside(*script.src);
  }
  for (const std::string& frame : document.frames) checkInside(frame);
  checkInside(html);
  return 0;
}
