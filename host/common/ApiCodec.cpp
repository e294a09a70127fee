#include "host/common/ApiCodec.h"
#include "base/QILJsonUtil.h"

#include <charconv>
#include <cmath>

namespace host {
namespace {

bool isNonEmptyText(const QILJson& value) { return value.is_string() && !value.get_ref<const std::string&>().empty(); }

// The part of a Host header before its port.
std::string_view hostName(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    const auto close = host.find(']');
    return close == std::string_view::npos ? std::string_view() : host.substr(0, close + 1);
  }
  return host.substr(0, host.find(':'));
}

}  // namespace

std::variant<CallRequest, DecodeError> decodeCallRequest(std::string_view text) {
  QILJsonParseResult parsed = qil_parseJson(text);
  if (parsed.tooDeep) return DecodeError{"the request body is refused: " + parsed.error};
  if (!parsed.ok()) return DecodeError{"the request body is not valid JSON"};
  QILJson json = std::move(parsed.value);
  if (!json.is_object()) return DecodeError{"the request body must be a JSON object"};
  CallRequest request;
  const auto field = [&](const char* key) -> const QILJson* {
    auto it = json.find(key);
    return it == json.end() ? nullptr : &*it;
  };
  const QILJson* service = field("service");
  const QILJson* action = field("action");
  if (!service || !isNonEmptyText(*service)) return DecodeError{"\"service\" must be a non-empty text"};
  if (!action || !isNonEmptyText(*action)) return DecodeError{"\"action\" must be a non-empty text"};
  request.service = service->get<std::string>();
  request.action = action->get<std::string>();
  if (const QILJson* userinfo = field("userinfo"); userinfo && !userinfo->is_null()) {
    if (!userinfo->is_object()) return DecodeError{"\"userinfo\" must be a JSON object"};
    request.userinfo = *userinfo;
  }
  if (const QILJson* payload = field("payload")) {
    auto decoded = payloadFromJson(*payload);
    if (!decoded) return DecodeError{"\"payload\" must be base64 text or null"};
    request.payload = *decoded;
  }
  if (const QILJson* timeout = field("timeout"); timeout && !timeout->is_null()) {
    if (!timeout->is_number()) return DecodeError{"\"timeout\" must be a number of seconds"};
    const double seconds = timeout->get<double>();
    if (!std::isfinite(seconds) || seconds <= 0 || seconds > kMaxCallTimeout) {
      return DecodeError{"\"timeout\" must be more than 0 and at most 3600 seconds"};
    }
    request.timeout = seconds;
  }
  return request;
}

QILJson encodeCallRequest(const CallRequest& request) {
  QILJson json = {{"service", request.service}, {"action", request.action}, {"userinfo", request.userinfo}};
  if (request.payload) json["payload"] = payloadToJson(request.payload);
  json["timeout"] = request.timeout;
  return json;
}

QILJson payloadToJson(const QILPayload& payload) {
  if (!payload) return nullptr;
  return base64Encode(*payload);
}

std::optional<QILPayload> payloadFromJson(const QILJson& value) {
  if (value.is_null()) return QILPayload{};
  if (!value.is_string()) return std::nullopt;
  auto bytes = base64Decode(value.get_ref<const std::string&>());
  if (!bytes) return std::nullopt;
  return qilMakePayload(std::move(*bytes));
}

std::optional<std::uint64_t> parseCount(std::string_view text) {
  if (text.empty() || text.size() > 18) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

const char* linkKindOf(bool tls, std::string_view peer) {
  if (tls) return "tls";
  const std::size_t colon = peer.rfind(':');
  return isLoopbackAddress(peer.substr(0, colon)) ? "plain-loopback" : "plain-remote";
}

bool isLoopbackAddress(std::string_view address) {
  if (address == "::1") return true;
  constexpr std::string_view kMapped = "::ffff:";
  if (address.substr(0, kMapped.size()) == kMapped) address.remove_prefix(kMapped.size());
  // A dotted IPv4 address whose first part is 127: three more parts follow.
  if (address.substr(0, 4) != "127.") return false;
  int parts = 1;
  int digits = 0;
  for (char c : address.substr(4)) {
    if (c == '.') {
      if (digits == 0) return false;
      ++parts;
      digits = 0;
    } else if (c >= '0' && c <= '9') {
      if (++digits > 3) return false;
    } else {
      return false;
    }
  }
  return parts == 3 && digits > 0;
}

bool isLoopbackHostHeader(std::string_view host) {
  const std::string_view name = hostName(host);
  if (name.size() < host.size()) {
    // Whatever follows the name must be ":<port>".
    std::string_view port = host.substr(name.size());
    if (port.size() < 2 || port.front() != ':') return false;
    if (!parseCount(port.substr(1))) return false;
  }
  if (name == "localhost" || name == "[::1]") return true;
  return name != "::1" && isLoopbackAddress(name);
}

bool isOwnOrigin(std::string_view origin, std::uint16_t apiPort) {
  const std::string port = ":" + std::to_string(apiPort);
  return origin == "http://127.0.0.1" + port || origin == "http://localhost" + port;
}

std::string crossSiteProblem(std::string_view origin, bool hasOrigin, std::string_view fetchSite, std::uint16_t apiPort) {
  if (fetchSite == "cross-site" || fetchSite == "same-site") {
    return "tallow-host does not answer requests that other sites' pages make (Sec-Fetch-Site: " + std::string(fetchSite) + ")";
  }
  if (hasOrigin && !isOwnOrigin(origin, apiPort)) {
    return "tallow-host does not answer requests from the page of another origin (" + std::string(origin) + ")";
  }
  return "";
}

}  // namespace host
