// What travels over the host's local HTTP API, and the decoding of what callers send it.
//
// A call request is a JSON object:
//   {"service": "qil.default", "action": "echo", "userinfo": {...}, "payload": "<base64>",
//    "timeout": 60}
// "service" and "action" are required non-empty texts; "userinfo" is an object (default {});
// "payload" is standard base64 (RFC 4648, padded) or null; "timeout" is seconds, 0 < t <= 3600.
// An answer carries the agent's body as "body" and its payload the same way as "payload".
//
// A payload may instead travel as raw bytes: the request's JSON (without "payload") in the
// kCallHeader header and the payload as an application/octet-stream body.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/QILTypes.h"
#include "platform/foundation/Base64.h"

namespace host {

// The port the API listens on unless told otherwise (serve's --api), and that the command line
// calls.
inline constexpr std::uint16_t kDefaultApiPort = 47801;

inline constexpr double kDefaultCallTimeout = 60.0;
inline constexpr double kMaxCallTimeout = 3600.0;
// Header that carries a call request's JSON when the body is its payload.
inline constexpr const char* kCallHeader = "X-Tallow-Call";

struct CallRequest {
  std::string service;
  std::string action;
  QILJson userinfo = QILJson::object();
  QILPayload payload;  // null: none
  double timeout = kDefaultCallTimeout;
};

// A request that cannot be served, with a message for the caller.
struct DecodeError {
  std::string message;
};

// Decodes a call request; never throws.
std::variant<CallRequest, DecodeError> decodeCallRequest(std::string_view text);
// The request as JSON (the CLI's side of the same format).
QILJson encodeCallRequest(const CallRequest& request);

// Standard base64 with padding (the platform's codec).
using platform::base64Decode;
using platform::base64Encode;

// A payload as it travels in the API: base64 text, or null for none.
QILJson payloadToJson(const QILPayload& payload);
// Reads such a value back: none for a value that is neither null nor valid base64 text.
std::optional<QILPayload> payloadFromJson(const QILJson& value);

// A non-negative decimal integer of at most 18 digits (query parameters); none otherwise.
std::optional<std::uint64_t> parseCount(std::string_view text);

// Whether a peer address (as the HTTP server reports it) is a loopback address:
// 127.0.0.0/8, ::1, or 127.x.y.z mapped into IPv6.
bool isLoopbackAddress(std::string_view address);
// What an app's link to the host is, for the app list: "tls" (TLS to the host's key), else
// "plain-loopback" or "plain-remote" by the peer's address ("127.0.0.1:50412", "::1:50412").
const char* linkKindOf(bool tls, std::string_view peer);
// Whether a Host header names this machine by a loopback name ("localhost", "127.0.0.1",
// "[::1]", each with an optional port). Other names may be a web page's trick to reach the API
// through a name that resolves to loopback, and are refused.
bool isLoopbackHostHeader(std::string_view host);
// Whether an Origin header names the API itself: "http://127.0.0.1:<port>" or
// "http://localhost:<port>" with the API's own port. A web page of any other origin (another
// port, another name, "null") is a stranger, even on this machine.
bool isOwnOrigin(std::string_view origin, std::uint16_t apiPort);
// Why a request looks like one a web page of another site made the browser send (Origin and
// Sec-Fetch-Site, as given; absent headers are empty), or "" when it does not. Requests
// without either header (the command line, curl) and "same-origin"/"none" ones pass.
std::string crossSiteProblem(std::string_view origin, bool hasOrigin, std::string_view fetchSite, std::uint16_t apiPort);

}  // namespace host
