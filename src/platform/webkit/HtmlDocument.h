// What the web view stand-in takes from an HTML document: its title, its scripts in document
// order (inline text, or the path of a script file beside the page) and the frames it embeds.
// Everything else in the document (markup, styles, text) is ignored: the stand-in shows no page.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

struct HtmlScript {
  // The inline text, when the element has no src.
  std::string text;
  // The src attribute as written, when there is one (the inline text is then ignored).
  std::optional<std::string> src;
  // The line of the element's start tag (1 for the first line).
  std::size_t line = 1;
};

struct HtmlDocument {
  std::string title;
  std::vector<HtmlScript> scripts;
  // The src of each <iframe>, in document order.
  std::vector<std::string> frames;
};

// Limits of what one document may hold; past them the rest is ignored.
inline constexpr std::size_t kHtmlMaxScripts = 256;
inline constexpr std::size_t kHtmlMaxFrames = 16;

// Reads the document. Markup that is not well formed (a tag that never closes, an unterminated
// comment or script) ends the document where it stops making sense; it never fails. Only scripts
// without a type, or of a JavaScript type, are listed; "module" and data blocks are not run.
HtmlDocument parseHtmlDocument(std::string_view html);

// Where a script or frame src names a file beside a page in `baseDirectory`: the normalised path,
// or nothing when the src leaves the directory (absolute paths, "..", URLs with a scheme other
// than a relative file) or is empty. Query and fragment are dropped.
std::optional<std::string> resolveSameBundlePath(const std::string& baseDirectory, std::string_view src);

}  // namespace platform
