#include <iostream>
#include <variant>

#include "host/common/ApiToken.h"
#include "host/common/Commands.h"
#include "host/serve/HostKey.h"

namespace host {

// Prints the fingerprint of the host's key (making the key the first time), for an app's
// QILHostKey and for a person to compare with what an agent logs.
int runKey(const Invocation& inv) {
  if (!inv.arguments.empty()) {
    std::cerr << "tallow-host: key takes no arguments\n";
    return kExitUsage;
  }
  auto key = loadHostKey(inv.value("data-dir").value_or(defaultDataDirectory()));
  if (auto* problem = std::get_if<std::string>(&key)) {
    std::cerr << "tallow-host: " << *problem << "\n";
    return kExitFailure;
  }
  std::cout << std::get<std::shared_ptr<platform::TlsIdentity>>(key)->fingerprint() << "\n";
  return kExitOk;
}

}  // namespace host
