#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "host/api/HttpApi.h"
#include "host/common/ApiCodec.h"
#include "host/common/ApiToken.h"
#include "host/common/Commands.h"
#include "host/serve/HostKey.h"
#include "host/serve/HostServer.h"
#include "host/store/EventStore.h"

namespace host {
namespace {

std::string runDirectoryName() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  return std::string("run-") + stamp + "-" + std::to_string(getpid());
}

// "512", "64K", "100M", "1G" (powers of 1024); none for anything else.
std::optional<std::uint64_t> parseByteCount(std::string text) {
  std::uint64_t unit = 1;
  if (!text.empty()) {
    switch (text.back()) {
      case 'K': case 'k': unit = 1ull << 10; break;
      case 'M': case 'm': unit = 1ull << 20; break;
      case 'G': case 'g': unit = 1ull << 30; break;
      case 'T': case 't': unit = 1ull << 40; break;
      default: break;
    }
    if (unit != 1) text.pop_back();
  }
  auto n = parseCount(text);
  if (!n || *n > (std::uint64_t(1) << 62) / unit) return std::nullopt;
  return *n * unit;
}

int usage(const std::string& message) {
  std::cerr << "tallow-host: " << message << "\n";
  return kExitUsage;
}

}  // namespace

int runServe(const Invocation& inv) {
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  if (!inv.arguments.empty()) return usage("serve takes no arguments");
  HostOptions options;
  if (auto addresses = inv.valuesOf("address"); !addresses.empty()) {
    options.address = addresses.front();
    options.moreAddresses.assign(addresses.begin() + 1, addresses.end());
  }
  if (auto port = inv.value("port")) {
    auto p = parsePort(*port);
    if (!p) return usage("--port must be a port number");
    options.port = *p;
  }
  std::uint16_t apiPort = kDefaultApiPort;
  if (auto port = inv.value("api")) {
    auto p = parsePort(*port);
    if (!p) return usage("--api must be a port number");
    apiPort = *p;
  }
  StoreSettings settings;
  if (auto text = inv.value("keep-bytes")) {
    auto n = parseByteCount(*text);
    if (!n) return usage("--keep-bytes must be a number of bytes (K, M, G: 1024, 1024², 1024³; 0: no bound)");
    settings.keepBytes = *n;
  }
  if (auto text = inv.value("keep-days")) {
    auto n = parseCount(*text);
    if (!n || *n > 100000) return usage("--keep-days must be a number of days from 0 (no bound) to 100000");
    settings.keepAge = std::chrono::hours(24 * static_cast<std::int64_t>(*n));
  }
  if (auto name = inv.value("advertise")) {
    if (name->empty()) return usage("--advertise needs a name");
    options.advertiseName = *name;
  }
  if (inv.flag("tls") || inv.value("tls")) {
    auto mode = parseTlsMode(inv.value("tls").value_or(""));
    if (!mode) return usage("--tls is --tls, --tls=optional or --tls=off");
    options.tls = *mode;
  }

  const std::string base = inv.value("data-dir").value_or(defaultDataDirectory());
  settings.dataDirectory = std::filesystem::absolute(base).lexically_normal().string();
  settings.runName = runDirectoryName();
  // First, so that the folder is private before the store puts anything in it.
  auto token = writeApiToken(settings.dataDirectory);
  if (auto* problem = std::get_if<TokenProblem>(&token)) {
    std::cerr << "tallow-host: " << problem->message << "\n";
    return kExitFailure;
  }
  auto key = loadHostKey(settings.dataDirectory);
  if (auto* problem = std::get_if<std::string>(&key)) {
    std::cerr << "tallow-host: " << *problem << "\n";
    return kExitFailure;
  }
  options.identity = std::get<std::shared_ptr<platform::TlsIdentity>>(std::move(key));
  if (!publishHostKeyFingerprint(settings.dataDirectory, *options.identity, options.tls != platform::SocketSecurityMode::Plain)) {
    std::cerr << "tallow-host: cannot write " << settings.dataDirectory << "/" << kHostKeyFingerprintFile << "\n";
    return kExitFailure;
  }
  auto opened = EventStore::open(settings);
  if (auto* error = std::get_if<std::string>(&opened)) {
    std::cerr << "tallow-host: " << *error << "\n";
    return kExitFailure;
  }
  auto store = std::get<std::shared_ptr<EventStore>>(std::move(opened));
  const std::string runDirectory = store->runDirectory();
  auto server = HostServer::make(options, store);
  if (auto error = server->start()) {
    std::cerr << "tallow-host: " << *error << "\n";
    return kExitFailure;
  }
  HttpApi api(server, std::get<std::string>(std::move(token)));
  if (auto error = api.start(apiPort)) {
    std::cerr << "tallow-host: " << *error << "\n";
    server->stop();
    return kExitFailure;
  }
  std::printf("tallow-host %s\n", TALLOW_VERSION);
  std::vector<std::string> listened = {options.address};
  listened.insert(listened.end(), options.moreAddresses.begin(), options.moreAddresses.end());
  for (const std::string& address : listened) {
    // An IPv6 address in brackets, so that its port reads apart from it.
    const bool v6 = address.find(':') != std::string::npos;
    std::printf("listening for agents on %s%s%s:%u\n", v6 ? "[" : "", address.c_str(), v6 ? "]" : "",
                static_cast<unsigned>(server->port()));
  }
  std::printf("host key %s (agents: %s)\n", options.identity->fingerprint().c_str(),
              options.tls == platform::SocketSecurityMode::Required   ? "TLS only"
              : options.tls == platform::SocketSecurityMode::Optional ? "TLS or plain"
                                                                      : "plain only");
  std::printf("API on http://127.0.0.1:%u/api/v1/\n", static_cast<unsigned>(api.port()));
  // The login address lets one browser in: it sets the page's cookie and is used up.
  const std::string login = api.newLoginUrl().value_or("http://127.0.0.1:" + std::to_string(api.port()) + "/");
  std::printf("web page on %s (once, within %d minutes; `tallow-host page` makes another)\n", login.c_str(),
              static_cast<int>(HttpApi::kLoginCodeLifetime.count()));
  std::printf("API token in %s/%s\n", settings.dataDirectory.c_str(), kApiTokenFile);
  std::printf("data in %s (records in %s/tallow.db)\n", runDirectory.c_str(), settings.dataDirectory.c_str());
  std::printf("stop with Ctrl-C\n");
  std::fflush(stdout);

  int signal = 0;
  sigwait(&stopSignals, &signal);
  std::printf("stopping\n");
  std::fflush(stdout);
  api.stop();
  server->stop();
  return kExitOk;
}

}  // namespace host
