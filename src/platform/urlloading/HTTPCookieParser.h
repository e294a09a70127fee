// Cookies from the "Set-Cookie" fields of a response. A field value is outside input: a value
// without a "name=" pair, or whose Domain attribute does not cover the response's host, gives
// none; unknown attributes are ignored.
#pragma once

#include <optional>
#include <string_view>

#include "platform/urlloading/HTTPCookieStorage.h"

namespace platform {

// The cookie that the field value sets for a response from `url`, at `now` (seconds since 1970).
// Without a Domain attribute the cookie belongs to the URL's host alone; with one it is stored
// as ".domain". Without a Path attribute the path is the URL path's directory. Max-Age wins over
// Expires; a cookie whose expiry is not after `now` is one the server asks to delete.
std::optional<HTTPCookie> cookieFromSetCookieField(std::string_view value, const URL& url, double now);

// Applies every "Set-Cookie" value of a response to the store: sets the cookies, deletes the
// expired ones.
void storeCookiesFromResponse(HTTPCookieStorage& storage, const std::vector<std::string>& setCookieValues,
                              const URL& url, double now);

}  // namespace platform
