// A DNS-SD probe for end-to-end tests of the platform's browser and services. It links the
// agent library like an app (start it with "-QILAutoConnectEnabled NO" so that the agent stays
// quiet) and reports on standard output, one line per event:
//
//   backend                          -> "backend avahi|inprocess"
//   publish NAME PORT [SECONDS]      -> "published FINALNAME" | "notpublished ERROR"; then stays
//                                       up for SECONDS (default 60) or until SIGTERM
//   browse NAME [SECONDS] [connect]  -> "found NAME more=0|1", "resolved NAME host=H port=P
//                                       ipv4=0|1 txtname=T" per address, "connected H:P";
//                                       exits 0 once a service whose TXT "name" is NAME
//                                       finished resolving (every lookup answered; with
//                                       "connect", the first address took a TCP connection),
//                                       1 when SECONDS (default 20) pass, 2 on "notsearched ERROR"
//   both NAME PORT [SECONDS]         -> publish, then browse for itself in the same process
//   watch NAME [SECONDS]             -> browse only: "found ..." and "removed NAME"; exits 0
//                                       once NAME is removed, 1 when SECONDS pass
//
// Services are of type "_qilp._tcp." in "local."; the published TXT record holds "name".
#include <netdb.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "platform/network/NetService.h"
#include "platform/dispatch/Queue.h"

namespace {

using platform::NetService;
using platform::NetServiceBrowser;

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

[[noreturn]] void finish(int code) {
  std::fflush(stdout);
  std::_Exit(code);
}

bool tcpConnect(const platform::NetServiceAddress& address) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (getaddrinfo(address.host.c_str(), std::to_string(address.port).c_str(), &hints, &found) != 0) return false;
  bool connected = false;
  for (addrinfo* a = found; a != nullptr && !connected; a = a->ai_next) {
    const int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    connected = connect(fd, a->ai_addr, a->ai_addrlen) == 0;
    close(fd);
  }
  freeaddrinfo(found);
  return connected;
}

class Probe : public platform::NetServiceBrowserDelegate,
              public platform::NetServiceDelegate,
              public std::enable_shared_from_this<Probe> {
 public:
  Probe(std::string wanted, bool connect, bool resolve = true)
      : wanted_(std::move(wanted)), connect_(connect), resolve_(resolve) {}

  void browse() {
    browser_ = NetServiceBrowser::make(weak_from_this(), platform::Queue::main());
    browser_->searchForServicesOfType("_qilp._tcp.", "local.");
  }

  void publish(const std::string& name, int port) {
    published_ = NetService::makeForPublishing("local.", "_qilp._tcp.", name, port);
    published_->setTXTRecordData(NetService::dataFromTXTRecordDictionary({{"name", QILBytes(name.begin(), name.end())}}));
    published_->setDelegate(weak_from_this(), platform::Queue::main());
    published_->publish();
  }

  void didFindService(NetServiceBrowser&, const std::shared_ptr<NetService>& service, bool moreComing) override {
    say("found " + service->name() + " more=" + (moreComing ? "1" : "0"));
    found_.push_back(service);
    if (!resolve_) return;
    service->setDelegate(weak_from_this());
    service->resolveWithTimeout(10);
  }
  void didRemoveService(NetServiceBrowser&, const std::shared_ptr<NetService>& service, bool) override {
    say("removed " + service->name());
    if (!resolve_ && service->name() == wanted_) finish(0);
  }
  void didNotSearch(NetServiceBrowser&, const QILError& error) override {
    say("notsearched " + error.description());
    finish(2);
  }
  // Once every lookup of the resolution has answered: all the addresses of both families.
  void didFinishResolving(NetService& service) override {
    const auto txt = NetService::dictionaryFromTXTRecordData(service.TXTRecordData());
    const std::string txtName = platform::TxtRecord::text(txt, "name").value_or("");
    for (const auto& address : service.addresses()) {
      say("resolved " + service.name() + " host=" + address.host + " port=" + std::to_string(address.port) +
          " ipv4=" + (address.isIPv4() ? "1" : "0") + " txtname=" + txtName);
    }
    if (txtName != wanted_ || service.addresses().empty()) return;
    if (connect_) {
      const auto address = service.addresses().front();
      if (!tcpConnect(address)) {
        say("notconnected " + address.host + ":" + std::to_string(address.port));
        finish(3);
      }
      say("connected " + address.host + ":" + std::to_string(address.port));
    }
    finish(0);
  }
  void didNotResolve(NetService& service, const QILError& error) override {
    say("notresolved " + service.name() + " " + error.description());
  }
  void didPublish(NetService& service) override { say("published " + service.name()); }
  void didNotPublish(NetService&, const QILError& error) override {
    say("notpublished " + error.description());
    finish(1);
  }

 private:
  const std::string wanted_;
  const bool connect_;
  const bool resolve_;
  std::shared_ptr<NetServiceBrowser> browser_;
  std::shared_ptr<NetService> published_;
  std::vector<std::shared_ptr<NetService>> found_;
};

// Waits for SIGTERM/SIGINT or the time; returns when either comes.
void waitForSignal(double seconds) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  timespec timeout{static_cast<time_t>(seconds), 0};
  sigtimedwait(&set, nullptr, &timeout);
}

}  // namespace

int main(int argc, char** argv) {
  // Launch arguments (-Key value) belong to the agent; the probe's own words follow them.
  std::vector<std::string> words;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.size() > 1 && arg[0] == '-') {
      ++i;
      continue;
    }
    words.push_back(arg);
  }
  const auto word = [&](std::size_t i, const std::string& fallback = "") {
    return i < words.size() ? words[i] : fallback;
  };
  const std::string mode = word(0);
  // Blocked before any thread starts, so that only waitForSignal takes these signals.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  if (mode == "backend") {
    say(std::string("backend ") +
        (platform::effectiveNetServiceBackend() == platform::NetServiceBackend::avahi ? "avahi" : "inprocess"));
    finish(0);
  }
  if (mode == "publish") {
    auto probe = std::make_shared<Probe>("", false);
    probe->publish(word(1), std::atoi(word(2, "0").c_str()));
    waitForSignal(std::atof(word(3, "60").c_str()));
    finish(0);
  }
  if (mode == "browse" || mode == "both") {
    const bool both = mode == "both";
    const double seconds = std::atof(word(both ? 3 : 2, "20").c_str());
    auto probe = std::make_shared<Probe>(word(1), word(both ? 4 : 3) == "connect");
    if (both) probe->publish(word(1), std::atoi(word(2, "0").c_str()));
    probe->browse();
    waitForSignal(seconds);
    say("timeout");
    finish(1);
  }
  if (mode == "watch") {
    auto probe = std::make_shared<Probe>(word(1), false, false);
    probe->browse();
    waitForSignal(std::atof(word(2, "20").c_str()));
    say("timeout");
    finish(1);
  }
  say("usage: tallow-dnssd-probe [-Key value ...] backend|publish|browse|both|watch ...");
  return 64;
}
