// The agent's copy of an HTTP cookie, and the cookie dictionary of the "cookieList" answer:
// "name", "value" (texts, when set), "expiresDate" (number, seconds since 1970; session cookies
// have none), "domain", "path" (texts), "portList" (list of numbers, when set), "secure" and
// "HTTPOnly" (always, numbers 1 or 0), "comment" (text, when set).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/QILTypes.h"
#include "platform/urlloading/HTTPCookieStorage.h"

inline constexpr const char* kQILNetworkCookieName = "name";
inline constexpr const char* kQILNetworkCookieValue = "value";
inline constexpr const char* kQILNetworkCookieExpiresDate = "expiresDate";
inline constexpr const char* kQILNetworkCookieDomain = "domain";
inline constexpr const char* kQILNetworkCookiePath = "path";
inline constexpr const char* kQILNetworkCookiePortList = "portList";
inline constexpr const char* kQILNetworkCookieSecure = "secure";
inline constexpr const char* kQILNetworkCookieHTTPOnly = "HTTPOnly";
inline constexpr const char* kQILNetworkCookieComment = "comment";

class QILNetworkCookie {
 public:
  std::optional<std::string> name;
  std::optional<std::string> value;
  std::optional<double> expiresDate;
  std::optional<std::string> domain;
  std::optional<std::string> path;
  QILJson portList = nullptr;  // a list of numbers, or null
  bool secure = false;
  bool HTTPOnly = false;
  std::optional<std::string> comment;

  bool isSecure() const { return secure; }
  bool isHTTPOnly() const { return HTTPOnly; }

  static QILNetworkCookie cookieWithHttpCookie(const platform::HTTPCookie& cookie);
  static QILNetworkCookie cookieWithData(const QILJson& data);
  QILJson dicPresentation() const;
};
