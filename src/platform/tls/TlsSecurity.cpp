#include "platform/tls/TlsSecurity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace platform {
namespace {

QILError tlsError(TlsError code, std::string reason) { return QILError{kTlsErrorDomain, code, std::move(reason)}; }

// The reasons OpenSSL queued on this thread, emptied.
std::string openSslReasons() {
  std::string text;
  while (const unsigned long code = ERR_get_error()) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    if (!text.empty()) text += "; ";
    text += buffer;
  }
  return text.empty() ? "no reason given" : text;
}

struct SslCtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
using SslCtx = std::unique_ptr<SSL_CTX, SslCtxFree>;

std::string hexPairs(const unsigned char* bytes, unsigned int n) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (unsigned int i = 0; i < n; ++i) {
    if (i > 0) text += ':';
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 0xf];
  }
  return text;
}

// The fingerprint of a certificate's public key; empty when it has none.
std::string keyFingerprint(X509* certificate) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (certificate == nullptr || X509_pubkey_digest(certificate, EVP_sha256(), digest, &length) != 1) return {};
  return hexPairs(digest, length);
}

SslCtx makeContext(bool server) {
  SslCtx ctx(SSL_CTX_new(server ? TLS_server_method() : TLS_client_method()));
  if (!ctx) return ctx;
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION);
  SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION);
  // One connection is one session: nothing is resumed, so no tickets are sent.
  SSL_CTX_set_num_tickets(ctx.get(), 0);
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_TICKET);
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_RELEASE_BUFFERS);
  return ctx;
}

// One connection over memory: the socket gives it what it receives and sends what it hands out.
class Session final : public SocketSecuritySession {
 public:
  Session(SSL_CTX* ctx, bool server, std::string expected) : expected_(std::move(expected)) {
    ssl_ = SSL_new(ctx);
    if (ssl_ == nullptr) return;
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    // An empty input is "try again", not the end of the stream.
    BIO_set_mem_eof_return(in, -1);
    BIO_set_mem_eof_return(out, -1);
    SSL_set_bio(ssl_, in, out);
    in_ = in;
    out_ = out;
    if (server) {
      SSL_set_accept_state(ssl_);
    } else {
      SSL_set_connect_state(ssl_);
    }
  }
  ~Session() override { SSL_free(ssl_); }

  bool valid() const { return ssl_ != nullptr; }

  void receive(QILByteView bytes) override {
    if (!bytes.empty()) BIO_write(in_, bytes.data(), static_cast<int>(bytes.size()));
  }

  QILOptionalError handshake(bool& done) override {
    done = false;
    ERR_clear_error();
    const int rc = SSL_do_handshake(ssl_);
    if (rc != 1) {
      const int reason = SSL_get_error(ssl_, rc);
      if (reason == SSL_ERROR_WANT_READ || reason == SSL_ERROR_WANT_WRITE) return std::nullopt;
      return tlsError(kTlsHandshakeError, "TLS handshake failed: " + openSslReasons());
    }
    X509* peer = SSL_get0_peer_certificate(ssl_);
    peerFingerprint_ = keyFingerprint(peer);
    if (!expected_.empty() && peerFingerprint_ != expected_) {
      return tlsError(kTlsWrongHostKeyError,
                      "The host's key is not the expected one: it presented " +
                          (peerFingerprint_.empty() ? std::string("no key") : peerFingerprint_) + ", expected " +
                          expected_);
    }
    done = true;
    return std::nullopt;
  }

  QILOptionalError read(std::uint8_t* into, std::size_t room, std::size_t& count, bool& closed) override {
    count = 0;
    closed = false;
    while (count < room) {
      ERR_clear_error();
      std::size_t n = 0;
      if (SSL_read_ex(ssl_, into + count, room - count, &n) == 1) {
        count += n;
        continue;
      }
      const int reason = SSL_get_error(ssl_, 0);
      if (reason == SSL_ERROR_WANT_READ) return std::nullopt;
      if (reason == SSL_ERROR_ZERO_RETURN) {
        closed = true;
        return std::nullopt;
      }
      return tlsError(kTlsRecordError, "TLS record rejected: " + openSslReasons());
    }
    return std::nullopt;
  }

  QILOptionalError write(QILByteView bytes) override {
    std::size_t done = 0;
    while (done < bytes.size()) {
      ERR_clear_error();
      std::size_t n = 0;
      if (SSL_write_ex(ssl_, bytes.data() + done, bytes.size() - done, &n) != 1) {
        return tlsError(kTlsRecordError, "TLS write failed: " + openSslReasons());
      }
      done += n;
    }
    return std::nullopt;
  }

  void takeOutgoing(QILBytes& out) override {
    const std::size_t pending = BIO_ctrl_pending(out_);
    if (pending == 0) return;
    const std::size_t at = out.size();
    out.resize(at + pending);
    const int n = BIO_read(out_, out.data() + at, static_cast<int>(pending));
    out.resize(at + static_cast<std::size_t>(n > 0 ? n : 0));
  }

  std::string peerFingerprint() const override { return peerFingerprint_; }

 private:
  SSL* ssl_ = nullptr;
  BIO* in_ = nullptr;   // owned by ssl_
  BIO* out_ = nullptr;  // owned by ssl_
  std::string expected_;
  std::string peerFingerprint_;
};

class Security final : public SocketSecurity {
 public:
  Security(SslCtx ctx, bool server, std::string expected)
      : ctx_(std::move(ctx)), server_(server), expected_(std::move(expected)) {}
  std::unique_ptr<SocketSecuritySession> makeSession() override {
    auto session = std::make_unique<Session>(ctx_.get(), server_, expected_);
    if (!session->valid()) return nullptr;
    return session;
  }

 private:
  SslCtx ctx_;
  bool server_;
  std::string expected_;
};

// Any certificate passes the chain check: the key is compared with the pinned one once the
// handshake is complete, before a byte of the protocol is sent.
int acceptAnyChain(int /*preverified*/, X509_STORE_CTX* /*store*/) { return 1; }

}  // namespace

std::optional<std::string> parseFingerprint(std::string_view text) {
  std::string digits;
  for (const char c : text) {
    if (std::isxdigit(static_cast<unsigned char>(c))) {
      digits += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    } else if (c != ':' && c != ' ' && c != '-') {
      return std::nullopt;
    }
  }
  if (digits.size() != 64) return std::nullopt;
  std::string formatted;
  for (std::size_t i = 0; i < digits.size(); i += 2) {
    if (i > 0) formatted += ':';
    formatted += digits.substr(i, 2);
  }
  return formatted;
}

std::string fingerprintHint(const std::string& fingerprint) {
  std::string hint;
  for (const char c : fingerprint) {
    if (c == ':') continue;
    hint += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (hint.size() == 8) break;
  }
  return hint;
}

struct TlsIdentity::Keys {
  EVP_PKEY* key = nullptr;
  X509* certificate = nullptr;
  ~Keys() {
    EVP_PKEY_free(key);
    X509_free(certificate);
  }
};

TlsIdentity::TlsIdentity(std::unique_ptr<Keys> keys) : keys_(std::move(keys)) {
  fingerprint_ = keyFingerprint(keys_->certificate);
}

TlsIdentity::~TlsIdentity() = default;

std::shared_ptr<TlsIdentity> TlsIdentity::generate(QILOptionalError& error) {
  ERR_clear_error();
  auto keys = std::make_unique<Keys>();
  keys->key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  keys->certificate = X509_new();
  bool ok = keys->key != nullptr && keys->certificate != nullptr;
  if (ok) {
    X509* cert = keys->certificate;
    unsigned char serial[16];
    ok = RAND_bytes(serial, sizeof serial) == 1;
    serial[0] &= 0x7f;  // positive
    BIGNUM* bn = ok ? BN_bin2bn(serial, sizeof serial, nullptr) : nullptr;
    ok = bn != nullptr && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert)) != nullptr;
    BN_free(bn);
    ok = ok && X509_set_version(cert, X509_VERSION_3) == 1;
    ok = ok && X509_gmtime_adj(X509_getm_notBefore(cert), 0) != nullptr;
    ok = ok && X509_gmtime_adj(X509_getm_notAfter(cert), 60L * 60 * 24 * 365 * 30) != nullptr;
    X509_NAME* name = X509_get_subject_name(cert);
    ok = ok && X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                          reinterpret_cast<const unsigned char*>("tallow-host"), -1, -1, 0) == 1;
    ok = ok && X509_set_issuer_name(cert, name) == 1;
    ok = ok && X509_set_pubkey(cert, keys->key) == 1;
    ok = ok && X509_sign(cert, keys->key, nullptr) > 0;
  }
  if (!ok) {
    error = tlsError(kTlsBadKeyError, "Cannot make the host key: " + openSslReasons());
    return nullptr;
  }
  return std::shared_ptr<TlsIdentity>(new TlsIdentity(std::move(keys)));
}

std::shared_ptr<TlsIdentity> TlsIdentity::loadOrCreate(const std::string& path, QILOptionalError& error) {
  std::ifstream existing(path, std::ios::binary);
  if (existing) {
    std::stringstream text;
    text << existing.rdbuf();
    const std::string pem = text.str();
    ERR_clear_error();
    auto keys = std::make_unique<Keys>();
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (bio != nullptr) {
      keys->key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
      keys->certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
      BIO_free(bio);
    }
    if (keys->key == nullptr || keys->certificate == nullptr || X509_check_private_key(keys->certificate, keys->key) != 1) {
      error = tlsError(kTlsBadKeyError, "The host key in " + path + " cannot be read (" + openSslReasons() +
                                            "); move it away to make a new one");
      return nullptr;
    }
    return std::shared_ptr<TlsIdentity>(new TlsIdentity(std::move(keys)));
  }

  auto identity = generate(error);
  if (!identity) return nullptr;
  BIO* bio = BIO_new(BIO_s_mem());
  const bool written = bio != nullptr &&
                       PEM_write_bio_PrivateKey(bio, identity->keys_->key, nullptr, nullptr, 0, nullptr, nullptr) == 1 &&
                       PEM_write_bio_X509(bio, identity->keys_->certificate) == 1;
  char* data = nullptr;
  const long length = written ? BIO_get_mem_data(bio, &data) : 0;
  std::string pem(data != nullptr ? data : "", static_cast<std::size_t>(length > 0 ? length : 0));
  BIO_free(bio);
  if (pem.empty()) {
    error = tlsError(kTlsBadKeyError, "Cannot write the host key: " + openSslReasons());
    return nullptr;
  }
  // Written beside the final name, owner-only from the start, and moved into place whole.
  const std::string temporary = path + ".new";
  ::unlink(temporary.c_str());
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  bool ok = fd >= 0;
  std::size_t done = 0;
  while (ok && done < pem.size()) {
    const ssize_t n = ::write(fd, pem.data() + done, pem.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<std::size_t>(n);
  }
  ok = ok && ::fsync(fd) == 0;
  if (fd >= 0) ::close(fd);
  ok = ok && ::rename(temporary.c_str(), path.c_str()) == 0;
  OPENSSL_cleanse(pem.data(), pem.size());
  if (!ok) {
    error = tlsError(kTlsBadKeyError, "Cannot write the host key to " + path + ": " + std::strerror(errno));
    ::unlink(temporary.c_str());
    return nullptr;
  }
  return identity;
}

std::shared_ptr<SocketSecurity> TlsIdentity::serverSecurity(QILOptionalError& error) const {
  ERR_clear_error();
  SslCtx ctx = makeContext(true);
  if (!ctx || SSL_CTX_use_certificate(ctx.get(), keys_->certificate) != 1 ||
      SSL_CTX_use_PrivateKey(ctx.get(), keys_->key) != 1) {
    error = tlsError(kTlsBadKeyError, "Cannot set up TLS: " + openSslReasons());
    return nullptr;
  }
  return std::make_shared<Security>(std::move(ctx), true, std::string());
}

std::shared_ptr<SocketSecurity> makePinnedClientSecurity(const std::string& fingerprint, QILOptionalError& error) {
  const auto expected = parseFingerprint(fingerprint);
  if (!expected) {
    error = tlsError(kTlsBadKeyError, "Not a host key fingerprint: \"" + fingerprint + "\" (64 hex digits)");
    return nullptr;
  }
  ERR_clear_error();
  SslCtx ctx = makeContext(false);
  if (!ctx) {
    error = tlsError(kTlsBadKeyError, "Cannot set up TLS: " + openSslReasons());
    return nullptr;
  }
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, acceptAnyChain);
  return std::make_shared<Security>(std::move(ctx), false, *expected);
}

}  // namespace platform
