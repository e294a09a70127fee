#include "host/serve/HostServer.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>

#include "host/common/ApiCodec.h"
#include "platform/system/Log.h"
#include "platform/system/Memory.h"
#include "platform/network/NetService.h"
#include "platform/network/TxtRecord.h"
#include "platform/tls/TlsSecurity.h"

namespace host {

namespace {
constexpr double kBodyFetchTimeout = 60;
// Seconds a new connection has to answer who it is.
constexpr double kIdentifyTimeout = 10;
}  // namespace

// Accepted connections arrive here, on the host's queue.
class HostServer::Listener : public platform::AsyncSocketDelegate {
 public:
  explicit Listener(std::weak_ptr<HostServer> server) : server_(std::move(server)), closed_(closing_.get_future()) {}
  void socketDidAcceptNewSocket(platform::AsyncSocket&, std::shared_ptr<platform::AsyncSocket> socket) override {
    if (auto server = server_.lock()) server->accepted(std::move(socket));
  }
  void socketDidDisconnect(platform::AsyncSocket&, const QILOptionalError&) override {
    if (!reported_) closing_.set_value();
    reported_ = true;
  }
  // The listening socket closes on its own strand after disconnect() returns; until it has, a
  // connection may still be accepted.
  bool waitUntilClosed(std::chrono::milliseconds timeout) {
    return closed_.wait_for(timeout) == std::future_status::ready;
  }

 private:
  std::weak_ptr<HostServer> server_;
  std::promise<void> closing_;
  std::shared_future<void> closed_;
  bool reported_ = false;  // on the host's queue
};

// Reports the outcome of advertising on the host's output.
class AdvertiseReporter : public platform::NetServiceDelegate {
 public:
  void didPublish(platform::NetService& service) override {
    platform::puts("advertising \"" + service.name() + "\" as " + kServiceType + " in " + kServiceDomain);
  }
  void didNotPublish(platform::NetService&, const QILError& error) override {
    platform::logLine("tallow-host: could not advertise by DNS-SD: " + error.description());
  }
};

std::shared_ptr<HostServer> HostServer::make(HostOptions options, std::shared_ptr<EventStore> store) {
  auto server = std::make_shared<HostServer>(std::move(options), std::move(store));
  if (server->network_) {
    // Bodies of finished transactions are asked of the app through a call like any other.
    server->network_->setBodyFetcher([weak = std::weak_ptr<HostServer>(server)](
                                         int appId, const std::string& requestId,
                                         std::function<void(std::optional<QILBytes>)> done) {
      auto self = weak.lock();
      if (!self) return done(std::nullopt);
      CallRequest request;
      request.service = "qil.network";
      request.action = "requestResponseBody";
      request.userinfo = {{"requestId", requestId}};
      request.timeout = kBodyFetchTimeout;
      auto pending = self->call(appId, request);
      // The wait may last the call's time-out: it runs on the worker pool, not on a queue.
      platform::Queue::global().async([pending, done = std::move(done)] {
        const auto result = pending->wait();
        const bool found = result.state == PendingCall::State::answered && result.body.is_object() &&
                           result.body.value("success", QILJson()) == "1";
        if (!found) return done(std::nullopt);
        done(result.payload ? *result.payload : QILBytes());
      });
    });
  }
  return server;
}

HostServer::HostServer(HostOptions options, std::shared_ptr<EventStore> store)
    : options_(std::move(options)), store_(std::move(store)), queue_(platform::Queue::serial(".host")) {
  const std::string directory = store_->dataDirectory();
  const std::string run = std::filesystem::path(store_->runDirectory()).filename().string();
  auto opened = NetworkStore::open(directory.empty() ? ":memory:" : directory + "/tallow.db", run);
  if (auto* error = std::get_if<std::string>(&opened)) {
    platform::logLine("tallow-host: the network monitor's store is not available: " + *error);
  } else {
    network_ = std::get<std::shared_ptr<NetworkStore>>(std::move(opened));
  }
}

HostServer::~HostServer() {
  if (listenSocket_) listenSocket_->disconnect();
  for (auto& [listener, socket] : moreListeners_) socket->disconnect();
  if (advertiser_) advertiser_->stop();
}

std::optional<std::string> HostServer::start() {
  // Without a key the host speaks plain only, and tells a TLS agent so.
  std::shared_ptr<platform::SocketSecurity> security;
  platform::SocketSecurityMode mode = platform::SocketSecurityMode::Plain;
  if (options_.identity && options_.tls != platform::SocketSecurityMode::Plain) {
    QILOptionalError error;
    security = options_.identity->serverSecurity(error);
    if (!security) return error->failureReason;
    mode = options_.tls;
  }
  listener_ = std::make_shared<Listener>(weak_from_this());
  listenSocket_ = platform::AsyncSocket::make(listener_, queue_);
  listenSocket_->setSecurity(security, mode);
  if (auto error = listenSocket_->acceptOn(options_.address, options_.port)) {
    return "cannot listen for agents on " + options_.address + ":" + std::to_string(options_.port) + ": " +
           error->failureReason;
  }
  port_ = listenSocket_->localPort();
  for (const std::string& address : options_.moreAddresses) {
    auto listener = std::make_shared<Listener>(weak_from_this());
    auto socket = platform::AsyncSocket::make(listener, queue_);
    socket->setSecurity(security, mode);
    if (auto error = socket->acceptOn(address, port_)) {
      return "cannot listen for agents on " + address + ":" + std::to_string(port_) + ": " + error->failureReason;
    }
    moreListeners_.emplace_back(std::move(listener), std::move(socket));
  }
  if (options_.advertiseName) {
    static auto& reporter = *new std::shared_ptr<AdvertiseReporter>(std::make_shared<AdvertiseReporter>());
    advertiser_ = platform::NetService::makeForPublishing(kServiceDomain, kServiceType, *options_.advertiseName, port_);
    const std::string& name = *options_.advertiseName;
    std::map<std::string, QILBytes> entries = {{"name", QILBytes(name.begin(), name.end())}};
    if (security) {
      // A hint to choose among hosts; the agent trusts only the whole key.
      const std::string hint = platform::fingerprintHint(options_.identity->fingerprint());
      entries["tls"] = QILBytes{'1'};
      entries["fp"] = QILBytes(hint.begin(), hint.end());
    }
    auto txt = platform::TxtRecord::encode(entries);
    if (!txt) return "the name \"" + name + "\" does not fit in a DNS-SD TXT record";
    advertiser_->setTXTRecordData(std::move(*txt));
    advertiser_->setDelegate(reporter, *queue_);
    advertiser_->publish();
  }
  return std::nullopt;
}

void HostServer::stop() {
  std::vector<std::shared_ptr<AgentConnection>> open;
  queue_->sync([&] {
    stopped_ = true;
    for (auto& [id, app] : apps_) {
      if (!app.connection) continue;
      open.push_back(app.connection);
      // Pushes held for an answer that has not come go on under the number they have.
      settle(app.connection, app.arrivals, app.counters);
    }
    open.insert(open.end(), greeting_.begin(), greeting_.end());
    greeting_.clear();
  });
  // Once each engine has run what came before, held pushes are queued in the store.
  std::vector<std::future<void>> released;
  for (auto& connection : open) {
    auto done = std::make_shared<std::promise<void>>();
    released.push_back(done->get_future());
    connection->perform([done] { done->set_value(); });
  }
  for (auto& future : released) future.wait();
  if (advertiser_) advertiser_->stop();
  if (listenSocket_) {
    listenSocket_->disconnect();
    if (!listener_->waitUntilClosed(std::chrono::seconds(5))) {
      platform::logLine("tallow-host: the agents' listening socket did not report its end");
    }
  }
  for (auto& [listener, socket] : moreListeners_) {
    socket->disconnect();
    if (!listener->waitUntilClosed(std::chrono::seconds(5))) {
      platform::logLine("tallow-host: the agents' listening socket did not report its end");
    }
  }
  // What the agents pushed so far is committed, and answered, before their connections close.
  store_->flush();
  for (auto& connection : open) connection->close();
  store_->stop();
  if (network_) {
    network_->stopWaits();
    network_->flush();
  }
  queue_->sync([] {});
}

void HostServer::accepted(std::shared_ptr<platform::AsyncSocket> socket) {
  // On queue_, the new socket's delegate queue.
  if (stopped_) {
    socket->disconnect();
    return;
  }
  const std::weak_ptr<HostServer> weak = weak_from_this();
  auto counters = std::make_shared<Counters>();
  auto arrivals = std::make_shared<Arrivals>();
  auto connection = AgentConnection::make(
      std::move(socket),
      [weak, counters, arrivals](AgentConnection& c, bool speaksProtocol) {
        if (auto self = weak.lock()) self->greeted(c, speaksProtocol, counters, arrivals);
      },
      [weak, counters, arrivals](int appId, Push push) {
        auto self = weak.lock();
        if (!self) return push.answer(notKept());
        if (arrivals->settled) return self->received(appId, std::move(push), *counters);
        arrivals->heldBytes += push.payload ? push.payload->size() : 0;
        arrivals->held.push_back(std::move(push));
        if (arrivals->held.size() >= kMaxHeldPushes || arrivals->heldBytes >= kMaxHeldBytes) {
          self->release(appId, *arrivals, *counters);
        }
      },
      [weak, arrivals](int appId) {
        // The end is told after the held pushes, once they are released.
        if (!arrivals->settled) {
          arrivals->disconnectHeld = true;
          return;
        }
        if (auto self = weak.lock()) self->queue_->async([weak, appId] {
          if (auto s = weak.lock()) s->disconnected(appId);
        });
      });
  if (greeting_.size() >= kMaxWaitingConnections) {
    // A flood of connections that do not speak: the one that has waited longest makes room.
    greeting_.front()->close();
    greeting_.pop_front();
    ++closedWaiting_;
    if (!flooded_) {
      flooded_ = true;
      afterFlood();
    }
    const auto now = std::chrono::steady_clock::now();
    if (now - closedWaitingReported_ >= std::chrono::seconds(10)) {
      platform::logLine("tallow-host: more than " + std::to_string(kMaxWaitingConnections) +
                        " connections waited for their first package at once; closed the " +
                        std::to_string(closedWaiting_) + " that waited longest");
      closedWaiting_ = 0;
      closedWaitingReported_ = now;
    }
  }
  greeting_.push_back(connection);
  if (options_.packageTimeoutForTesting > 0) connection->setPackageTimeoutForTesting(options_.packageTimeoutForTesting);
  connection->start();
  identify(connection, arrivals, counters);
}

void HostServer::afterFlood() {
  // On queue_. Looks every 2 s whether the waiting list is short again; what the closed
  // connections held is freed as they wind down, the last of it when the time-out of the first
  // call to each passes; then the memory goes back.
  queue_->after(std::chrono::seconds(2), [weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self || self->stopped_) return;
    if (self->greeting_.size() >= kMaxWaitingConnections / 4) return self->afterFlood();
    self->queue_->after(platform::seconds(kIdentifyTimeout + 2), [weak] {
      auto s = weak.lock();
      if (!s) return;
      s->flooded_ = false;
      platform::releaseFreeMemory();
    });
  });
}

void HostServer::greeted(AgentConnection& raw, bool speaksProtocol, const std::shared_ptr<Counters>& counters,
                         const std::shared_ptr<Arrivals>& arrivals) {
  // On queue_, before anything the peer sent is handed on.
  auto it = std::find_if(greeting_.begin(), greeting_.end(), [&](const auto& c) { return c.get() == &raw; });
  if (it == greeting_.end()) return;  // closed to make room, or stopped
  auto connection = std::move(*it);
  greeting_.erase(it);
  if (!speaksProtocol || stopped_) {
    if (!speaksProtocol && !connection->refusal().empty()) {
      platform::logLine("tallow-host: refused a connection from " + connection->peer() + ": " + connection->refusal());
    } else if (!speaksProtocol) {
      // Its bytes are neither kept nor counted; where it came from is worth a line.
      platform::logLine("tallow-host: closed a connection from " + connection->peer() +
                        " that did not begin with a package of the protocol");
    }
    connection->close();
    return;
  }
  const int id = nextId_++;
  connection->setAppId(id);
  App& app = apps_[id];
  app.id = id;
  app.counters = counters;
  app.arrivals = arrivals;
  app.connection = connection;
  app.peer = connection->peer();
  app.link = linkKindOf(connection->isSecure(), app.peer);
  app.connectedAt = isoTimestampNow();
  store_->openApp(id);
  store_->writeAppInfo(id, describe(app));
  if (network_) network_->appConnected(id);
  appsChanged();
  platform::puts("app " + std::to_string(id) + " connected from " + app.peer);
}

void HostServer::identify(const std::shared_ptr<AgentConnection>& connection, const std::shared_ptr<Arrivals>& arrivals,
                          const std::shared_ptr<Counters>& counters) {
  CallRequest request;
  request.service = "qil.appinfo";
  request.action = "appinfo";
  request.timeout = kIdentifyTimeout;
  auto pending = std::make_shared<PendingCall>("the app at " + connection->peer(),
                                               std::chrono::milliseconds(static_cast<std::int64_t>(request.timeout * 1000)));
  const std::weak_ptr<HostServer> weak = weak_from_this();
  const std::weak_ptr<AgentConnection> weakConnection = connection;
  // A call that times out is not reported: the number is settled a moment after its time-out
  // (after an answer that came in time) all the same.
  queue_->after(platform::seconds(kIdentifyTimeout + 1), [weak, weakConnection, arrivals, counters] {
    auto self = weak.lock();
    auto c = weakConnection.lock();
    if (self && c) self->settle(c, arrivals, counters);
  });
  pending->onSettled([weak, weakConnection, arrivals, counters](const PendingCall::Snapshot& result) {
    const QILJson& body = result.body;
    // An agent without the service answers with its echo, which has no "bundleId".
    const bool named = result.state == PendingCall::State::answered && body.is_object() && body.contains("bundleId");
    auto text = [&](const char* key) {
      if (!named) return std::string();
      auto it = body.find(key);
      return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    std::string bundleId = text("bundleId"), appName = text("appName"), deviceName = text("deviceName");
    // Agents that predate the version keys leave them out: the versions stay "".
    std::string appVersion = text("appVersion"), buildVersion = text("buildVersion");
    auto self = weak.lock();
    if (!self) return;
    self->queue_->async([weak, weakConnection, arrivals, counters, named, bundleId, appName, deviceName, appVersion,
                         buildVersion] {
      auto s = weak.lock();
      auto c = weakConnection.lock();
      if (!s || !c) return;
      // However the question ended, the number is settled now.
      if (named) s->identified(c->appId(), bundleId, appName, deviceName, appVersion, buildVersion);
      s->settle(c, arrivals, counters);
    });
  });
  connection->send(request, pending);
}

void HostServer::identified(int appId, const std::string& bundleId, const std::string& appName,
                            const std::string& deviceName, const std::string& appVersion,
                            const std::string& buildVersion) {
  // On queue_. An answer comes after the connection's first package: the app is listed by now.
  auto it = apps_.find(appId);
  if (it == apps_.end()) return;
  it->second.bundleId = bundleId;
  it->second.appName = appName;
  it->second.deviceName = deviceName;
  it->second.appVersion = appVersion;
  it->second.buildVersion = buildVersion;
  platform::puts("app " + std::to_string(appId) + " is " + (appName.empty() ? bundleId : appName) +
                 (bundleId.empty() ? "" : " (" + bundleId + ")"));
  if (!bundleId.empty() && it->second.connection) {
    for (auto& [id, app] : apps_) {
      if (id == appId || app.connected || app.bundleId != bundleId || app.deviceName != deviceName) continue;
      rejoin(app, it->second);
      appsChanged();
      return;
    }
  }
  store_->writeAppInfo(appId, describe(it->second));
  appsChanged();
}

void HostServer::settle(const std::shared_ptr<AgentConnection>& connection, const std::shared_ptr<Arrivals>& arrivals,
                        const std::shared_ptr<Counters>& counters) {
  // On queue_, after any rejoin: the connection's number is its last.
  if (arrivals->settling) return;
  arrivals->settling = true;
  connection->perform([weak = weak_from_this(), connection, arrivals, counters] {
    if (auto self = weak.lock()) self->release(connection->appId(), *arrivals, *counters);
  });
}

void HostServer::release(int appId, Arrivals& arrivals, Counters& counters) {
  if (arrivals.settled) return;
  arrivals.settled = true;
  for (Push& push : arrivals.held) received(appId, std::move(push), counters);
  arrivals.held = {};
  if (arrivals.disconnectHeld) {
    queue_->async([weak = weak_from_this(), appId] {
      if (auto s = weak.lock()) s->disconnected(appId);
    });
  }
}

void HostServer::rejoin(App& gone, App& fresh) {
  // On queue_. The connection's pushes are held until after this (see settle); the
  // disconnection of a connection that read the fresh number is redirected (see disconnected).
  const int freshId = fresh.id;
  fresh.connection->setAppId(gone.id);
  store_->openApp(gone.id);
  if (network_) network_->appConnected(gone.id);
  gone.connection = std::move(fresh.connection);
  gone.peer = fresh.peer;
  gone.link = fresh.link;
  gone.appName = fresh.appName;
  gone.appVersion = fresh.appVersion;
  gone.buildVersion = fresh.buildVersion;
  gone.connected = true;
  gone.connectedAt = fresh.connectedAt;
  gone.disconnectedAt.clear();
  // The connection counts into its own counters: they take on what the app counted before.
  fresh.counters->pushes.fetch_add(gone.counters->pushes.load(std::memory_order_relaxed), std::memory_order_relaxed);
  fresh.counters->pings.fetch_add(gone.counters->pings.load(std::memory_order_relaxed), std::memory_order_relaxed);
  gone.counters = fresh.counters;
  gone.arrivals = std::move(fresh.arrivals);
  store_->writeAppInfo(gone.id, describe(gone));
  store_->closeApp(freshId);
  rejoined_[freshId] = gone.id;
  apps_.erase(freshId);
  platform::puts("app " + std::to_string(freshId) + " is app " + std::to_string(gone.id) + " back");
}

void HostServer::received(int appId, Push push, Counters& counters) {
  // On the connection's engine queue. Pings are counted and answered, not kept. Nothing here
  // waits: the store queues the record and answers it once its batch is committed, and the
  // counts need no trip to the host's queue.
  if (push.service == "qil.default" && push.action == "p") {
    counters.pings.fetch_add(1, std::memory_order_relaxed);
    push.answer(QILJson::object());
    return;
  }
  if (network_ && push.service == "qil.network" && push.action == "transactionUpdate") {
    network_->apply(appId, push.userinfo);
  }
  store_->append(appId, std::move(push.service), std::move(push.action), std::move(push.userinfo),
                 std::move(push.payload), [answer = std::move(push.answer)](bool kept) {
                   answer(kept ? QILJson::object() : notKept());
                 });
  counters.pushes.fetch_add(1, std::memory_order_relaxed);
}

QILJson HostServer::notKept() { return {{"error", "the host could not keep the push"}}; }

void HostServer::disconnected(int appId) {
  // On queue_.
  if (auto back = rejoined_.find(appId); back != rejoined_.end()) appId = back->second;
  auto it = apps_.find(appId);
  if (it == apps_.end() || !it->second.connected) return;
  it->second.connected = false;
  it->second.disconnectedAt = isoTimestampNow();
  it->second.connection.reset();
  store_->writeAppInfo(appId, describe(it->second));
  store_->closeApp(appId);
  appsChanged();
  if (!stopped_) platform::puts("app " + std::to_string(appId) + " disconnected");
}

QILJson HostServer::describe(const App& app) {
  // The name to show: the app's own, else its bundle identifier, else where it connected from.
  const std::string name = !app.appName.empty() ? app.appName : !app.bundleId.empty() ? app.bundleId : app.peer;
  return {{"id", app.id},
          {"name", name},
          {"bundleId", app.bundleId},
          {"appName", app.appName},
          {"deviceName", app.deviceName},
          {"appVersion", app.appVersion},
          {"buildVersion", app.buildVersion},
          {"peer", app.peer},
          {"link", app.link},
          {"connected", app.connected},
          {"connectedAt", app.connectedAt},
          {"disconnectedAt", app.disconnectedAt.empty() ? QILJson() : QILJson(app.disconnectedAt)},
          {"pushes", app.counters->pushes.load(std::memory_order_relaxed)},
          {"pings", app.counters->pings.load(std::memory_order_relaxed)}};
}

QILJson HostServer::apps() const {
  QILJson list = QILJson::array();
  queue_->sync([&] {
    for (const auto& [id, app] : apps_) list.push_back(describe(app));
  });
  return list;
}

std::optional<QILJson> HostServer::app(int appId) const {
  std::optional<QILJson> out;
  queue_->sync([&] {
    auto it = apps_.find(appId);
    if (it != apps_.end()) out = describe(it->second);
  });
  return out;
}

void HostServer::appsChanged() {
  {
    std::lock_guard lock(appsVersionMutex_);
    ++appsVersion_;
  }
  appsVersionChanged_.notify_all();
}

std::uint64_t HostServer::appsVersion() const {
  std::lock_guard lock(appsVersionMutex_);
  return appsVersion_;
}

std::optional<std::uint64_t> HostServer::waitForAppsChange(std::uint64_t seen, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(appsVersionMutex_);
  appsVersionChanged_.wait_for(lock, timeout, [&] { return appWaitsStopped_ || appsVersion_ != seen; });
  if (appWaitsStopped_) return std::nullopt;
  return appsVersion_;
}

void HostServer::stopAppWaits() {
  {
    std::lock_guard lock(appsVersionMutex_);
    appWaitsStopped_ = true;
  }
  appsVersionChanged_.notify_all();
}

std::variant<int, std::string> HostServer::resolveApp(const std::string& selector) const {
  std::variant<int, std::string> out = std::string();
  queue_->sync([&] {
    if (auto number = parseCount(selector)) {
      if (*number <= 1000000000 && apps_.count(static_cast<int>(*number))) {
        out = static_cast<int>(*number);
        return;
      }
    } else {
      // The newest connected app of that bundle identifier or name, else the newest one at all.
      int best = 0;
      bool bestConnected = false;
      for (const auto& [id, app] : apps_) {
        if (selector.empty() || (app.bundleId != selector && app.appName != selector)) continue;
        if (app.connected || !bestConnected) {
          best = id;
          bestConnected = app.connected;
        }
      }
      if (best != 0) {
        out = best;
        return;
      }
    }
    std::string known;
    for (const auto& [id, app] : apps_) {
      if (!app.connected) continue;
      if (!known.empty()) known += ", ";
      known += std::to_string(id);
      if (!app.bundleId.empty()) known += " (" + app.bundleId + ")";
    }
    out = "no app \"" + selector + "\"; " + (known.empty() ? "no app is connected" : "connected apps: " + known);
  });
  return out;
}

std::shared_ptr<PendingCall> HostServer::call(int appId, const CallRequest& request) {
  const auto timeout = std::chrono::milliseconds(static_cast<std::int64_t>(request.timeout * 1000));
  auto pending = std::make_shared<PendingCall>("app " + std::to_string(appId), timeout);
  std::shared_ptr<AgentConnection> connection;
  queue_->sync([&] {
    auto it = apps_.find(appId);
    if (it != apps_.end()) connection = it->second.connection;
  });
  if (!connection) {
    pending->fail(PendingCall::Failure::notConnected, pending->label() + " is not connected");
    return pending;
  }
  connection->send(request, pending);
  return pending;
}

}  // namespace host

namespace host {

std::size_t HostServer::sessionsInFlight(int appId) const {
  std::shared_ptr<AgentConnection> connection;
  queue_->sync([&] {
    auto it = apps_.find(appId);
    if (it != apps_.end()) connection = it->second.connection;
  });
  return connection ? connection->sessionsInFlight() : 0;
}

}  // namespace host
