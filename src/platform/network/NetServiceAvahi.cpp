#include "platform/network/NetServiceAvahi.h"

#include <net/if.h>

#include <algorithm>
#include <map>
#include <set>
#include <tuple>

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-client/publish.h>
#include <avahi-common/address.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/simple-watch.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>

#include "platform/dispatch/Queue.h"

namespace platform {
namespace {

// ---- Locking ----------------------------------------------------------------------------------
// Avahi's event thread holds the poll lock while it runs our callbacks; every other thread takes
// it before touching an Avahi object. The depth counter lets code that already holds it (a
// callback, or a destructor run while the lock is held) take it again without deadlocking.

thread_local int tPollLockDepth = 0;

class AvahiContext;
AvahiContext& context();

class PollLock {
 public:
  PollLock();
  ~PollLock();
  PollLock(const PollLock&) = delete;
  PollLock& operator=(const PollLock&) = delete;
};

// Marks a callback of Avahi's event thread, which runs with the lock held.
struct CallbackScope {
  CallbackScope() { ++tPollLockDepth; }
  ~CallbackScope() { --tPollLockDepth; }
};

QILError avahiError(int code, const std::string& what) {
  const NetServicesErrorCode ours = code == AVAHI_ERR_COLLISION  ? kNetServicesCollisionError
                                    : code == AVAHI_ERR_TIMEOUT  ? kNetServicesTimeoutError
                                    : code == AVAHI_ERR_NOT_FOUND ? kNetServicesNotFoundError
                                                                  : kNetServicesUnknownError;
  return netServicesError(ours, what + ": " + avahi_strerror(code));
}

class AvahiBrowserImpl;
class AvahiServiceImpl;

// The process's one Avahi client and its event thread, made on first use and never destroyed.
// Its fields are touched only under the poll lock.
class AvahiContext {
 public:
  AvahiContext() : poll_(avahi_threaded_poll_new()) {
    if (poll_ != nullptr && avahi_threaded_poll_start(poll_) < 0) poll_ = nullptr;
  }

  void lock() {
    if (poll_ != nullptr) avahi_threaded_poll_lock(poll_);
  }
  void unlock() {
    if (poll_ != nullptr) avahi_threaded_poll_unlock(poll_);
  }

  // The connected client, made on demand; null (and the error) when the daemon does not answer.
  AvahiClient* client(QILError& error);

  void add(AvahiBrowserImpl* browser) { browsers_.insert(browser); }
  void remove(AvahiBrowserImpl* browser) { browsers_.erase(browser); }
  void add(AvahiServiceImpl* service) { services_.insert(service); }
  void remove(AvahiServiceImpl* service) { services_.erase(service); }

 private:
  static void clientCallback(AvahiClient* client, AvahiClientState state, void* userdata);

  AvahiThreadedPoll* poll_;
  // A client that failed is dropped but not freed: the objects made with it may still be freed.
  AvahiClient* client_ = nullptr;
  std::set<AvahiBrowserImpl*> browsers_;
  std::set<AvahiServiceImpl*> services_;
};

AvahiContext& context() {
  static AvahiContext& shared = *new AvahiContext();
  return shared;
}

PollLock::PollLock() {
  if (tPollLockDepth++ == 0) context().lock();
}
PollLock::~PollLock() {
  if (--tPollLockDepth == 0) context().unlock();
}

// ---- Conversions ------------------------------------------------------------------------------

const char* avahiDomain(const std::string& bareDomain) { return bareDomain.c_str(); }

// Our TXT bytes as an Avahi string list (empty strings dropped, order kept).
AvahiStringList* stringListFromTXT(const QILBytes& data) {
  QILBytes wire;
  std::size_t pos = 0;
  while (pos < data.size()) {
    const std::size_t length = data[pos++];
    if (length > data.size() - pos) break;
    if (length > 0) {
      wire.push_back(static_cast<std::uint8_t>(length));
      wire.insert(wire.end(), data.begin() + pos, data.begin() + pos + length);
    }
    pos += length;
  }
  AvahiStringList* list = nullptr;
  if (!wire.empty() && avahi_string_list_parse(wire.data(), wire.size(), &list) < 0) return nullptr;
  return list;
}

QILBytes TXTFromStringList(AvahiStringList* list) {
  std::size_t size = 0;
  for (AvahiStringList* item = list; item != nullptr; item = avahi_string_list_get_next(item)) {
    size += 1 + std::min<std::size_t>(avahi_string_list_get_size(item), TxtRecord::kMaxStringLength);
  }
  QILBytes out(std::max<std::size_t>(size, 1), 0);
  out.resize(avahi_string_list_serialize(list, out.data(), out.size()));
  if (out.empty()) out.push_back(0);
  return out;
}

std::optional<NetServiceAddress> addressFrom(const AvahiAddress* address, AvahiIfIndex interface, uint16_t port) {
  if (address == nullptr) return std::nullopt;
  char text[AVAHI_ADDRESS_STR_MAX] = {};
  if (avahi_address_snprint(text, sizeof text, address) == nullptr) return std::nullopt;
  NetServiceAddress out;
  out.host = text;
  out.port = port;
  if (address->proto == AVAHI_PROTO_INET6) {
    out.family = NetServiceAddress::Family::ipv6;
    // A link-local address is only usable together with its interface.
    char name[IF_NAMESIZE] = {};
    if (out.host.rfind("fe80:", 0) == 0 && interface >= 0 && if_indextoname(static_cast<unsigned>(interface), name)) {
      out.host += std::string("%") + name;
    }
  }
  return out;
}

// ---- Services ---------------------------------------------------------------------------------

class AvahiServiceImpl final : public NetService {
 public:
  using Instance = std::pair<AvahiIfIndex, AvahiProtocol>;

  AvahiServiceImpl(std::string domain, std::string type, std::string name, int port, Queue& queue)
      : NetService(std::move(domain), std::move(type), std::move(name), port, queue) {}
  ~AvahiServiceImpl() override {
    PollLock lock;
    endResolveLocked();
    endPublishLocked();
  }

  // Under the poll lock (the browser's callbacks).
  void addInstance(Instance instance) {
    if (std::find(instances_.begin(), instances_.end(), instance) == instances_.end()) instances_.push_back(instance);
  }
  bool removeInstance(Instance instance) {
    instances_.erase(std::remove(instances_.begin(), instances_.end(), instance), instances_.end());
    return instances_.empty();
  }

  // The client failed: every request of this service ends with the error.
  void clientFailed(const QILError& error) {
    if (!resolvers_.empty()) {
      endResolveLocked();
      reportResolveEnded(resolveGeneration_, error);
    }
    if (wantPublished_) {
      endPublishLocked();
      reportNotPublished(publishGeneration_, error);
    }
  }

  // The server is running (again): register what waits for it.
  void serverRunning(AvahiClient* client) {
    if (wantPublished_ && !registered_) registerLocked(client);
  }
  // The server's host name changed or collided: entries must be registered anew.
  void serverRestarting() {
    if (group_ != nullptr) avahi_entry_group_reset(group_);
    registered_ = false;
  }

 protected:
  void startResolve(std::uint64_t generation) override {
    PollLock lock;
    endResolveLocked();
    resolveGeneration_ = generation;
    resolveFailure_ = netServicesError(kNetServicesNotFoundError, "not found");
    QILError error;
    AvahiClient* client = context().client(error);
    const auto type = netServiceBareType(this->type());
    if (client == nullptr || !type) {
      reportResolveEnded(generation,
                         client == nullptr ? error : netServicesError(kNetServicesBadArgumentError, "bad service type"));
      return;
    }
    const std::string domain = netServiceBareDomain(this->domain()), name = this->name();
    // One lookup per place the browser saw the service, asking for an address of the family it
    // was seen with; a service not seen by a browser is looked up everywhere, in both families.
    struct Lookup {
      AvahiIfIndex interface;
      AvahiProtocol protocol;
      AvahiProtocol addressProtocol;
    };
    std::vector<Lookup> lookups;
    for (const auto& [interface, protocol] : instances_) lookups.push_back({interface, protocol, protocol});
    if (lookups.empty()) {
      lookups.push_back({AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AVAHI_PROTO_INET});
      lookups.push_back({AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AVAHI_PROTO_INET6});
    }
    for (const auto& lookup : lookups) {
      AvahiServiceResolver* resolver = avahi_service_resolver_new(
          client, lookup.interface, lookup.protocol, name.c_str(), type->c_str(), avahiDomain(domain),
          lookup.addressProtocol, AvahiLookupFlags(0), &AvahiServiceImpl::resolveCallback, this);
      if (resolver != nullptr) {
        resolvers_.push_back(resolver);
      } else {
        resolveFailure_ = avahiError(avahi_client_errno(client), "cannot resolve");
      }
    }
    if (resolvers_.empty()) {
      reportResolveEnded(generation, resolveFailure_);
      return;
    }
    context().add(this);
  }

  void stopResolve() override {
    PollLock lock;
    endResolveLocked();
  }

  void startPublish(std::uint64_t generation) override {
    PollLock lock;
    endPublishLocked();
    publishGeneration_ = generation;
    publishName_ = name();
    QILError error;
    AvahiClient* client = context().client(error);
    if (client == nullptr) {
      reportNotPublished(generation, error);
      return;
    }
    wantPublished_ = true;
    context().add(this);
    // A server still registering its own host name takes services once it runs.
    if (avahi_client_get_state(client) == AVAHI_CLIENT_S_RUNNING) registerLocked(client);
  }

  void stopPublish() override {
    PollLock lock;
    endPublishLocked();
  }

  void updateTXTRecord() override {
    PollLock lock;
    if (group_ == nullptr || !registered_) return;
    const auto type = netServiceBareType(this->type());
    AvahiStringList* txt = stringListFromTXT(publishedTXTRecord());
    avahi_entry_group_update_service_txt_strlst(group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0),
                                                publishName_.c_str(), type ? type->c_str() : "",
                                                avahiDomain(netServiceBareDomain(domain())), txt);
    avahi_string_list_free(txt);
  }

 private:
  void endResolveLocked() {
    for (AvahiServiceResolver* resolver : resolvers_) avahi_service_resolver_free(resolver);
    resolvers_.clear();
    if (!wantPublished_) context().remove(this);
  }

  void endPublishLocked() {
    if (group_ != nullptr) avahi_entry_group_free(group_);
    group_ = nullptr;
    wantPublished_ = false;
    registered_ = false;
    if (resolvers_.empty()) context().remove(this);
  }

  void failPublishLocked(const QILError& error) {
    const std::uint64_t generation = publishGeneration_;
    endPublishLocked();
    reportNotPublished(generation, error);
  }

  void registerLocked(AvahiClient* client) {
    if (group_ == nullptr) group_ = avahi_entry_group_new(client, &AvahiServiceImpl::groupCallback, this);
    if (group_ == nullptr) {
      failPublishLocked(avahiError(avahi_client_errno(client), "cannot publish"));
      return;
    }
    const auto type = netServiceBareType(this->type());
    if (!type) {
      failPublishLocked(netServicesError(kNetServicesBadArgumentError, "bad service type \"" + this->type() + "\""));
      return;
    }
    const std::string domain = netServiceBareDomain(this->domain());
    AvahiStringList* txt = stringListFromTXT(publishedTXTRecord());
    int result = AVAHI_ERR_COLLISION;
    // A name already taken on this machine: take the next alternative, as the platform does.
    for (int attempt = 0; attempt < 20 && result == AVAHI_ERR_COLLISION; ++attempt) {
      result = avahi_entry_group_add_service_strlst(group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0),
                                                    publishName_.c_str(), type->c_str(), avahiDomain(domain), nullptr,
                                                    static_cast<uint16_t>(publishPort()), txt);
      if (result == AVAHI_ERR_COLLISION) nextName();
    }
    avahi_string_list_free(txt);
    if (result >= 0) result = avahi_entry_group_commit(group_);
    if (result < 0) {
      failPublishLocked(avahiError(result, "cannot publish"));
      return;
    }
    if (group_ != nullptr) registered_ = true;
  }

  void nextName() {
    char* alternative = avahi_alternative_service_name(publishName_.c_str());
    if (alternative != nullptr) publishName_ = alternative;
    avahi_free(alternative);
  }

  static void groupCallback(AvahiEntryGroup* group, AvahiEntryGroupState state, void* userdata) {
    CallbackScope scope;
    auto* self = static_cast<AvahiServiceImpl*>(userdata);
    if (self->group_ != nullptr && self->group_ != group) return;
    switch (state) {
      case AVAHI_ENTRY_GROUP_ESTABLISHED:
        self->reportPublished(self->publishGeneration_, self->publishName_);
        break;
      case AVAHI_ENTRY_GROUP_COLLISION: {
        // Someone on the network has the name: register again under the next alternative.
        self->nextName();
        avahi_entry_group_reset(group);
        self->registered_ = false;
        self->registerLocked(avahi_entry_group_get_client(group));
        break;
      }
      case AVAHI_ENTRY_GROUP_FAILURE:
        self->failPublishLocked(avahiError(avahi_client_errno(avahi_entry_group_get_client(group)), "cannot publish"));
        break;
      default:
        break;
    }
  }

  static void resolveCallback(AvahiServiceResolver* resolver, AvahiIfIndex interface, AvahiProtocol,
                              AvahiResolverEvent event, const char*, const char*, const char*, const char* hostName,
                              const AvahiAddress* address, uint16_t port, AvahiStringList* txt,
                              AvahiLookupResultFlags, void* userdata) {
    CallbackScope scope;
    auto* self = static_cast<AvahiServiceImpl*>(userdata);
    auto it = std::find(self->resolvers_.begin(), self->resolvers_.end(), resolver);
    if (it == self->resolvers_.end()) return;
    if (event == AVAHI_RESOLVER_FOUND) {
      Resolution resolution;
      if (auto converted = addressFrom(address, interface, port)) resolution.addresses.push_back(*converted);
      resolution.hostName = hostName != nullptr ? std::string(hostName) + "." : std::string();
      resolution.port = port;
      resolution.txt = TXTFromStringList(txt);
      self->reportResolved(self->resolveGeneration_, std::move(resolution));
    } else {
      self->resolveFailure_ = avahiError(avahi_client_errno(avahi_service_resolver_get_client(resolver)), "cannot resolve");
    }
    // Each lookup answers once; the resolution ends with the last of them.
    self->resolvers_.erase(it);
    avahi_service_resolver_free(resolver);
    if (self->resolvers_.empty()) {
      self->reportResolveEnded(self->resolveGeneration_, self->resolveFailure_);
      if (!self->wantPublished_) context().remove(self);
    }
  }

  // Under the poll lock.
  std::vector<Instance> instances_;  // where the browser saw the service; none: anywhere
  std::vector<AvahiServiceResolver*> resolvers_;
  std::uint64_t resolveGeneration_ = 0;
  QILError resolveFailure_;
  AvahiEntryGroup* group_ = nullptr;
  std::uint64_t publishGeneration_ = 0;
  std::string publishName_;
  bool wantPublished_ = false;
  bool registered_ = false;
};

// ---- Browsers ---------------------------------------------------------------------------------

class AvahiBrowserImpl final : public NetServiceBrowser {
 public:
  AvahiBrowserImpl(std::weak_ptr<NetServiceBrowserDelegate> delegate, Queue& queue)
      : NetServiceBrowser(std::move(delegate), queue) {}
  ~AvahiBrowserImpl() override {
    PollLock lock;
    endLocked();
  }

  void clientFailed(const QILError& error) {
    const std::uint64_t generation = searchGeneration_;
    endLocked();
    reportNotSearched(generation, error);
  }

 protected:
  void startSearch(std::uint64_t generation, const std::string& type, const std::string& domain) override {
    PollLock lock;
    endLocked();
    searchGeneration_ = generation;
    QILError error;
    AvahiClient* client = context().client(error);
    if (client != nullptr) {
      browser_ = avahi_service_browser_new(client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, type.c_str(),
                                           avahiDomain(domain), AvahiLookupFlags(0), &AvahiBrowserImpl::callback, this);
      if (browser_ == nullptr) error = avahiError(avahi_client_errno(client), "cannot browse");
    }
    if (browser_ == nullptr) {
      reportNotSearched(generation, error);
      return;
    }
    context().add(this);
  }

  void stopSearch() override {
    PollLock lock;
    endLocked();
  }

 private:
  using Key = std::tuple<std::string, std::string, std::string>;  // name, type, domain

  void endLocked() {
    if (browser_ != nullptr) avahi_service_browser_free(browser_);
    browser_ = nullptr;
    allForNow_ = false;
    pending_.clear();
    found_.clear();
    context().remove(this);
  }

  static void callback(AvahiServiceBrowser* browser, AvahiIfIndex interface, AvahiProtocol protocol,
                       AvahiBrowserEvent event, const char* name, const char* type, const char* domain,
                       AvahiLookupResultFlags, void* userdata) {
    CallbackScope scope;
    auto* self = static_cast<AvahiBrowserImpl*>(userdata);
    if (browser != self->browser_) return;
    switch (event) {
      case AVAHI_BROWSER_NEW: {
        Key key{name, type, domain};
        auto& service = self->found_[key];
        const bool isNew = service == nullptr;
        if (isNew) {
          service = std::make_shared<AvahiServiceImpl>(std::string(domain) + ".", std::string(type) + ".", name, -1,
                                                       self->deliveryQueue());
        }
        service->addInstance({interface, protocol});
        if (!isNew) break;
        // Until Avahi says it has told all it knows, services are gathered into one batch.
        if (self->allForNow_) {
          self->reportFound(self->searchGeneration_, {service});
        } else {
          self->pending_.push_back(service);
        }
        break;
      }
      case AVAHI_BROWSER_REMOVE: {
        auto it = self->found_.find(Key{name, type, domain});
        if (it == self->found_.end() || !it->second->removeInstance({interface, protocol})) break;
        std::shared_ptr<NetService> service = std::move(it->second);
        self->found_.erase(it);
        auto pending = std::find(self->pending_.begin(), self->pending_.end(), service);
        if (pending != self->pending_.end()) {
          self->pending_.erase(pending);
        } else {
          self->reportRemoved(self->searchGeneration_, std::move(service));
        }
        break;
      }
      case AVAHI_BROWSER_ALL_FOR_NOW:
        self->allForNow_ = true;
        self->reportFound(self->searchGeneration_, std::move(self->pending_));
        self->pending_.clear();
        break;
      case AVAHI_BROWSER_FAILURE:
        self->reportNotSearched(self->searchGeneration_,
                                avahiError(avahi_client_errno(avahi_service_browser_get_client(browser)), "cannot browse"));
        break;
      case AVAHI_BROWSER_CACHE_EXHAUSTED:
        break;
    }
  }

  // Under the poll lock.
  AvahiServiceBrowser* browser_ = nullptr;
  std::uint64_t searchGeneration_ = 0;
  bool allForNow_ = false;
  std::vector<std::shared_ptr<NetService>> pending_;
  std::map<Key, std::shared_ptr<AvahiServiceImpl>> found_;
};

// ---- Client -----------------------------------------------------------------------------------

AvahiClient* AvahiContext::client(QILError& error) {
  if (client_ != nullptr) return client_;
  if (poll_ == nullptr) {
    error = netServicesError(kNetServicesUnknownError, "cannot start the Avahi event thread");
    return nullptr;
  }
  int code = 0;
  AvahiClient* made =
      avahi_client_new(avahi_threaded_poll_get(poll_), AvahiClientFlags(0), &AvahiContext::clientCallback, this, &code);
  if (made == nullptr) {
    error = avahiError(code, "cannot reach the Avahi daemon");
    return nullptr;
  }
  client_ = made;
  return client_;
}

void AvahiContext::clientCallback(AvahiClient* client, AvahiClientState state, void* userdata) {
  CallbackScope scope;
  auto* self = static_cast<AvahiContext*>(userdata);
  // Copies: the calls below may take entries out of the sets.
  const std::vector<AvahiServiceImpl*> services(self->services_.begin(), self->services_.end());
  switch (state) {
    case AVAHI_CLIENT_S_RUNNING:
      for (AvahiServiceImpl* service : services) service->serverRunning(client);
      break;
    case AVAHI_CLIENT_S_COLLISION:
    case AVAHI_CLIENT_S_REGISTERING:
      for (AvahiServiceImpl* service : services) service->serverRestarting();
      break;
    case AVAHI_CLIENT_FAILURE: {
      if (client != self->client_ && self->client_ != nullptr) break;
      self->client_ = nullptr;
      const QILError error = avahiError(avahi_client_errno(client), "lost the Avahi daemon");
      // Services first: ending a browser may let go of the services it found.
      for (AvahiServiceImpl* service : services) service->clientFailed(error);
      const std::vector<AvahiBrowserImpl*> browsers(self->browsers_.begin(), self->browsers_.end());
      for (AvahiBrowserImpl* browser : browsers) browser->clientFailed(error);
      break;
    }
    case AVAHI_CLIENT_CONNECTING:
      break;
  }
}

}  // namespace

bool avahiDaemonAnswers() {
  // A throw-away client on a poll of its own: no thread is started for the question.
  AvahiSimplePoll* poll = avahi_simple_poll_new();
  if (poll == nullptr) return false;
  int code = 0;
  AvahiClient* client = avahi_client_new(
      avahi_simple_poll_get(poll), AvahiClientFlags(0), [](AvahiClient*, AvahiClientState, void*) {}, nullptr, &code);
  const bool answers = client != nullptr;
  if (client != nullptr) avahi_client_free(client);
  avahi_simple_poll_free(poll);
  return answers;
}

std::shared_ptr<NetServiceBrowser> makeAvahiBrowser(std::weak_ptr<NetServiceBrowserDelegate> delegate,
                                                    Queue& deliveryQueue) {
  return std::make_shared<AvahiBrowserImpl>(std::move(delegate), deliveryQueue);
}

std::shared_ptr<NetService> makeAvahiServiceForPublishing(const std::string& domain, const std::string& type,
                                                          const std::string& name, int port) {
  auto bareType = netServiceBareType(type);
  return std::make_shared<AvahiServiceImpl>(netServiceBareDomain(domain) + ".", bareType ? *bareType + "." : type,
                                            name, port, Queue::main());
}

}  // namespace platform
