// The in-process DNS-SD backend: one registry per process holds the services published in it.
// Browsing reports those already there as one batch and later ones one at a time; stopping a
// publisher removes it from every browser; resolving gives the publisher's addresses (127.0.0.1
// unless it chose others), port, host name and TXT record. Nothing reaches the network.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/network/NetService.h"

namespace platform {

struct InProcessPublishOptions {
  // The addresses a resolution gives, in this order; empty: 127.0.0.1 at the service's port.
  std::vector<NetServiceAddress> addresses;
  std::string hostName = "localhost.";
  // False: resolving the service never answers, so that a resolve time-out can be seen.
  bool resolvable = true;
  // True: each address comes as a resolution step of its own, in order, as lookups of several
  // address families answer one after the other; a step is reported only once the one before
  // it has been delivered.
  bool addressesOneByOne = false;
};

class NetServiceRegistry {
 public:
  static std::shared_ptr<NetServiceBrowser> makeBrowser(std::weak_ptr<NetServiceBrowserDelegate> delegate,
                                                        Queue& deliveryQueue);
  static std::shared_ptr<NetService> makeForPublishing(const std::string& domain, const std::string& type,
                                                       const std::string& name, int port,
                                                       InProcessPublishOptions options = {});
  // Returns once the registry has handled everything asked of it before the call; what it
  // reported may still wait on the delivery queues.
  static void drain();
};

}  // namespace platform
