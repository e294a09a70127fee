/*
 * Converts cookies between three forms: the platform's cookie, the agent's own copy and the JSON
 * dictionary sent to the host. Writing leaves out unset optional fields, so reading must treat a
 * missing key and a null alike.
 */
#include "network/QILNetworkCookie.h"

#include "base/QILValueFilters.h"

QILNetworkCookie QILNetworkCookie::cookieWithHttpCookie(const platform::HTTPCookie& cookie) {
  QILNetworkCookie copy;
  copy.name = cookie.name;
  copy.value = cookie.value;
  copy.expiresDate = cookie.expiresDate;
  copy.domain = cookie.domain;
  copy.path = cookie.path;
  if (cookie.portList) copy.portList = QILJson(*cookie.portList);
  copy.secure = cookie.isSecure;
  copy.HTTPOnly = cookie.isHTTPOnly;
  copy.comment = cookie.comment;
  // The comment's URL stands in only when the comment is missing or empty; a comment with text
  // wins.
  if ((!copy.comment || copy.comment->empty()) && cookie.commentURL) copy.comment = *cookie.commentURL;
  return copy;
}

QILNetworkCookie QILNetworkCookie::cookieWithData(const QILJson& data) {
  QILNetworkCookie cookie;
  // Gives null for a missing key and for data that is no object, so the code below needs no checks
  // of its own.
  auto entry = [&](const char* key) -> QILJson {
    if (!data.is_object()) return nullptr;
    auto it = data.find(key);
    return it != data.end() ? *it : QILJson(nullptr);
  };
  cookie.name = qilvf_safestringfy(entry(kQILNetworkCookieName));
  cookie.value = qilvf_safestringfy(entry(kQILNetworkCookieValue));
  cookie.domain = qilvf_safestringfy(entry(kQILNetworkCookieDomain));
  cookie.path = qilvf_safestringfy(entry(kQILNetworkCookiePath));
  cookie.comment = qilvf_safestringfy(entry(kQILNetworkCookieComment));
  // Only a JSON number counts: 1700000000 is kept, while the text "1700000000" leaves the cookie
  // without an expiry date.
  if (QILJson expires = entry(kQILNetworkCookieExpiresDate); expires.is_number()) {
    cookie.expiresDate = expires.get<double>();
  }
  if (QILJson ports = entry(kQILNetworkCookiePortList); !ports.is_null()) cookie.portList = ports;
  cookie.secure = qilvf_boolValue(entry(kQILNetworkCookieSecure));
  cookie.HTTPOnly = qilvf_boolValue(entry(kQILNetworkCookieHTTPOnly));
  return cookie;
}

QILJson QILNetworkCookie::dicPresentation() const {
  QILJson data = QILJson::object();
  if (name) data[kQILNetworkCookieName] = *name;
  if (value) data[kQILNetworkCookieValue] = *value;
  if (expiresDate) data[kQILNetworkCookieExpiresDate] = *expiresDate;
  if (domain) data[kQILNetworkCookieDomain] = *domain;
  if (path) data[kQILNetworkCookiePath] = *path;
  if (!portList.is_null()) data[kQILNetworkCookiePortList] = portList;
  // Written even when false, as 0, unlike the optional fields around it.
  data[kQILNetworkCookieSecure] = secure ? 1 : 0;
  data[kQILNetworkCookieHTTPOnly] = HTTPOnly ? 1 : 0;
  if (comment) data[kQILNetworkCookieComment] = *comment;
  return data;
}
