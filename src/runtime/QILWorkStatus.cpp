#include "runtime/QILWorkStatus.h"

#include <atomic>

namespace {
// Installed once per process and never freed: a question asked on another thread while a new
// source is installed still runs the old one safely.
std::atomic<const std::function<bool()>*> gSource{nullptr};
}  // namespace

bool QILWorkStatus::isWorking() {
  const std::function<bool()>* source = gSource.load(std::memory_order_acquire);
  return source && *source && (*source)();
}

void QILWorkStatus::setSource(std::function<bool()> source) {
  gSource.store(new std::function<bool()>(std::move(source)), std::memory_order_release);
}
