#include "connection/QILLaunchOptions.h"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "base/QILValueFilters.h"
#include "platform/foundation/UserDefaults.h"

namespace {

// The platform's 32-bit integer reading of a text: the leading decimal number, saturated.
std::int32_t int32Reading(const std::string& text) {
  // Clamping before the cast saturates instead of wrapping: 3000000000 becomes 2147483647.
  const std::int64_t value = qil_integerValueOfText(text);
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(value, std::numeric_limits<std::int32_t>::min(),
                                                            std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

QILLaunchOptions QILLaunchOptions::fromUserDefaults(const platform::UserDefaults& defaults) {
  const char* environment = std::getenv(kQILHostAddressEnvironment);
  return fromUserDefaults(defaults, environment != nullptr && *environment != '\0'
                                        ? std::optional<std::string>(environment)
                                        : std::nullopt);
}

QILLaunchOptions QILLaunchOptions::fromUserDefaults(const platform::UserDefaults& defaults,
                                                    const std::optional<std::string>& environmentHostAddress) {
  QILLaunchOptions options;
  if (auto value = defaults.objectForKey(kQILAutoConnectEnabled)) options.autoConnectEnabled = platform::boolReading(*value);
  if (auto value = defaults.objectForKey(kQILHostAddressRetryEnabled)) {
    options.hostAddressRetryEnabled = platform::boolReading(*value);
  }
  if (defaults.objectForKey(kQILHostName)) options.hostName = defaults.stringForKey(kQILHostName).value_or("");
  std::optional<std::string> address;
  if (environmentHostAddress && !platform::UserDefaults::argumentForKey(kQILHostAddress)) {
    address = environmentHostAddress;
  } else if (defaults.objectForKey(kQILHostAddress)) {
    address = defaults.stringForKey(kQILHostAddress).value_or("");
  }
  const char* keyEnvironment = std::getenv(kQILHostKeyEnvironment);
  if (keyEnvironment != nullptr && *keyEnvironment != '\0' && !platform::UserDefaults::argumentForKey(kQILHostKey)) {
    options.hostKey = keyEnvironment;
  } else if (defaults.objectForKey(kQILHostKey)) {
    options.hostKey = defaults.stringForKey(kQILHostKey).value_or("");
  }
  if (address) {
    std::string text = std::move(*address);
    std::erase(text, ' ');
    const std::size_t colon = text.find(':');
    if (colon == std::string::npos) {
      options.hostAddress = text;
      options.hostPort = 0;
    } else {
      options.hostAddress = text.substr(0, colon);
      const std::size_t next = text.find(':', colon + 1);
      const std::string port = text.substr(colon + 1, next == std::string::npos ? std::string::npos : next - colon - 1);
      options.hostPort = static_cast<std::uint16_t>(static_cast<std::uint32_t>(int32Reading(port)) & 0xffffu);
    }
  }
  return options;
}
