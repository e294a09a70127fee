#include "host/serve/HostKey.h"

#include <sys/stat.h>

#include <filesystem>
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

std::optional<platform::SocketSecurityMode> parseTlsMode(const std::string& text) {
  if (text.empty() || text == "required") return platform::SocketSecurityMode::Required;
  if (text == "optional") return platform::SocketSecurityMode::Optional;
  if (text == "off") return platform::SocketSecurityMode::Plain;
  return std::nullopt;
}

}  // namespace host
