#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "host/Commands.h"
#include "host/EventStore.h"
#include "host/HostServer.h"
#include "host/HttpApi.h"

namespace host {
namespace {

std::string defaultDataBase() {
  // An empty variable counts as unset. With neither variable set the path begins with "./", which
  // runServe later makes absolute against the working directory.
  const char* state = std::getenv("XDG_STATE_HOME");
  if (state && *state) return std::string(state) + "/tallowmere/host";
  const char* home = std::getenv("HOME");
  return std::string(home && *home ? home : ".") + "/.local/state/tallowmere/host";
}

std::string runDirectoryName() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  // The process id keeps two hosts started within the same second apart, as in
  // run-20300102-030405-4321.
  return std::string("run-") + stamp + "-" + std::to_string(getpid());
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
  std::size_t keep = EventStore::kDefaultKeep;
  if (auto text = inv.value("keep")) {
    auto n = parseCount(*text);
    if (!n || *n == 0 || *n > 10000000) return usage("--keep must be a number from 1 to 10000000");
    keep = static_cast<std::size_t>(*n);
  }
  if (auto name = inv.value("advertise")) {
    if (name->empty()) return usage("--advertise needs a name");
    options.advertiseName = *name;
  }

  const std::string base = inv.value("data-dir").value_or(defaultDataBase());
  std::string runDirectory = std::filesystem::absolute(base).lexically_normal().string() + "/" + runDirectoryName();
  std::error_code ec;
  std::filesystem::create_directories(runDirectory, ec);
  if (ec) {
    std::cerr << "tallow-host: cannot make the data directory " << runDirectory << ": " << ec.message() << "\n";
    return kExitFailure;
  }

  auto store = std::make_shared<EventStore>(runDirectory, keep);
  auto server = HostServer::make(options, store);
  if (auto error = server->start()) {
    std::cerr << "tallow-host: " << *error << "\n";
    return kExitFailure;
  }
  HttpApi api(server);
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
  std::printf("API on http://127.0.0.1:%u/api/v1/\n", static_cast<unsigned>(api.port()));
  std::printf("data in %s\n", runDirectory.c_str());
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
