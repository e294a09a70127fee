/*
 * Hashes a file by streaming its bytes through a plug-in record of init, update and final
 * functions with an opaque state. The named digests share one adapter that binds OpenSSL's EVP
 * calls to such a record and owns their context for the length of the call. The generic routine
 * does the file reading and turns the finished digest into text.
 */
#include "filebrowser/QILFileHash.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include <openssl/evp.h>

#include "filebrowser/QILFileRoot.h"

namespace {

constexpr std::size_t kChunkSize = 4096;

// The digest state of the EVP functions: the algorithm and its context.
struct EvpState {
  const EVP_MD* md = nullptr;
  EVP_MD_CTX* ctx = nullptr;
  // Freeing a null context is a no-op, so this also covers a failed allocation.
  ~EvpState() { EVP_MD_CTX_free(ctx); }
};

int evpInit(void* state) {
  auto* s = static_cast<EvpState*>(state);
  // A failed EVP_MD_CTX_new surfaces here as a null context, which ends the hash before any
  // update.
  return s->ctx != nullptr && EVP_DigestInit_ex(s->ctx, s->md, nullptr) == 1 ? 1 : 0;
}

int evpUpdate(void* state, const void* data, std::uint32_t length) {
  return EVP_DigestUpdate(static_cast<EvpState*>(state)->ctx, data, length) == 1 ? 1 : 0;
}

int evpFinal(unsigned char* digest, void* state) {
  unsigned int length = 0;
  return EVP_DigestFinal_ex(static_cast<EvpState*>(state)->ctx, digest, &length) == 1 ? 1 : 0;
}

std::optional<std::string> evpHash(const std::string& path, const EVP_MD* md) {
  EvpState state;
  state.md = md;
  state.ctx = EVP_MD_CTX_new();
  const _FileHashComputationContext context{evpInit, evpUpdate, evpFinal,
                                            static_cast<std::uint64_t>(EVP_MD_get_size(md)), &state};
  return QILFileHash::hashOfFileAtPath(path, context);
}

}  // namespace

std::optional<std::string> QILFileHash::hashOfFileAtPath(const std::string& path,
                                                         const _FileHashComputationContext& context) {
  // An embedded NUL would make c_str() name a shorter path than the one given. The length limit
  // bounds the digest buffer allocated below.
  if (path.empty() || path.find('\0') != std::string::npos || context.digestLength == 0 ||
      context.digestLength > 1024) {
    return std::nullopt;
  }
  QILUniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  if (!context.initFunction(context.state)) return std::nullopt;
  unsigned char buffer[kChunkSize];
  bool failed = false;
  for (;;) {
    // Opening a directory for reading can succeed; it is this read that fails and leads to no
    // digest.
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      failed = true;
      break;
    }
    if (!context.updateFunction(context.state, buffer, static_cast<std::uint32_t>(n))) {
      failed = true;
      break;
    }
  }
  // The final function writes straight into this buffer, so digestLength must cover its whole
  // output: 16 bytes for MD5, 20 for SHA-1, 64 for SHA-512.
  std::vector<unsigned char> digest(context.digestLength);
  // Once init has succeeded, final is called even after a failed read or update; its digest is
  // then discarded.
  const bool finalised = context.finalFunction(digest.data(), context.state) != 0;
  if (failed || !finalised) return std::nullopt;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(digest.size() * 2);
  for (unsigned char byte : digest) {
    // High half first: byte 0xa7 becomes "a7".
    text += kHex[byte >> 4];
    text += kHex[byte & 0xf];
  }
  return text;
}

std::optional<std::string> QILFileHash::md5HashOfFileAtPath(const std::string& path) { return evpHash(path, EVP_md5()); }
std::optional<std::string> QILFileHash::sha1HashOfFileAtPath(const std::string& path) { return evpHash(path, EVP_sha1()); }
std::optional<std::string> QILFileHash::sha512HashOfFileAtPath(const std::string& path) {
  return evpHash(path, EVP_sha512());
}
