#include "host/serve/HostKey.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <system_error>

namespace host {

std::variant<std::shared_ptr<platform::TlsIdentity>, std::string> loadHostKey(const std::string& dataDirectory) {
  std::error_code ec;
  const bool made = std::filesystem::create_directories(dataDirectory, ec);
  if (ec) return "cannot make the data folder " + dataDirectory + ": " + ec.message();
  if (made) ::chmod(dataDirectory.c_str(), 0700);
  QILOptionalError error;
  auto identity = platform::TlsIdentity::loadOrCreate(
      (std::filesystem::path(dataDirectory) / kHostKeyFile).string(), error);
  if (!identity) return error ? error->failureReason : std::string("cannot read or make the host key");
  return identity;
}

bool publishHostKeyFingerprint(const std::string& dataDirectory, const platform::TlsIdentity& identity, bool tls) {
  const std::filesystem::path path = std::filesystem::path(dataDirectory) / kHostKeyFingerprintFile;
  std::error_code ec;
  if (!tls) {
    std::filesystem::remove(path, ec);
    return !ec;
  }
  std::ofstream out(path, std::ios::trunc);
  out << identity.fingerprint() << "\n";
  return static_cast<bool>(out.flush());
}

std::optional<platform::SocketSecurityMode> parseTlsMode(const std::string& text) {
  if (text.empty() || text == "required") return platform::SocketSecurityMode::Required;
  if (text == "optional") return platform::SocketSecurityMode::Optional;
  if (text == "off") return platform::SocketSecurityMode::Plain;
  return std::nullopt;
}

}  // namespace host
