// Arbitrary bytes as a call envelope (JSON or not) and payload through the dispatcher with the
// built-in services registered.
#include <cstddef>
#include <cstdint>

#include "runtime/QILBuiltinServices.h"
#include "runtime/QILDispatcher.h"
#include "base/QILJsonUtil.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static QILDispatcher& dispatcher = [] () -> QILDispatcher& {
    auto* d = new QILDispatcher();
    d->registerService<QILMetaService>();
    d->registerService<QILAppDefaultActionService>();
    return *d;
  }();
  // The first byte splits the input into envelope and payload.
  const std::size_t split = size == 0 ? 0 : std::min<std::size_t>(data[0], size - 1);
  const QILByteView rest = size == 0 ? QILByteView() : QILByteView(data + 1, size - 1);
  const QILByteView envelopeBytes = rest.first(std::min(split, rest.size()));
  const QILByteView payloadBytes = rest.subspan(envelopeBytes.size());
  const QILJson envelope = qil_jsonObject(envelopeBytes);
  QILPayload payload = payloadBytes.empty() ? nullptr : qilMakePayload(QILBytes(payloadBytes.begin(), payloadBytes.end()));
  int answers = 0;
  dispatcher.dispatchRequest(envelope, payload, {}, [&](const QILJson& body, QILPayload, std::weak_ptr<QILSession>) {
    ++answers;
    (void)body.dump(-1, ' ', false, QILJson::error_handler_t::replace);
  });
  // Every built-in handler answers before returning, exactly once.
  if (answers != 1 || dispatcher.pendingRequestCount() != 0) __builtin_trap();
  return 0;
}
