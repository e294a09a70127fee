// What a peer sends to either side of a TLS session before and after its handshake: the bytes
// are given to a host's session (server) and to a pinned agent's session (client), in pieces
// cut where the input says; each call gives a value, never a crash.
#include <cstddef>
#include <algorithm>
#include <cstdint>

#include "platform/tls/TlsSecurity.h"

namespace {

struct Sides {
  std::shared_ptr<platform::SocketSecurity> server;
  std::shared_ptr<platform::SocketSecurity> client;
};

Sides& sides() {
  static Sides& made = *[] {
    QILOptionalError error;
    auto identity = platform::TlsIdentity::generate(error);
    auto* s = new Sides{identity->serverSecurity(error),
                        platform::makePinnedClientSecurity(identity->fingerprint(), error)};
    return s;
  }();
  return made;
}

void feed(platform::SocketSecurity& security, const std::uint8_t* data, std::size_t size) {
  auto session = security.makeSession();
  QILBytes out;
  session->takeOutgoing(out);
  std::uint8_t plain[4096];
  std::size_t at = 0;
  while (at < size) {
    // The first byte of each piece says how long the piece is.
    const std::size_t piece = std::min<std::size_t>(size - at, 1 + data[at] * 8u);
    session->receive(QILByteView(data + at, piece));
    at += piece;
    bool done = false;
    if (session->handshake(done)) return;
    std::size_t count = 0;
    bool closed = false;
    if (done && (session->read(plain, sizeof plain, count, closed) || closed)) return;
    out.clear();
    session->takeOutgoing(out);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  feed(*sides().server, data, size);
  feed(*sides().client, data, size);
  return 0;
}
