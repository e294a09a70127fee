// The messaging protocol over loopback against raw TCP in the same run:
//  - an echo call and its answer (no payload) against a raw ping-pong of the same byte counts;
//  - a 64 MiB payload pushed from the agent to the host against a raw copy of 64 MiB, with the
//    peak memory it takes beyond the payload (the sender's payload is made before measuring);
//  - the same push over TLS 1.3 (the agent pinned to the host's key), and the time to set up a
//    TLS connection (TCP, handshake and key check) against a plain one.
// Both sides run in this process on the real engine, sockets and dispatcher.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include <benchmark/benchmark.h>

#include "EnginePair.h"


namespace {

using namespace std::chrono_literals;

using Pair = benchsupport::EnginePair;

Pair& pair() {
  static Pair& p = *new Pair();
  return p;
}

// A host call of "echo" and its answer.
void BM_EchoRoundTrip(benchmark::State& state) {
  Pair& p = pair();
  const QILJson envelope = {{"api", {{"service", "qil.default"}, {"action", "echo"}}}, {"userinfo", QILJson::object()}};
  for (auto _ : state) {
    std::promise<void> done;
    p.host->requestWithBody(envelope, nullptr, nullptr, nullptr, [&](std::shared_ptr<QILSession>) { done.set_value(); },
                            [&](std::shared_ptr<QILSession>) { done.set_value(); });
    done.get_future().wait();
  }
}
BENCHMARK(BM_EchoRoundTrip)->UseRealTime();

// Raw TCP: two connected sockets, fixed-size message there and back.
struct RawPair {
  int a = -1, b = -1;
  RawPair() {
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(listener, 1);
    socklen_t len = sizeof addr;
    getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    a = socket(AF_INET, SOCK_STREAM, 0);
    connect(a, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    b = accept(listener, nullptr, nullptr);
    close(listener);
    int one = 1;
    setsockopt(a, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt(b, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~RawPair() {
    close(a);
    close(b);
  }
};

bool readFull(int fd, char* buf, std::size_t n) {
  while (n > 0) {
    ssize_t r = read(fd, buf, n);
    if (r <= 0) return false;
    buf += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

bool writeFull(int fd, const char* buf, std::size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, buf, n);
    if (w <= 0) return false;
    buf += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// The byte counts of an echo call and its answer on the wire.
constexpr std::size_t kCallBytes = 220;
constexpr std::size_t kAnswerBytes = 330;

void BM_RawPingPong(benchmark::State& state) {
  RawPair raw;
  std::thread peer([&] {
    std::vector<char> in(kCallBytes), out(kAnswerBytes, 'a');
    while (readFull(raw.b, in.data(), in.size()) && writeFull(raw.b, out.data(), out.size())) {
    }
  });
  std::vector<char> out(kCallBytes, 'c'), in(kAnswerBytes);
  for (auto _ : state) {
    writeFull(raw.a, out.data(), out.size());
    readFull(raw.a, in.data(), in.size());
  }
  shutdown(raw.a, SHUT_RDWR);
  peer.join();
}
BENCHMARK(BM_RawPingPong)->UseRealTime();

long maxRssKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

constexpr std::size_t kTransferBytes = 64u << 20;

Pair& tlsPair() {
  static Pair& p = *new Pair(true);
  return p;
}

// The agent pushes 64 MiB to the host; the host answers when it has all of it. Argument 1: over
// TLS.
void BM_Transfer64MiB(benchmark::State& state) {
  QILApiClient::sharedApi().setProtocol(state.range(0) ? tlsPair().agent : pair().agent);
  QILPayload payload = qilMakePayload(QILBytes(kTransferBytes, 0x5a));
  const long before = maxRssKiB();
  for (auto _ : state) {
    std::promise<void> done;
    QILApiClient::sharedApi().requestWithService(
        "bench", "transfer", QILJson::object(), payload, nullptr,
        [&](const QILJson&, QILPayload) { done.set_value(); }, [&](const QILOptionalError&) { done.set_value(); });
    done.get_future().wait();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTransferBytes));
  const double growthMiB = static_cast<double>(maxRssKiB() - before) / 1024.0;
  state.counters["peak_rss_growth_MiB"] = growthMiB;
  // What the transfer holds beyond the received payload itself.
  state.counters["peak_over_payload_MiB"] = growthMiB - static_cast<double>(kTransferBytes >> 20);
}
BENCHMARK(BM_Transfer64MiB)->ArgName("tls")->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// A connection from connect to the moment the agent's engine may send: TCP alone, or TCP, the
// TLS handshake and the check of the host's key. Argument 1: TLS.
void BM_ConnectionSetUp(benchmark::State& state) {
  QILOptionalError error;
  static auto identity = platform::TlsIdentity::generate(error);
  static auto server = identity->serverSecurity(error);
  // Made once, as the agent's connector does.
  static auto client = platform::makePinnedClientSecurity(identity->fingerprint(), error);
  for (auto _ : state) {
    auto host = QILProtocol::protocol();
    auto agent = QILProtocol::protocol();
    auto hostLink = testsupport::EngineLink::make(host);
    auto agentLink = testsupport::EngineLink::make(agent);
    if (state.range(0)) {
      hostLink->useSecurity(server);
      agentLink->useSecurity(client);
    }
    const std::uint16_t port = hostLink->listen(*pair().hostQueue);
    if (!port || !agentLink->connect(port, platform::Queue::main())) state.SkipWithError("no connection");
    state.PauseTiming();
    agentLink->close();
    hostLink->close();
    agent->setSocket(nullptr);
    host->setSocket(nullptr);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ConnectionSetUp)->ArgName("tls")->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_RawCopy64MiB(benchmark::State& state) {
  RawPair raw;
  std::thread peer([&] {
    std::vector<char> in(1 << 20);
    std::size_t got = 0;
    for (;;) {
      ssize_t r = read(raw.b, in.data(), in.size());
      if (r <= 0) break;
      got += static_cast<std::size_t>(r);
      if (got == kTransferBytes) {
        char ack = 1;
        writeFull(raw.b, &ack, 1);
        got = 0;
      }
    }
  });
  std::vector<char> out(kTransferBytes, 0x5a);
  for (auto _ : state) {
    writeFull(raw.a, out.data(), out.size());
    char ack;
    readFull(raw.a, &ack, 1);
  }
  shutdown(raw.a, SHUT_RDWR);
  peer.join();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTransferBytes));
}
BENCHMARK(BM_RawCopy64MiB)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
