#include "host/api/WebPage.h"

#include <httplib.h>

namespace host {
namespace {

// Scripts and styles come only from this origin, nothing inline, and the page may talk only to
// its own host. Blob URLs are for previews of images the app sends.
constexpr const char* kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' blob: data:; "
    "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

const WebFile* fileAt(std::string_view path) {
  for (std::size_t i = 0; i < kWebFileCount; ++i) {
    if (kWebFiles[i].path == path) return &kWebFiles[i];
  }
  return nullptr;
}

bool endsWith(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

}  // namespace

std::string_view webContentType(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},      {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},        {".svg", "image/svg+xml"},
      {".json", "application/json"},              {".png", "image/png"},
      {".ico", "image/x-icon"},                   {".txt", "text/plain; charset=utf-8"},
  };
  for (const auto& [extension, type] : kTypes) {
    if (endsWith(path, extension)) return type;
  }
  return "application/octet-stream";
}

const WebFile* webFileFor(std::string_view path) {
  if (path.empty() || path.front() != '/' || path == "/api" || path.substr(0, 5) == "/api/") return nullptr;
  if (path == "/") return fileAt("/index.html");
  if (const WebFile* file = fileAt(path)) return file;
  // A missing script or style is missing, not the page; a view's path has no extension.
  const std::string_view last = path.substr(path.rfind('/') + 1);
  if (last.find('.') != std::string_view::npos) return nullptr;
  return fileAt("/index.html");
}

void serveWebPage(httplib::Server& http) {
  http.Get(R"(/(?!api(?:/|$)).*)", [](const httplib::Request& req, httplib::Response& res) {
    const WebFile* file = webFileFor(req.path);
    if (!file) {
      res.status = 404;
      res.set_content("{\"error\": \"no such file\"}\n", "application/json");
      return;
    }
    res.set_header("Content-Security-Policy", kContentSecurityPolicy);
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Referrer-Policy", "no-referrer");
    res.set_header("X-Frame-Options", "DENY");
    // Always asked again, answered 304 while the build's file is the same.
    res.set_header("Cache-Control", "no-cache");
    res.set_header("ETag", std::string(file->etag));
    if (req.get_header_value("If-None-Match") == file->etag) {
      res.status = 304;
      return;
    }
    res.set_content(std::string(file->bytes), std::string(webContentType(file->path)));
  });
}

}  // namespace host
