// The host's agent side: listens for agents on TCP (and, when asked, advertises itself by
// DNS-SD), keeps one AgentConnection per agent, knows who each app is, and keeps what the
// agents push. Apps are numbered 1, 2, ... in the order their first packages arrive; a number
// is never given twice in one run, and an app that disconnects stays listed (its records stay
// readable). A connection counts as an app only once its first bytes begin a package: anything
// else that reaches the port (a web page posting to it, a port scan, a connection that sends
// nothing for kFirstPackageTimeout) is closed unlisted, its bytes neither kept nor counted; at
// most kMaxWaitingConnections wait for their first package at a time, and a new one past them
// closes the one that has waited longest. The
// host asks a new connection who it is at once, so an agent's first bytes are its answer. An app
// that went and comes back (the same bundle identifier and device) takes its number again once
// it has said who it is: the number it got on connecting is given up. What a connection pushes
// before then is held, unanswered, until its number is settled (the answer to who it is, a
// failed or timed-out question, or kMaxHeldPushes or kMaxHeldBytes held), so that every push lands under the
// number the app ends up with.
//
// The app table lives on the host's serial queue; every method may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/QILTypes.h"
#include "host/common/ApiCodec.h"
#include "host/serve/AgentConnection.h"
#include "host/serve/PendingCall.h"
#include "host/store/EventStore.h"
#include "host/store/NetworkStore.h"
#include "platform/network/AsyncSocket.h"
#include "platform/dispatch/Queue.h"

namespace platform {
class NetService;
class TlsIdentity;
}

namespace host {

inline constexpr std::uint16_t kDefaultAgentPort = 47800;
inline constexpr const char* kServiceType = "_qilp._tcp.";
inline constexpr const char* kServiceDomain = "local.";
// Connections that may wait for their first package at the same time. An agent's first package
// comes within milliseconds, so only a flood of connections that send nothing (or not the
// protocol) reaches it; each waiting one costs about 8 KiB.
inline constexpr std::size_t kMaxWaitingConnections = 256;
// Pushes (and their payloads' bytes) a connection may have held while the host waits to learn
// who it is; past either they are kept under the number it has then. An agent answers within
// milliseconds, and pushes little before it does.
inline constexpr std::size_t kMaxHeldPushes = 1024;
inline constexpr std::uint64_t kMaxHeldBytes = std::uint64_t(64) << 20;

struct HostOptions {
  std::string address = "127.0.0.1";  // where agents connect
  std::vector<std::string> moreAddresses;  // also listened on, at the same port
  std::uint16_t port = kDefaultAgentPort;  // 0: any free port
  std::optional<std::string> advertiseName;  // DNS-SD display name; none: no advertising
  // The host's key: with it and tls other than Plain, agents speak TLS (Required: only TLS;
  // Optional: TLS or plain, told apart by their first byte). Without it the host speaks plain
  // and refuses TLS agents with a clear log line.
  std::shared_ptr<platform::TlsIdentity> identity;
  platform::SocketSecurityMode tls = platform::SocketSecurityMode::Plain;
  // Seconds a message under way may go without a further package before it is dropped and its
  // connection closed; 0: the protocol's package time-out (tests shorten it).
  double packageTimeoutForTesting = 0;
};

class HostServer : public std::enable_shared_from_this<HostServer> {
 public:
  // Events that arrive after the server is gone are dropped: make it with make().
  static std::shared_ptr<HostServer> make(HostOptions options, std::shared_ptr<EventStore> store);
  HostServer(HostOptions options, std::shared_ptr<EventStore> store);
  ~HostServer();
  HostServer(const HostServer&) = delete;
  HostServer& operator=(const HostServer&) = delete;

  // Starts listening (and advertising). Returns an error message when it cannot.
  std::optional<std::string> start();
  // Stops listening and advertising and closes every agent connection.
  void stop();
  std::uint16_t port() const { return port_; }
  const HostOptions& options() const { return options_; }
  EventStore& store() { return *store_; }
  // The apps' HTTP traffic, from their "qil.network" pushes; null when its table could not be
  // opened (the reason was logged).
  const std::shared_ptr<NetworkStore>& network() const { return network_; }

  // Every app of this run, in the order they connected:
  // {"id", "name", "bundleId", "appName", "deviceName", "appVersion", "buildVersion", "peer",
  //  "link", "connected", "connectedAt", "disconnectedAt", "pushes", "pings"}; "link" is how the
  //  app's connection came (linkKindOf: "tls", "plain-loopback", "plain-remote").
  QILJson apps() const;
  std::optional<QILJson> app(int appId) const;

  // A number that grows whenever an app connects, is identified or goes (not with its pushes).
  std::uint64_t appsVersion() const;
  // Waits until appsVersion() differs from `seen` or the time-out passes; the version then, or
  // none once stopAppWaits() has been called.
  std::optional<std::uint64_t> waitForAppsChange(std::uint64_t seen, std::chrono::milliseconds timeout) const;
  // Ends every wait for a change of the app list, now and later.
  void stopAppWaits();

  // Finds an app by number, bundle identifier or app name (an exact match; a number first).
  // A bundle identifier or name that several apps share picks the newest connected one.
  // Otherwise an error message that names the apps there are.
  std::variant<int, std::string> resolveApp(const std::string& selector) const;

  // Sends a call to an app; the result settles when the answer comes, the app goes away or
  // the request's time-out passes.
  std::shared_ptr<PendingCall> call(int appId, const CallRequest& request);
  // Calls and pushes the app's connection has in flight (0 when it is not connected).
  std::size_t sessionsInFlight(int appId) const;

 private:
  class Listener;
  // Counted on the connection's engine queue, read anywhere.
  struct Counters {
    std::atomic<std::uint64_t> pushes{0};
    std::atomic<std::uint64_t> pings{0};
  };
  // A connection's pushes until its app's number is settled.
  struct Arrivals {
    bool settling = false;  // on queue_: the release is on its way
    // On the connection's engine queue.
    bool settled = false;
    bool disconnectHeld = false;  // the connection ended while its pushes were held
    std::vector<Push> held;
    std::uint64_t heldBytes = 0;  // of their payloads
  };
  struct App {
    int id = 0;
    std::shared_ptr<AgentConnection> connection;
    std::string peer;
    std::string link;  // linkKindOf
    std::string bundleId;
    std::string appName;
    std::string deviceName;
    std::string appVersion;    // CFBundleShortVersionString, "" until known
    std::string buildVersion;  // CFBundleVersion
    bool connected = true;
    std::string connectedAt;
    std::string disconnectedAt;
    std::shared_ptr<Counters> counters = std::make_shared<Counters>();
    std::shared_ptr<Arrivals> arrivals = std::make_shared<Arrivals>();
  };

  void accepted(std::shared_ptr<platform::AsyncSocket> socket);
  // Gives memory back once a flood of waiting connections is over.
  void afterFlood();
  void greeted(AgentConnection& connection, bool speaksProtocol, const std::shared_ptr<Counters>& counters,
               const std::shared_ptr<Arrivals>& arrivals);
  void received(int appId, Push push, Counters& counters);
  // The answer to a push that was not kept (the store stopped, or could not write it).
  static QILJson notKept();
  void disconnected(int appId);
  void identify(const std::shared_ptr<AgentConnection>& connection, const std::shared_ptr<Arrivals>& arrivals,
                const std::shared_ptr<Counters>& counters);
  // On queue_: what the app said of itself; the app may turn out to be one that came back.
  void identified(int appId, const std::string& bundleId, const std::string& appName, const std::string& deviceName,
                  const std::string& appVersion, const std::string& buildVersion);
  // On queue_, once the connection's number is final: its held pushes go on under it.
  void settle(const std::shared_ptr<AgentConnection>& connection, const std::shared_ptr<Arrivals>& arrivals,
              const std::shared_ptr<Counters>& counters);
  // On the connection's engine queue: what was held goes to the store under appId, in order.
  void release(int appId, Arrivals& arrivals, Counters& counters);
  // The app `fresh` is `gone` back: gone takes its connection, and fresh's number is given up.
  void rejoin(App& gone, App& fresh);
  static QILJson describe(const App& app);
  void appsChanged();

  const HostOptions options_;
  const std::shared_ptr<EventStore> store_;
  std::shared_ptr<NetworkStore> network_;
  const std::shared_ptr<platform::Queue> queue_;
  std::shared_ptr<Listener> listener_;
  std::shared_ptr<platform::AsyncSocket> listenSocket_;
  // The listeners of moreAddresses.
  std::vector<std::pair<std::shared_ptr<Listener>, std::shared_ptr<platform::AsyncSocket>>> moreListeners_;
  std::shared_ptr<platform::NetService> advertiser_;
  std::uint16_t port_ = 0;

  // Touched only on queue_.
  std::map<int, App> apps_;
  std::deque<std::shared_ptr<AgentConnection>> greeting_;  // not yet known to be agents, oldest first
  std::uint64_t closedWaiting_ = 0;  // closed for newer ones since the last line about it
  std::chrono::steady_clock::time_point closedWaitingReported_{};
  bool flooded_ = false;  // connections were closed to make room, and the list has not drained since
  std::map<int, int> rejoined_;  // a number given up -> the app that took its connection
  int nextId_ = 1;
  bool stopped_ = false;

  // The app list's version, for those who wait for it to change on threads of their own.
  mutable std::mutex appsVersionMutex_;
  mutable std::condition_variable appsVersionChanged_;
  std::uint64_t appsVersion_ = 0;
  bool appWaitsStopped_ = false;
};

}  // namespace host
