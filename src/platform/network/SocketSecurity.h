// What a socket needs of a security layer (TLS) that runs over its connection: the layer turns
// the bytes the peer sends into the bytes the socket's reads see, and the bytes its writes are
// given into the bytes that go to the peer. It works on memory only; the socket moves the bytes.
// The layer that links the TLS library implements it (platform/tls).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/QILTypes.h"

namespace platform {

// One connection's session. Used on the socket's strand only.
class SocketSecuritySession {
 public:
  virtual ~SocketSecuritySession() = default;

  // Takes bytes received from the peer.
  virtual void receive(QILByteView bytes) = 0;
  // Moves the handshake on with what was received: true once it is complete (and the peer is
  // the one expected), false while it needs more from the peer; an error when it failed.
  virtual QILOptionalError handshake(bool& done) = 0;
  // Decrypted bytes, at most `room`, into `into`: how many (0: none for now). `closed` is set
  // once the peer has ended the session. With an error, `count` still tells the bytes that came
  // before the bad record.
  virtual QILOptionalError read(std::uint8_t* into, std::size_t room, std::size_t& count, bool& closed) = 0;
  // Encrypts the bytes for the peer.
  virtual QILOptionalError write(QILByteView bytes) = 0;
  // Appends the bytes waiting to go to the peer (handshake, records, alerts) to `out`.
  virtual void takeOutgoing(QILBytes& out) = 0;
  // The peer's key fingerprint, once the handshake is complete (empty without a certificate).
  virtual std::string peerFingerprint() const = 0;
};

// Makes sessions: the client side for a socket that connects, the server side for one a
// listener accepted.
class SocketSecurity {
 public:
  virtual ~SocketSecurity() = default;
  virtual std::unique_ptr<SocketSecuritySession> makeSession() = 0;
};

// How a listener treats the connections it accepts.
enum class SocketSecurityMode {
  Plain,     // the plain protocol only; a TLS hello is refused
  Optional,  // TLS or plain, told apart by the first byte the peer sends
  Required,  // TLS only; a plain peer is refused
};

}  // namespace platform
