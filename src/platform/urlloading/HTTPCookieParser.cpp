#include "platform/urlloading/HTTPCookieParser.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <string>

#include <curl/curl.h>

#include "platform/urlloading/TextUtil.h"

namespace platform {

namespace {

// The URL path's directory: "/a/b/c" -> "/a/b", "/a" -> "/", "" -> "/".
std::string defaultPath(const std::string& urlPath) {
  if (urlPath.empty() || urlPath.front() != '/') return "/";
  const std::size_t slash = urlPath.rfind('/');
  return slash == 0 ? std::string("/") : urlPath.substr(0, slash);
}

bool isIPLiteral(const std::string& host) {
  return host.find(':') != std::string::npos ||
         std::all_of(host.begin(), host.end(), [](char c) { return c == '.' || (c >= '0' && c <= '9'); });
}

}  // namespace

std::optional<HTTPCookie> cookieFromSetCookieField(std::string_view value, const URL& url, double now) {
  std::string_view rest = value;
  const std::size_t firstEnd = rest.find(';');
  const std::string_view pair = trimmed(rest.substr(0, firstEnd));
  rest = firstEnd == std::string_view::npos ? std::string_view() : rest.substr(firstEnd + 1);
  const std::size_t equals = pair.find('=');
  if (equals == std::string_view::npos) return std::nullopt;
  HTTPCookie cookie;
  cookie.name = std::string(trimmed(pair.substr(0, equals)));
  cookie.value = std::string(trimmed(pair.substr(equals + 1)));
  if (cookie.name.empty()) return std::nullopt;
  const std::string host = lowered(url.host());
  if (host.empty()) return std::nullopt;
  cookie.domain = host;
  cookie.path = defaultPath(url.path());

  std::optional<double> maxAgeExpiry, expiresExpiry;
  while (!rest.empty()) {
    const std::size_t end = rest.find(';');
    const std::string_view attribute = trimmed(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    const std::size_t eq = attribute.find('=');
    const std::string name = lowered(trimmed(attribute.substr(0, eq)));
    const std::string_view argument = eq == std::string_view::npos ? std::string_view() : trimmed(attribute.substr(eq + 1));
    if (name == "secure") {
      cookie.isSecure = true;
    } else if (name == "httponly") {
      cookie.isHTTPOnly = true;
    } else if (name == "path") {
      if (!argument.empty() && argument.front() == '/') cookie.path = std::string(argument);
    } else if (name == "domain") {
      std::string domain = lowered(argument);
      while (!domain.empty() && domain.front() == '.') domain.erase(0, 1);
      if (domain.empty()) continue;
      if (domain == host) {
        cookie.domain = isIPLiteral(host) ? host : "." + domain;
      } else if (!isIPLiteral(host) && host.size() > domain.size() &&
                 host.compare(host.size() - domain.size(), domain.size(), domain) == 0 &&
                 host[host.size() - domain.size() - 1] == '.' && domain.find('.') != std::string::npos) {
        cookie.domain = "." + domain;
      } else {
        return std::nullopt;  // a domain the host does not belong to
      }
    } else if (name == "max-age") {
      long long seconds = 0;
      const auto [ptr, error] = std::from_chars(argument.data(), argument.data() + argument.size(), seconds);
      if (error == std::errc() && ptr == argument.data() + argument.size()) {
        maxAgeExpiry = seconds <= 0 ? now - 1 : now + static_cast<double>(seconds);
      }
    } else if (name == "expires") {
      const std::string text(argument);
      const time_t when = curl_getdate(text.c_str(), nullptr);
      if (when != -1) expiresExpiry = static_cast<double>(when);
    } else if (name == "comment") {
      cookie.comment = std::string(argument);
    } else if (name == "commenturl") {
      cookie.commentURL = std::string(argument);
    }
  }
  cookie.expiresDate = maxAgeExpiry ? maxAgeExpiry : expiresExpiry;
  return cookie;
}

void storeCookiesFromResponse(HTTPCookieStorage& storage, const std::vector<std::string>& setCookieValues,
                              const URL& url, double now) {
  for (const auto& value : setCookieValues) {
    auto cookie = cookieFromSetCookieField(value, url, now);
    if (!cookie) continue;
    if (cookie->expiresDate && *cookie->expiresDate <= now) {
      storage.deleteCookie(*cookie);
    } else {
      storage.setCookie(std::move(*cookie));
    }
  }
}

}  // namespace platform
