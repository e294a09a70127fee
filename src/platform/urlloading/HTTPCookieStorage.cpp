#include "platform/urlloading/HTTPCookieStorage.h"

#include <algorithm>
#include <chrono>

#include "platform/urlloading/TextUtil.h"

namespace platform {

namespace {

bool domainMatches(const std::string& cookieDomain, const std::string& urlHost) {
  const std::string host = lowered(urlHost);
  std::string domain = lowered(cookieDomain);
  if (!domain.empty() && domain.front() == '.') domain.erase(0, 1);
  if (domain.empty()) return false;
  if (host == domain) return true;
  return host.size() > domain.size() && host.compare(host.size() - domain.size(), domain.size(), domain) == 0 &&
         host[host.size() - domain.size() - 1] == '.';
}

bool pathMatches(const std::string& cookiePath, const std::string& urlPath) {
  const std::string path = urlPath.empty() ? "/" : urlPath;
  if (cookiePath.empty() || cookiePath == "/") return true;
  if (path.compare(0, cookiePath.size(), cookiePath) != 0) return false;
  return path.size() == cookiePath.size() || cookiePath.back() == '/' || path[cookiePath.size()] == '/';
}

bool sameCookie(const HTTPCookie& a, const HTTPCookie& b) {
  return a.name == b.name && lowered(a.domain) == lowered(b.domain) && a.path == b.path;
}

}  // namespace

HTTPHeaderFields requestHeaderFieldsWithCookies(const std::vector<HTTPCookie>& cookies) {
  HTTPHeaderFields fields;
  if (cookies.empty()) return fields;
  std::string text;
  for (const HTTPCookie& cookie : cookies) {
    if (!text.empty()) text += "; ";
    text += cookie.name + "=" + cookie.value;
  }
  fields.setValue(std::move(text), "Cookie");
  return fields;
}

HTTPCookieStorage& HTTPCookieStorage::sharedHTTPCookieStorage() {
  static HTTPCookieStorage* const storage = new HTTPCookieStorage();
  return *storage;
}

void HTTPCookieStorage::setCookie(HTTPCookie cookie) {
  std::lock_guard lock(mutex_);
  for (HTTPCookie& existing : cookies_) {
    if (sameCookie(existing, cookie)) {
      existing = std::move(cookie);
      return;
    }
  }
  cookies_.push_back(std::move(cookie));
}

void HTTPCookieStorage::deleteCookie(const HTTPCookie& cookie) {
  std::lock_guard lock(mutex_);
  std::erase_if(cookies_, [&](const HTTPCookie& existing) { return sameCookie(existing, cookie); });
}

void HTTPCookieStorage::removeAllCookies() {
  std::lock_guard lock(mutex_);
  cookies_.clear();
}

std::vector<HTTPCookie> HTTPCookieStorage::cookies() const {
  std::lock_guard lock(mutex_);
  return cookies_;
}

std::vector<HTTPCookie> HTTPCookieStorage::cookiesForURL(const URL& url, std::optional<double> now) const {
  const double time =
      now ? *now : std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  const bool secureScheme = lowered(url.scheme()) == "https";
  std::vector<HTTPCookie> result;
  std::lock_guard lock(mutex_);
  for (const HTTPCookie& cookie : cookies_) {
    if (!domainMatches(cookie.domain, url.host()) || !pathMatches(cookie.path, url.path())) continue;
    if (cookie.isSecure && !secureScheme) continue;
    if (cookie.expiresDate && *cookie.expiresDate <= time) continue;
    result.push_back(cookie);
  }
  return result;
}

}  // namespace platform
