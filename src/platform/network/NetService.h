// DNS-SD discovery and advertising. A browser finds the services of one type in one domain; a
// service found that way resolves to its host's addresses, port and TXT record; a service made
// for publishing advertises this process. Every delegate call arrives on the queue its owner
// chose. Two backends: the Avahi daemon (the real network) and an in-process registry (tests,
// and processes that publish and browse themselves).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/QILTypes.h"
#include "platform/network/TxtRecord.h"

namespace platform {

class Queue;
class NetService;
class NetServiceBrowser;

// Failures of DNS-SD operations: this domain with one of the codes below.
inline constexpr const char* kNetServicesErrorDomain = "NSNetServicesErrorDomain";
enum NetServicesErrorCode : std::int64_t {
  kNetServicesUnknownError = -72000,
  kNetServicesCollisionError = -72001,
  kNetServicesNotFoundError = -72002,
  kNetServicesActivityInProgress = -72003,
  kNetServicesBadArgumentError = -72004,
  kNetServicesCancelledError = -72005,
  kNetServicesInvalidError = -72006,
  kNetServicesTimeoutError = -72007,
};
QILError netServicesError(NetServicesErrorCode code, std::string reason);

// One socket address of a resolved service, in numeric text form.
struct NetServiceAddress {
  enum class Family { ipv4, ipv6 };
  Family family = Family::ipv4;
  std::string host;  // "192.168.1.20", "fe80::1%eth0"
  std::uint16_t port = 0;

  bool isIPv4() const { return family == Family::ipv4; }
  bool operator==(const NetServiceAddress&) const = default;
};

// Which backend new browsers and services use.
enum class NetServiceBackend {
  automatic,  // Avahi when its daemon answers on the system bus, otherwise the in-process registry
  avahi,
  inProcess,
};
// The process-wide setting. It starts as the environment variable TALLOW_DNSSD says ("avahi",
// "inprocess", "auto"; automatic when unset or unknown). Objects already made keep theirs.
NetServiceBackend netServiceBackend();
void setNetServiceBackend(NetServiceBackend backend);
// The backend new objects get: the setting with "automatic" decided (once per process; the
// answer is kept so that a process's browsers and publishers always meet).
NetServiceBackend effectiveNetServiceBackend();

class NetServiceBrowserDelegate {
 public:
  virtual ~NetServiceBrowserDelegate() = default;
  // moreComing: more services of the same batch follow at once.
  virtual void didFindService(NetServiceBrowser&, const std::shared_ptr<NetService>&, bool /*moreComing*/) {}
  virtual void didRemoveService(NetServiceBrowser&, const std::shared_ptr<NetService>&, bool /*moreComing*/) {}
  virtual void didNotSearch(NetServiceBrowser&, const QILError&) {}
  virtual void didStopSearch(NetServiceBrowser&) {}
};

class NetServiceDelegate {
 public:
  virtual ~NetServiceDelegate() = default;
  // Called once per resolution step that adds addresses; addresses() holds all found so far.
  virtual void didResolveAddress(NetService&) {}
  // Called once when a resolution that found addresses has ended (every lookup of it has
  // answered, or its time ran out): addresses() holds everything it found, of both families.
  virtual void didFinishResolving(NetService&) {}
  virtual void didNotResolve(NetService&, const QILError&) {}
  virtual void didPublish(NetService&) {}
  virtual void didNotPublish(NetService&, const QILError&) {}
};

// Finds services. Make one with make(); calls may come from any thread.
class NetServiceBrowser : public std::enable_shared_from_this<NetServiceBrowser> {
 public:
  // A browser of the effective backend; delegate calls arrive on deliveryQueue, which must
  // outlive the browser.
  static std::shared_ptr<NetServiceBrowser> make(std::weak_ptr<NetServiceBrowserDelegate> delegate,
                                                 Queue& deliveryQueue);
  virtual ~NetServiceBrowser() = default;
  NetServiceBrowser(const NetServiceBrowser&) = delete;
  NetServiceBrowser& operator=(const NetServiceBrowser&) = delete;

  // Browses for services of the type ("_qilp._tcp.") in the domain ("local."; "" for the
  // default). Services already there and those that come later are reported by didFindService;
  // a bad type or a search already running gives didNotSearch.
  void searchForServicesOfType(const std::string& type, const std::string& domain);
  // Ends the search; didStopSearch follows when one was running. Nothing of it arrives after.
  void stop();
  bool isSearching() const { return searching_.load(); }

  Queue& deliveryQueue() const { return queue_; }

 protected:
  NetServiceBrowser(std::weak_ptr<NetServiceBrowserDelegate> delegate, Queue& deliveryQueue);

  // Backend side. start/stop are called one at a time; generation tells one search from the
  // next. type and domain arrive without their trailing dot, the domain lower-case ("local").
  virtual void startSearch(std::uint64_t generation, const std::string& type, const std::string& domain) = 0;
  virtual void stopSearch() = 0;

  // Reports from the backend, from any thread; those of an ended search are dropped.
  void reportFound(std::uint64_t generation, std::vector<std::shared_ptr<NetService>> batch);
  void reportRemoved(std::uint64_t generation, std::shared_ptr<NetService> service);
  void reportNotSearched(std::uint64_t generation, QILError error);
  bool isCurrent(std::uint64_t generation) const { return generation_.load() == generation && searching_.load(); }

 private:
  const std::weak_ptr<NetServiceBrowserDelegate> delegate_;
  Queue& queue_;
  std::mutex controlMutex_;  // orders search/stop and the backend calls they make
  std::atomic<std::uint64_t> generation_{0};
  std::atomic<bool> searching_{false};
};

// A service found by a browser, or one made for publishing.
class NetService : public std::enable_shared_from_this<NetService> {
 public:
  // A service of the effective backend that advertises this process at the port. type and
  // domain as for browsing; an empty domain is the default one.
  static std::shared_ptr<NetService> makeForPublishing(const std::string& domain, const std::string& type,
                                                       const std::string& name, int port);
  virtual ~NetService() = default;
  NetService(const NetService&) = delete;
  NetService& operator=(const NetService&) = delete;

  // Name (it may change when publishing meets a name already taken), type ("_qilp._tcp.") and
  // domain ("local."), both with their trailing dot.
  std::string name() const;
  const std::string& type() const { return type_; }
  const std::string& domain() const { return domain_; }

  // The delegate and the queue its calls arrive on (which must outlive the service). Services
  // a browser finds start with the browser's queue; published ones with the main queue.
  void setDelegate(std::weak_ptr<NetServiceDelegate> delegate, Queue& queue);
  void setDelegate(std::weak_ptr<NetServiceDelegate> delegate);

  // Looks up the addresses, port, host name and TXT record: didResolveAddress for each step
  // that adds addresses, then didFinishResolving once the resolution has ended; didNotResolve
  // instead when nothing was found within the time or the lookup failed. Resolving again while a resolution runs gives didNotResolve (activity in progress).
  // A time of 0 or less sets no time limit, as on the platform.
  void resolveWithTimeout(double seconds);

  std::vector<NetServiceAddress> addresses() const;
  int port() const;  // -1 until known
  std::string hostName() const;
  QILBytes TXTRecordData() const;

  // Publishing: the TXT record to advertise (false when the bytes are not a TXT record),
  // advertising (didPublish / didNotPublish), and stop, which also ends a resolution.
  bool setTXTRecordData(QILBytes data);
  void publish();
  void stop();

  // TXT record bytes <-> dictionary. Malformed bytes give an empty dictionary, a dictionary
  // that cannot be encoded gives no bytes.
  static TxtDictionary dictionaryFromTXTRecordData(QILByteView data);
  static QILBytes dataFromTXTRecordDictionary(const TxtDictionary& dictionary);

 protected:
  struct Resolution {
    std::vector<NetServiceAddress> addresses;
    std::string hostName;
    int port = -1;
    QILBytes txt;
  };

  NetService(std::string domain, std::string type, std::string name, int port, Queue& queue);

  // Backend side; calls come one at a time, with a generation that tells one request from
  // the next. updateTXTRecord: the record changed while publishing.
  virtual void startResolve(std::uint64_t generation) = 0;
  virtual void stopResolve() = 0;
  virtual void startPublish(std::uint64_t generation) = 0;
  virtual void stopPublish() = 0;
  virtual void updateTXTRecord() {}

  // Reports from the backend, from any thread; stale ones are dropped.
  void reportResolved(std::uint64_t generation, Resolution resolution);
  // Every lookup of the resolution has ended; failure is reported when nothing resolved.
  void reportResolveEnded(std::uint64_t generation, QILError failure);
  // Runs `next` on the delivery queue once the reports made so far have been delivered.
  void afterDeliveries(std::function<void()> next);
  void reportPublished(std::uint64_t generation, std::string finalName);
  void reportNotPublished(std::uint64_t generation, QILError error);

  int publishPort() const { return publishPort_; }
  QILBytes publishedTXTRecord() const;

 private:
  void deliver(std::uint64_t NetService::*generationField, std::uint64_t generation,
               std::function<void(NetServiceDelegate&, NetService&)> call);
  void resolveTimedOut(std::uint64_t generation);

  const std::string domain_;
  const std::string type_;
  const int publishPort_;

  std::mutex controlMutex_;  // orders resolve/publish/stop and the backend calls they make
  mutable std::mutex mutex_;  // guards the fields below; a leaf: nothing is called under it
  std::string name_;
  std::weak_ptr<NetServiceDelegate> delegate_;
  Queue* queue_;
  std::uint64_t resolveGeneration_ = 0;
  std::uint64_t publishGeneration_ = 0;
  bool resolving_ = false;
  bool resolvedOnce_ = false;
  bool publishing_ = false;
  std::vector<NetServiceAddress> addresses_;
  std::string hostName_;
  int port_ = -1;
  QILBytes txt_;
};

// Type and domain forms: "_qilp._tcp." -> "_qilp._tcp"; "local." / "" -> "local" (lower-case).
// None for a type that is not "_name._tcp" or "_name._udp".
std::optional<std::string> netServiceBareType(const std::string& type);
std::string netServiceBareDomain(const std::string& domain);

}  // namespace platform
