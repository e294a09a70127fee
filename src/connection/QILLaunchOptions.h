// Launch options: how the developer steers the agent's automatic connection without changing
// the app, through launch arguments (-Key value) or values in the app's standard defaults.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace platform {
class UserDefaults;
}

inline constexpr const char* kQILAutoConnectEnabled = "QILAutoConnectEnabled";
inline constexpr const char* kQILHostName = "QILHostName";
inline constexpr const char* kQILHostAddress = "QILHostAddress";
inline constexpr const char* kQILShowOnConnectionFailed = "QILShowOnConnectionFailed";
// Keep trying the host address after the connection to it ended, also when the host closed it.
inline constexpr const char* kQILHostAddressRetryEnabled = "QILHostAddressRetryEnabled";
// The host's key fingerprint (`tallow-host key`): with it the agent speaks TLS, and only to the
// host whose certificate has that key.
inline constexpr const char* kQILHostKey = "QILHostKey";

// The environment variable a launcher sets to give the host address ("address:port", read as
// "QILHostAddress" is): it wins over the value stored in the defaults and loses to the launch
// argument, so that a program can be pointed at a host without touching its own arguments.
inline constexpr const char* kQILHostAddressEnvironment = "TALLOW_HOST_ADDRESS";
// And the host key, read as "QILHostKey" is, in the same order.
inline constexpr const char* kQILHostKeyEnvironment = "TALLOW_HOST_KEY";

struct QILLaunchOptions {
  bool autoConnectEnabled = true;
  std::string hostName;     // empty: none
  std::string hostAddress;  // empty: none
  std::uint16_t hostPort = 0;
  // Keep trying hostAddress after a connection to it ended, every 2 s for a minute and then
  // every 10 s, until it is back or "closeapp" forbade it. None when not given: the preference
  // of the same name decides (off when that is not set either).
  std::optional<bool> hostAddressRetryEnabled;
  std::string hostKey;  // empty: none (the plain protocol)

  bool isHostAddressValid() const { return !hostAddress.empty() && hostPort != 0; }
  bool isHostNameValid() const { return !hostName.empty(); }

  // Reads the options from the defaults (launch arguments in front of stored values).
  // "QILHostAddress" is "address:port": spaces are dropped, the text is split at ":", the port
  // is the 32-bit reading of the second part kept to its low 16 bits; without a second part
  // the whole text is the address and the port 0.
  // The host address of TALLOW_HOST_ADDRESS (when set and not empty) stands in for a stored
  // value, not for a launch argument.
  static QILLaunchOptions fromUserDefaults(const platform::UserDefaults& defaults);
  static QILLaunchOptions fromUserDefaults(const platform::UserDefaults& defaults,
                                           const std::optional<std::string>& environmentHostAddress);
};
