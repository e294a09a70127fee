#include "runtime/QILLinkPolicy.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <string_view>

#include "platform/foundation/UserDefaults.h"

namespace {

struct Link {
  bool known = false;
  std::string host;
  bool secure = false;
};

// Written when a connection is made or ends, read by each call; never held while calling out.
std::mutex gLinkMutex;
Link gLink;

struct Sensitive {
  std::string_view service;
  std::string_view action;
  std::string_view what;
};
constexpr std::array<Sensitive, 8> kSensitive = {{
    {"qil.keychain", "getPassword", "keychain secrets"},
    {"qil.sandbox", "writefile", "file writes"},
    {"qil.sandbox", "removefile", "file removals"},
    {"qil.userdefaults", "updateValue", "defaults edits"},
    {"qil.userdefaults", "add", "defaults edits"},
    {"qil.userdefaults", "remove", "defaults edits"},
    {"qil.device", "onTouchEvent", "taps"},
    {"qil.webconsole", "jscall", "script evaluation"},
}};

}  // namespace

void qilSetLinkToHost(const std::string& host, bool secure) {
  std::lock_guard lock(gLinkMutex);
  gLink = {true, host, secure};
}

void qilClearLinkToHost() {
  std::lock_guard lock(gLinkMutex);
  gLink = {};
}

bool qilIsLoopbackAddress(const std::string& host) {
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) != 1) return host == "localhost";
  static const in6_addr loopback = IN6ADDR_LOOPBACK_INIT;
  if (std::equal(std::begin(v6.s6_addr), std::end(v6.s6_addr), std::begin(loopback.s6_addr))) return true;
  // ::ffff:127.x.x.x
  const bool mapped = std::all_of(v6.s6_addr, v6.s6_addr + 10, [](unsigned char b) { return b == 0; }) &&
                      v6.s6_addr[10] == 0xff && v6.s6_addr[11] == 0xff;
  return mapped && v6.s6_addr[12] == 127;
}

std::optional<std::string> qilLinkRefusal(const std::string& service, const std::string& action) {
  const auto sensitive = std::find_if(kSensitive.begin(), kSensitive.end(), [&](const Sensitive& s) {
    return s.service == service && s.action == action;
  });
  if (sensitive == kSensitive.end()) return std::nullopt;
  Link link;
  {
    std::lock_guard lock(gLinkMutex);
    link = gLink;
  }
  // A call with no connection known (an in-process caller) is not the network's.
  if (!link.known || link.secure || qilIsLoopbackAddress(link.host)) return std::nullopt;
  if (auto allowed = platform::UserDefaults::standardUserDefaults().objectForKey(kQILAllowPlainRemoteWrites)) {
    if (platform::boolReading(*allowed)) return std::nullopt;
  }
  return std::string("refused: ") + std::string(sensitive->what) + " are not allowed over a plain connection to " +
         link.host + " (the link is not encrypted); give the app the host's key (QILHostKey) or allow them with " +
         kQILAllowPlainRemoteWrites;
}
