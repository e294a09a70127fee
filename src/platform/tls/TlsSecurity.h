// TLS 1.3 between agent and host (OpenSSL; this layer is the only one that links libssl): the
// host's key pair and self-signed certificate, the fingerprint of a key, and the socket security
// of both sides. The agent trusts no certificate authority and no name: it accepts exactly the
// host whose certificate carries the key it was given.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/QILTypes.h"
#include "platform/network/SocketSecurity.h"

namespace platform {

inline constexpr const char* kTlsErrorDomain = "platform.tls";
enum TlsError : std::int64_t {
  kTlsBadKeyError = 1,        // a key, certificate or fingerprint cannot be read or made
  kTlsHandshakeError = 2,     // the handshake failed
  kTlsWrongHostKeyError = 3,  // the peer's key is not the one expected
  kTlsRecordError = 4,        // the peer sent bytes that are not valid records
  kTlsPlainPeerError = 5,     // a plain peer where TLS is required (or the other way round)
};

// A key fingerprint: the SHA-256 of the public key (its DER form), as 32 upper-case hex pairs
// joined by ":" ("3F:A0:..."), the form `tallow-host key` prints.
// Reads a fingerprint as a person may write it: hex digits in either case, with or without ":",
// spaces or "-" between them. None unless it is 64 hex digits.
std::optional<std::string> parseFingerprint(std::string_view text);
// The first 8 hex digits of a fingerprint (lower case): a hint, never trusted on its own.
std::string fingerprintHint(const std::string& fingerprint);

// The host's identity: its key pair and certificate.
class TlsIdentity {
 public:
  // Reads the identity kept in `path`, or makes one (Ed25519, a self-signed certificate) and
  // writes it there, readable by the owner only. An identity file that exists but cannot be read
  // is an error, never replaced.
  static std::shared_ptr<TlsIdentity> loadOrCreate(const std::string& path, QILOptionalError& error);
  // A new identity kept in memory only (tests).
  static std::shared_ptr<TlsIdentity> generate(QILOptionalError& error);

  ~TlsIdentity();
  TlsIdentity(const TlsIdentity&) = delete;
  TlsIdentity& operator=(const TlsIdentity&) = delete;

  const std::string& fingerprint() const { return fingerprint_; }
  // The server side: every accepted connection speaks TLS 1.3 with this identity.
  std::shared_ptr<SocketSecurity> serverSecurity(QILOptionalError& error) const;

 private:
  struct Keys;
  explicit TlsIdentity(std::unique_ptr<Keys> keys);
  std::unique_ptr<Keys> keys_;
  std::string fingerprint_;
};

// The client side: connects only to a host whose certificate has the key with `fingerprint`
// (as parseFingerprint gives it). None with an error when TLS cannot be set up.
std::shared_ptr<SocketSecurity> makePinnedClientSecurity(const std::string& fingerprint, QILOptionalError& error);

}  // namespace platform
