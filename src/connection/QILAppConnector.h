// The connector: finds hosts by DNS-SD and holds the one TCP connection to a host. It owns the
// socket, receives the socket's events on the main queue, passes the data events on to the
// protocol engine, and announces every connect and disconnect with
// QILConnectorConnectStatusUpdate. Everything but the queries marked otherwise runs on the
// main queue.
#pragma once

#include <atomic>
#include <mutex>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/QILTypes.h"
#include "platform/network/AsyncSocket.h"
#include "platform/network/NetService.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/dispatch/Queue.h"

inline constexpr const char* kQILNetServiceType = "_qilp._tcp.";
inline constexpr const char* kQILNetServiceDomain = "local.";
inline constexpr const char* kQILNetServiceName = "Tallowmere";

// Posted on the main queue, object the connector. On disconnect the user information holds the
// socket's error (when there is one) under kNSUnderlyingErrorKey.
inline constexpr const char* QILConnectorConnectStatusUpdate = "QILConnectorConnectStatusUpdate";
inline constexpr const char* kNSUnderlyingErrorKey = "NSUnderlyingErrorKey";

// Search errors.
inline constexpr const char* kQILServiceSearchErrorDomain = "qil.servicesearch";
inline constexpr std::int64_t kQILServiceSearchTimeout = 1;  // "search service timeout"
inline constexpr std::int64_t kQILServiceSearchFailed = 2;   // "search service failed"

// An error as notification user information, and back.
QILJson qilErrorUserInfo(const QILOptionalError& error);
QILOptionalError qilUnderlyingError(const platform::Notification& notification);

// One resolved host.
struct QILRemoteService {
  std::string name;
  std::string host;
  std::uint16_t port = 0;
  bool operator==(const QILRemoteService&) const = default;
};

// A row of the connection panel.
struct QILRemoteServiceItem {
  std::string name;
  std::string host;
  std::uint16_t port = 0;
  std::uint64_t connectStatus = 0;  // 0 not connected, 1 connecting, 2 connected
};

class QILAppConnector : public platform::AsyncSocketDelegate,
                        public platform::NetServiceBrowserDelegate,
                        public platform::NetServiceDelegate,
                        public std::enable_shared_from_this<QILAppConnector> {
 public:
  using SearchUpdateBlock = std::function<void(const std::vector<QILRemoteService>& services, bool moreComing)>;
  using SearchFailedBlock = std::function<void(const QILOptionalError& error)>;
  using ConnectSuccessBlock = std::function<void(const std::shared_ptr<platform::AsyncSocket>& socket)>;
  using ConnectFailedBlock = std::function<void(const QILOptionalError& error)>;

  static constexpr double kSearchTimeoutSeconds = 30;
  static constexpr double kResolveTimeoutSeconds = 30;
  static constexpr double kConnectTimeoutSeconds = 30;

  static std::shared_ptr<QILAppConnector> make();

  // Receives the socket's data events (the protocol engine).
  std::weak_ptr<platform::AsyncSocketDelegate> socketIODelegate;

  // Connection queries; isConnected may be asked from any thread.
  bool isConnected() const;
  bool isConnecting() const;
  bool isSearching() const { return mNetServiceBrowser != nullptr; }
  std::string connectedHost() const;
  std::uint16_t connectedPort() const;
  bool isRemoteServiceConnected(const QILRemoteService& service) const;
  std::vector<QILRemoteService> serviceList() const { return mRemoteServices; }
  std::shared_ptr<platform::AsyncSocket> socket() const { return mSocket.load(); }

  // Starts a new search. The update callback gets the whole host list each time a host is
  // listed; the failure callback gets a search error, or none when the browser stopped.
  void startSearchService(SearchUpdateBlock update, SearchFailedBlock failed);
  // Ends the search and forgets its results; the callbacks stay stored.
  void stopSearchService();

  void connectToRemoteHost(const std::string& host, std::uint16_t port, ConnectSuccessBlock success,
                           ConnectFailedBlock failed);
  // The host's key fingerprint (QILHostKey); empty: none. With one, every connection speaks
  // TLS and is made only to a host whose certificate has that key, and a search lists only
  // hosts whose TXT record says "tls=1" with that key's hint. A key that cannot be read makes
  // every connection fail (never a plain one). Set it before searching or connecting.
  void setHostKey(std::string fingerprint) {
    if (fingerprint != mHostKey) mClientSecurity = nullptr;
    mHostKey = std::move(fingerprint);
  }
  const std::string& hostKey() const { return mHostKey; }
  // Forgets the connection without a notification.
  void closeConnection();

  // The address that best matches the device's own network: the IPv4 address whose text
  // shares the longest prefix with `localAddress`, else the first with as many dot-separated
  // parts, else the first. An empty `localAddress` gives the first address.
  static std::optional<platform::NetServiceAddress> getPreferedAddressData(
      const std::vector<platform::NetServiceAddress>& addresses, const std::string& localAddress);
  std::optional<platform::NetServiceAddress> getPreferedAddressData(
      const std::vector<platform::NetServiceAddress>& addresses) const;
  // The device's own IPv4 address: that of the interface "en0" (the last when it lists several)
  // or, where no interface has that name, of the interface that carries the default route.
  // Empty when there is none.
  static std::string getLocalIPAddress();

  // Shortens the search time-out in tests; 0 or less restores the default.
  static void setSearchTimeoutForTesting(double seconds);

  // Socket events (main queue).
  void socketDidConnect(platform::AsyncSocket& socket, const std::string& host, std::uint16_t port) override;
  void socketDidDisconnect(platform::AsyncSocket& socket, const QILOptionalError& error) override;
  void socketDidWriteData(platform::AsyncSocket& socket, long tag) override;
  void socketDidReadData(platform::AsyncSocket& socket, QILBytes data, long tag) override;
  double shouldTimeoutWrite(platform::AsyncSocket& socket, long tag, double elapsed, std::size_t bytesDone) override;
  double shouldTimeoutRead(platform::AsyncSocket& socket, long tag, double elapsed, std::size_t bytesDone) override;

  // DNS-SD events (main queue).
  void didFindService(platform::NetServiceBrowser& browser, const std::shared_ptr<platform::NetService>& service,
                      bool moreComing) override;
  void didNotSearch(platform::NetServiceBrowser& browser, const QILError& error) override;
  void didStopSearch(platform::NetServiceBrowser& browser) override;
  void didFinishResolving(platform::NetService& service) override;
  void didNotResolve(platform::NetService& service, const QILError& error) override;

 private:
  QILAppConnector() = default;

  bool isRemoteServiceExists(const std::string& host, std::uint16_t port, const std::string& name) const;
  // More hosts may still be listed: the browser said so, or a service found is still resolving.
  bool moreComing() const;
  void resolutionEnded(platform::NetService& service, bool listedNewHost);
  void netServiceSearchTimeout();
  void setSearchTimer();
  void clearSearchTimer();

  // The socket is replaced on the main queue and read from any thread (isConnected, through the
  // organizer's isWorking). A mutex rather than std::atomic<std::shared_ptr>: libstdc++ 12 unlocks
  // that after a read with relaxed order, a race that ThreadSanitizer reports.
  // `connected` and the peer are what the socket's events have reported on the main queue, not
  // the socket's own state: a socket that has already failed on its I/O thread still counts as
  // connected to its peer until its disconnection event is handled, so that every status
  // notification is read in the state it announces.
  class SocketSlot {
   public:
    std::shared_ptr<platform::AsyncSocket> load() const {
      std::lock_guard lock(mutex_);
      return socket_;
    }
    bool connected() const {
      std::lock_guard lock(mutex_);
      return socket_ && connected_;
    }
    bool connecting() const {
      std::lock_guard lock(mutex_);
      return socket_ && !connected_;
    }
    void markConnected(std::string host, std::uint16_t port) {
      std::lock_guard lock(mutex_);
      connected_ = socket_ != nullptr;
      host_ = std::move(host);
      port_ = port;
    }
    std::string host() const {
      std::lock_guard lock(mutex_);
      return connected_ ? host_ : std::string();
    }
    std::uint16_t port() const {
      std::lock_guard lock(mutex_);
      return connected_ ? port_ : 0;
    }
    void store(std::shared_ptr<platform::AsyncSocket> socket) { exchange(std::move(socket)); }
    std::shared_ptr<platform::AsyncSocket> exchange(std::shared_ptr<platform::AsyncSocket> socket) {
      std::lock_guard lock(mutex_);
      socket_.swap(socket);
      connected_ = false;
      host_.clear();
      port_ = 0;
      return socket;  // the old one, released outside the lock
    }

   private:
    mutable std::mutex mutex_;
    std::shared_ptr<platform::AsyncSocket> socket_;
    bool connected_ = false;
    std::string host_;
    std::uint16_t port_ = 0;
  };
  SocketSlot mSocket;
  std::shared_ptr<platform::NetServiceBrowser> mNetServiceBrowser;
  // The browser stopSearchService stopped, until its stop event has been reported.
  std::shared_ptr<platform::NetServiceBrowser> mStoppedBrowser;
  std::unique_ptr<platform::Timer> mSearchTimer;
  std::vector<std::shared_ptr<platform::NetService>> mRemoteNetServices;
  std::vector<const platform::NetService*> mResolving;  // found, first resolution not yet ended
  bool bSearching = false;
  std::vector<QILRemoteService> mRemoteServices;
  SearchUpdateBlock searchUpdateBlock;
  SearchFailedBlock searchFailedBlock;
  ConnectSuccessBlock connectSuccessBlock;
  ConnectFailedBlock connectFailedBlock;
  std::string mHostKey;
  // Made from mHostKey on the first connection and kept: setting TLS up costs milliseconds.
  std::shared_ptr<platform::SocketSecurity> mClientSecurity;
  std::string mConnectingTo;  // "host:port" of the latest connection attempt
};
