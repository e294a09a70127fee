// HTTP cookies and the process's shared cookie store, which URL loading fills from responses and
// reads for requests, and which the network monitor reads (the cookies of a request's URL, the
// whole list for the host).
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/urlloading/URLTypes.h"

namespace platform {

struct HTTPCookie {
  std::string name;
  std::string value;
  std::optional<double> expiresDate;  // seconds since 1970; none: a session cookie
  std::string domain;                 // a leading "." matches the subdomains too
  std::string path = "/";
  std::optional<std::vector<int>> portList;
  bool isSecure = false;
  bool isHTTPOnly = false;
  std::optional<std::string> comment;
  std::optional<std::string> commentURL;

  bool isSessionOnly() const { return !expiresDate.has_value(); }
  bool operator==(const HTTPCookie&) const = default;
};

// The header fields that send the cookies with a request: {"Cookie": "a=1; b=2"}, or no field
// for no cookies.
HTTPHeaderFields requestHeaderFieldsWithCookies(const std::vector<HTTPCookie>& cookies);

class HTTPCookieStorage {
 public:
  static HTTPCookieStorage& sharedHTTPCookieStorage();

  // Stores the cookie, replacing one of the same name, domain and path (keeping its place).
  void setCookie(HTTPCookie cookie);
  void deleteCookie(const HTTPCookie& cookie);
  void removeAllCookies();
  // Every cookie, in the order they were first stored.
  std::vector<HTTPCookie> cookies() const;
  // The cookies to send to the URL: the domain matches the host, the path is a prefix of the
  // URL's path, secure cookies only over https, and none that has expired at `now` (seconds
  // since 1970; none: the current time).
  std::vector<HTTPCookie> cookiesForURL(const URL& url, std::optional<double> now = std::nullopt) const;

 private:
  // The store is read and written synchronously from any thread, as the platform's is; the
  // mutex guards the list only and is never held while calling out.
  mutable std::mutex mutex_;
  std::vector<HTTPCookie> cookies_;
};

}  // namespace platform
