#include "protocol/QILSession.h"

#include <stdlib.h>  // arc4random

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>

#include "platform/system/Memory.h"
#include "platform/dispatch/Queue.h"
#include "protocol/QILProtocolConstants.h"

namespace {

float clamp01(double value) { return static_cast<float>(std::clamp(value, 0.0, 1.0)); }

// Joined payloads from this size on are put in memory backed by huge pages where possible.
constexpr std::size_t kHugePageWorthy = 4u << 20;
// Most bytes reserved for a payload on the strength of its announced size alone.
constexpr std::int64_t kMaxReserve = std::int64_t{256} << 20;

// Smaller payloads come cheaply from the allocator; only larger buffers are kept.
constexpr std::size_t kMinKeptBuffer = std::size_t{1} << 20;

// The one idle payload buffer. Payloads are let go on any thread; a single atomic slot needs no
// lock: giving a buffer swaps it in (dropping the one there), taking swaps it out.
std::atomic<QILBytes*>& idleBufferSlot() {
  static std::atomic<QILBytes*> slot{nullptr};
  return slot;
}

// Counts the buffers kept; a buffer's lifetime ends only if no other was kept after it.
std::atomic<std::uint64_t>& idleBufferGeneration() {
  static std::atomic<std::uint64_t> generation{0};
  return generation;
}

void keepIdleBuffer(QILBytes&& bytes) {
  if (bytes.capacity() < kMinKeptBuffer || bytes.capacity() > QILPResponse::kMaxIdlePayloadBuffer) return;
  bytes.clear();
  delete idleBufferSlot().exchange(new QILBytes(std::move(bytes)));
  const std::uint64_t generation = ++idleBufferGeneration();
  // A large buffer nobody reuses soon is not worth its memory.
  platform::Queue::global().after(platform::seconds(QILPResponse::kIdlePayloadBufferLifetime), [generation] {
    if (idleBufferGeneration().load() == generation) delete idleBufferSlot().exchange(nullptr);
  });
}

// An empty buffer with room for `capacity` bytes: the idle one when it is large enough.
QILBytes takeBuffer(std::size_t capacity) {
  QILBytes out;
  if (capacity >= kMinKeptBuffer) {
    std::unique_ptr<QILBytes> idle(idleBufferSlot().exchange(nullptr));
    if (idle && idle->capacity() >= capacity) return std::move(*idle);
  }
  out.reserve(capacity);
  if (out.capacity() >= kHugePageWorthy) platform::preferHugePages(out.data(), out.capacity());
  return out;
}

// A payload whose buffer becomes the idle one when its last holder lets it go.
QILPayload recyclingPayload(QILBytes bytes) {
  if (bytes.capacity() < kMinKeptBuffer) return qilMakePayload(std::move(bytes));
  return QILPayload(new QILBytes(std::move(bytes)), [](const QILBytes* payload) {
    // Made non-const below: the buffer may be moved out.
    auto* owned = const_cast<QILBytes*>(payload);
    keepIdleBuffer(std::move(*owned));
    delete owned;
  });
}

}  // namespace

void QILPResponse::releaseIdlePayloadBuffer() { delete idleBufferSlot().exchange(nullptr); }

QILBytes QILPResponse::takePayloadBuffer(std::size_t capacity) { return takeBuffer(capacity); }

QILPayload QILPResponse::recyclingPayload(QILBytes bytes) { return ::recyclingPayload(std::move(bytes)); }

// ---- outgoing message ----

std::shared_ptr<QILPRequest> QILPRequest::request() { return std::make_shared<QILPRequest>(); }

void QILPRequest::unpack() {
  packages.clear();
  sentCursor_ = 0;
  const std::weak_ptr<QILPRequest> self = weak_from_this();
  const std::uint64_t total = payload ? payload->size() : 0;
  const std::uint64_t chunkSize = static_cast<std::uint64_t>(kQILPackagePayloadSize);
  packages.reserve(total == 0 ? 1 : static_cast<std::size_t>((total + chunkSize - 1) / chunkSize));
  std::uint64_t offset = 0;
  std::uint64_t remaining = total;
  do {
    auto package = QILPackage::package();
    package->request = self;
    package->isBody = packages.empty();
    if (remaining == 0) {
      package->payloadRange = {NSNotFound, 0};
    } else {
      const auto rest = QILByteView(*payload).subspan(static_cast<std::size_t>(offset));
      const std::uint64_t length = QILPackage::chunkLength(rest, static_cast<std::size_t>(chunkSize));
      package->payloadRange = {offset, length};
      offset += length;
      remaining -= length;
    }
    packages.push_back(std::move(package));
  } while (remaining > 0);
}

std::size_t QILPRequest::firstUnsent() const {
  if (sentCursor_ > packages.size()) sentCursor_ = 0;
  while (sentCursor_ < packages.size() && packages[sentCursor_]->sended) ++sentCursor_;
  return sentCursor_;
}

std::shared_ptr<QILPackage> QILPRequest::nextPackage() const {
  const std::size_t index = firstUnsent();
  return index < packages.size() ? packages[index] : nullptr;
}

float QILPRequest::progress() const {
  if (packages.empty()) return 0.0f;
  return clamp01(static_cast<double>(firstUnsent()) / static_cast<double>(packages.size()));
}

// ---- incoming message ----

std::shared_ptr<QILPResponse> QILPResponse::response() { return std::make_shared<QILPResponse>(); }

std::shared_ptr<QILPackage> QILPResponse::bodyPackage() const {
  for (const auto& package : packages) {
    if (package && package->isBody) return package;
  }
  return nullptr;
}

bool QILPResponse::isEndPackage(const QILPackage& package) const {
  if (payloadSize != 0) {
    return package.payloadRange.location + package.payloadRange.length == static_cast<std::uint64_t>(payloadSize);
  }
  return bodyPackage() != nullptr;
}

void QILPResponse::takePayloadChunk(QILPackage& package) {
  appendPayloadChunk(package.responsePayloadData);
  QILBytes().swap(package.responsePayloadData);
}

void QILPResponse::appendPayloadChunk(QILByteView chunk) {
  if (chunk.empty()) return;
  if (assembling_.capacity() == 0 && payloadSize > 0) {
    // The size is the peer's word: reserve no more than a sane amount ahead of the bytes.
    const std::size_t expected = static_cast<std::size_t>(std::min<std::int64_t>(payloadSize, kMaxReserve));
    assembling_ = takeBuffer(std::max(expected, chunk.size()));
  }
  assembling_.insert(assembling_.end(), chunk.begin(), chunk.end());
}

void QILPResponse::pack() {
  for (const auto& package : packages) {
    if (package) takePayloadChunk(*package);
  }
  if (assembling_.empty()) return;
  payload = ::recyclingPayload(std::move(assembling_));
  assembling_ = QILBytes();
}

float QILPResponse::progress() const {
  if (payloadSize <= 0) return 0.0f;
  return clamp01(static_cast<double>(packages.size()) * static_cast<double>(kQILPackagePayloadSize) /
                 static_cast<double>(payloadSize));
}

// ---- session ----

std::shared_ptr<QILSession> QILSession::session() { return std::make_shared<QILSession>(); }

std::uint64_t QILSession::makeTag(std::uint32_t seconds, std::uint32_t random) {
  const std::uint32_t sum = seconds + random;  // wraps modulo 2^32
  return static_cast<std::uint64_t>(sum >> 1);
}

void QILSession::setTag() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count());
  tag = makeTag(seconds, ::arc4random());
}

float QILSession::requestProgressPercent() const {
  return (request && request->payload && !request->payload->empty()) ? 0.5f : 0.1f;
}

float QILSession::progress() const {
  const float w = requestProgressPercent();
  const float sending = request ? request->progress() : 0.0f;
  const float receiving = response ? response->progress() : 0.0f;
  if (localToRemote) {
    switch (status) {
      case QILSessionStatusSending: return w * sending;
      case QILSessionStatusSent: return w;
      case QILSessionStatusReceiving: return w + (1.0f - w) * receiving;
      case QILSessionStatusReceived: return 1.0f;
      default: return 0.0f;
    }
  }
  switch (status) {
    case QILSessionStatusSending: return sending;
    case QILSessionStatusSent: return 1.0f;
    default: return 0.0f;
  }
}
