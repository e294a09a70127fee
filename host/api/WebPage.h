// The host's web page: the files of host/api/web/, built into the binary as a table (made at build
// time by cmake/EmbedWebFiles.cmake) and served beside the API on the same port, under the
// same loopback-only rules. Every path outside /api/ that names no file and has no file
// extension is one of the page's own views and gets index.html, so that a reload keeps the view.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace httplib {
class Server;
}

namespace host {

struct WebFile {
  std::string_view path;   // "/index.html", "/js/main.js", ...
  std::string_view bytes;
  std::string_view etag;   // quoted, from the content
};

// The files the build embedded (defined in the generated source).
extern const WebFile kWebFiles[];
extern const std::size_t kWebFileCount;

// The file a GET of `path` answers with (index.html for a view's path), or none.
const WebFile* webFileFor(std::string_view path);
// The Content-Type of a file by its extension.
std::string_view webContentType(std::string_view path);
// Answers GET (and HEAD) of every path outside /api/ with the page. Added after the API's routes.
void serveWebPage(httplib::Server& http);

}  // namespace host
