// The host's key pair and certificate, kept in its data folder (owner-only), and the TLS mode
// of `tallow-host serve --tls[=optional]`.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "platform/network/SocketSecurity.h"
#include "platform/tls/TlsSecurity.h"

namespace host {

inline constexpr const char* kHostKeyFile = "host-key.pem";

// The key kept in `dataDirectory`, made (with the folder, owner-only) the first time; otherwise
// why it cannot be had.
std::variant<std::shared_ptr<platform::TlsIdentity>, std::string> loadHostKey(const std::string& dataDirectory);

// The file beside the key that holds its fingerprint while a host that speaks TLS runs, for
// `tallow-host run` (which reaches the host over its API only) to give the agents it starts.
inline constexpr const char* kHostKeyFingerprintFile = "host-key.fingerprint";
// Writes the fingerprint there when `tls`, removes the file otherwise; false when that failed.
bool publishHostKeyFingerprint(const std::string& dataDirectory, const platform::TlsIdentity& identity, bool tls);

// "--tls" alone (an empty text) and "required": Required; "optional": Optional; "off": Plain.
std::optional<platform::SocketSecurityMode> parseTlsMode(const std::string& text);

}  // namespace host
