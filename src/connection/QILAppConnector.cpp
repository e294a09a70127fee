#include "connection/QILAppConnector.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

#include "platform/network/TxtRecord.h"
#include "platform/system/Log.h"
#include "platform/tls/TlsSecurity.h"
#include "runtime/QILLinkPolicy.h"

namespace {

// 0 means no override. The value is read when a timer is set, so a change does not touch a search
// already running.
std::atomic<double> gSearchTimeoutForTesting{0};

double searchTimeout() {
  const double seconds = gSearchTimeoutForTesting.load();
  return seconds > 0 ? seconds : QILAppConnector::kSearchTimeoutSeconds;
}

QILError searchError(std::int64_t code, std::string reason) {
  return QILError{kQILServiceSearchErrorDomain, code, std::move(reason)};
}

std::size_t partCount(const std::string& text) { return static_cast<std::size_t>(std::count(text.begin(), text.end(), '.')) + 1; }

std::size_t commonPrefixLength(const std::string& a, const std::string& b) {
  const auto mismatch = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
  return static_cast<std::size_t>(mismatch.first - a.begin());
}

// The interface of the IPv4 default route, from the kernel's routing table.
std::string defaultRouteInterface() {
  std::ifstream routes("/proc/net/route");
  std::string line;
  std::getline(routes, line);  // header
  while (std::getline(routes, line)) {
    std::istringstream fields(line);
    std::string iface, destination, gateway, flags, refCount, use, metric, mask;
    if (!(fields >> iface >> destination >> gateway >> flags >> refCount >> use >> metric >> mask)) continue;
    // Destination and mask are hexadecimal, and both being zero marks the route that matches every
    // address. The first such line wins, whatever its metric; an unreadable table yields an empty
    // name.
    if (destination == "00000000" && mask == "00000000") return iface;
  }
  return "";
}

}  // namespace

QILJson qilErrorUserInfo(const QILOptionalError& error) {
  QILJson info = QILJson::object();
  if (error) {
    info[kNSUnderlyingErrorKey] = {{"domain", error->domain}, {"code", error->code}, {"failureReason", error->failureReason}};
  }
  return info;
}

QILOptionalError qilUnderlyingError(const platform::Notification& notification) {
  if (!notification.userInfo.is_object()) return std::nullopt;
  auto it = notification.userInfo.find(kNSUnderlyingErrorKey);
  if (it == notification.userInfo.end() || !it->is_object()) return std::nullopt;
  QILError error;
  error.domain = it->value("domain", "");
  error.code = it->value("code", std::int64_t{0});
  error.failureReason = it->value("failureReason", "");
  return error;
}

std::shared_ptr<QILAppConnector> QILAppConnector::make() {
  // The private constructor rules out std::make_shared. A shared_ptr must own the object, because
  // browser, services, socket and timer are given weak_from_this, which would be empty without an
  // owner.
  return std::shared_ptr<QILAppConnector>(new QILAppConnector());
}

void QILAppConnector::setSearchTimeoutForTesting(double seconds) { gSearchTimeoutForTesting.store(seconds); }

// MARK: queries

bool QILAppConnector::isConnected() const { return mSocket.connected(); }

bool QILAppConnector::isConnecting() const { return mSocket.connecting(); }

std::string QILAppConnector::connectedHost() const { return mSocket.host(); }

std::uint16_t QILAppConnector::connectedPort() const { return mSocket.port(); }

bool QILAppConnector::isRemoteServiceConnected(const QILRemoteService& service) const {
  return isConnected() && service.host == connectedHost() && service.port == connectedPort();
}

// MARK: search

void QILAppConnector::startSearchService(SearchUpdateBlock update, SearchFailedBlock failed) {
  searchUpdateBlock = nullptr;
  searchFailedBlock = nullptr;
  stopSearchService();
  // The stop of the search this one replaces is not this search's to report.
  mStoppedBrowser.reset();
  mNetServiceBrowser = platform::NetServiceBrowser::make(weak_from_this(), platform::Queue::main());
  // Stored after the old search is stopped and before the new one begins, so that its first event
  // finds them.
  searchUpdateBlock = std::move(update);
  searchFailedBlock = std::move(failed);
  mNetServiceBrowser->searchForServicesOfType(kQILNetServiceType, kQILNetServiceDomain);
  setSearchTimer();
}

void QILAppConnector::stopSearchService() {
  for (auto& service : mRemoteNetServices) service->stop();
  mRemoteNetServices.clear();
  // Emptied together with mRemoteNetServices, since these are bare pointers to objects that list
  // keeps alive.
  mResolving.clear();
  mRemoteServices.clear();
  if (mNetServiceBrowser) {
    // Its stop event arrives later on this queue and is reported then.
    mStoppedBrowser = std::move(mNetServiceBrowser);
    mNetServiceBrowser = nullptr;
    mStoppedBrowser->stop();
  }
  bSearching = false;
  clearSearchTimer();
}

void QILAppConnector::setSearchTimer() {
  clearSearchTimer();
  mSearchTimer = std::make_unique<platform::Timer>(platform::Queue::main());
  // The connector owns the timer, so a strong reference in the timer's callback would form a cycle
  // and keep the connector alive.
  std::weak_ptr<QILAppConnector> weak = weak_from_this();
  mSearchTimer->once(platform::seconds(searchTimeout()), [weak] {
    if (auto self = weak.lock()) self->netServiceSearchTimeout();
  });
}

void QILAppConnector::clearSearchTimer() {
  if (mSearchTimer) mSearchTimer->cancel();
  mSearchTimer.reset();
}

// Reports the time-out but does not itself stop the browser, so isSearching stays true and a host
// found later can still be listed.
void QILAppConnector::netServiceSearchTimeout() {
  mSearchTimer.reset();
  if (!mRemoteServices.empty()) return;
  if (searchFailedBlock) searchFailedBlock(searchError(kQILServiceSearchTimeout, "search service timeout"));
}

void QILAppConnector::didFindService(platform::NetServiceBrowser& browser,
                                     const std::shared_ptr<platform::NetService>& service, bool moreComing) {
  if (&browser != mNetServiceBrowser.get()) return;
  mRemoteNetServices.push_back(service);
  mResolving.push_back(service.get());
  service->setDelegate(weak_from_this(), platform::Queue::main());
  bSearching = moreComing;
  service->resolveWithTimeout(kResolveTimeoutSeconds);
  // One service found is enough to end the search time-out; from here on each resolution has its
  // own.
  clearSearchTimer();
}

void QILAppConnector::didNotSearch(platform::NetServiceBrowser& browser, const QILError&) {
  if (&browser != mNetServiceBrowser.get()) return;
  if (searchFailedBlock) searchFailedBlock(searchError(kQILServiceSearchFailed, "search service failed"));
  clearSearchTimer();
}

void QILAppConnector::didStopSearch(platform::NetServiceBrowser& browser) {
  // A stop may come from the browser stopSearchService set aside or from the current one ending by
  // itself. Any other browser belongs to a replaced search.
  if (&browser == mStoppedBrowser.get()) {
    mStoppedBrowser.reset();
  } else if (&browser != mNetServiceBrowser.get()) {
    return;
  }
  if (searchFailedBlock) searchFailedBlock(std::nullopt);
  clearSearchTimer();
}

bool QILAppConnector::moreComing() const { return bSearching || !mResolving.empty(); }

// Not when the first lookup answers (didResolveAddress): others, of the other address family
// or on other interfaces, may still add addresses, and the preferred one is chosen among all.
void QILAppConnector::didFinishResolving(platform::NetService& service) {
  const auto known = std::find_if(mRemoteNetServices.begin(), mRemoteNetServices.end(),
                                  [&](const auto& s) { return s.get() == &service; });
  if (known == mRemoteNetServices.end()) return;  // a service of an earlier search
  const auto addresses = service.addresses();
  const auto address = getPreferedAddressData(addresses);
  if (!address) {
    resolutionEnded(service, false);
    return;
  }
  const auto txt = platform::NetService::dictionaryFromTXTRecordData(service.TXTRecordData());
  const std::string name = platform::TxtRecord::text(txt, "name").value_or("");
  if (!mHostKey.empty()) {
    // Only a host that says it has the key is tried; the handshake then checks the whole key.
    const std::string wanted = platform::fingerprintHint(platform::parseFingerprint(mHostKey).value_or(mHostKey));
    const std::string tls = platform::TxtRecord::text(txt, "tls").value_or("");
    const std::string hint = platform::TxtRecord::text(txt, "fp").value_or("");
    if (tls != "1" || hint != wanted) {
      platform::logLine("Tallowmere: not using host \"" + name + "\" at " + address->host + ":" +
                        std::to_string(address->port) + ": " +
                        (tls != "1" ? std::string("it does not offer TLS")
                                    : "its key begins " + hint + ", QILHostKey begins " + wanted));
      resolutionEnded(service, false);
      return;
    }
  }
  if (isRemoteServiceExists(address->host, address->port, name)) {
    resolutionEnded(service, false);
    return;
  }
  mRemoteServices.push_back(QILRemoteService{name, address->host, address->port});
  resolutionEnded(service, true);
}

void QILAppConnector::didNotResolve(platform::NetService& service, const QILError&) { resolutionEnded(service, false); }

// A found service stops counting as "more coming" once its first resolution has ended. The
// host list is reported when a host was listed; and, so that the last word of a search is never
// lost, also when the last outstanding resolution ended without a new host.
void QILAppConnector::resolutionEnded(platform::NetService& service, bool listedNewHost) {
  // The pointer is found only the first time, so a repeated result for one service cannot settle
  // the search again. With A and B found and no more announced, A resolving reports [A] with more
  // coming; B then failing settles the search and reports [A] again with false.
  const bool wasResolving = std::erase(mResolving, &service) > 0;
  const bool settled = wasResolving && !moreComing() && !mRemoteServices.empty();
  if ((listedNewHost || settled) && searchUpdateBlock) {
    auto update = searchUpdateBlock;  // the callback may start a new search
    update(mRemoteServices, moreComing());
  }
}

// Either the address or a non-empty name is enough, so a named host seen under two addresses is
// listed once. Without the test for empty names, all unnamed hosts would count as one.
bool QILAppConnector::isRemoteServiceExists(const std::string& host, std::uint16_t port, const std::string& name) const {
  return std::any_of(mRemoteServices.begin(), mRemoteServices.end(), [&](const QILRemoteService& s) {
    return (s.host == host && s.port == port) || (!name.empty() && s.name == name);
  });
}

// MARK: preferred address

std::optional<platform::NetServiceAddress> QILAppConnector::getPreferedAddressData(
    const std::vector<platform::NetServiceAddress>& addresses, const std::string& localAddress) {
  if (addresses.empty()) return std::nullopt;
  if (localAddress.empty()) return addresses.front();
  const std::size_t parts = partCount(localAddress);
  const platform::NetServiceAddress* best = nullptr;
  std::size_t bestLength = 0;
  const platform::NetServiceAddress* firstWithParts = nullptr;
  for (const auto& address : addresses) {
    if (partCount(address.host) != parts) continue;
    if (!firstWithParts) firstWithParts = &address;
    const std::size_t length = commonPrefixLength(localAddress, address.host);
    if (length > bestLength) {
      bestLength = length;
      best = &address;
    }
  }
  if (best) return *best;
  if (firstWithParts) return *firstWithParts;
  return addresses.front();
}

std::optional<platform::NetServiceAddress> QILAppConnector::getPreferedAddressData(
    const std::vector<platform::NetServiceAddress>& addresses) const {
  return getPreferedAddressData(addresses, getLocalIPAddress());
}

std::string QILAppConnector::getLocalIPAddress() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return "";
  bool hasEn0 = false;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    // Looks at the name alone, whatever the address family. An en0 without an IPv4 address
    // therefore gives an empty result, not a fall back to the default route.
    if (a->ifa_name && std::string(a->ifa_name) == "en0") hasEn0 = true;
  }
  const std::string wanted = hasEn0 ? "en0" : defaultRouteInterface();
  std::string found;
  for (ifaddrs* a = list; a && !wanted.empty(); a = a->ifa_next) {
    if (!a->ifa_name || wanted != a->ifa_name || !a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN] = {};
    const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
    if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) found = text;
  }
  freeifaddrs(list);
  return found;
}

// MARK: connection

void QILAppConnector::connectToRemoteHost(const std::string& host, std::uint16_t port, ConnectSuccessBlock success,
                                          ConnectFailedBlock failed) {
  closeConnection();
  connectSuccessBlock = std::move(success);
  connectFailedBlock = std::move(failed);
  auto socket = platform::AsyncSocket::make(weak_from_this(), platform::Queue::main());
  mSocket.store(socket);
  QILOptionalError error;
  if (!mHostKey.empty()) {
    if (!mClientSecurity) mClientSecurity = platform::makePinnedClientSecurity(mHostKey, error);
    if (mClientSecurity) socket->setSecurity(mClientSecurity);
  }
  if (!error) error = socket->connectToHost(host, port, kConnectTimeoutSeconds);
  mConnectingTo = host + ":" + std::to_string(port);
  if (error) {
    if (error->domain == platform::kTlsErrorDomain) platform::logLine("Tallowmere: " + error->failureReason);
    if (connectFailedBlock) {
      auto failedBlock = connectFailedBlock;
      failedBlock(error);
    }
  }
}

void QILAppConnector::closeConnection() {
  connectSuccessBlock = nullptr;
  connectFailedBlock = nullptr;
  auto socket = mSocket.exchange(nullptr);
  if (!socket) return;
  qilClearLinkToHost();
  socket->setDelegate({});
  socket->disconnect();
}

void QILAppConnector::socketDidConnect(platform::AsyncSocket& socket, const std::string& host, std::uint16_t port) {
  auto current = mSocket.load();
  if (current.get() != &socket) return;
  mSocket.markConnected(host, port);
  qilSetLinkToHost(host, socket.isSecure());
  auto success = std::move(connectSuccessBlock);
  connectSuccessBlock = nullptr;
  connectFailedBlock = nullptr;
  if (success) success(current);
  platform::NotificationCenter::defaultCenter().post(QILConnectorConnectStatusUpdate, this);
}

void QILAppConnector::socketDidDisconnect(platform::AsyncSocket& socket, const QILOptionalError& error) {
  auto current = mSocket.load();
  if (current.get() != &socket) return;  // a late event of a replaced socket
  mSocket.store(nullptr);
  qilClearLinkToHost();
  if (error && error->domain == platform::kTlsErrorDomain) {
    // The pinned key decides: say which key the host had and which one was asked for.
    platform::logLine("Tallowmere: refused the host at " + mConnectingTo + ": " + error->failureReason);
  }
  QILJson userInfo = qilErrorUserInfo(error);
  auto failed = std::move(connectFailedBlock);
  connectSuccessBlock = nullptr;
  connectFailedBlock = nullptr;
  if (failed) failed(error);
  platform::NotificationCenter::defaultCenter().post(QILConnectorConnectStatusUpdate, this, std::move(userInfo));
}

void QILAppConnector::socketDidWriteData(platform::AsyncSocket& socket, long tag) {
  if (auto delegate = socketIODelegate.lock()) delegate->socketDidWriteData(socket, tag);
}

void QILAppConnector::socketDidReadData(platform::AsyncSocket& socket, QILBytes data, long tag) {
  if (auto delegate = socketIODelegate.lock()) delegate->socketDidReadData(socket, std::move(data), tag);
}

double QILAppConnector::shouldTimeoutWrite(platform::AsyncSocket& socket, long tag, double elapsed, std::size_t bytesDone) {
  auto delegate = socketIODelegate.lock();
  return delegate ? delegate->shouldTimeoutWrite(socket, tag, elapsed, bytesDone) : 0;
}

double QILAppConnector::shouldTimeoutRead(platform::AsyncSocket& socket, long tag, double elapsed, std::size_t bytesDone) {
  // The engine is held weakly, so the connector does not keep it alive between events; the locked
  // pointer does so for this call.
  auto delegate = socketIODelegate.lock();
  return delegate ? delegate->shouldTimeoutRead(socket, tag, elapsed, bytesDone) : 0;
}
