// Set-Cookie values from servers: reading never crashes; a cookie read has a name, a path that
// starts with "/" and a domain that covers the host it came from.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/urlloading/HTTPCookieParser.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  static const platform::URL url = *platform::URL::URLWithString("http://www.fuzz.example/a/b");
  const auto cookie = platform::cookieFromSetCookieField(input, url, 1000);
  if (!cookie) return 0;
  if (cookie->name.empty() || cookie->path.empty() || cookie->path.front() != '/') std::abort();
  std::string domain = cookie->domain;
  if (!domain.empty() && domain.front() == '.') domain.erase(0, 1);
  const std::string host = "www.fuzz.example";
  const bool covers = host == domain || (host.size() > domain.size() &&
                                         host.compare(host.size() - domain.size(), domain.size(), domain) == 0 &&
                                         host[host.size() - domain.size() - 1] == '.');
  if (!covers) std::abort();
  return 0;
}
