#include "platform/network/NetService.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/network/NetServiceAvahi.h"
#include "platform/network/NetServiceRegistry.h"
#include "platform/dispatch/Queue.h"

namespace platform {

// ---- Errors and names -------------------------------------------------------------------------

QILError netServicesError(NetServicesErrorCode code, std::string reason) {
  return QILError{kNetServicesErrorDomain, code, std::move(reason)};
}

namespace {

std::string lowerAscii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

std::string withoutTrailingDot(std::string text) {
  if (!text.empty() && text.back() == '.') text.pop_back();
  return text;
}

bool isServiceLabel(const std::string& label) {
  // "_" followed by 1..15 letters, digits and hyphens.
  if (label.size() < 2 || label.size() > 16 || label[0] != '_') return false;
  return std::all_of(label.begin() + 1, label.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

}  // namespace

std::optional<std::string> netServiceBareType(const std::string& type) {
  const std::string bare = withoutTrailingDot(type);
  const auto dot = bare.find('.');
  if (dot == std::string::npos) return std::nullopt;
  const std::string service = bare.substr(0, dot), transport = lowerAscii(bare.substr(dot + 1));
  if (!isServiceLabel(service) || (transport != "_tcp" && transport != "_udp")) return std::nullopt;
  return service + "." + transport;
}

std::string netServiceBareDomain(const std::string& domain) {
  const std::string bare = lowerAscii(withoutTrailingDot(domain));
  return bare.empty() ? "local" : bare;
}

// ---- Backend choice ---------------------------------------------------------------------------

namespace {

NetServiceBackend backendFromEnvironment() {
  const char* value = std::getenv("TALLOW_DNSSD");
  if (value == nullptr) return NetServiceBackend::automatic;
  const std::string text = lowerAscii(value);
  if (text == "avahi") return NetServiceBackend::avahi;
  if (text == "inprocess" || text == "in-process") return NetServiceBackend::inProcess;
  return NetServiceBackend::automatic;
}

std::atomic<NetServiceBackend>& backendSetting() {
  static std::atomic<NetServiceBackend>& setting = *new std::atomic<NetServiceBackend>(backendFromEnvironment());
  return setting;
}

}  // namespace

NetServiceBackend netServiceBackend() { return backendSetting().load(); }

void setNetServiceBackend(NetServiceBackend backend) { backendSetting().store(backend); }

NetServiceBackend effectiveNetServiceBackend() {
  const NetServiceBackend setting = netServiceBackend();
  if (setting != NetServiceBackend::automatic) return setting;
  // Asked once: a process whose browsers and publishers used different backends would never
  // find itself.
  static const NetServiceBackend decided =
      avahiDaemonAnswers() ? NetServiceBackend::avahi : NetServiceBackend::inProcess;
  return decided;
}

// ---- NetServiceBrowser ------------------------------------------------------------------------

std::shared_ptr<NetServiceBrowser> NetServiceBrowser::make(std::weak_ptr<NetServiceBrowserDelegate> delegate,
                                                           Queue& deliveryQueue) {
  if (effectiveNetServiceBackend() == NetServiceBackend::avahi) {
    return makeAvahiBrowser(std::move(delegate), deliveryQueue);
  }
  return NetServiceRegistry::makeBrowser(std::move(delegate), deliveryQueue);
}

NetServiceBrowser::NetServiceBrowser(std::weak_ptr<NetServiceBrowserDelegate> delegate, Queue& deliveryQueue)
    : delegate_(std::move(delegate)), queue_(deliveryQueue) {}

void NetServiceBrowser::searchForServicesOfType(const std::string& type, const std::string& domain) {
  std::lock_guard control(controlMutex_);
  auto self = shared_from_this();
  const auto bareType = netServiceBareType(type);
  std::optional<QILError> refusal;
  if (!bareType) {
    refusal = netServicesError(kNetServicesBadArgumentError, "bad service type \"" + type + "\"");
  } else if (searching_.load()) {
    refusal = netServicesError(kNetServicesActivityInProgress, "a search is already running");
  }
  if (refusal) {
    queue_.async([self, error = *refusal] {
      if (auto delegate = self->delegate_.lock()) delegate->didNotSearch(*self, error);
    });
    return;
  }
  const std::uint64_t generation = ++generation_;
  searching_.store(true);
  startSearch(generation, *bareType, netServiceBareDomain(domain));
}

void NetServiceBrowser::stop() {
  std::lock_guard control(controlMutex_);
  if (!searching_.load()) return;
  searching_.store(false);
  ++generation_;
  stopSearch();
  queue_.async([self = shared_from_this()] {
    if (auto delegate = self->delegate_.lock()) delegate->didStopSearch(*self);
  });
}

void NetServiceBrowser::reportFound(std::uint64_t generation, std::vector<std::shared_ptr<NetService>> batch) {
  if (batch.empty() || !isCurrent(generation)) return;
  // The browser is locked on the delivery queue, so its last owner never lets go of it on a
  // backend thread.
  queue_.async([weak = weak_from_this(), generation, batch = std::move(batch)] {
    auto self = weak.lock();
    if (!self) return;
    for (std::size_t i = 0; i < batch.size(); ++i) {
      if (!self->isCurrent(generation)) return;
      if (auto delegate = self->delegate_.lock()) delegate->didFindService(*self, batch[i], i + 1 < batch.size());
    }
  });
}

void NetServiceBrowser::reportRemoved(std::uint64_t generation, std::shared_ptr<NetService> service) {
  if (!isCurrent(generation)) return;
  queue_.async([weak = weak_from_this(), generation, service = std::move(service)] {
    auto self = weak.lock();
    if (!self || !self->isCurrent(generation)) return;
    if (auto delegate = self->delegate_.lock()) delegate->didRemoveService(*self, service, false);
  });
}

void NetServiceBrowser::reportNotSearched(std::uint64_t generation, QILError error) {
  if (!isCurrent(generation)) return;
  queue_.async([weak = weak_from_this(), generation, error = std::move(error)] {
    auto self = weak.lock();
    if (!self) return;
    {
      std::lock_guard control(self->controlMutex_);
      if (!self->isCurrent(generation)) return;
      self->searching_.store(false);
      ++self->generation_;
      self->stopSearch();
    }
    if (auto delegate = self->delegate_.lock()) delegate->didNotSearch(*self, error);
  });
}

// ---- NetService -------------------------------------------------------------------------------

std::shared_ptr<NetService> NetService::makeForPublishing(const std::string& domain, const std::string& type,
                                                          const std::string& name, int port) {
  if (effectiveNetServiceBackend() == NetServiceBackend::avahi) {
    return makeAvahiServiceForPublishing(domain, type, name, port);
  }
  return NetServiceRegistry::makeForPublishing(domain, type, name, port);
}

NetService::NetService(std::string domain, std::string type, std::string name, int port, Queue& queue)
    : domain_(std::move(domain)),
      type_(std::move(type)),
      publishPort_(port),
      name_(std::move(name)),
      queue_(&queue),
      port_(port >= 0 ? port : -1) {}

std::string NetService::name() const {
  std::lock_guard lock(mutex_);
  return name_;
}

void NetService::setDelegate(std::weak_ptr<NetServiceDelegate> delegate, Queue& queue) {
  std::lock_guard lock(mutex_);
  delegate_ = std::move(delegate);
  queue_ = &queue;
}

void NetService::setDelegate(std::weak_ptr<NetServiceDelegate> delegate) {
  std::lock_guard lock(mutex_);
  delegate_ = std::move(delegate);
}

std::vector<NetServiceAddress> NetService::addresses() const {
  std::lock_guard lock(mutex_);
  return addresses_;
}

int NetService::port() const {
  std::lock_guard lock(mutex_);
  return port_;
}

std::string NetService::hostName() const {
  std::lock_guard lock(mutex_);
  return hostName_;
}

QILBytes NetService::TXTRecordData() const {
  std::lock_guard lock(mutex_);
  return txt_;
}

QILBytes NetService::publishedTXTRecord() const {
  std::lock_guard lock(mutex_);
  return txt_.empty() ? QILBytes{0} : txt_;
}

TxtDictionary NetService::dictionaryFromTXTRecordData(QILByteView data) {
  return TxtRecord::decode(data).value_or(TxtDictionary{});
}

QILBytes NetService::dataFromTXTRecordDictionary(const TxtDictionary& dictionary) {
  return TxtRecord::encode(dictionary).value_or(QILBytes{});
}

void NetService::deliver(std::uint64_t NetService::*generationField, std::uint64_t generation,
                         std::function<void(NetServiceDelegate&, NetService&)> call) {
  Queue* queue = nullptr;
  {
    std::lock_guard lock(mutex_);
    queue = queue_;
  }
  // Locked on the delivery queue, so that the last owner never lets go on a backend thread.
  queue->async([weak = weak_from_this(), generationField, generation, call = std::move(call)] {
    auto self = weak.lock();
    if (!self) return;
    std::shared_ptr<NetServiceDelegate> delegate;
    {
      std::lock_guard lock(self->mutex_);
      if ((*self).*generationField != generation) return;
      delegate = self->delegate_.lock();
    }
    if (delegate) call(*delegate, *self);
  });
}

void NetService::resolveWithTimeout(double seconds) {
  std::lock_guard control(controlMutex_);
  std::uint64_t generation = 0;
  bool busy = false;
  Queue* queue = nullptr;
  {
    std::lock_guard lock(mutex_);
    busy = resolving_;
    if (!busy) {
      generation = ++resolveGeneration_;
      resolving_ = true;
      resolvedOnce_ = false;
      addresses_.clear();
    } else {
      generation = resolveGeneration_;
    }
    queue = queue_;
  }
  if (busy) {
    deliver(&NetService::resolveGeneration_, generation, [](NetServiceDelegate& d, NetService& s) {
      d.didNotResolve(s, netServicesError(kNetServicesActivityInProgress, "a resolution is already running"));
    });
    return;
  }
  if (seconds > 0) {
    // Capped so that the duration cannot overflow; a year is as good as never.
    queue->after(platform::seconds(std::min(seconds, 365.0 * 24 * 3600)), [weak = weak_from_this(), generation] {
      if (auto self = weak.lock()) self->resolveTimedOut(generation);
    });
  }
  startResolve(generation);
}

void NetService::resolveTimedOut(std::uint64_t generation) {
  bool failed = false;
  {
    std::lock_guard control(controlMutex_);
    {
      std::lock_guard lock(mutex_);
      if (generation != resolveGeneration_ || !resolving_) return;
      resolving_ = false;
      failed = !resolvedOnce_;
    }
    stopResolve();
  }
  if (failed) {
    deliver(&NetService::resolveGeneration_, generation, [](NetServiceDelegate& d, NetService& s) {
      d.didNotResolve(s, netServicesError(kNetServicesTimeoutError, "time out"));
    });
  } else {
    deliver(&NetService::resolveGeneration_, generation,
            [](NetServiceDelegate& d, NetService& s) { d.didFinishResolving(s); });
  }
}

void NetService::reportResolved(std::uint64_t generation, Resolution resolution) {
  {
    std::lock_guard lock(mutex_);
    if (generation != resolveGeneration_ || !resolving_) return;
    bool added = false;
    for (auto& address : resolution.addresses) {
      if (std::find(addresses_.begin(), addresses_.end(), address) == addresses_.end()) {
        addresses_.push_back(std::move(address));
        added = true;
      }
    }
    if (!added) return;
    if (!resolution.hostName.empty()) hostName_ = std::move(resolution.hostName);
    if (resolution.port >= 0) port_ = resolution.port;
    if (!resolution.txt.empty()) txt_ = std::move(resolution.txt);
    resolvedOnce_ = true;
  }
  deliver(&NetService::resolveGeneration_, generation,
          [](NetServiceDelegate& d, NetService& s) { d.didResolveAddress(s); });
}

void NetService::reportResolveEnded(std::uint64_t generation, QILError failure) {
  bool resolved = false;
  {
    std::lock_guard lock(mutex_);
    if (generation != resolveGeneration_ || !resolving_) return;
    resolving_ = false;
    resolved = resolvedOnce_;
  }
  if (resolved) {
    deliver(&NetService::resolveGeneration_, generation,
            [](NetServiceDelegate& d, NetService& s) { d.didFinishResolving(s); });
    return;
  }
  deliver(&NetService::resolveGeneration_, generation,
          [failure = std::move(failure)](NetServiceDelegate& d, NetService& s) { d.didNotResolve(s, failure); });
}

void NetService::afterDeliveries(std::function<void()> next) {
  Queue* queue = nullptr;
  {
    std::lock_guard lock(mutex_);
    queue = queue_;
  }
  queue->async(std::move(next));
}

bool NetService::setTXTRecordData(QILBytes data) {
  if (!TxtRecord::decode(data)) return false;
  std::lock_guard control(controlMutex_);
  bool publishing = false;
  {
    std::lock_guard lock(mutex_);
    txt_ = std::move(data);
    publishing = publishing_;
  }
  if (publishing) updateTXTRecord();
  return true;
}

void NetService::publish() {
  std::lock_guard control(controlMutex_);
  std::uint64_t generation = 0;
  bool busy = false;
  {
    std::lock_guard lock(mutex_);
    busy = publishing_;
    if (!busy) {
      generation = ++publishGeneration_;
      publishing_ = true;
    } else {
      generation = publishGeneration_;
    }
  }
  if (busy) {
    deliver(&NetService::publishGeneration_, generation, [](NetServiceDelegate& d, NetService& s) {
      d.didNotPublish(s, netServicesError(kNetServicesActivityInProgress, "already published"));
    });
    return;
  }
  if (publishPort_ < 0 || publishPort_ > 65535) {
    reportNotPublished(generation, netServicesError(kNetServicesBadArgumentError, "bad port"));
    return;
  }
  startPublish(generation);
}

void NetService::reportPublished(std::uint64_t generation, std::string finalName) {
  {
    std::lock_guard lock(mutex_);
    if (generation != publishGeneration_ || !publishing_) return;
    name_ = std::move(finalName);
  }
  deliver(&NetService::publishGeneration_, generation, [](NetServiceDelegate& d, NetService& s) { d.didPublish(s); });
}

void NetService::reportNotPublished(std::uint64_t generation, QILError error) {
  {
    std::lock_guard lock(mutex_);
    if (generation != publishGeneration_ || !publishing_) return;
    publishing_ = false;
  }
  deliver(&NetService::publishGeneration_, generation,
          [error = std::move(error)](NetServiceDelegate& d, NetService& s) { d.didNotPublish(s, error); });
}

void NetService::stop() {
  std::lock_guard control(controlMutex_);
  {
    std::lock_guard lock(mutex_);
    resolving_ = false;
    ++resolveGeneration_;
    publishing_ = false;
    ++publishGeneration_;
  }
  stopResolve();
  stopPublish();
}

}  // namespace platform
