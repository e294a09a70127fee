#include "host/common/ApiToken.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

namespace host {
namespace {

constexpr std::size_t kTokenBytes = kApiTokenLength / 2;

std::string errnoText() { return std::strerror(errno); }

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  return text;
}

bool isToken(std::string_view text) {
  if (text.size() != kApiTokenLength) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The folder, made if missing, open to its owner only; a problem when that cannot be.
std::optional<TokenProblem> privateDirectory(const std::string& directory) {
  const std::filesystem::path path(directory);
  std::error_code error;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), error);
  if (error) return TokenProblem{"cannot make " + path.parent_path().string() + ": " + error.message()};
  if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
    return TokenProblem{"cannot make " + directory + ": " + errnoText()};
  }
  struct stat info{};
  if (::stat(directory.c_str(), &info) != 0) return TokenProblem{"cannot look at " + directory + ": " + errnoText()};
  if (!S_ISDIR(info.st_mode)) return TokenProblem{directory + " is not a folder"};
  if (info.st_uid != ::geteuid()) return TokenProblem{directory + " belongs to another user"};
  if ((info.st_mode & 077) != 0 && ::chmod(directory.c_str(), 0700) != 0) {
    return TokenProblem{"cannot make " + directory + " private: " + errnoText()};
  }
  return std::nullopt;
}

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::string defaultDataDirectory() {
  const char* state = std::getenv("XDG_STATE_HOME");
  if (state && *state) return std::string(state) + "/tallowmere/host";
  const char* home = std::getenv("HOME");
  return std::string(home && *home ? home : ".") + "/.local/state/tallowmere/host";
}

std::optional<std::string> randomHex(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) return std::nullopt;
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes * 2);
  for (unsigned char b : raw) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  OPENSSL_cleanse(raw.data(), raw.size());
  return out;
}

std::variant<std::string, TokenProblem> writeApiToken(const std::string& directory) {
  if (auto problem = privateDirectory(directory)) return *problem;
  auto token = randomHex(kTokenBytes);
  if (!token) return TokenProblem{"the system gave no random bytes for the API token"};
  const std::string path = directory + "/" + kApiTokenFile;
  // mkstemp makes the file with O_EXCL and mode 0600, which no umask widens.
  std::string temporary = path + ".XXXXXX";
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return TokenProblem{"cannot write the API token in " + directory + ": " + errnoText()};
  const bool written = ::fchmod(fd, 0600) == 0 && writeAll(fd, *token + "\n") && ::fsync(fd) == 0;
  const std::string why = errnoText();
  ::close(fd);
  if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
    const std::string message = "cannot write " + path + ": " + (written ? errnoText() : why);
    ::unlink(temporary.c_str());
    return TokenProblem{message};
  }
  return *std::move(token);
}

std::variant<std::string, TokenProblem> readApiToken(const std::string& directory) {
  const std::string path = directory + "/" + kApiTokenFile;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) {
      return TokenProblem{"no API token in " + directory + " (is `tallow-host serve` running as you, with this data folder?)"};
    }
    return TokenProblem{"cannot read " + path + ": " + errnoText() + " (is `tallow-host serve` running as you?)"};
  }
  char buffer[kApiTokenLength + 8];
  std::size_t size = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buffer + size, sizeof buffer - size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    size += static_cast<std::size_t>(n);
    if (size == sizeof buffer) break;
  }
  ::close(fd);
  std::string_view text(buffer, size);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  if (!isToken(text)) return TokenProblem{path + " holds no API token (restart `tallow-host serve` to make a new one)"};
  return std::string(text);
}

bool tokenMatches(std::string_view expected, std::string_view presented) {
  unsigned char a[SHA256_DIGEST_LENGTH];
  unsigned char b[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(expected.data()), expected.size(), a);
  SHA256(reinterpret_cast<const unsigned char*>(presented.data()), presented.size(), b);
  return CRYPTO_memcmp(a, b, sizeof a) == 0 && !expected.empty();
}

std::optional<std::string_view> bearerCredential(std::string_view authorization) {
  constexpr std::string_view kScheme = "bearer";
  authorization = trimmed(authorization);
  if (authorization.size() <= kScheme.size() || !isBlank(authorization[kScheme.size()])) return std::nullopt;
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    const char c = authorization[i];
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != kScheme[i]) return std::nullopt;
  }
  const std::string_view credential = trimmed(authorization.substr(kScheme.size()));
  if (credential.empty()) return std::nullopt;
  return credential;
}

std::optional<std::string_view> cookieValue(std::string_view header, std::string_view name) {
  if (name.empty()) return std::nullopt;
  while (!header.empty()) {
    const std::size_t end = header.find(';');
    const std::string_view pair = trimmed(header.substr(0, end));
    header = end == std::string_view::npos ? std::string_view() : header.substr(end + 1);
    const std::size_t equals = pair.find('=');
    if (equals == std::string_view::npos || trimmed(pair.substr(0, equals)) != name) continue;
    std::string_view value = trimmed(pair.substr(equals + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    return value;
  }
  return std::nullopt;
}

std::string apiCookieName(std::uint16_t port) { return "tallow_token_" + std::to_string(port); }

}  // namespace host
