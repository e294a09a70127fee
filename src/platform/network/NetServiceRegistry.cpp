#include "platform/network/NetServiceRegistry.h"

#include <atomic>
#include <map>

#include "platform/dispatch/Queue.h"

namespace platform {
namespace {

class RegistryService;
class RegistryBrowser;

std::string folded(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

std::uint64_t nextId() {
  static std::atomic<std::uint64_t> counter{0};
  return ++counter;
}

// The registry's state lives on its own serial queue; every method below runs there.
class Registry {
 public:
  static Registry& shared() {
    static Registry& registry = *new Registry();
    return registry;
  }
  Queue& queue() { return *queue_; }

  void publish(const std::shared_ptr<RegistryService>& service, std::uint64_t generation);
  void unpublish(std::uint64_t id);
  void updateTXTRecord(std::uint64_t id, QILBytes txt);
  void resolve(const std::shared_ptr<RegistryService>& service, std::uint64_t generation);
  void watch(std::uint64_t id, const std::weak_ptr<RegistryBrowser>& browser, std::uint64_t generation,
             std::string type, std::string domain);
  void unwatch(std::uint64_t id) { watchers_.erase(id); }

 private:
  struct Published {
    std::uint64_t id;
    std::string name;
    std::string type;    // bare, folded
    std::string domain;  // bare, folded
    int port;
    QILBytes txt;
    InProcessPublishOptions options;
  };
  struct Watcher {
    std::weak_ptr<RegistryBrowser> browser;
    std::uint64_t generation;
    std::string type;
    std::string domain;
    std::map<std::uint64_t, std::shared_ptr<NetService>> found;  // by publisher id
  };

  Registry() : queue_(Queue::serial(".dnssd.registry")) {}
  bool nameTaken(const std::string& name, const std::string& type, const std::string& domain) const;
  std::shared_ptr<NetService> foundService(const Published& entry, const RegistryBrowser& browser) const;

  std::shared_ptr<Queue> queue_;
  std::vector<Published> published_;  // in publishing order
  std::map<std::uint64_t, Watcher> watchers_;
};

class RegistryService final : public NetService {
 public:
  RegistryService(std::string domain, std::string type, std::string name, int port, InProcessPublishOptions options,
                  Queue& queue)
      : NetService(std::move(domain), std::move(type), std::move(name), port, queue), options_(std::move(options)) {}
  ~RegistryService() override {
    Registry::shared().queue().async([id = id_] { Registry::shared().unpublish(id); });
  }

  using NetService::Resolution;
  using NetService::publishedTXTRecord;
  using NetService::publishPort;
  using NetService::reportNotPublished;
  using NetService::reportPublished;
  using NetService::reportResolved;
  using NetService::reportResolveEnded;
  using NetService::afterDeliveries;

  std::uint64_t id() const { return id_; }
  const InProcessPublishOptions& options() const { return options_; }

 protected:
  void startResolve(std::uint64_t generation) override {
    Registry::shared().queue().async([weak = selfWeak(), generation] {
      if (auto self = weak.lock()) Registry::shared().resolve(self, generation);
    });
  }
  void stopResolve() override {}
  void startPublish(std::uint64_t generation) override {
    Registry::shared().queue().async([weak = selfWeak(), generation] {
      if (auto self = weak.lock()) Registry::shared().publish(self, generation);
    });
  }
  void stopPublish() override {
    Registry::shared().queue().async([id = id_] { Registry::shared().unpublish(id); });
  }
  void updateTXTRecord() override {
    Registry::shared().queue().async(
        [id = id_, txt = publishedTXTRecord()] { Registry::shared().updateTXTRecord(id, txt); });
  }

 private:
  std::weak_ptr<RegistryService> selfWeak() {
    return std::static_pointer_cast<RegistryService>(shared_from_this());
  }

  const std::uint64_t id_ = nextId();
  const InProcessPublishOptions options_;
};

class RegistryBrowser final : public NetServiceBrowser {
 public:
  RegistryBrowser(std::weak_ptr<NetServiceBrowserDelegate> delegate, Queue& queue)
      : NetServiceBrowser(std::move(delegate), queue) {}
  ~RegistryBrowser() override {
    Registry::shared().queue().async([id = id_] { Registry::shared().unwatch(id); });
  }

  using NetServiceBrowser::reportFound;
  using NetServiceBrowser::reportRemoved;

 protected:
  void startSearch(std::uint64_t generation, const std::string& type, const std::string& domain) override {
    std::weak_ptr<RegistryBrowser> weak = std::static_pointer_cast<RegistryBrowser>(shared_from_this());
    Registry::shared().queue().async([id = id_, weak, generation, type = folded(type), domain] {
      Registry::shared().watch(id, weak, generation, type, domain);
    });
  }
  void stopSearch() override {
    Registry::shared().queue().async([id = id_] { Registry::shared().unwatch(id); });
  }

 private:
  const std::uint64_t id_ = nextId();
};

// ---- Registry ---------------------------------------------------------------------------------

bool Registry::nameTaken(const std::string& name, const std::string& type, const std::string& domain) const {
  const std::string key = folded(name);
  for (const auto& entry : published_) {
    if (entry.type == type && entry.domain == domain && folded(entry.name) == key) return true;
  }
  return false;
}

std::shared_ptr<NetService> Registry::foundService(const Published& entry, const RegistryBrowser& browser) const {
  return std::make_shared<RegistryService>(entry.domain + ".", entry.type + ".", entry.name, -1,
                                           InProcessPublishOptions{}, browser.deliveryQueue());
}

void Registry::publish(const std::shared_ptr<RegistryService>& service, std::uint64_t generation) {
  unpublish(service->id());  // a service published again replaces its earlier entry
  const auto type = netServiceBareType(service->type());
  if (!type) {
    service->reportNotPublished(generation, netServicesError(kNetServicesBadArgumentError,
                                                             "bad service type \"" + service->type() + "\""));
    return;
  }
  Published entry{service->id(),
                  service->name(),
                  folded(*type),
                  netServiceBareDomain(service->domain()),
                  service->publishPort(),
                  service->publishedTXTRecord(),
                  service->options()};
  if (entry.name.empty()) entry.name = "localhost";
  if (nameTaken(entry.name, entry.type, entry.domain)) {
    // As the platform does: "Name (2)", "Name (3)", ...
    const std::string base = entry.name;
    for (int n = 2; nameTaken(entry.name, entry.type, entry.domain); ++n) {
      entry.name = base + " (" + std::to_string(n) + ")";
    }
  }
  published_.push_back(entry);
  service->reportPublished(generation, entry.name);

  for (auto& [id, watcher] : watchers_) {
    auto browser = watcher.browser.lock();
    if (!browser || watcher.type != entry.type || watcher.domain != entry.domain) continue;
    auto found = foundService(entry, *browser);
    watcher.found[entry.id] = found;
    browser->reportFound(watcher.generation, {found});
  }
}

void Registry::unpublish(std::uint64_t id) {
  auto it = std::find_if(published_.begin(), published_.end(), [&](const Published& e) { return e.id == id; });
  if (it == published_.end()) return;
  published_.erase(it);
  for (auto& [watcherId, watcher] : watchers_) {
    auto found = watcher.found.find(id);
    if (found == watcher.found.end()) continue;
    auto service = std::move(found->second);
    watcher.found.erase(found);
    if (auto browser = watcher.browser.lock()) browser->reportRemoved(watcher.generation, std::move(service));
  }
}

void Registry::updateTXTRecord(std::uint64_t id, QILBytes txt) {
  for (auto& entry : published_) {
    if (entry.id == id) entry.txt = txt;
  }
}

// Reports the addresses from `next` on one at a time, each once the one before it has been
// delivered, then the end of the resolution. On the registry's queue.
void resolveStepwise(const std::shared_ptr<RegistryService>& service, std::uint64_t generation,
                     RegistryService::Resolution all, std::size_t next) {
  if (next >= all.addresses.size()) {
    service->reportResolveEnded(generation, {});
    return;
  }
  RegistryService::Resolution step = all;
  step.addresses = {all.addresses[next]};
  service->reportResolved(generation, std::move(step));
  service->afterDeliveries([weak = std::weak_ptr<RegistryService>(service), generation, all = std::move(all), next] {
    Registry::shared().queue().async([weak, generation, all, next] {
      if (auto self = weak.lock()) resolveStepwise(self, generation, all, next + 1);
    });
  });
}

void Registry::resolve(const std::shared_ptr<RegistryService>& service, std::uint64_t generation) {
  const auto type = netServiceBareType(service->type());
  if (!type) {
    service->reportResolveEnded(generation, netServicesError(kNetServicesBadArgumentError, "bad service type"));
    return;
  }
  const std::string domain = netServiceBareDomain(service->domain()), name = folded(service->name());
  for (const auto& entry : published_) {
    if (entry.type != folded(*type) || entry.domain != domain || folded(entry.name) != name) continue;
    // A service that never answers is left to its resolve time-out.
    if (!entry.options.resolvable) return;
    RegistryService::Resolution resolution;
    resolution.addresses = entry.options.addresses;
    if (resolution.addresses.empty()) {
      resolution.addresses.push_back(
          {NetServiceAddress::Family::ipv4, "127.0.0.1", static_cast<std::uint16_t>(entry.port)});
    }
    resolution.hostName = entry.options.hostName;
    resolution.port = entry.port;
    resolution.txt = entry.txt;
    if (entry.options.addressesOneByOne) {
      resolveStepwise(service, generation, std::move(resolution), 0);
      return;
    }
    service->reportResolved(generation, std::move(resolution));
    service->reportResolveEnded(generation, {});
    return;
  }
  // Not published (now): like a name nobody answers for, it runs into its time-out.
}

void Registry::watch(std::uint64_t id, const std::weak_ptr<RegistryBrowser>& weak, std::uint64_t generation,
                     std::string type, std::string domain) {
  auto browser = weak.lock();
  if (!browser) return;
  Watcher watcher{weak, generation, std::move(type), std::move(domain), {}};
  std::vector<std::shared_ptr<NetService>> batch;
  for (const auto& entry : published_) {
    if (entry.type != watcher.type || entry.domain != watcher.domain) continue;
    auto found = foundService(entry, *browser);
    watcher.found[entry.id] = found;
    batch.push_back(found);
  }
  watchers_[id] = std::move(watcher);
  browser->reportFound(generation, std::move(batch));
}

}  // namespace

std::shared_ptr<NetServiceBrowser> NetServiceRegistry::makeBrowser(std::weak_ptr<NetServiceBrowserDelegate> delegate,
                                                                   Queue& deliveryQueue) {
  return std::make_shared<RegistryBrowser>(std::move(delegate), deliveryQueue);
}

std::shared_ptr<NetService> NetServiceRegistry::makeForPublishing(const std::string& domain, const std::string& type,
                                                                  const std::string& name, int port,
                                                                  InProcessPublishOptions options) {
  auto bareType = netServiceBareType(type);
  return std::make_shared<RegistryService>(netServiceBareDomain(domain) + ".", (bareType ? *bareType : type) + ".",
                                           name, port, std::move(options), Queue::main());
}

void NetServiceRegistry::drain() { Registry::shared().queue().sync([] {}); }

}  // namespace platform
