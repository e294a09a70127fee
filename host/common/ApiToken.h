// The API token: what lets a request into `tallow-host serve`'s API. serve makes a new one at
// every start and keeps it in its data folder, readable by its user only; the command line reads
// it from the same folder and sends it as "Authorization: Bearer <token>", and the web page
// holds it in a cookie that a one-time login address sets (HttpApi.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace host {

// The file in the data folder that holds the token (64 hex digits and a newline).
inline constexpr const char* kApiTokenFile = "api-token";
inline constexpr std::size_t kApiTokenLength = 64;

struct TokenProblem {
  std::string message;
};

// The data folder when none is named: $XDG_STATE_HOME/tallowmere/host, else
// ~/.local/state/tallowmere/host.
std::string defaultDataDirectory();

// `bytes` random bytes from the system as lowercase hex; none if the system gives none.
std::optional<std::string> randomHex(std::size_t bytes);

// Makes a new token and puts it in `directory`/api-token in one step (a private file written in
// full, then renamed over the old one), whatever the umask. The folder is made if missing and is
// left open to its owner only; one owned by another user is refused.
std::variant<std::string, TokenProblem> writeApiToken(const std::string& directory);
// The token serve keeps in `directory`.
std::variant<std::string, TokenProblem> readApiToken(const std::string& directory);

// Whether `presented` is `expected`, in a time that depends on neither (both are hashed to a
// fixed length, and the hashes compared in full).
bool tokenMatches(std::string_view expected, std::string_view presented);

// The credential of an Authorization header of the form "Bearer <credential>" (the scheme in
// any case, blanks around the credential ignored); none for any other header.
std::optional<std::string_view> bearerCredential(std::string_view authorization);
// The value of the cookie `name` in a Cookie header ("a=1; b=2"); none when it is not there.
std::optional<std::string_view> cookieValue(std::string_view header, std::string_view name);
// The cookie that holds the token in the page's browser: one per API port, since a browser
// sends the cookies of 127.0.0.1 to every port of it.
std::string apiCookieName(std::uint16_t port);

}  // namespace host
