// The Avahi DNS-SD backend: browsing, resolving and publishing through the Avahi daemon on the
// system bus (DBUS_SYSTEM_BUS_ADDRESS when set). One Avahi client per process, run by Avahi's
// own event thread; every report is moved onto the queue the owner chose. Without a daemon,
// every request fails with an error value.
#pragma once

#include <memory>
#include <string>

#include "platform/network/NetService.h"

namespace platform {

// True when an Avahi daemon answers on the system bus now.
bool avahiDaemonAnswers();

std::shared_ptr<NetServiceBrowser> makeAvahiBrowser(std::weak_ptr<NetServiceBrowserDelegate> delegate,
                                                    Queue& deliveryQueue);
std::shared_ptr<NetService> makeAvahiServiceForPublishing(const std::string& domain, const std::string& type,
                                                          const std::string& name, int port);

}  // namespace platform
